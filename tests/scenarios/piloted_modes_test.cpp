#include "mavlink/messages/heartbeat.h"
#include "mavlink/messages/set_attitude_target.h"
#include "mavlink/messages/set_position_target_global_int.h"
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

TEST(Modes, RefuseWithoutTheSensorsThatTheyNeed)
{
    Dive dive({}, {.wait_for_estimator = false, .prepare = [](auto& board, auto&) { board.set_dead("ms5837"); }});
    dive.run(10s);
    dive.arm();
    for (const control_mode_t mode : {ALT_HOLD, SURFACE, POSHOLD, AUTO, GUIDED, CIRCLE, control_mode_t{5}}) {
        EXPECT_FALSE(dive.try_mode(mode)) << int(mode);
    }
    EXPECT_EQ(dive.next<mavlink_heartbeat_t>().custom_mode, 19u);
    EXPECT_EQ(dive.times_heard("Depth sensor is not connected."), 2);
    EXPECT_EQ(dive.logged_errors(10), (std::vector{2, 9, 16, 3, 4, 7, 5}));
}

TEST(Stabilize, KeepsTheHeadingThatATurnEndsOnAcrossNorth)
{
    Dive dive;
    dive.arm();
    dive.set_mode(STABILIZE);
    dive.sticks.r = -400;
    dive.run(1500ms);
    dive.sticks.r = 0;
    dive.run(3s);
    const double heading_deg = dive.hull().yaw_deg();
    EXPECT_LT(std::remainder(heading_deg, 360), -20);

    dive.hull().turn_by_hand({0, 0, 0.2});
    dive.run(1s);
    dive.hull().set_held(false);
    dive.run(5s);
    EXPECT_NEAR(std::remainder(dive.hull().yaw_deg() - heading_deg, 360), 0, 2);
}

TEST(Stabilize, FollowsTheGroundStationsAttitudeAndDropsOneThatIsNotFinite)
{
    Dive dive({}, {.board = {.layout = sim::Layout::VECTORED_6DOF}});
    dive.arm();
    dive.hold_depth(4);
    const double depth_m = dive.hull().depth_m();

    // Nose up by 30 degrees, and the depth is still held.
    dive.send(mavlink_set_attitude_target_t{.type_mask = 0x40, .q = {0.96593f, 0, 0.25882f, 0}});
    dive.run(1s);
    dive.send(mavlink_set_attitude_target_t{.type_mask = 0x40, .q = {NAN, 0, 0, 0}});
    dive.run(25s);
    EXPECT_NEAR(dive.hull().pitch_deg(), 30, 3);
    EXPECT_NEAR(dive.hull().depth_m(), depth_m, 0.15);
}

TEST(Acro, TurnsAtTheSticksRate)
{
    Dive dive;
    dive.arm();
    dive.set_mode(ACRO);

    // 1600 us, less the dead zone, is 750 of 4500, which at a gain of 3.375 is 25.3 degrees a second.
    dive.sticks.r = 500;
    dive.run(6s);
    EXPECT_NEAR(dive.hull().rate_rads().z, 0.442, 0.03);
}

class DepthRate : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(LoopRates, DepthRate, testing::Values(200, 400));

TEST_P(DepthRate, HalfOfFullSpeedIsFiftyCentimetresEachSecond)
{
    Dive dive({{"SCHED_LOOP_RATE", GetParam()}});
    dive.arm();
    dive.hold_depth(2);
    dive.sticks.z = 0;
    dive.run(5s);
    const double depth_m = dive.hull().depth_m();
    dive.run(10s);
    EXPECT_NEAR(dive.hull().depth_m() - depth_m, 5.0, 0.15);
}

TEST(DepthHold, StaysInTheWaterAndTakesADepthFromTheGroundStation)
{
    Dive dive;
    dive.arm();
    dive.set_mode(ALT_HOLD);
    dive.sticks.z = 1000;
    dive.run(5s);
    double mean_pulse_us = 0;
    for (int sample = 0; sample < 100; sample++) {
        dive.run(100ms);
        mean_pulse_us += dive.board().pwm_us(5) / 100;
    }
    EXPECT_NEAR(mean_pulse_us, 1500, 40) << "it must not strain to leave the water";

    dive.sticks.z = 500;
    dive.hold_depth(1);
    dive.send(mavlink_set_position_target_global_int_t{.type_mask = 0x1F8, .alt = -1.5f});
    dive.run(10s);
    EXPECT_NEAR(dive.hull().depth_m(), 1.5, 0.1);
}

TEST(Surface, ArmedAtDepthItRisesWithoutDivingAndThenHoldsDepth)
{
    Dive dive;
    dive.arm();
    dive.hold_depth(4);
    dive.disarm();
    dive.hull().set_buoyancy(0);
    dive.set_mode(SURFACE);
    dive.run(3s);

    const double start_m = dive.hull().depth_m();
    double deepest_m = 0;
    dive.on_pass = [&] { deepest_m = std::max(deepest_m, dive.hull().depth_m()); };
    dive.arm();
    ASSERT_TRUE(dive.run_until([&] { return dive.mode() == ALT_HOLD; }, 15s));
    EXPECT_LT(dive.hull().depth_m(), 0.2);
    EXPECT_LT(deepest_m, start_m + 0.05);
}

TEST(MotorDetect, FindsAndSavesAReversedThruster)
{
    Dive::earlier([] {
        Dive dive;
        dive.hull().set_reversed(2, true);
        dive.hull().place({0, 0, 2});
        dive.hull().set_buoyancy(0);
        dive.set_mode(MOTOR_DETECT);
        dive.arm();
        ASSERT_TRUE(dive.run_until([&] { return !dive.armed(); }, 120s));
        dive.run(1s);
        EXPECT_EQ(dive.times_heard("is ok!"), 5);
        EXPECT_TRUE(dive.heard("Thruster 3 is reversed! Saving it!"));
        EXPECT_TRUE(dive.heard("Motor direction detection is complete."));
        EXPECT_EQ(dive.mode(), MANUAL);
    });
    Dive dive({}, {.wait_for_estimator = false});
    EXPECT_EQ(dive.param("MOT_3_DIRECTION"), -1);
    EXPECT_EQ(dive.param("MOT_4_DIRECTION"), 1);
}

} // namespace
} // namespace test
