/*
 * Puts the HAL's clock and semaphore, and the time functions that tests call, on the one
 * VirtualThreads scheduler. A blocked take waits on the semaphore's own address, and the give that
 * brings the depth back to zero wakes those waiters. The run functions idle the calling thread up
 * to an absolute instant.
 */
#include "tests/support/clock.h"

#include "platform/hal/semaphore.h"
#include "platform/hal/system.h"
#include "tests/support/virtual_threads.h"

using test::VirtualThreads;

void QX_HAL::init() {}

uint64_t QX_HAL::micros64()
{
    return VirtualThreads::instance().read_clock_us();
}

bool QX_HAL::Semaphore::take_nonblocking()
{
    const void* const caller = &VirtualThreads::instance().current();
    if (_depth > 0 && _owner != caller) {
        return false;
    }
    _owner = caller;
    _depth++;
    return true;
}

bool QX_HAL::Semaphore::take(uint32_t timeout_ms)
{
    VirtualThreads& threads = VirtualThreads::instance();
    // Widened before multiplying, because 32 bits would overflow from 4,294,968 ms on.
    const uint64_t deadline_us =
        timeout_ms == BLOCK_FOREVER ? VirtualThreads::NEVER : threads.now_us() + uint64_t{timeout_ms} * 1000;
    // Being woken does not grant the semaphore, so each turn tries again before it looks at the
    // deadline; a timeout of 0 makes one attempt.
    while (!take_nonblocking()) {
        if (threads.now_us() >= deadline_us) {
            return false;
        }
        threads.wait_for(this, deadline_us);
    }
    return true;
}

bool QX_HAL::Semaphore::give()
{
    VirtualThreads& threads = VirtualThreads::instance();
    if (_depth == 0 || _owner != &threads.current()) {
        return false;
    }
    if (--_depth == 0) {
        threads.wake_waiters(this);
    }
    return true;
}

namespace test {

Duration now()
{
    return Duration(VirtualThreads::instance().now_us());
}

void run_for(Duration duration)
{
    VirtualThreads::instance().idle_until(uint64_t((now() + duration).count()));
}

void run_for(Duration duration, Duration period, const std::function<void()>& step)
{
    const Duration end = now() + duration;
    // Over 10 ms with a period of 3 ms, steps fall at 3, 6 and 9 ms, and the last millisecond
    // passes after the loop.
    for (Duration next = now() + period; next <= end; next += period) {
        run_for(next - now());
        step();
    }
    run_for(end - now());
}

bool run_until(const std::function<bool()>& done, Duration limit, Duration period)
{
    const Duration end = now() + limit;
    while (!done()) {
        if (now() >= end) {
            return false;
        }
        run_for(period);
    }
    return true;
}

void jump_to(Duration time)
{
    VirtualThreads::instance().jump_to(uint64_t(time.count()));
}

void start_before_wrap(Duration margin)
{
    // 2^32 ms is also a whole multiple of 2^32 us and of 2^16 ms.
    jump_to(std::chrono::milliseconds(int64_t{1} << 32) - margin);
}

void spawn(std::function<void()> body, const char* name)
{
    VirtualThreads::instance().spawn(name, VirtualThreads::MAIN_PRIORITY, std::move(body));
}

} // namespace test
