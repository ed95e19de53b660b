#pragma once

#include "tests/support/fiber.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test {

/// The virtual clock and the threads that live on it. One thread runs at a time, until it waits; time then jumps to
/// the next wake-up. Threads due at the same instant run by priority, and equals in the order in which they waited.
///
/// This is the machinery under the virtual platform. Tests use tests/support/clock.h.
class VirtualThreads {
public:
    static constexpr uint64_t NEVER = UINT64_MAX;
    static constexpr int MAIN_PRIORITY = 12;

    struct Thread {
        std::string name;
        int priority = 0;
        std::function<void()> body;
        std::unique_ptr<Fiber> fiber;
        uint64_t wake_us = 0;
        uint64_t ticket = 0;
        const void* waiting_for = nullptr;
        bool finished = false;
    };

    /// Usable during static construction and destruction.
    static VirtualThreads& instance();

    uint64_t now_us() const { return _now_us; }

    /// The time as the code under test reads it. A thread that polls the clock without ever waiting would stop time for
    /// good, so after a million readings at a stretch each further one takes a little time.
    uint64_t read_clock_us();

    /// Moves the clock and all wake-ups alike, so that nothing runs for the time skipped.
    void jump_to(uint64_t time_us);

    /// The time that has really been run, which jumps do not disturb.
    uint64_t elapsed_us() const { return _now_us - _jumped_us; }

    /// The thread first runs when the caller next waits.
    Thread& spawn(std::string name, int priority, std::function<void()> body);

    Thread& current() const { return *_current; }
    bool in_main_thread() const { return _current == _threads.front().get(); }

    void sleep_until(uint64_t time_us) { wait_for(nullptr, time_us); }

    /// Like `sleep_until`, but returns only after all other threads that are due at that time have run.
    void idle_until(uint64_t time_us);

    /// Waits until `wake_waiters(object)` is called or the deadline comes.
    void wait_for(const void* object, uint64_t deadline_us);
    void wake_waiters(const void* object);

private:
    VirtualThreads();

    static void thread_entry();
    Thread& next_due() const;
    void run_next();

    std::vector<std::unique_ptr<Thread>> _threads;
    Thread* _current = nullptr;
    uint64_t _now_us = 0;
    uint64_t _jumped_us = 0;
    uint64_t _next_ticket = 0;
    uint32_t _readings_without_wait = 0;
};

/// Calls a function at a fixed rate on a thread of its own, until it is destroyed. Periods that go by while the
/// function is still running merge into one call.
class PeriodicCall {
public:
    PeriodicCall(std::string name, int priority, uint64_t period_us, std::function<void()> function);
    ~PeriodicCall();
    PeriodicCall(const PeriodicCall&) = delete;
    PeriodicCall& operator=(const PeriodicCall&) = delete;

    /// Restarts the period from now.
    void set_period(uint64_t period_us);

private:
    struct Schedule {
        uint64_t period_us = 0;
        uint64_t next_us = 0;
        bool cancelled = false;
    };

    static void run(Schedule& schedule, const std::function<void()>& function);

    std::shared_ptr<Schedule> _schedule = std::make_shared<Schedule>();
};

} // namespace test
