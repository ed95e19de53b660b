#pragma once

#include "platform/hal/scheduler.h"
#include "platform/hal/semaphore.h"
#include "platform/linux/thread.h"

#include <array>
#include <sched.h>

namespace Linux {

/// Puts the main thread under real-time scheduling and runs the platform's four periodic threads.
class Scheduler final : public QX_HAL::Scheduler {
public:
    static constexpr int MAIN_PRIORITY = 12;

    Scheduler();

    /// Binds the main thread, and so every thread, to these CPUs at `init`. An empty set changes nothing.
    void set_cpu_affinity(const cpu_set_t& cpus) { _cpu_affinity = cpus; }

    /// Starts the periodic threads, which wait for `set_system_initialized`.
    void init() override;
    void set_system_initialized() override;
    bool is_system_initialized() override { return _system_initialized; }

    /// What both shut-down and reboot do first: stops the outputs, then puts every pending change on the disk.
    void prepare_to_exit();
    void reboot(bool hold_in_bootloader) override;
    /// Stops the periodic threads and waits for them.
    void teardown();

    void delay(uint16_t ms) override;
    void delay_microseconds(uint16_t us) override;
    /// The clock always runs.
    void stop_clock(uint64_t /*time_us*/) override {}

    void register_timer_process(QX_HAL::MemberProc process) override;
    void register_io_process(QX_HAL::MemberProc process) override;
    void register_timer_failsafe(QX_HAL::Proc failsafe, uint32_t /*period_us*/) override { _failsafe = failsafe; }

    bool in_main_thread() const override;
    bool thread_create(QX_HAL::MemberProc body, const char* name, uint32_t stack_size, priority_base base,
                       int8_t priority_offset) override;

    /// The SCHED_FIFO priority that `thread_create` gives.
    static int thread_priority(priority_base base, int8_t offset);

    /// The timer, serial, RC input and I/O threads.
    std::array<const PeriodicThread*, 4> periodic_threads() const
    {
        return {&_timer_thread, &_uart_thread, &_rcin_thread, &_io_thread};
    }

private:
    /// A periodic thread that first waits at the start barrier.
    class SchedulerThread final : public PeriodicThread {
    public:
        SchedulerThread(Functor<void> task, Scheduler& scheduler) : PeriodicThread(task), _scheduler(scheduler) {}

    private:
        bool _run() override;

        Scheduler& _scheduler;
    };

    void init_main_thread();
    void wait_at_start_barrier();
    void add_process(QX_HAL::ProcessTable& table, QX_HAL::MemberProc process, const char* text_when_full);

    void timer_pass();
    void uart_pass();
    void rcin_pass();
    void io_pass();

    pthread_t _main_thread = pthread_self();
    cpu_set_t _cpu_affinity{};
    pthread_barrier_t _start_barrier{};
    std::atomic<bool> _system_initialized{false};

    HAL_Semaphore _registration_semaphore;
    QX_HAL::ProcessTable _timer_processes;
    QX_HAL::ProcessTable _io_processes;
    std::atomic<QX_HAL::Proc> _failsafe{nullptr};

    HAL_Semaphore _io_semaphore;
    std::atomic<bool> _exiting{false};

    SchedulerThread _timer_thread;
    SchedulerThread _uart_thread;
    SchedulerThread _rcin_thread;
    SchedulerThread _io_thread;
};

} // namespace Linux
