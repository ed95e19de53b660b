#include "platform/hal/semaphore.h"

#include "platform/hal/system.h"
#include "platform/linux/system.h"

namespace {

// Serialises first takes, which are rare: each semaphore has one.
pthread_mutex_t first_takes = PTHREAD_MUTEX_INITIALIZER;

/// The scripting thread runs at priority 1 and takes the semaphores that the main loop at 12 needs, so without
/// inheritance any thread between the two could hold up the main loop for as long as it ran. The mutex starts as a
/// constant, since semaphores live in constant-initialised objects, and is made again before anyone can hold it.
void inherit_priority(pthread_mutex_t& mutex, std::atomic<bool>& remade)
{
    if (remade.load(std::memory_order_acquire)) {
        return;
    }
    pthread_mutex_lock(&first_takes);
    if (!remade.load(std::memory_order_relaxed)) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        if (pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) != 0 ||
            pthread_mutex_init(&mutex, &attributes) != 0) {
            // A system without priority-inheriting locks gets a plain recursive mutex.
            pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_NONE);
            pthread_mutex_init(&mutex, &attributes);
        }
        pthread_mutexattr_destroy(&attributes);
        remade.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&first_takes);
}

} // namespace

namespace QX_HAL {

bool Semaphore::take(uint32_t timeout_ms)
{
    constexpr uint32_t POLL_PERIOD_US = 200;

    if (timeout_ms == BLOCK_FOREVER) {
        inherit_priority(_mutex, _remade);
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
    inherit_priority(_mutex, _remade);
    return pthread_mutex_trylock(&_mutex) == 0;
}

bool Semaphore::give()
{
    return pthread_mutex_unlock(&_mutex) == 0;
}

} // namespace QX_HAL
