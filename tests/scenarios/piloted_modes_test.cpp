#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test {
namespace {

using enum control_mode_t;

TEST(Manual, EachStickMovesTheHullItsOwnWay)
{
    Dive dive;
    dive.arm();
    dive.sticks = {.z = 0};
    dive.run(6s);
    EXPECT_GT(dive.hull().depth_m(), 1.5);

    dive.sticks = {.x = 1000};
    dive.run(3s);
    const double expected_us[] = {1300, 1300, 1700, 1700, 1500, 1500};
    for (unsigned output = 1; output <= 6; output++) {
        EXPECT_NEAR(dive.board().pwm_us(output), expected_us[output - 1], 2);
    }
    EXPECT_GT(dive.hull().velocity_ms().x, 0.3);

    dive.sticks = {.y = 1000};
    dive.run(3s);
    EXPECT_GT(dive.hull().velocity_ms().y, 0.2);

    dive.sticks = {.z = 1000, .r = 300};
    dive.run(1s);
    EXPECT_LT(dive.hull().velocity_ms().z, -0.1);
    EXPECT_GT(dive.hull().rate_rads().z, 0.1);
}

TEST(DepthHold, HoldsDepthAndHeadingAgainstBuoyancy)
{
    Dive dive;
    dive.arm();
    dive.hold_depth(3);
    const double depth_m = dive.hull().depth_m();
    EXPECT_NEAR(depth_m, 3, 0.3);

    dive.hull().set_buoyancy(8);
    dive.run(30s);
    EXPECT_NEAR(dive.hull().depth_m(), depth_m, 0.1);
    EXPECT_NEAR(std::remainder(dive.hull().yaw_deg(), 360), 0, 3);
}

} // namespace
} // namespace test
