// The heap has a lock that threads of low priority hold too, so the main loop must do without it.

#include "mavlink/messages/param_request_list.h"
#include "mavlink/messages/param_value.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/dive.h"
#include "tests/support/worker.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace test;

// Proves the counter itself, since the unchanged count that the next test demands would also come
// from a counter that sees nothing.
TEST(SteadyRunning, TheCountSeesNewAndTheCLibraryButNotTheSimulation)
{
    const auto allocations_by = [](Worker worker, void (*action)()) {
        const size_t before = main_thread_allocations();
        const WorkScope work(worker);
        action();
        return main_thread_allocations() - before;
    };
    // Calling the operators directly keeps the pair in the program, as a compiler may leave out a
    // new-expression but not these calls. The expected 1 shows that the release is not counted.
    const auto by_new = [] { operator delete(operator new(1)); };

    EXPECT_EQ(allocations_by(Worker::MAIN_THREAD, by_new), 1U);
    EXPECT_GE(allocations_by(Worker::MAIN_THREAD, [] { std::fclose(std::fopen("/dev/null", "r")); }), 1U);
    EXPECT_EQ(allocations_by(Worker::SIMULATION, by_new), 0U);
}

TEST(SteadyRunning, TheMainThreadNeverAllocates)
{
    using enum control_mode_t;
    Dive dive({}, {.gnss = true, .sounder = true});
    dive.arm();
    dive.hold_depth(3.0);
    dive.run(10s); // the slowest task has had its first turn
    // The baseline comes after arming and the first turns, so what is allocated while starting up
    // is not held against the loop.
    const size_t before = main_thread_allocations();

    for (const control_mode_t mode : {MANUAL, STABILIZE, ACRO, ALT_HOLD, POSHOLD, CIRCLE, GUIDED, SURFACE}) {
        dive.set_mode(mode);
        dive.sticks = {.x = 400, .y = -200, .z = 400, .r = 200};
        dive.run(3s);
        dive.sticks = {};
        dive.run(1s);
        ASSERT_EQ(main_thread_allocations(), before) << "in mode " << int(mode);
    }

    dive.set_mode(ALT_HOLD);
    dive.set_param("PILOT_SPEED_UP", 80);
    dive.send(mavlink_param_request_list_t{1, 1});
    dive.run(20s);
    // Without this the unchanged count could merely mean that no list was sent.
    EXPECT_GT(dive.received<mavlink_param_value_t>().size(), 500U);
    EXPECT_TRUE(dive.armed());
    EXPECT_EQ(main_thread_allocations(), before) << "while it served the parameters";
}
