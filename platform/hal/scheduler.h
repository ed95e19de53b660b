#pragma once

#include "platform/hal/functor.h"

#include <atomic>
#include <cstdint>

namespace QX_HAL {

using Proc = void (*)();
using MemberProc = Functor<void>;

/// A list of callbacks that only grows. One thread at a time adds; any thread may run it meanwhile.
class ProcessTable {
public:
    static constexpr uint8_t CAPACITY = 10;

    /// False when the table is full. A callback that is already there is not added again.
    bool add(MemberProc process);
    /// Calls each callback in the order of adding, including any added on the way.
    void run() const;

private:
    MemberProc _processes[CAPACITY];
    std::atomic<uint8_t> _count{0};
};

/// Time and threads.
class Scheduler {
public:
    /// The kind of work a thread does, from which the platform derives its priority.
    enum priority_base : uint8_t {
        PRIORITY_BOOST = 0,
        PRIORITY_MAIN = 1,
        PRIORITY_SPI = 2,
        PRIORITY_I2C = 3,
        PRIORITY_CAN = 4,
        PRIORITY_TIMER = 5,
        PRIORITY_RCOUT = 6,
        PRIORITY_RCIN = 7,
        PRIORITY_IO = 8,
        PRIORITY_UART = 9,
        PRIORITY_STORAGE = 10,
        PRIORITY_SCRIPTING = 11,
    };

    virtual ~Scheduler() = default;

    virtual void init() = 0;

    /// On the main thread, a long enough delay runs the delay callback every millisecond.
    virtual void delay(uint16_t ms) = 0;
    virtual void delay_microseconds(uint16_t us) = 0;
    virtual void delay_microseconds_boost(uint16_t us) { delay_microseconds(us); }
    virtual void boost_end() {}

    /// Announces that the caller may block for this long; 0 ends the announcement. See ExpectDelay.
    virtual void expect_delay_ms(uint32_t /*ms*/) {}
    virtual bool in_expected_delay() const { return false; }

    /// The callback keeps the link alive while the main thread sits in delays of at least `min_ms`.
    virtual void register_delay_callback(Proc callback, uint16_t min_ms);
    virtual bool in_delay_callback() const { return _in_delay_callback; }
    /// Runs the delay callback, unless it is already running.
    virtual void call_delay_cb();

    /// Runs on the timer thread at 1 kHz, for good. It must be short and must not block.
    virtual void register_timer_process(MemberProc process) = 0;
    /// Runs on the I/O thread at 50 Hz, for good.
    virtual void register_io_process(MemberProc process) = 0;
    /// Runs after the timer processes on every pass, whatever the period.
    virtual void register_timer_failsafe(Proc failsafe, uint32_t period_us) = 0;
    /// Runs once on shut-down or reboot, after the outputs are safe and before the storage is flushed. The I/O
    /// processes no longer run by then, so it must finish its work itself. Register during start-up.
    void register_shutdown_process(MemberProc process);

    /// Releases the platform's threads. This happens before the vehicle's setup.
    virtual void set_system_initialized() = 0;
    virtual bool is_system_initialized() = 0;

    /// Stops the outputs, saves what is pending and ends the process with status 1 for its supervisor to restart.
    virtual void reboot(bool hold_in_bootloader = false) = 0;
    virtual void stop_clock(uint64_t time_us) = 0;
    virtual bool in_main_thread() const = 0;

    virtual void* disable_interrupts_save() { return nullptr; }
    virtual void restore_interrupts(void* /*state*/) {}

    /// Starts a thread that is never joined. False when it could not be started.
    virtual bool thread_create(MemberProc /*body*/, const char* /*name*/, uint32_t /*stack_size*/,
                               priority_base /*base*/, int8_t /*priority_offset*/)
    {
        return false;
    }

protected:
    uint16_t _min_delay_cb_ms = 0;
    ProcessTable _shutdown_processes;

private:
    Proc _delay_cb = nullptr;
    std::atomic<bool> _in_delay_callback{false};
};

} // namespace QX_HAL

/// Announces, for the life of a block, that the thread may be busy for this long.
class ExpectDelay {
public:
    explicit ExpectDelay(uint32_t ms);
    ~ExpectDelay();

    ExpectDelay(const ExpectDelay&) = delete;
    ExpectDelay& operator=(const ExpectDelay&) = delete;
};
