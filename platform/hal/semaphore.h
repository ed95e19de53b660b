#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace QX_HAL {

/// A recursive mutex with a timed take. The platform defines `take`, `take_nonblocking` and `give`.
class Semaphore {
public:
    static constexpr uint32_t BLOCK_FOREVER = 0;

    constexpr Semaphore() = default;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    /// False when another thread held it for the whole time. A timeout of 0 waits without limit.
    [[nodiscard]] bool take(uint32_t timeout_ms);
    [[nodiscard]] bool take_nonblocking();
    void take_blocking() { static_cast<void>(take(BLOCK_FOREVER)); }

    /// Undoes one take. False when the caller does not hold it.
    bool give();

private:
    // A platform with real threads uses the mutex; one that runs a single thing at a time only notes the holder.
    [[maybe_unused]] pthread_mutex_t _mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    // Set once the first take has remade the mutex to inherit priority: a constant initialiser cannot ask for that.
    [[maybe_unused]] std::atomic<bool> _remade{false};
    [[maybe_unused]] const void* _owner = nullptr;
    [[maybe_unused]] uint32_t _depth = 0;
};

} // namespace QX_HAL

using HAL_Semaphore = QX_HAL::Semaphore;

/// Holds a semaphore for the life of a block. While the main thread waits, the persistent data names the source line.
class WithSemaphore {
public:
    explicit WithSemaphore(QX_HAL::Semaphore& semaphore, uint32_t line = __builtin_LINE());
    explicit WithSemaphore(QX_HAL::Semaphore* semaphore, uint32_t line = __builtin_LINE())
        : WithSemaphore(*semaphore, line)
    {
    }
    ~WithSemaphore() { _semaphore.give(); }

    WithSemaphore(const WithSemaphore&) = delete;
    WithSemaphore& operator=(const WithSemaphore&) = delete;

private:
    QX_HAL::Semaphore& _semaphore;
};

#define HAL_JOIN_EXPANDED(a, b) a##b
#define HAL_JOIN(a, b) HAL_JOIN_EXPANDED(a, b)

/// Takes a semaphore, given by reference or pointer, until the end of the enclosing block.
#define WITH_SEMAPHORE(semaphore) const WithSemaphore HAL_JOIN(semaphore_guard_, __COUNTER__)(semaphore, __LINE__)
