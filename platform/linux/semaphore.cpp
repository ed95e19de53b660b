#include "platform/hal/semaphore.h"

#include "platform/hal/system.h"
#include "platform/linux/system.h"

namespace QX_HAL {

bool Semaphore::take(uint32_t timeout_ms)
{
    constexpr uint32_t POLL_PERIOD_US = 200;

    if (timeout_ms == BLOCK_FOREVER) {
        return pthread_mutex_lock(&_mutex) == 0;
    }
    // A timed lock would follow the wall clock, which jumps when the ground station sets the time.
    const uint64_t deadline_us = micros64() + uint64_t{timeout_ms} * 1000;
    while (!take_nonblocking()) {
        if (micros64() >= deadline_us) {
            return false;
        }
        Linux::microsleep(POLL_PERIOD_US);
    }
    return true;
}

bool Semaphore::take_nonblocking()
{
    return pthread_mutex_trylock(&_mutex) == 0;
}

bool Semaphore::give()
{
    return pthread_mutex_unlock(&_mutex) == 0;
}

} // namespace QX_HAL
