/*
 * Puts the board's scheduling calls onto virtual threads: a delay sleeps the calling thread, which
 * lets others run, and registered processes run from two periodic threads, every 1 ms and every 20
 * ms. Each of these threads starts on the first registration that needs it. A reboot runs the
 * shutdown steps, leaves a record and then returns to its caller.
 */
#include "tests/support/virtual_scheduler.h"

#include "platform/hal/rc_output.h"
#include "platform/hal/uart_driver.h"

namespace test {
namespace {

constexpr uint64_t TIMER_PERIOD_US = 1000;
constexpr uint64_t IO_PERIOD_US = 20000;
constexpr int TIMER_PRIORITY = 15;
constexpr int IO_PRIORITY = 10;
constexpr int PRIORITY_BY_BASE[] = {12, 12, 12, 12, 15, 15, 10, 13, 10, 14, 10, 1};

} // namespace

void VirtualScheduler::delay(uint16_t ms)
{
    const uint64_t end_us = _threads.now_us() + uint64_t{ms} * 1000;
    while (_threads.now_us() < end_us) {
        // Steps of 1 ms let the callback run between sleeps. The end is fixed beforehand, so time
        // that the callback spends counts towards the delay.
        delay_microseconds(1000);
        if (in_main_thread() && ms >= _min_delay_cb_ms) {
            call_delay_cb();
        }
    }
}

void VirtualScheduler::delay_microseconds(uint16_t us)
{
    _threads.sleep_until(_threads.now_us() + us);
}

void VirtualScheduler::register_timer_process(QX_HAL::MemberProc process)
{
    if (!_timer_processes.add(process)) {
        hal.console->write("Out of timer processes\n");
    }
    start_timer_thread();
}

void VirtualScheduler::register_timer_failsafe(QX_HAL::Proc failsafe, uint32_t)
{
    _failsafe = failsafe;
    start_timer_thread();
}

void VirtualScheduler::start_timer_thread()
{
    if (_timer_thread) {
        return;
    }
    // `_failsafe` is read on each pass, so one registered after the thread has started still takes
    // effect. It runs after the timer processes.
    _timer_thread.emplace("qx-timer", TIMER_PRIORITY, TIMER_PERIOD_US, [this] {
        _timer_processes.run();
        if (_failsafe != nullptr) {
            _failsafe();
        }
    });
}

void VirtualScheduler::register_io_process(QX_HAL::MemberProc process)
{
    if (!_io_processes.add(process)) {
        hal.console->write("Out of IO processes\n");
    }
    if (!_io_thread) {
        _io_thread.emplace("qx-io", IO_PRIORITY, IO_PERIOD_US, [this] { _io_processes.run(); });
    }
}

bool VirtualScheduler::thread_create(QX_HAL::MemberProc body, const char* name, uint32_t, priority_base base,
                                     int8_t priority_offset)
{
    if (record.refuse_threads) {
        return false;
    }
    // A base of 4 with an offset of -1 gives 15 - 1 = 14. A base past the table gets 10, and its
    // offset is dropped.
    const int priority = base < std::size(PRIORITY_BY_BASE) ? PRIORITY_BY_BASE[base] + priority_offset : IO_PRIORITY;
    _threads.spawn(record.threads_created.emplace_back(name != nullptr ? name : ""), priority, body);
    return true;
}

void VirtualScheduler::shut_down()
{
    hal.rcout->force_safety_on();
    _shutdown_processes.run();
}

void VirtualScheduler::reboot(bool hold_in_bootloader)
{
    shut_down();
    record.reboots++;
    record.held_in_bootloader = hold_in_bootloader;
}

} // namespace test
