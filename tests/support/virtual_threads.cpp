/*
 * Runs threads cooperatively on fibers and moves a virtual clock from one wake-up to the next.
 * Sleeping and waiting both end in `wait_for`, which notes a wake time and has `run_next` pick the
 * earliest thread, set the clock to its time and switch to it. A thread keeps control between
 * waits, so the shared state has no lock. `PeriodicCall` builds on this with a schedule that it
 * shares with its thread.
 */
#include "tests/support/virtual_threads.h"

#include "tests/support/worker.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace test {
namespace {

constexpr uint32_t BUSY_WAIT_READINGS = 1'000'000;
constexpr uint64_t BUSY_WAIT_STEP_US = 10;

bool runs_before(const VirtualThreads::Thread& a, const VirtualThreads::Thread& b)
{
    if (a.wake_us != b.wake_us) {
        return a.wake_us < b.wake_us;
    }
    return a.priority != b.priority ? a.priority > b.priority : a.ticket < b.ticket;
}

} // namespace

VirtualThreads& VirtualThreads::instance()
{
    // Never deleted, so that static objects destroyed at exit can still reach it.
    static VirtualThreads* const threads = new VirtualThreads;
    return *threads;
}

VirtualThreads::VirtualThreads()
{
    _threads.emplace_back(new Thread{.name = "main", .priority = MAIN_PRIORITY, .fiber = std::make_unique<Fiber>()});
    _current = _threads.front().get();
}

uint64_t VirtualThreads::read_clock_us()
{
    if (++_readings_without_wait > BUSY_WAIT_READINGS) {
        sleep_until(_now_us + BUSY_WAIT_STEP_US);
        // The sleep has reset the count to 0. Restoring the limit makes the very next reading take
        // 10 us too.
        _readings_without_wait = BUSY_WAIT_READINGS;
    }
    return _now_us;
}

void VirtualThreads::jump_to(uint64_t time_us)
{
    const uint64_t jump_us = time_us - _now_us;
    for (const auto& thread : _threads) {
        // In a jump from 1000 to 5000, a wake-up at 1500 moves to 5500 and still has 500 us to go.
        // `NEVER` would wrap round.
        if (thread->wake_us != NEVER) {
            thread->wake_us += jump_us;
        }
    }
    _jumped_us += jump_us;
    _now_us = time_us;
}

VirtualThreads::Thread& VirtualThreads::spawn(std::string name, int priority, std::function<void()> body)
{
    // A finished thread cannot free the fiber it still runs on, so the next spawn does it.
    std::erase_if(_threads, [](const auto& thread) { return thread->finished; });
    return *_threads.emplace_back(new Thread{.name = std::move(name),
                                             .priority = priority,
                                             .body = std::move(body),
                                             .fiber = std::make_unique<Fiber>(thread_entry),
                                             .wake_us = _now_us,
                                             .ticket = _next_ticket++});
}

void VirtualThreads::thread_entry()
{
    const WorkScope work(Worker::OTHER_THREAD);
    VirtualThreads& threads = instance();
    threads._current->body();
    // Frees what the body captured now, not at some later spawn.
    threads._current->body = nullptr;
    threads._current->finished = true;
    threads.sleep_until(NEVER);
}

void VirtualThreads::idle_until(uint64_t time_us)
{
    // The lowest priority loses ties even to a thread that waits again for the same instant.
    const int priority = std::exchange(_current->priority, INT_MIN);
    sleep_until(time_us);
    _current->priority = priority;
}

void VirtualThreads::wait_for(const void* object, uint64_t deadline_us)
{
    const WorkScope work(Worker::SIMULATION);
    _current->waiting_for = object;
    // A past deadline becomes now, since `run_next` sets the clock to the wake time and must not
    // turn it back.
    _current->wake_us = std::max(deadline_us, _now_us);
    _current->ticket = _next_ticket++;
    run_next();
    _current->waiting_for = nullptr;
}

void VirtualThreads::wake_waiters(const void* object)
{
    const WorkScope work(Worker::SIMULATION);
    for (const auto& thread : _threads) {
        if (thread->waiting_for == object) {
            thread->wake_us = _now_us;
        }
    }
}

VirtualThreads::Thread& VirtualThreads::next_due() const
{
    Thread* next = _threads.front().get();
    for (const auto& thread : _threads) {
        if (runs_before(*thread, *next)) {
            next = thread.get();
        }
    }
    return *next;
}

void VirtualThreads::run_next()
{
    Thread& next = next_due();
    if (next.wake_us == NEVER) {
        std::fprintf(stderr, "Deadlock: every thread waits for another; the last to do so was \"%s\"\n",
                     _current->name.c_str());
        std::abort();
    }
    _now_us = next.wake_us;
    _readings_without_wait = 0;
    // `_current` changes before the switch because a new fiber looks up its body there.
    if (Thread* const previous = std::exchange(_current, &next); previous != &next) {
        previous->fiber->switch_to(*next.fiber);
    }
}

PeriodicCall::PeriodicCall(std::string name, int priority, uint64_t period_us, std::function<void()> function)
{
    set_period(period_us);
    VirtualThreads::instance().spawn(std::move(name), priority,
                                     [schedule = _schedule, call = std::move(function)] { run(*schedule, call); });
}

PeriodicCall::~PeriodicCall()
{
    // The thread may outlive this object, so it shares ownership of the schedule and ends when it
    // next checks the flag.
    _schedule->cancelled = true;
    VirtualThreads::instance().wake_waiters(_schedule.get());
}

void PeriodicCall::set_period(uint64_t period_us)
{
    VirtualThreads& threads = VirtualThreads::instance();
    _schedule->period_us = period_us;
    // Counted in elapsed time, so that `jump_to` does not bring the call forward.
    _schedule->next_us = threads.elapsed_us() + period_us;
    threads.wake_waiters(_schedule.get());
}

void PeriodicCall::run(Schedule& schedule, const std::function<void()>& function)
{
    VirtualThreads& threads = VirtualThreads::instance();
    while (!schedule.cancelled) {
        const uint64_t elapsed_us = threads.elapsed_us();
        if (elapsed_us < schedule.next_us) {
            threads.wait_for(&schedule, threads.now_us() + (schedule.next_us - elapsed_us));
            continue;
        }
        // Advanced before the call, so that a `set_period` made inside it stands. With a period of
        // 1000, a call that lasts from 1000 to 3500 leaves 2000 due; the loop moves that to 4000
        // and one call follows.
        while (schedule.next_us <= elapsed_us) {
            schedule.next_us += schedule.period_us;
        }
        function();
    }
}

} // namespace test
