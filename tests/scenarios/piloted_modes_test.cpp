/*
 * Flies a simulated vehicle in its modes and compares what the hull does with what the sticks,
 * buttons, parameters and ground station ask. A typical test arms a Dive, takes it to a depth,
 * sets a mode, then alternates between changing an input and running simulated time. Extremes that
 * a look at the end would miss are gathered by an on_pass hook, which refers to locals and so is
 * cleared where the dive outlives them. Where saved parameters matter, an earlier dive writes them
 * and the next one starts from them.
 */
#include "mavlink/messages/heartbeat.h"
#include "mavlink/messages/set_attitude_target.h"
#include "mavlink/messages/set_position_target_global_int.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test {
namespace {

using enum control_mode_t;

// The ids are consecutive, and surface_and_bottom_events picks them out as one range.
constexpr int SURFACED = 163, NOT_SURFACED = 164, BOTTOMED = 165, NOT_BOTTOMED = 166;

// Goes through the whole log so far, in its order, so a later call in the same dive repeats the
// earlier events before the new ones.
std::vector<int> surface_and_bottom_events(Dive& dive)
{
    std::vector<int> events;
    for (const LogEntry& event : dive.log().all("EV")) {
        if (event["Id"] >= SURFACED && event["Id"] <= NOT_BOTTOMED) {
            events.push_back(int(event["Id"]));
        }
    }
    return events;
}

TEST(Manual, EachStickMovesTheHullItsOwnWay)
{
    Dive dive;
    dive.arm();
    // The z stick rests at 500, with 0 full down and 1000 full up, while the others rest at 0.
    // Assigning the whole struct also returns the sticks it does not name to rest.
    dive.sticks = {.z = 0};
    dive.run(6s);
    EXPECT_GT(dive.hull().depth_m(), 1.5);

    dive.sticks = {.x = 1000};
    dive.run(3s);
    // At the joystick's half gain a full stick moves the four horizontal outputs by 200 µs, while
    // 5 and 6, which drive the hull up and down, stay at neutral.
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
    // The z axis points down, so a rising hull has a negative velocity.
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
    // Compared with the depth measured before the buoyancy was set and not with 3, since
    // hold_depth may settle up to 0.3 m away from what it was asked for.
    EXPECT_NEAR(dive.hull().depth_m(), depth_m, 0.1);
    EXPECT_NEAR(std::remainder(dive.hull().yaw_deg(), 360), 0, 3);
}

// The noise says how little an estimator trusts the barometer: 0.1 m for the sensor in the water,
// 10 m for the one in the enclosure. Both estimators have to be told.
void expect_altitude_noise(const Dive& dive, float noise_m)
{
    for (const char* name : {"EK3_ALT_M_NSE", "EK2_ALT_M_NSE"}) {
        EXPECT_FLOAT_EQ(dive.param(name), noise_m) << name;
    }
}

TEST(DepthSensor, IsTheBarometerInTheWaterAndTheEstimatorsTrustIt)
{
    Dive dive({}, {.wait_for_estimator = false});

    // The enclosure's barometer is found first, on the companion board's own bus.
    EXPECT_EQ(dive.param("BARO_PRIMARY"), 1);
    expect_altitude_noise(dive, 0.1f);
}

TEST(DepthSensor, WithoutOneTheEnclosuresBarometerIsPrimaryAndNotTrustedForDepth)
{
    // The stored choice, 2, is neither the enclosure's barometer, 0, nor the depth sensor, 1, so
    // the next start cannot simply keep it.
    Dive::earlier([] {
        Dive dive({}, {.wait_for_estimator = false});
        dive.set_param("BARO_PRIMARY", 2);
    });
    Dive dive({}, {.wait_for_estimator = false, .prepare = [](auto& board, auto&) { board.set_dead("ms5837"); }});
    EXPECT_EQ(dive.param("BARO_PRIMARY"), 0);
    expect_altitude_noise(dive, 10);
}

TEST(Modes, RefuseWithoutTheSensorsThatTheyNeed)
{
    Dive dive({}, {.wait_for_estimator = false, .prepare = [](auto& board, auto&) { board.set_dead("ms5837"); }});
    // Time enough for the estimators to settle if they could, so a refusal is not just a matter of
    // asking too early.
    dive.run(10s);
    dive.arm();
    for (const control_mode_t mode : {ALT_HOLD, SURFACE, POSHOLD, AUTO, GUIDED, CIRCLE, control_mode_t{5}}) {
        EXPECT_FALSE(dive.try_mode(mode)) << int(mode);
    }
    // 19 is none of the modes asked for, so no refusal changed the mode.
    EXPECT_EQ(dive.next<mavlink_heartbeat_t>().custom_mode, 19u);
    EXPECT_EQ(dive.times_heard("Depth sensor is not connected."), 2);
    // Each refusal logs the number of the mode that was asked for, in the order of the loop above,
    // and there is no further entry.
    EXPECT_EQ(dive.logged_errors(10), (std::vector{2, 9, 16, 3, 4, 7, 5}));
}

TEST(Stabilize, KeepsTheHeadingThatATurnEndsOn)
{
    Dive dive({{"ATC_RATE_Y_MAX", 0}}); // no limit
    dive.arm();
    dive.set_mode(STABILIZE);
    dive.sticks.r = -400;
    dive.run(1500ms);
    dive.sticks.r = 0;
    dive.run(3s);
    const double heading_deg = dive.hull().yaw_deg();
    // Wrapped, so a turn to the left reads as -20 and not as 340.
    EXPECT_LT(std::remainder(heading_deg, 360), -20);

    // A hand turns the hull away for a second. Once let go, it must return to the heading that the
    // pilot's turn ended on, and not adopt the one it was left at.
    dive.hull().turn_by_hand({0, 0, 0.2});
    dive.run(1s);
    dive.hull().set_held(false);
    dive.run(5s);
    EXPECT_NEAR(std::remainder(dive.hull().yaw_deg() - heading_deg, 360), 0, 2);
}

TEST(Stabilize, TurnsTheShortWayAcrossNorth)
{
    Dive dive;
    dive.arm();
    dive.set_mode(STABILIZE);
    double furthest_deg = 0;
    // Watches the whole way round and not just the ends: from 340 to 20 the short way stays within
    // 20 degrees of north, while the long way passes 180.
    dive.on_pass = [&] { furthest_deg = std::max(furthest_deg, std::abs(std::remainder(dive.hull().yaw_deg(), 360))); };
    for (const float heading_deg : {340, 20, 350}) {
        // A quaternion holds half the angle, hence 360 and not 180. For 340 degrees it is cos 170°
        // and sin 170°, the same rotation as 20 degrees to the left.
        const float half_rad = heading_deg * float(M_PI) / 360;
        dive.send(
            mavlink_set_attitude_target_t{.type_mask = 0x40, .q = {std::cos(half_rad), 0, 0, std::sin(half_rad)}});
        dive.run(8s);
        EXPECT_NEAR(std::remainder(dive.hull().yaw_deg() - heading_deg, 360), 0, 2);
    }
    EXPECT_LT(furthest_deg, 30);
}

// Runs with each of two values of CONTROL_FRAME; the tilt must be kept and levelled alike in both.
class ControlFrame : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(EarthAndBody, ControlFrame, testing::Values(0, 12));

TEST_P(ControlFrame, StabilizeKeepsTheTiltThatSticksAndTrimsLeaveUntilItIsLevelled)
{
    constexpr uint16_t SHIFT = 1 << 0, LEVEL = 1 << 8, PITCH_TRIM_UP = 1 << 12, ATTITUDE_STICK = 1 << 15;
    // This layout can push in pitch as well as in roll, and the test needs both.
    Dive dive({{"CONTROL_FRAME", GetParam()}, {"BTN15_FUNCTION", 49}},
              {.board = {.layout = sim::Layout::VECTORED_6DOF}});
    dive.arm();
    dive.hold_depth(3);
    dive.set_mode(STABILIZE);

    dive.press(ATTITUDE_STICK);
    dive.sticks.y = 1000;
    ASSERT_TRUE(dive.run_until([&] { return dive.hull().roll_deg() > 15; }, 5s));
    dive.sticks.y = 0;
    dive.run(10s);
    // The stick is let go just past 15 degrees and the hull may swing on a little, hence the wide
    // margin. A vehicle that levelled itself would be near 0 after ten seconds.
    EXPECT_NEAR(dive.hull().roll_deg(), 18, 5);

    dive.press(LEVEL);
    dive.run(10s);
    EXPECT_NEAR(dive.hull().roll_deg(), 0, 2);

    // Half a degree for each message.
    for (int press = 0; press < 20; press++) {
        // Each press is short, to be counted for about one message: 20 of them at half a degree
        // make the 10 degrees expected below. The margin of 2 leaves room for four messages more
        // or fewer.
        dive.sticks.buttons = SHIFT | PITCH_TRIM_UP;
        dive.run(40ms);
        dive.sticks.buttons = 0;
        dive.run(800ms);
    }
    dive.run(10s);
    EXPECT_NEAR(dive.hull().pitch_deg(), 10, 2);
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
    // Sent while the hull is still on its way, so taking it would spoil the target.
    dive.send(mavlink_set_attitude_target_t{.type_mask = 0x40, .q = {NAN, 0, 0, 0}});
    dive.run(25s);
    // The earlier request still rules: 0.96593 and 0.25882 are the cosine and sine of 15 degrees,
    // half of the 30 asked for.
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
    // 25.3 degrees a second is 0.442 rad/s.
    EXPECT_NEAR(dive.hull().rate_rads().z, 0.442, 0.03);
}

TEST(Acro, KeepsATiltUnlessTheTrainerLevelsIt)
{
    Dive dive({{"ACRO_TRAINER", 0}, {"BTN15_FUNCTION", 49}});
    dive.arm();
    dive.hold_depth(3);
    dive.set_mode(ACRO);
    dive.press(1 << 15);
    for (const int trainer : {1, 2}) {
        // The trainer of the round before would work against the stick, so it is switched off
        // before the hull is tilted again.
        dive.set_param("ACRO_TRAINER", 0);
        dive.sticks.y = 500;
        ASSERT_TRUE(dive.run_until([&] { return dive.hull().roll_deg() > 15; }, 5s));
        dive.sticks.y = 0;
        dive.run(5s);
        // Five seconds without the trainer must leave the tilt as it was, which shows that the
        // levelling below is the trainer's work.
        EXPECT_GT(dive.hull().roll_deg(), 14);
        dive.set_param("ACRO_TRAINER", trainer);
        dive.run(10s);
        EXPECT_NEAR(dive.hull().roll_deg(), 0, 2) << trainer;
    }
}

TEST(Acro, TheTrainerLevelsWhateverTheSignOfItsGainsOrTheLeanLimit)
{
    Dive dive({{"BTN15_FUNCTION", 49}});
    dive.arm();
    dive.hold_depth(3);
    dive.set_mode(ACRO);
    dive.press(1 << 15);
    // The magnitude of -32768 does not fit into 16 bits, so merely changing its sign there would
    // not make it positive.
    for (const auto& [name, value] : Settings{{"ACRO_BAL_ROLL", -1}, {"ANGLE_MAX", -32768}, {"ANGLE_MAX", 0}}) {
        dive.set_param(name.c_str(), value);
        dive.sticks.y = 500;
        ASSERT_TRUE(dive.run_until([&] { return dive.hull().roll_deg() > 15; }, 5s)) << name << " " << value;
        dive.sticks.y = 0;
        double steepest_deg = 0;
        dive.on_pass = [&] { steepest_deg = std::max(steepest_deg, std::abs(dive.hull().roll_deg())); };
        dive.run(10s);
        dive.on_pass = nullptr;
        // A trainer that pushed the wrong way would carry the hull on from 15 degrees, which the
        // final angle alone might not show.
        EXPECT_LT(steepest_deg, 30) << name << " " << value;
        EXPECT_NEAR(dive.hull().roll_deg(), 0, 2) << name << " " << value;
        // Puts the usual value back, so that the next row is judged by its own setting alone.
        dive.set_param(name.c_str(), name == "ANGLE_MAX" ? 4500 : 1);
    }
}

// Run at two loop rates, because a depth step that did not follow the length of a pass would make
// the hull twice as fast at one of them as at the other.
class DepthRate : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(LoopRates, DepthRate, testing::Values(200, 400));

TEST_P(DepthRate, HalfOfFullSpeedIsFiftyCentimetresEachSecond)
{
    Dive dive({{"SCHED_LOOP_RATE", GetParam()}});
    dive.arm();
    dive.hold_depth(2);
    dive.sticks.z = 0;
    // The hull is still gaining speed in these first seconds, so they stay out of the measurement.
    // The ten that follow, at 0.5 m/s, make 5.0 m.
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
        // Averaged over ten seconds, since a single pulse may catch the output on either side of
        // neutral.
        mean_pulse_us += dive.board().pwm_us(5) / 100;
    }
    EXPECT_NEAR(mean_pulse_us, 1500, 40) << "it must not strain to leave the water";

    dive.sticks.z = 500;
    dive.hold_depth(1);
    // An altitude is positive upwards, so -1.5 asks for a depth of 1.5 m.
    dive.send(mavlink_set_position_target_global_int_t{.type_mask = 0x1F8, .alt = -1.5f});
    dive.run(10s);
    EXPECT_NEAR(dive.hull().depth_m(), 1.5, 0.1);
}

TEST(DepthHold, TakesANegativeClimbSpeedAsItsMagnitude)
{
    Dive dive;
    dive.arm();
    dive.hold_depth(3);
    for (const float speed_cms : {-100.0f, -32768.0f}) {
        dive.set_param("PILOT_SPEED_UP", speed_cms);
        // The stick rests in this part, so neither speed may move the hull or make the vertical
        // outputs work hard.
        const double depth_m = dive.hull().depth_m();
        double furthest_us = 0;
        dive.on_pass = [&] {
            furthest_us = std::max(
                {furthest_us, std::abs(dive.board().pwm_us(5) - 1500), std::abs(dive.board().pwm_us(6) - 1500)});
        };
        dive.run(5s);
        dive.on_pass = nullptr;
        EXPECT_NEAR(dive.hull().depth_m(), depth_m, 0.1) << speed_cms;
        EXPECT_LT(furthest_us, 60) << speed_cms;
    }

    // Full stick at the joystick's half gain climbs at half of 1 m/s.
    dive.set_param("PILOT_SPEED_UP", -100);
    dive.sticks.z = 1000;
    // A second to reach the speed; the climb is measured over the next one.
    dive.run(1s);
    const double depth_m = dive.hull().depth_m();
    dive.run(1s);
    EXPECT_NEAR(depth_m - dive.hull().depth_m(), 0.5, 0.1);
}

TEST(PositionHold, ALeanLimitOutOfBoundsNeitherPushesNorTurnsTheHull)
{
    // With satellite positions, for the sake of POSHOLD.
    Dive dive({}, {.gnss = true});
    dive.arm();
    dive.hold_depth(3);
    dive.set_mode(POSHOLD);
    dive.run(5s);
    for (const auto& [name, value] : test::Settings{{"ANGLE_MAX", -1},
                                                    {"ANGLE_MAX", 0},
                                                    {"PSC_ANGLE_MAX", -3.4e38f},
                                                    {"PSC_ANGLE_MAX", 3.4e38f},
                                                    {"PSC_ANGLE_MAX", 100}}) {
        // Kept so that each row starts from the usual limit; it is put back at the end of the row,
        // with two seconds to settle.
        const float before = dive.param(name.c_str());
        const auto start = dive.hull().position_m();
        const double heading_deg = dive.hull().yaw_deg();
        double furthest_us = 0;
        dive.on_pass = [&] {
            for (unsigned output = 1; output <= 6; output++) {
                furthest_us = std::max(furthest_us, std::abs(dive.board().pwm_us(output) - 1500));
            }
        };
        // The hook is already in place, so even a jolt in the first pass under the new limit is
        // seen.
        dive.set_param(name.c_str(), value);
        dive.run(5s);
        dive.on_pass = nullptr;
        EXPECT_LT(furthest_us, 100) << name << " " << value;
        // An output could stay small and still push the hull slowly away, so its drift over the
        // ground is checked too.
        EXPECT_LT(std::hypot(dive.hull().north_m() - start.x, dive.hull().east_m() - start.y), 0.3)
            << name << " " << value;
        EXPECT_NEAR(std::remainder(dive.hull().yaw_deg() - heading_deg, 360), 0, 2) << name << " " << value;
        dive.set_param(name.c_str(), before);
        dive.run(2s);
    }
}

TEST(DepthHold, FindsTheBottomAndEasesOffAgainstTheStick)
{
    // The full joystick gain lets the stick drive the vertical outputs to their end, which
    // full_down waits for.
    Dive dive({{"JS_GAIN_DEFAULT", 1}, {"LOG_DISARMED", 1}});
    dive.arm();
    dive.set_mode(ALT_HOLD);
    dive.sticks.z = 0;
    ASSERT_TRUE(dive.run_until([&] { return dive.hull().depth_m() >= sim::BOTTOM_DEPTH_M - 3; }, 90s));
    EXPECT_EQ(surface_and_bottom_events(dive), (std::vector{SURFACED, NOT_SURFACED}));

    // The two vertical outputs together: on average more than 1890 µs each.
    const auto full_down = [&] { return dive.board().pwm_us(5) + dive.board().pwm_us(6) > 2 * 1890; };
    ASSERT_TRUE(dive.run_until([&] { return dive.hull().depth_m() >= sim::BOTTOM_DEPTH_M && full_down(); }));
    // The stick is still fully down, so outputs that ease off show that the vehicle itself has
    // noticed the bottom.
    EXPECT_TRUE(dive.run_until([&] { return !full_down(); }, 8s));

    dive.hold_depth(sim::BOTTOM_DEPTH_M - 1);
    const std::vector<int> events = surface_and_bottom_events(dive);
    // The first two events were checked above. The last one is taken from the back because the
    // hull may touch the bottom and leave it more than once.
    EXPECT_EQ(events.at(2), BOTTOMED);
    EXPECT_EQ(events.back(), NOT_BOTTOMED);
}

TEST(SurfaceAndBottom, AreFoundByPushingInVainWhileTheDepthSensorIsOut)
{
    Dive dive({{"JS_GAIN_DEFAULT", 1}});
    // A held hull cannot move whichever way it pushes, and without the depth sensor the thrust is
    // what is left to judge by.
    dive.hull().set_held(true);
    dive.run(10s);
    dive.board().set_dead("ms5837");
    dive.run(1s);
    dive.arm();
    // Each step gives one event: pushing up finds the surface, rest leaves it, pushing down finds
    // the bottom, and rest leaves that.
    for (const int16_t throttle : {1000, 500, 0, 500}) {
        dive.sticks.z = throttle;
        dive.run(4s);
    }
    EXPECT_EQ(surface_and_bottom_events(dive), (std::vector{SURFACED, NOT_SURFACED, BOTTOMED, NOT_BOTTOMED}));
}

TEST(Surface, ArmedAtDepthItRisesWithoutDivingAndThenHoldsDepth)
{
    Dive dive;
    dive.arm();
    dive.hold_depth(4);
    dive.disarm();
    // Without buoyancy the hull does not float up by itself, so the rise has to come from the
    // thrusters.
    dive.hull().set_buoyancy(0);
    dive.set_mode(SURFACE);
    dive.run(3s);

    const double start_m = dive.hull().depth_m();
    double deepest_m = 0;
    dive.on_pass = [&] { deepest_m = std::max(deepest_m, dive.hull().depth_m()); };
    dive.arm();
    // The vehicle leaves SURFACE for ALT_HOLD by itself on arriving; no stick or command asks for
    // it.
    ASSERT_TRUE(dive.run_until([&] { return dive.mode() == ALT_HOLD; }, 15s));
    EXPECT_LT(dive.hull().depth_m(), 0.2);
    // Armed while already in SURFACE at depth, it may sink by no more than 5 cm before it rises.
    EXPECT_LT(deepest_m, start_m + 0.05);
}

TEST(MotorDetect, FindsAndSavesAReversedThruster)
{
    Dive::earlier([] {
        Dive dive;
        // The hull counts thrusters from 0, so this is the one that the messages and parameters
        // call 3.
        dive.hull().set_reversed(2, true);
        dive.set_param("MOT_4_DIRECTION", -1); // from before that thruster was rewired
        dive.hull().place({0, 0, 2});
        dive.hull().set_buoyancy(0);
        dive.set_mode(MOTOR_DETECT);
        dive.arm();
        // The vehicle disarms itself when the detection ends, so that is what to wait for.
        ASSERT_TRUE(dive.run_until([&] { return !dive.armed(); }, 120s));
        dive.run(1s);
        // Five of the six are found in order, thruster 4 among them, whose stored direction is the
        // wrong one.
        EXPECT_EQ(dive.times_heard("is ok!"), 5);
        EXPECT_TRUE(dive.heard("Thruster 3 is reversed! Saving it!"));
        EXPECT_TRUE(dive.heard("Motor direction detection is complete."));
        EXPECT_EQ(dive.mode(), MANUAL);
    });
    // A new dive reads the directions from storage, which proves that they were saved: 3 is now
    // reversed, and the outdated -1 of 4 is corrected.
    Dive dive({}, {.wait_for_estimator = false});
    EXPECT_EQ(dive.param("MOT_3_DIRECTION"), -1);
    EXPECT_EQ(dive.param("MOT_4_DIRECTION"), 1);
}

} // namespace
} // namespace test
