#include "tests/support/dive.h"
#include "vehicle/arming/arming.h"
#include "vehicle/servo/servo.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test {
namespace {

using enum control_mode_t;

// The default buttons; the last has no function.
constexpr uint16_t SHIFT = 1 << 0, DEPTH_HOLD = 1 << 2, DISARM = 1 << 4, ARM = 1 << 6, CENTRE_CAMERA = 1 << 7,
                   INPUT_HOLD = 1 << 8, TILT_UP = 1 << 9, GAIN_UP = 1 << 11, DIMMER = 1 << 13, BRIGHTER = 1 << 14,
                   SPARE = 1 << 15;

constexpr uint16_t DO_AUX_FUNCTION = 218;

MAV_RESULT test_motor(Dive& dive, float motor, float pulse_us)
{
    return dive.command(MAV_CMD_DO_MOTOR_TEST, {motor, 1, pulse_us, 0, 0, 2});
}

TEST(Buttons, ArmChangeModeAndDisarm)
{
    Dive dive({{"BTN15_FUNCTION", 2}});
    dive.press(ARM | DEPTH_HOLD);
    EXPECT_TRUE(dive.armed());
    EXPECT_EQ(dive.mode(), ALT_HOLD);
    dive.press(DISARM);
    EXPECT_FALSE(dive.armed());

    // However long the toggle is held, it acts once.
    dive.press(SPARE);
    EXPECT_TRUE(dive.armed());
    dive.sticks.buttons = SPARE;
    dive.run(100ms);
    EXPECT_FALSE(dive.run_until([&] { return dive.armed(); }, 1s));
}

TEST(Buttons, GainScalesTheSticksAndAnInvalidAxisIsAtRest)
{
    Dive dive;
    dive.arm();
    dive.sticks.x = 1000;
    dive.press(GAIN_UP);
    EXPECT_TRUE(dive.heard("#Gain is 75%"));
    EXPECT_NEAR(dive.board().pwm_us(3), 1800, 2);

    dive.sticks = {INT16_MAX, INT16_MAX, INT16_MAX, INT16_MAX};
    dive.run(200ms);
    EXPECT_TRUE(dive.thrusters_stopped());
}

TEST(Buttons, InputHoldKeepsTheThrustUntilDisarming)
{
    Dive dive;
    dive.arm();
    dive.sticks.x = 600;
    dive.run(100ms);
    dive.press(INPUT_HOLD);
    EXPECT_NEAR(dive.board().pwm_us(3), 1620, 2) << "the stick does not add until it has been centred";
    dive.sticks.x = 0;
    EXPECT_EQ(dive.named_value("InputHold"), 1);
    dive.sticks.x = 400;
    dive.run(200ms);
    EXPECT_NEAR(dive.board().pwm_us(3), 1700, 2);

    dive.sticks.x = 0;
    dive.disarm();
    dive.arm();
    EXPECT_TRUE(dive.thrusters_stopped());
}

TEST(Buttons, WorkTheLightsAndTheCamera)
{
    Dive dive;
    dive.press(BRIGHTER);
    dive.press(BRIGHTER);
    dive.press(DIMMER);
    EXPECT_NEAR(dive.board().pwm_us(13), 1200, 2);
    dive.set_param("JS_LIGHTS_STEPS", 0);
    dive.press(BRIGHTER);
    EXPECT_EQ(dive.named_value("Lights1"), 1);

    const double level_us = dive.board().pwm_us(16);
    dive.press(TILT_UP);
    EXPECT_LT(dive.board().pwm_us(16), level_us - 30);
    dive.press(CENTRE_CAMERA);
    EXPECT_NEAR(dive.board().pwm_us(16), level_us, 2);
}

TEST(Buttons, MomentaryFunctionsEndEvenIfShiftIsLetGoFirst)
{
    Dive dive({{"BTN15_SFUNCTION", 104}, {"RELAY_PIN", 15}});
    dive.sticks.buttons = SHIFT | TILT_UP | SPARE;
    dive.run(200ms);
    EXPECT_NEAR(dive.board().pwm_us(10), 1900, 2);
    EXPECT_GT(dive.board().pwm_us(15), 4000);

    dive.sticks.buttons = 0;
    dive.run(200ms);
    EXPECT_NEAR(dive.board().pwm_us(10), 1500, 2);
    EXPECT_EQ(dive.board().pwm_us(15), 0);
}

TEST(Buttons, AttitudeControlEndsWithItsToggle)
{
    Dive dive({{"BTN15_FUNCTION", 49}});
    dive.arm();
    dive.sticks.y = 1000;
    dive.press(SPARE);
    EXPECT_NEAR(dive.board().pwm_us(1), 1500, 2);
    EXPECT_NEAR(dive.board().pwm_us(5), 1700, 2);
    dive.press(SPARE);
    EXPECT_NEAR(dive.board().pwm_us(1), 1700, 2);
    EXPECT_NEAR(dive.board().pwm_us(5), 1500, 2);
}

TEST(Commands, SetAndRepeatServosAndRelays)
{
    Dive dive({{"RELAY_PIN", 15}});
    EXPECT_EQ(dive.command(MAV_CMD_DO_SET_SERVO, {1, 1700}), MAV_RESULT_FAILED) << "a thruster";
    EXPECT_EQ(dive.command(MAV_CMD_DO_SET_RELAY, {1, 1}), MAV_RESULT_FAILED) << "no pin";

    // A light keeps the commanded pulse until the pilot moves it.
    EXPECT_EQ(dive.command(MAV_CMD_DO_SET_SERVO, {13, 1750}), MAV_RESULT_ACCEPTED);
    dive.run(1s);
    EXPECT_NEAR(dive.board().pwm_us(13), 1750, 2);
    dive.press(BRIGHTER);
    EXPECT_NEAR(dive.board().pwm_us(13), 1200, 2);

    int switchings = 0;
    bool was_on = false;
    dive.on_pass = [&] { switchings += std::exchange(was_on, dive.board().pwm_us(15) > 0) != was_on; };
    EXPECT_EQ(dive.command(MAV_CMD_DO_REPEAT_RELAY, {0, 3, 1}), MAV_RESULT_ACCEPTED);
    dive.run(10s);
    EXPECT_EQ(switchings, 6);
}

TEST(MotorTest, DrivesOneThrusterAndDisarmsWhenTheCommandsStop)
{
    Dive dive;
    EXPECT_EQ(test_motor(dive, 1, 1600), MAV_RESULT_FAILED);
    dive.run(2100ms);
    EXPECT_TRUE(dive.heard("Arm motors before testing motors."));

    dive.arm();
    EXPECT_EQ(test_motor(dive, 1, NAN), MAV_RESULT_FAILED);
    EXPECT_EQ(test_motor(dive, 1, 1600), MAV_RESULT_ACCEPTED);
    dive.run(400ms);
    EXPECT_NEAR(dive.board().pwm_us(2), 1600, 2);
    dive.run(200ms);
    EXPECT_TRUE(dive.thrusters_stopped());
    EXPECT_FALSE(dive.armed());

    dive.arm();
    EXPECT_EQ(test_motor(dive, 1, 1600), MAV_RESULT_FAILED);
    dive.run(100ms);
    EXPECT_TRUE(dive.heard("10 second cooldown required after motor test"));
}

TEST(Disarming, StopsEveryThrusterByTheNextPassInEveryModeAndTest)
{
    Dive dive({}, {.gnss = true});
    const auto expect_stop = [&](const std::string& when) {
        ASSERT_TRUE(dive.run_until([&] { return !dive.thrusters_stopped(); }, 10s)) << when;
        dive.disarm();
        dive.run(5ms);
        EXPECT_TRUE(dive.thrusters_stopped()) << when;
    };

    for (const control_mode_t mode :
         {MOTOR_DETECT, MANUAL, STABILIZE, ACRO, ALT_HOLD, POSHOLD, GUIDED, CIRCLE, SURFACE}) {
        dive.set_mode(mode);
        dive.arm();
        expect_stop("in mode " + std::to_string(int(mode)));
        dive.sticks = {.x = 500, .z = 0};
    }

    dive.set_mode(MANUAL);
    dive.arm();
    test_motor(dive, 0, 1800);
    expect_stop("in a motor test");
}

TEST(EmergencyStop, HoldsEveryThrusterAtNeutralEvenAgainstATimedPulse)
{
    Dive dive;
    dive.arm();
    dive.sticks.x = 1000;
    SRV_Channels::set_output_pwm_chan_timeout(4, 1800, 2000);
    dive.run(200ms);
    EXPECT_NEAR(dive.board().pwm_us(5), 1800, 2);

    EXPECT_EQ(dive.command(DO_AUX_FUNCTION, {31, 2}), MAV_RESULT_ACCEPTED);
    dive.run(10ms);
    EXPECT_TRUE(dive.thrusters_stopped());

    dive.command(DO_AUX_FUNCTION, {31, 0});
    dive.run(2s);
    EXPECT_NEAR(dive.board().pwm_us(3), 1700, 2);
    EXPECT_NEAR(dive.board().pwm_us(5), 1500, 2) << "the timed pulse has ended";
    EXPECT_EQ(dive.command(DO_AUX_FUNCTION, {999, 2}), MAV_RESULT_FAILED);
}

TEST(Arming, GivesNoThrustWhenOverridesAreIgnored)
{
    Dive dive({{"RC_OVERRIDE_TIME", 0}});
    dive.arm();
    EXPECT_TRUE(dive.thrusters_stopped());
}

TEST(Arming, NamesEachCheckThatFails)
{
    struct Case {
        const char* parameter;
        float value;
        const char* text;
    };
    const Case cases[] = {
        {"BTN4_FUNCTION", 0, "PreArm: Must assign a disarm or arm_toggle button"},
        {"RC2_MIN", 1400, "PreArm: Roll radio min too high"},
        {"RC4_TRIM", 1950, "PreArm: Yaw radio trim above max"},
        {"SERVO16_MIN", 1600, "PreArm: SERVO16_MIN is greater than SERVO16_TRIM"},
        {"BRD_VBUS_MIN", 5.2f, "PreArm: Board (5.0v) out of range 5.2-5.8v"},
        {"ARMING_CHECK", 1 << 3, "PreArm: Bad GPS Position"},
        {"ARMING_CHECK", 1 << 4, "PreArm: 3D Accel calibration needed"},
        {"ARMING_CHECK", 1 << 2, "PreArm: Compass not calibrated"},
    };
    Dive dive;
    for (const auto& [parameter, value, text] : cases) {
        const float before = dive.param(parameter);
        dive.set_param(parameter, value);
        EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_FAILED) << text;
        dive.set_param(parameter, before);
        EXPECT_TRUE(dive.heard(text)) << text;
    }

    uint8_t id = 0;
    ASSERT_TRUE(QX::arming().get_aux_auth_id(id));
    EXPECT_FALSE(QX::arming().pre_arm_checks(true));
    QX::arming().set_aux_auth_failed(id, "Hatch open");
    EXPECT_FALSE(QX::arming().pre_arm_checks(true));
    QX::arming().set_aux_auth_passed(id);
    dive.arm();
    EXPECT_TRUE(dive.heard("PreArm: Waiting for auxiliary authorisation"));
    EXPECT_TRUE(dive.heard("PreArm: Hatch open"));
}

TEST(Arming, IsRefusedDuringStartUpEvenWhenForced)
{
    bool armed_early = true;
    Dive dive({}, {.wait_for_estimator = false, .prepare = [&](auto&, auto&) {
                       spawn([&] {
                           run_for(100ms);
                           armed_early = QX::arming().arm(QX_Arming::Method::MAVLINK, false);
                       });
                   }});
    EXPECT_FALSE(armed_early);
}

TEST(Tether, WholeTurnsAreCountedBothWays)
{
    Dive dive;
    dive.hull().turn_by_hand({0, 0, 1});
    dive.run(14s);
    dive.hull().turn_by_hand({});
    EXPECT_EQ(dive.named_value("TetherTrn"), 2);
    dive.hull().turn_by_hand({0, 0, -1});
    dive.run(21s);
    dive.hull().turn_by_hand({});
    EXPECT_EQ(dive.named_value("TetherTrn"), -1);
}

} // namespace
} // namespace test
