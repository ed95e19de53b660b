#pragma once

#include "platform/hal/functor.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <pthread.h>

namespace Linux {

/// A thread that runs its task once.
class Thread {
public:
    explicit Thread(Functor<void> task) : _task(task) {}
    virtual ~Thread() = default;

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    /// False once started.
    bool set_stack_size(size_t bytes);
    /// The object deletes itself when the task returns, so it must not be touched after a successful `start`.
    void set_auto_free(bool auto_free) { _auto_free = auto_free; }

    /// The policy and priority apply for root only; other users' threads inherit their creator's. False when already
    /// started or when the stack size is refused; panics when the thread cannot be created.
    bool start(const char* name, int policy, int priority);
    bool is_started() const { return _started; }
    /// As given to `start`, cut to what the system keeps.
    const char* name() const { return _name; }

    /// Asks the thread to end. False when it is not running or cannot be asked.
    virtual bool stop() { return false; }
    bool join();

protected:
    virtual bool _run();

    const Functor<void> _task;
    std::atomic<bool> _started{false};
    std::atomic<bool> _stop_requested{false};

private:
    static void* trampoline(void* thread);
    void poison_stack();

    char _name[16] = {};
    size_t _stack_size = 0;
    bool _auto_free = false;
    std::optional<pthread_t> _handle;

    // The part of the stack that was filled with a pattern, so that a debugger can tell how much has been used.
    uintptr_t _stack_lowest = 0;
    uintptr_t _stack_top = 0;
};

/// Runs its task on an absolute schedule. A late pass runs at once and the schedule restarts from it.
class PeriodicThread : public Thread {
public:
    using Thread::Thread;

    /// False once started, or for a rate of 0.
    bool set_rate(uint32_t rate_hz);
    /// 0 until a rate is set.
    uint64_t period_us() const { return _period_us; }
    bool stop() override;

protected:
    bool _run() override;

private:
    uint64_t _period_us = 0;
};

} // namespace Linux
