#pragma once

#include <chrono>
#include <functional>

using namespace std::chrono_literals;

/// Time in a test. It starts at 0 and stands still until the test, or the code that it calls, waits. Meanwhile the
/// timer, I/O, bus and worker threads run, one at a time and always in the same order.
///
/// test/example_test.cpp shows this and the other headers in use.
namespace test {

using Duration = std::chrono::microseconds;

/// Lets time pass. Everything due up to and including the last instant has run on return.
void run_for(Duration duration);

/// Lets time pass, and calls `step` after each `period`, as the main loop would call a library's `update`.
void run_for(Duration duration, Duration period, const std::function<void()>& step);

/// Asks `done` at once and after each `period`. False if it was still not so after `limit`.
[[nodiscard]] bool run_until(const std::function<bool()>& done, Duration limit = 10s, Duration period = 1ms);

Duration now();

/// Sets the clock at no cost: nothing runs for the time skipped.
void jump_to(Duration time);

/// Sets the clock to `margin` before the instant at which `millis()`, `micros()` and `millis16()` all wrap.
void start_before_wrap(Duration margin = 1s);

/// Starts a thread beside the test's own. It first runs when the test waits, and may itself wait in any way.
void spawn(std::function<void()> body, const char* name = "test");

} // namespace test
