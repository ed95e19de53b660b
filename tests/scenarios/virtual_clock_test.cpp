// What the other scenarios rely on: a dive repeats itself exactly, and takes a moment.

#include "tests/support/dive.h"
#include "tests/support/platform.h"

#include <gtest/gtest.h>

#include <ctime>

namespace test {
namespace {

void cruise(Dive& dive, Duration duration)
{
    dive.arm();
    dive.hold_depth(2.0);
    dive.sticks = {.x = 500, .r = 100};
    dive.run(duration);
}

TEST(VirtualClock, TheSeedAloneDecidesADive)
{
    const TempFolder outcomes;
    const auto dive_with = [&](uint64_t seed) {
        storage().bytes = {};
        Dive::earlier([&] {
            Dive dive({}, {.board = {.seed = seed}});
            cruise(dive, 2s);
            outcomes.write("log", dive.folder().read("logs/00000001.BIN"));
        });
        return outcomes.read("log");
    };
    const std::string first = dive_with(5);
    EXPECT_GT(first.size(), 100'000u);
    EXPECT_TRUE(dive_with(5) == first);
    EXPECT_FALSE(dive_with(6) == first);
}

// At least LEAST_SPEED times, which the build sets: fifty in a native release build.
TEST(VirtualClock, RunsFasterThanRealTime)
{
    Dive dive({}, {.gnss = true, .sounder = true});
    cruise(dive, 1s);

    // By processor time, and the best of several laps, so that a busy machine does not count.
    constexpr int LAP_S = 10;
    double best_speed = 0;
    for (int lap = 0; lap < 10; lap++) {
        const std::clock_t start = std::clock();
        dive.run(std::chrono::seconds(LAP_S));
        best_speed = std::max(best_speed, LAP_S * double(CLOCKS_PER_SEC) / double(std::clock() - start));
    }
    EXPECT_GE(best_speed, LEAST_SPEED);
}

} // namespace
} // namespace test
