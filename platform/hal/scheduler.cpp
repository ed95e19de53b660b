/*
 * Holds the scheduler parts that do not depend on the platform: the callback table, the delay
 * callback and the announcement of an expected delay.
 */
#include "platform/hal/scheduler.h"

#include "platform/hal/hal.h"
#include "platform/hal/system.h"

namespace QX_HAL {

bool ProcessTable::add(MemberProc process)
{
    const uint8_t count = _count;
    for (uint8_t i = 0; i < count; i++) {
        if (_processes[i] == process) {
            return true;
        }
    }
    if (count == CAPACITY) {
        return false;
    }
    _processes[count] = process;
    // Raised only after the slot is written, so a thread running the table meanwhile never calls a
    // half-written entry.
    _count = count + 1;
    return true;
}

void ProcessTable::run() const
{
    for (uint8_t i = 0; i < _count; i++) {
        if (_processes[i]) {
            _processes[i]();
        }
    }
}

void Scheduler::register_delay_callback(Proc callback, uint16_t min_ms)
{
    _delay_cb = callback;
    _min_delay_cb_ms = min_ms;
}

void Scheduler::call_delay_cb()
{
    // The flag stops nesting when the callback itself delays and so leads back here.
    if (_delay_cb == nullptr || _in_delay_callback) {
        return;
    }
    _in_delay_callback = true;
    _delay_cb();
    _in_delay_callback = false;
}

void Scheduler::register_shutdown_process(MemberProc process)
{
    if (!_shutdown_processes.add(process)) {
        panic("Out of shut-down processes");
    }
}

} // namespace QX_HAL

ExpectDelay::ExpectDelay(uint32_t ms)
{
    hal.scheduler->expect_delay_ms(ms);
}

ExpectDelay::~ExpectDelay()
{
    hal.scheduler->expect_delay_ms(0);
}
