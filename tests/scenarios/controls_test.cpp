/*
 * Plays the pilot, the station and a script against a simulated vehicle, and judges the result by
 * output pulses, the hull's movement, mode and arming state, texts and the log. A test sets the
 * sticks and buttons of a Dive, lets simulated time run and then reads the outputs. Sticks keep
 * their values until they are changed, so later steps build on earlier ones. Tests of stored
 * settings run an earlier dive first, and the next dive starts from what it saved. Thrusters rest
 * at 1500 us, and several tests watch each pass through the dive's single on_pass hook.
 */
#include "accessories/notify/flags.h"
#include "control/fence/fence.h"
#include "core/param/record_store.h"
#include "mavlink/enums/mav_frame.h"
#include "mavlink/enums/mav_mode_flag.h"
#include "mavlink/messages/command_ack.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/manual_control.h"
#include "mavlink/messages/mission_item_int.h"
#include "mavlink/messages/set_mode.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "sensors/positioning/gnss/gnss.h"
#include "tests/support/dive.h"
#include "tests/support/worker.h"
#include "vehicle/arming/arming.h"
#include "vehicle/rc/rc.h"
#include "vehicle/servo/servo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace test {
namespace {

using enum control_mode_t;

// The default buttons; the last has no function.
constexpr uint16_t SHIFT = 1 << 0, DEPTH_HOLD = 1 << 2, DISARM = 1 << 4, ARM = 1 << 6, CENTRE_CAMERA = 1 << 7,
                   INPUT_HOLD = 1 << 8, TILT_UP = 1 << 9, GAIN_UP = 1 << 11, DIMMER = 1 << 13, BRIGHTER = 1 << 14,
                   SPARE = 1 << 15;

constexpr uint16_t DO_AUX_FUNCTION = 218;

/// A value as an older layout stored it, in its own type.
ParamValue value_of(qx_var_type type, float value)
{
    // The bytes must have the width that the type declares. Copying a float into an Int8 record
    // would leave its lowest byte there: for 2.0f that is 0 on a little-endian machine, not 2.
    ParamValue stored(type);
    const auto put = [&](auto number) { std::memcpy(stored.bytes().data(), &number, sizeof number); };
    if (type == VarType_Int8) {
        put(int8_t(value));
    } else if (type == VarType_Int16) {
        put(int16_t(value));
    } else {
        put(value);
    }
    return stored;
}

// Asks for a pulse in microseconds, with the thrusters numbered in the board's order from zero:
// motor 1 is the thruster on output 2.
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
    // The new press disarms within these 100 ms; the hold that follows must not toggle the vehicle
    // back to armed.
    dive.run(100ms);
    EXPECT_FALSE(dive.run_until([&] { return dive.armed(); }, 1s));
}

/// A disarm button, and an arm toggle on the spare one.
class DisarmButton : public testing::TestWithParam<uint16_t> {};

TEST_P(DisarmButton, DisarmsEvenWhileTheVehicleWaitsInsideACommand)
{
    Dive dive({{"BTN15_FUNCTION", 2}});
    dive.arm();
    // Runs beside the wait below: from 200 ms to about 500 ms it sends the button as held, then
    // falls silent. The vehicle must therefore act on the press from inside its wait, not after
    // it.
    spawn([&] {
        run_for(200ms);
        for (const Duration end = now() + 300ms; now() < end; run_for(40ms)) {
            dive.send(mavlink_manual_control_t{.target = 1, .z = 500, .buttons = GetParam()});
        }
    });
    {
        // As a long command waits, serving the link; shorter than the lock-up failsafe's limit.
        const WorkScope main_thread(Worker::MAIN_THREAD);
        hal.scheduler->delay(1000);
    }
    EXPECT_FALSE(dive.armed());

    // To the vehicle this is the same press carried on, so the toggle must not take it for a
    // second one and arm.
    dive.sticks.buttons = GetParam();
    EXPECT_FALSE(dive.run_until([&] { return dive.armed(); }, 1s)) << "held on after the wait";
}

INSTANTIATE_TEST_SUITE_P(Buttons, DisarmButton, testing::Values(DISARM, SPARE));

TEST(Buttons, AHeldArmButtonArmsOnlyOnItsPress)
{
    Dive dive;
    // Held from here until it is let go below, right through the station's disarm.
    dive.sticks.buttons = ARM;
    dive.run(300ms);
    ASSERT_TRUE(dive.armed());

    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {0}), MAV_RESULT_ACCEPTED);
    EXPECT_FALSE(dive.run_until([&] { return dive.armed(); }, 1s)) << "still held after the station's disarm";
    EXPECT_TRUE(dive.thrusters_stopped());

    // The vehicle has to see the button up before the next press can count as a new one.
    dive.sticks.buttons = 0;
    dive.run(100ms);
    dive.press(ARM);
    EXPECT_TRUE(dive.armed()) << "a new press";
}

TEST(Buttons, AHeldModeButtonLeavesTheModeThatTheStationOrAFailsafeChoseSince)
{
    Dive dive({{"FS_LEAK_ENABLE", 2}});
    dive.arm();
    // Full down for five seconds, so that the hull is deep enough for the leak failsafe to have a
    // way to the surface.
    dive.sticks.z = 0;
    dive.run(5s);
    // Assigning the whole struct also puts the vertical stick back to its default, and leaves the
    // mode button held for the rest of the test.
    dive.sticks = {.buttons = DEPTH_HOLD};
    dive.run(200ms);
    ASSERT_EQ(dive.mode(), ALT_HOLD);

    dive.set_mode(MANUAL);
    dive.run(1s);
    EXPECT_EQ(dive.mode(), MANUAL);

    dive.board().set_leak(true);
    ASSERT_TRUE(dive.run_until([&] { return dive.mode() == SURFACE; }, 2s));
    // Checked again after a second, as a held button that acted repeatedly would bring depth hold
    // back only after the failsafe had chosen its mode.
    dive.run(1s);
    EXPECT_EQ(dive.mode(), SURFACE) << "the leak failsafe goes on surfacing at " << dive.hull().depth_m() << " m";
}

TEST(Buttons, GainScalesTheSticksAndAnInvalidAxisIsAtRest)
{
    Dive dive;
    dive.arm();
    dive.sticks.x = 1000;
    dive.press(GAIN_UP);
    EXPECT_TRUE(dive.heard("#Gain is 75%"));
    // A full stick is worth 400 us at full gain, so 75% gives 1500 + 300.
    EXPECT_NEAR(dive.board().pwm_us(3), 1800, 2);

    // INT16_MAX marks an axis as invalid in the manual control message. That holds for the
    // vertical axis too, whose rest is 500 and not 0.
    dive.sticks = {INT16_MAX, INT16_MAX, INT16_MAX, INT16_MAX};
    dive.run(200ms);
    EXPECT_TRUE(dive.thrusters_stopped());
}

/// The largest departure of the hull from where it is now, over a while with the stick at rest.
struct Departure {
    double yaw_deg = 0;
    double tilt_deg = 0;
    double depth_m = 0;
    double pulse_us = 0; ///< of any thruster from neutral
};

// Yaw and depth are measured from the moment of the call, roll and pitch from level, and pulses
// from neutral on outputs 1 to 6. The heading goes through remainder, so a turn from 359 to 1
// degree counts as 2. It takes over the dive's on_pass hook and leaves it empty, so a caller's own
// hook does not survive the call.
Departure departure_over(Dive& dive, Duration duration)
{
    const double yaw_deg = dive.hull().yaw_deg();
    const double depth_m = dive.hull().depth_m();
    Departure most;
    dive.on_pass = [&] {
        most.yaw_deg = std::max(most.yaw_deg, std::abs(std::remainder(dive.hull().yaw_deg() - yaw_deg, 360)));
        most.tilt_deg = std::max(most.tilt_deg, std::abs(dive.hull().roll_deg()) + std::abs(dive.hull().pitch_deg()));
        most.depth_m = std::max(most.depth_m, std::abs(dive.hull().depth_m() - depth_m));
        for (unsigned output = 1; output <= 6; output++) {
            most.pulse_us = std::max(most.pulse_us, std::abs(dive.board().pwm_us(output) - 1500));
        }
    };
    dive.run(duration);
    // The hook refers to locals of this function and must not outlive it.
    dive.on_pass = nullptr;
    return most;
}

TEST(Sticks, AxesBeyondFullDeflectionGiveNoMoreThanAFullStick)
{
    const auto pulses_us = [](Dive& dive, const Dive::Sticks& sticks) {
        dive.sticks = sticks;
        dive.run(200ms);
        std::array<double, 6> pulses{};
        for (unsigned output = 1; output <= pulses.size(); output++) {
            pulses[output - 1] = dive.board().pwm_us(output);
        }
        return pulses;
    };
    // Each pair holds axes outside their range and the full deflection they should equal. The
    // upper extreme is INT16_MAX - 1, because INT16_MAX itself means an invalid axis. The vertical
    // axis runs from 0 to 1000, so its lower end is 0.
    const struct {
        Dive::Sticks beyond, full;
    } cases[] = {
        {{.x = INT16_MIN}, {.x = -1000}},
        {{.x = 1001, .y = INT16_MIN}, {.x = 1000, .y = -1000}},
        {{.y = INT16_MAX - 1, .r = INT16_MIN}, {.y = 1000, .r = -1000}},
        {{.z = INT16_MIN}, {.z = 0}},
        {{.z = INT16_MAX - 1, .r = 5000}, {.z = 1000, .r = 1000}},
    };
    Dive dive;
    dive.arm();
    for (const auto& [beyond, full] : cases) {
        // The full stick is measured on the same dive just before, so the test needs no table of
        // how each thruster is mixed.
        const auto expected_us = pulses_us(dive, full);
        const auto measured_us = pulses_us(dive, beyond);
        for (size_t thruster = 0; thruster < measured_us.size(); thruster++) {
            EXPECT_NEAR(measured_us[thruster], expected_us[thruster], 2)
                << "thruster " << thruster + 1 << " with x " << beyond.x << ", y " << beyond.y << ", z " << beyond.z
                << ", r " << beyond.r;
        }
    }

    // At half gain a full stick is 200 us off neutral.
    const auto reverse_us = pulses_us(dive, {.x = INT16_MIN});
    // Index 0 is output 1 and index 2 is output 3: the two turn opposite ways for the same stick,
    // so reverse raises one pulse and lowers the other.
    EXPECT_NEAR(reverse_us[0], 1700, 2);
    EXPECT_NEAR(reverse_us[2], 1300, 2);
}

TEST(Sticks, TheirCalibrationIsHeldWhileArmedSoThatACentredStickStaysAtRest)
{
    const struct {
        const char* name;
        float value;
    } calibrations[] = {
        {"RC1_TRIM", 1100},  {"RC2_TRIM", -1},    {"RC2_MAX", -32768}, {"RC3_MIN", 32767},     {"RC3_TRIM", 1900},
        {"RC3_REVERSED", 1}, {"RC4_TRIM", 32767}, {"RC4_DZ", -32768},  {"RC4_MIN", 1499},      {"RC5_TRIM", 1900},
        {"RC5_MAX", 0},      {"RC6_TRIM", 1100},  {"RC6_DZ", 400},     {"RC6_REVERSED", -128},
    };
    // A script tries too, once it is given the cue.
    constexpr const char* SCRIPT = R"(
        local function wait()
            if param:get('SCR_USER1') == 0 then return wait, 50 end
            param:set('SCR_USER2', param:set('RC4_TRIM', 1900) and 1 or 0)
            gcs:send_text(6, 'tried')
        end
        return wait())";
    Dive dive({{"SCR_ENABLE", 1}},
              {.prepare = [&](SimulatedBoard&, TempFolder& folder) { folder.write("scripts/trim.lua", SCRIPT); }});
    dive.arm();
    dive.hold_depth(3);
    // Set to a value that the script never writes, so the 0 found later can only be its report of
    // a refusal. The cue in SCR_USER1 has to come after it.
    dive.set_param("SCR_USER2", -1);
    dive.set_param("SCR_USER1", 1);
    ASSERT_TRUE(dive.run_until([&] { return dive.heard("tried"); }, 5s));
    EXPECT_EQ(dive.param("SCR_USER2"), 0);
    EXPECT_EQ(dive.param("RC4_TRIM"), 1500);

    for (const auto& [name, value] : calibrations) {
        const float before = dive.param(name);
        // Drops the earlier texts, so that the refusal heard is the one for this setting.
        dive.forget();
        dive.set_param(name, value);
        EXPECT_TRUE(dive.heard(std::string("Param write denied (") + name + ")")) << name;
        EXPECT_EQ(dive.param(name), before) << name;
        // A setting that was refused in words but still took effect would show here, as the
        // centred stick would then turn, tilt or sink the hull.
        const Departure while_set = departure_over(dive, 2s);
        EXPECT_LT(while_set.yaw_deg, 2) << name;
        EXPECT_LT(while_set.tilt_deg, 3) << name;
        EXPECT_LT(while_set.depth_m, 0.1) << name;
    }

    // On the bench a calibration may be changed, within the pulses that a receiver sends.
    dive.disarm();
    for (const auto& [name, value] : Settings{{"RC4_TRIM", 1503}, {"RC4_DZ", -60}, {"RC4_MIN", 1000}}) {
        dive.set_param(name.c_str(), value);
        EXPECT_EQ(dive.param(name.c_str()), value) << name;
    }
    // Pulses that no receiver sends are refused even while disarmed, and the value in force stays.
    for (const auto& [name, value] : Settings{{"RC4_TRIM", 2500}, {"RC4_MAX", 900}, {"RC3_MIN", -1}}) {
        const float before = dive.param(name.c_str());
        dive.set_param(name.c_str(), value);
        EXPECT_EQ(dive.param(name.c_str()), before) << name;
    }

    // A dead zone is as wide on both sides of the trim, whichever its sign.
    dive.arm();
    // The trim is now 1503 and the dead zone -60. A centred stick gives 1500 us, 3 us below the
    // trim, and has to fall inside a zone 60 us wide on that side.
    const Departure at_rest = departure_over(dive, 3s);
    EXPECT_LT(at_rest.yaw_deg, 2);
    const double heading_deg = dive.hull().yaw_deg();
    // Half a stick must still get through, or a dead zone that swallowed everything would have
    // passed the check before.
    dive.sticks.r = 500;
    dive.run(2s);
    EXPECT_GT(std::abs(std::remainder(dive.hull().yaw_deg() - heading_deg, 360)), 20) << "the stick still turns it";
}

TEST(Buttons, InputHoldKeepsTheThrustUntilDisarming)
{
    Dive dive;
    dive.arm();
    dive.sticks.x = 600;
    dive.run(100ms);
    dive.press(INPUT_HOLD);
    // At half gain a stick of 600 is worth 120 us. The held input and the stick that is still
    // pushed must not add up to 1740.
    EXPECT_NEAR(dive.board().pwm_us(3), 1620, 2) << "the stick does not add until it has been centred";
    dive.sticks.x = 0;
    // Waiting for this value also lets the vehicle see the stick centred, after which it may add
    // to what is held.
    EXPECT_EQ(dive.named_value("InputHold"), 1);
    dive.sticks.x = 400;
    dive.run(200ms);
    // The held 120 us and 80 us for the new stick of 400.
    EXPECT_NEAR(dive.board().pwm_us(3), 1700, 2);

    // Centred first, so that any thrust after arming again could only come from an input that is
    // still held.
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
    // Two steps up and one down leave one step of 100 us above the 1100 us of a light that is off.
    EXPECT_NEAR(dive.board().pwm_us(13), 1200, 2);
    // With no steps there is no step size to divide the range into; one press must then go
    // straight to full brightness, told to the station as 1.
    dive.set_param("JS_LIGHTS_STEPS", 0);
    dive.press(BRIGHTER);
    EXPECT_EQ(dive.named_value("Lights1"), 1);

    const double level_us = dive.board().pwm_us(16);
    dive.press(TILT_UP);
    // Tilting up shortens the pulse; centring has to bring back the level it had at the start.
    EXPECT_LT(dive.board().pwm_us(16), level_us - 30);
    dive.press(CENTRE_CAMERA);
    EXPECT_NEAR(dive.board().pwm_us(16), level_us, 2);
}

TEST(Buttons, MoveServosRelaysAndLightsStepByStep)
{
    constexpr unsigned PAN = 7, RELAY = 15, LIGHTS2 = 14;
    // Stands for a relay that is on. Such a pin is high all the time and has no pulse to compare,
    // so the loop below turns any reading above 4000 us into this mark.
    constexpr double ON = -1;
    const struct {
        int function;
        unsigned output;
        double pulse_us;
    } presses[] = {
        // Ends, trim, and the toggles between them.
        {63, 9, 1100},
        {69, 10, 1900},
        {75, 11, 1500},
        {78, 9, 1500},
        {78, 9, 1100},
        {79, 9, 1900},
        {79, 9, 1500},
        // Steps stop at the end.
        {66, 10, 1900},
        {67, 10, 1850},
        {71, 11, 1550},
        {101, RELAY, ON},
        {102, RELAY, 0},
        {103, RELAY, ON},
        {103, RELAY, 0},
        // The cycle turns round at full brightness.
        {34, LIGHTS2, 1500},
        {34, LIGHTS2, 1900},
        {34, LIGHTS2, 1500},
        {36, LIGHTS2, 1100},
        {35, LIGHTS2, 1500},
        {25, 12, 1900},
        {25, 12, 1100},
    };
    Dive dive({{"RELAY_PIN4", RELAY}, {"JS_LIGHTS_STEPS", 2}, {"SERVO12_FUNCTION", 61}, {"SERVO7_FUNCTION", 57}});
    // The rows build on each other, so their order matters: output 10 stands at its end of 1900 us
    // when 66 tries to pass it, and 67 then takes one step of 50 us down to 1850.
    for (const auto& [function, output, pulse_us] : presses) {
        dive.set_param("BTN15_FUNCTION", function);
        dive.sticks.buttons = SPARE;
        // A single message, so that a function which repeats while held takes just one step.
        dive.run(40ms); // one message
        dive.sticks.buttons = 0;
        // The release has to be seen before the next row, or two rows with the same function would
        // look like one long press.
        dive.run(100ms);
        const double measured_us = dive.board().pwm_us(output);
        EXPECT_NEAR(measured_us > 4000 ? ON : measured_us, pulse_us, 2) << "function " << function;
    }

    // This one works only while it is held: the output goes to its end and returns to 1500 us on
    // release.
    dive.set_param("BTN15_FUNCTION", 27);
    dive.sticks.buttons = SPARE;
    dive.run(100ms);
    EXPECT_NEAR(dive.board().pwm_us(PAN), 1100, 2);
    dive.sticks.buttons = 0;
    dive.run(100ms);
    EXPECT_NEAR(dive.board().pwm_us(PAN), 1500, 2);
}

TEST(Buttons, MomentaryFunctionsEndEvenIfShiftIsLetGoFirst)
{
    Dive dive({{"BTN15_SFUNCTION", 104}, {"RELAY_PIN", 15}});
    // With shift held, the other two buttons work their second functions: a servo on output 10 and
    // the relay on pin 15.
    dive.sticks.buttons = SHIFT | TILT_UP | SPARE;
    dive.run(200ms);
    EXPECT_NEAR(dive.board().pwm_us(10), 1900, 2);
    EXPECT_GT(dive.board().pwm_us(15), 4000);

    // All three go up in one message, so shift is no longer down when the release is handled. It
    // must still reach the functions that the press started, or the servo would stay at 1900 us
    // and the relay on.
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
    // While the toggle is on, the sideways stick works output 5 and leaves output 1 at neutral;
    // the second press swaps them back.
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
    // The button starts from the light's own level and not from the commanded pulse: one step
    // above off is 1200, not 1850.
    EXPECT_NEAR(dive.board().pwm_us(13), 1200, 2);

    int switchings = 0;
    bool was_on = false;
    dive.on_pass = [&] { switchings += std::exchange(was_on, dive.board().pwm_us(15) > 0) != was_on; };
    // Three repeats, each on and off again, make six changes.
    EXPECT_EQ(dive.command(MAV_CMD_DO_REPEAT_RELAY, {0, 3, 1}), MAV_RESULT_ACCEPTED);
    dive.run(10s);
    EXPECT_EQ(switchings, 6);
}

TEST(Commands, AServoRepeatedOnAnOutputMadeAThrustersGivesWayToItsNeutralPulse)
{
    constexpr unsigned OUTPUT = 9;
    Dive dive;
    double highest_us = 0;
    dive.on_pass = [&] { highest_us = std::max(highest_us, dive.board().pwm_us(OUTPUT)); };
    // A count of -1 repeats without end, so the repetition is still under way when the output is
    // given to a thruster.
    ASSERT_EQ(dive.command(MAV_CMD_DO_REPEAT_SERVO, {OUTPUT, 2600, -1, 0.2f}), MAV_RESULT_ACCEPTED);
    dive.run(1s);
    ASSERT_NEAR(highest_us, 2600, 4) << "a free output takes any pulse";

    // Starts the maximum afresh, so that it tells only of the pulses from the change of function
    // on.
    highest_us = 0;
    dive.set_param("SERVO9_FUNCTION", 33);
    dive.run(3s);
    EXPECT_NEAR(highest_us, 1500, 2) << "a thruster's by its function, it carries the disarmed neutral pulse";
}

TEST(Commands, AnImpossibleServoOrRelayRequestIsDeniedAndTheOutputsStay)
{
    Dive dive({{"RELAY_PIN", 15}});
    // Gives both outputs a state that differs from rest, so that a request acted on by mistake
    // would show.
    ASSERT_EQ(dive.command(MAV_CMD_DO_SET_RELAY, {0, 1}), MAV_RESULT_ACCEPTED);
    ASSERT_EQ(dive.command(MAV_CMD_DO_SET_SERVO, {13, 1750}), MAV_RESULT_ACCEPTED);
    // Fractions matter as much as NaN and negative numbers: cut to an integer, {0.5, 0} would
    // switch off relay 0, and 13.5 would move output 13.
    const struct {
        MAV_CMD command;
        std::array<float, 7> params;
    } requests[] = {
        {MAV_CMD_DO_SET_RELAY, {0, NAN}},
        {MAV_CMD_DO_SET_RELAY, {0, -1}},
        {MAV_CMD_DO_SET_RELAY, {0, 0.5f}},
        {MAV_CMD_DO_SET_RELAY, {NAN, 0}},
        {MAV_CMD_DO_SET_RELAY, {-1, 0}},
        {MAV_CMD_DO_SET_RELAY, {0.5f, 0}},
        {MAV_CMD_DO_REPEAT_RELAY, {NAN, 3, 1}},
        {MAV_CMD_DO_REPEAT_RELAY, {0, NAN, 1}},
        {MAV_CMD_DO_REPEAT_RELAY, {0, 2.5f, 1}},
        {MAV_CMD_DO_REPEAT_RELAY, {0, INFINITY, 1}},
        {MAV_CMD_DO_REPEAT_RELAY, {0, 3, NAN}},
        {MAV_CMD_DO_REPEAT_RELAY, {0, 3, -1}},
        {MAV_CMD_DO_SET_SERVO, {13, NAN}},
        {MAV_CMD_DO_SET_SERVO, {13, -1500}},
        {MAV_CMD_DO_SET_SERVO, {13, 1500.5f}},
        {MAV_CMD_DO_SET_SERVO, {NAN, 1500}},
        {MAV_CMD_DO_SET_SERVO, {13.5f, 1500}},
        {MAV_CMD_DO_REPEAT_SERVO, {13, NAN, 3, 1}},
        {MAV_CMD_DO_REPEAT_SERVO, {13, -1, 3, 1}},
        {MAV_CMD_DO_REPEAT_SERVO, {13, 1500, NAN, 1}},
        {MAV_CMD_DO_REPEAT_SERVO, {13, 1500, 1.5f, 1}},
        {MAV_CMD_DO_REPEAT_SERVO, {13, 1500, 3, -INFINITY}},
        {MAV_CMD_DO_REPEAT_SERVO, {-13, 1500, 3, 1}},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(testing::PrintToString(request.params));
        EXPECT_EQ(dive.command(request.command, request.params), MAV_RESULT_DENIED) << request.command;
        // Long enough for a repetition with a period of one second to show itself, had one been
        // started.
        dive.run(1s);
        EXPECT_GT(dive.board().pwm_us(15), 0) << "the relay stays on";
        EXPECT_NEAR(dive.board().pwm_us(13), 1750, 2);
    }

    // As a count, -1 is allowed and has a meaning, while the same number as a period was denied
    // above.
    EXPECT_EQ(dive.command(MAV_CMD_DO_REPEAT_RELAY, {0, -1, 0.5f}), MAV_RESULT_ACCEPTED) << "for ever";
    dive.run(400ms);
    EXPECT_EQ(dive.board().pwm_us(15), 0);
}

TEST(Commands, AnImpossibleModeIsRefusedAndTheModeStays)
{
    constexpr float CUSTOM = MAV_MODE_FLAG_CUSTOM_MODE_ENABLED;
    Dive dive;
    dive.arm();
    dive.set_mode(ACRO);
    // 256 and 258 are here because they would become 0 and 2 if cut to eight bits, and so pass for
    // real modes.
    for (const float number : {-1.0f, NAN, 2.5f, 5.0f, 256.0f, 256.0f + 2, -INFINITY}) {
        EXPECT_EQ(dive.command(MAV_CMD_DO_SET_MODE, {CUSTOM, number}), MAV_RESULT_FAILED) << number;
        EXPECT_EQ(dive.mode(), ACRO) << number;
    }
    // The first parameter is at fault here, too large for the eight bits of a base mode, and the
    // answer is a denial instead of a failure.
    EXPECT_EQ(dive.command(MAV_CMD_DO_SET_MODE, {300, float(MANUAL)}), MAV_RESULT_DENIED);

    dive.forget();
    // The older message gets the same check: the low byte of this number alone would be MANUAL.
    // Its answer is an acknowledgement that carries the message's own number in place of a
    // command's.
    dive.send(mavlink_set_mode_t{.target_system = 1, .base_mode = 1, .custom_mode = 256 + int(MANUAL)});
    const auto answer = dive.next<mavlink_command_ack_t>();
    EXPECT_EQ(answer.command, mavlink_set_mode_t::ID);
    EXPECT_EQ(answer.result, MAV_RESULT_FAILED);
    EXPECT_EQ(dive.mode(), ACRO);
    EXPECT_TRUE(dive.armed());
}

TEST(MotorTest, DrivesOneThrusterAndDisarmsWhenTheCommandsStop)
{
    Dive dive;
    EXPECT_EQ(test_motor(dive, 1, 1600), MAV_RESULT_FAILED);
    dive.run(2100ms);
    EXPECT_TRUE(dive.heard("Arm motors before testing motors."));

    dive.arm();
    // Neither a pulse that is no number nor a motor below zero may start a test, or the good
    // request that follows would meet the cooldown.
    EXPECT_EQ(test_motor(dive, 1, NAN), MAV_RESULT_FAILED);
    EXPECT_EQ(test_motor(dive, -1, 1600), MAV_RESULT_FAILED);
    EXPECT_EQ(test_motor(dive, 1, 1600), MAV_RESULT_ACCEPTED);
    dive.run(400ms);
    EXPECT_NEAR(dive.board().pwm_us(2), 1600, 2);
    // Without a further command the test has ended somewhere between 400 and 600 ms after its
    // start, and has disarmed the vehicle.
    dive.run(200ms);
    EXPECT_TRUE(dive.thrusters_stopped());
    EXPECT_FALSE(dive.armed());

    // Arming is allowed at once after a test; only another motor test has to wait.
    dive.arm();
    EXPECT_EQ(test_motor(dive, 1, 1600), MAV_RESULT_FAILED);
    dive.run(100ms);
    EXPECT_TRUE(dive.heard("10 second cooldown required after motor test"));
}

TEST(MotorTest, ARefusedRequestLeavesThePilotInCharge)
{
    constexpr float PWM = 1, PERCENT = 0, PILOT = 2, BOARD_ORDER = 2;
    // Where the text is null, only the refusal and its lack of consequences are checked.
    const struct {
        std::array<float, 7> param;
        const char* text;
    } refused[] = {
        {{1, PWM, 1600, 0, 0, 0}, "bad test type 0.00"},
        {{NAN, NAN, NAN, NAN, NAN, NAN, NAN}, "bad test type nan"},
        {{1, PILOT, 50, 0, 0, BOARD_ORDER}, "bad throttle type 2.00"},
        {{1, 7, 50, 0, 0, BOARD_ORDER}, nullptr},
        {{1, PERCENT, NAN, 0, 0, BOARD_ORDER}, nullptr},
        {{NAN, PWM, 1600, 0, 0, BOARD_ORDER}, nullptr},
        {{11, PWM, 1600, 0, 0, BOARD_ORDER}, nullptr},
        {{300, PWM, 1600, 0, 0, BOARD_ORDER}, nullptr},
    };
    Dive dive;
    dive.arm();
    dive.sticks.x = 1000;
    dive.run(300ms);
    for (const auto& [param, text] : refused) {
        dive.forget();
        EXPECT_EQ(dive.command(MAV_CMD_DO_MOTOR_TEST, param), MAV_RESULT_FAILED) << param[0] << ", " << param[5];
        // Longer than a started test lasts without new commands, so one begun in spite of the
        // refusal would time out and disarm within this second.
        dive.run(1s);
        if (text != nullptr) {
            EXPECT_TRUE(dive.heard(text)) << text;
        }
        EXPECT_FALSE(dive.heard("Motor test timed out!")) << param[0] << ", " << param[5];
        ASSERT_TRUE(dive.armed()) << param[0] << ", " << param[5];
        EXPECT_NEAR(dive.board().pwm_us(3), 1700, 2) << "the stick still drives the thrusters";
    }

    // A good request after them starts a test at once.
    EXPECT_EQ(test_motor(dive, 1, 1600), MAV_RESULT_ACCEPTED);
    // No cooldown stands in the way, as none of the refused requests began a test.
    dive.run(100ms);
    EXPECT_NEAR(dive.board().pwm_us(2), 1600, 2);
}

TEST(MotorTest, HoldsAStationsPulseBetweenTheThrustersEnds)
{
    // 5000 us is the whole period at 200 Hz: the output would be held high.
    Dive dive({{"SERVO2_MIN", 1150}, {"SERVO2_MAX", 1850}});
    dive.arm();
    // The output's own maximum of 1850 decides, and not the 1900 that the thrusters have by
    // default.
    EXPECT_EQ(test_motor(dive, 1, 5000), MAV_RESULT_ACCEPTED);
    dive.run(100ms);
    EXPECT_NEAR(dive.board().pwm_us(2), 1850, 2);
}

TEST(Disarming, StopsEveryThrusterByTheNextPassInEveryModeAndTest)
{
    Dive dive({}, {.gnss = true});
    const auto expect_stop = [&](const std::string& when) {
        // Some thruster has to be turning first, or finding them stopped afterwards would prove
        // nothing. A failed assertion leaves only this lambda, and the loop goes on with the next
        // mode.
        ASSERT_TRUE(dive.run_until([&] { return !dive.thrusters_stopped(); }, 10s)) << when;
        dive.disarm();
        // One pass of the main loop at 200 Hz.
        dive.run(5ms);
        EXPECT_TRUE(dive.thrusters_stopped()) << when;
    };

    // AUTO needs a mission to follow; this one leads 5 m down.
    const mavlink_mission_item_int_t descend{
        .frame = MAV_FRAME_GLOBAL_RELATIVE_ALT, .command = MAV_CMD_NAV_WAYPOINT, .z = -5};
    dive.upload({descend, descend});
    for (const control_mode_t mode :
         {MOTOR_DETECT, MANUAL, STABILIZE, ACRO, ALT_HOLD, POSHOLD, GUIDED, CIRCLE, AUTO, SURFACE}) {
        dive.set_mode(mode);
        dive.arm();
        expect_stop("in mode " + std::to_string(int(mode)));
        // Set after the first round, so MOTOR_DETECT has to move the thrusters by itself, while
        // the later modes begin with the sticks forward and down.
        dive.sticks = {.x = 500, .z = 0};
    }

    dive.set_mode(MANUAL);
    dive.arm();
    test_motor(dive, 0, 1800);
    expect_stop("in a motor test");
}

TEST(Disarming, StopsTheThrustersEvenWhenACalibrationThenHoldsUpTheLoop)
{
    Dive dive;
    dive.arm();
    dive.sticks.x = 1000;
    dive.run(200ms);

    // Both messages are sent without waiting for an answer, so the calibration follows directly on
    // the disarm, before time runs again.
    dive.send(mavlink_command_long_t{1, 1, MAV_CMD_COMPONENT_ARM_DISARM});
    dive.send(mavlink_command_long_t{.target_system = 1, .command = MAV_CMD_PREFLIGHT_CALIBRATION, .param3 = 1});
    bool stopped = false;
    // Looks at the outputs from beside the loop while the calibration holds it up; after the run
    // it would be too late to tell.
    spawn([&] {
        run_for(100ms);
        stopped = dive.thrusters_stopped();
    });
    const Duration start = now();
    dive.run(50ms);
    // Shows that the loop really was held up: a run of 50 ms took more than ten times as long.
    ASSERT_GT(now() - start, 500ms);
    EXPECT_TRUE(stopped);
}

TEST(Disarming, EndsAThrustersTimedPulse)
{
    Dive dive;
    dive.arm();
    // Channels count from zero, so this is output 1, held at 1600 us for one second whatever the
    // sticks say.
    SRV_Channels::set_output_pwm_chan_timeout(0, 1600, 1000);
    dive.run(100ms);
    ASSERT_NEAR(dive.board().pwm_us(1), 1600, 2);
    dive.disarm();
    EXPECT_TRUE(dive.thrusters_stopped()) << "no thrust while disarmed";
    // Past the end of the timed second, when the output goes back to its normal source and must
    // still be at rest.
    dive.run(1200ms);
    EXPECT_TRUE(dive.thrusters_stopped());
}

TEST(EmergencyStop, HoldsEveryThrusterAtNeutralEvenAgainstATimedPulse)
{
    Dive dive;
    dive.arm();
    dive.sticks.x = 1000;
    // Channel 4 is output 5, which the forward stick does not use: a pulse there can only come
    // from this call, and outlasts the stop below.
    SRV_Channels::set_output_pwm_chan_timeout(4, 1800, 2000);
    dive.run(200ms);
    EXPECT_NEAR(dive.board().pwm_us(5), 1800, 2);

    EXPECT_EQ(dive.command(DO_AUX_FUNCTION, {31, 2}), MAV_RESULT_ACCEPTED);
    dive.run(10ms);
    EXPECT_TRUE(dive.thrusters_stopped());

    dive.command(DO_AUX_FUNCTION, {31, 0});
    // By now the two seconds of the pulse are over, so releasing the stop brings back the stick's
    // thrust but not the pulse.
    dive.run(2s);
    EXPECT_NEAR(dive.board().pwm_us(3), 1700, 2);
    EXPECT_NEAR(dive.board().pwm_us(5), 1500, 2) << "the timed pulse has ended";
    EXPECT_EQ(dive.command(DO_AUX_FUNCTION, {999, 2}), MAV_RESULT_FAILED);
}

TEST(AuxiliaryFunctions, ActOnTheirLibrariesAndAreLogged)
{
    constexpr uint8_t LOW = 0, HIGH = 2;
    struct Case {
        uint16_t function;
        uint8_t position;
        std::function<bool()> done;
    };
    Dive dive({{"LOG_DISARMED", 1}});
    // The order matters: 41 arms, disarms and arms again, so that 81 has an armed vehicle to
    // disarm. The last row has no effect to look for and asks only to be accepted.
    const Case cases[] = {
        {11, HIGH, [] { return QX::fence()->enabled(); }},
        {11, LOW, [] { return !QX::fence()->enabled(); }},
        {30, HIGH, [] { return QX_Notify::flags.vehicle_lost.load(); }},
        {30, LOW, [] { return !QX_Notify::flags.vehicle_lost; }},
        {65, HIGH, [] { return QX::gps().is_force_disabled(); }},
        {65, LOW, [] { return !QX::gps().is_force_disabled(); }},
        {41, HIGH, [&] { return dive.armed(); }},
        {41, LOW, [&] { return !dive.armed(); }},
        {41, HIGH, [&] { return dive.armed(); }},
        {81, HIGH, [&] { return !dive.armed(); }},
        {46, LOW, [] { return !rc().gcs_overrides_enabled() && rc().get_override_mask() == 0; }},
        {46, HIGH, [] { return rc().gcs_overrides_enabled(); }},
        {62, HIGH, [&] { return dive.param("COMPASS_LEARN") == 3; }},
        {300, HIGH, [] { return true; }},
    };
    for (const auto& [function, position, done] : cases) {
        EXPECT_EQ(dive.command(DO_AUX_FUNCTION, {float(function), float(position)}), MAV_RESULT_ACCEPTED) << function;
        dive.run(100ms);
        EXPECT_TRUE(done()) << "function " << function << " at " << int(position);
    }

    // Left to the transmitter's own settings, so not a function that can be run.
    EXPECT_EQ(dive.command(DO_AUX_FUNCTION, {94, HIGH}), MAV_RESULT_FAILED);
    EXPECT_TRUE(dive.heard("Invalid channel option (94)"));

    const std::vector<LogEntry> runs = dive.log().all("AUXF");
    // One entry for each row and one for the refused function 94, which is logged as well. The
    // size is asserted because the checks below index into the list.
    ASSERT_EQ(runs.size(), std::size(cases) + 1);
    // Entry 6 is the first row with function 41, the one that arms.
    EXPECT_EQ(runs[6]["function"], 41);
    EXPECT_EQ(runs[6]["pos"], HIGH);
    EXPECT_EQ(runs[6]["source"], 3) << "a command";
    EXPECT_EQ(runs[6]["result"], 1);
    EXPECT_EQ(runs.back()["result"], 0);
}

TEST(Buttons, GainToggleSwitchesBetweenHalfAndFullGain)
{
    Dive dive({{"BTN15_FUNCTION", 41}});
    // The first press chooses the half gain that the vehicle starts with anyway; the second is the
    // one that changes it.
    dive.press(SPARE);
    EXPECT_TRUE(dive.heard("#Gain: 50%"));
    EXPECT_FLOAT_EQ(dive.named_value("PilotGain"), 0.5f);
    dive.press(SPARE);
    EXPECT_TRUE(dive.heard("#Gain: 100%"));
    EXPECT_FLOAT_EQ(dive.named_value("PilotGain"), 1.0f);

    // The gain scales the sticks: full forward at full gain is 400 us off neutral on output 5.
    dive.arm();
    dive.sticks.x = 1000;
    dive.run(200ms);
    // Read at the receiver input and not at a pin. Channels count from zero here, so 4 is the
    // fifth.
    EXPECT_NEAR(rc().channel(4)->get_radio_in(), 1900, 1);
}

TEST(Arming, GivesNoThrustWhenOverridesAreIgnored)
{
    // The pilot's sticks arrive as overrides of the receiver's channels; with a time of zero they
    // are ignored, and the missing input must not be read as a deflected stick.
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
    // A row for ARMING_CHECK leaves a single check switched on, so that its failure is the one
    // named.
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
        // Put back before the next row, so that each refusal has one cause and the last arming
        // below finds nothing wrong.
        dive.set_param(parameter, before);
        EXPECT_TRUE(dive.heard(text)) << text;
    }

    uint8_t id = 0;
    ASSERT_TRUE(QX::arming().get_aux_auth_id(id));
    // Merely taking an id holds up arming until its owner answers. The three states follow in
    // turn: waiting, failed with a reason, and passed, after which the vehicle arms.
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
    // Starts as true, so that the test also fails if the attempt is never made.
    bool armed_early = true;
    Dive dive({}, {.wait_for_estimator = false, .prepare = [&](auto&, auto&) {
                       // Started from the preparation, so the attempt comes 100 ms into the
                       // start-up. The false leaves out the arming checks, so the refusal must
                       // come from the start-up itself.
                       spawn([&] {
                           run_for(100ms);
                           armed_early = QX::arming().arm(QX_Arming::Method::MAVLINK, false);
                       });
                   }});
    EXPECT_FALSE(armed_early);
}

TEST(Settings, StoredValuesWinOverTheVehiclesDefaultsButNotOverItsFixedOnes)
{
    Dive::earlier([] {
        Dive dive({}, {.wait_for_estimator = false});
        dive.set_param("SCHED_LOOP_RATE", 400);
        dive.set_param("ATC_ANG_RLL_P", 4.5f);
        dive.set_param("BTN4_FUNCTION", 0);
        dive.set_param("MNT_RC_IN_PAN", 3);
        dive.set_param("ATC_THR_MIX_MAX", 9);
    });
    Dive dive({}, {.wait_for_estimator = false});
    // Three kinds of value: those stored by the earlier dive, which win; those fixed by the
    // vehicle, where a stored 3 reads 7 and a stored 9 reads 5; and those never stored, which show
    // the vehicle's default.
    for (const auto& [name, value] : Settings{{"SCHED_LOOP_RATE", 400},
                                              {"ATC_ANG_RLL_P", 4.5},
                                              {"ATC_ANG_PIT_P", 10},
                                              {"BTN4_FUNCTION", 0},
                                              {"MNT_RC_IN_PAN", 7},
                                              {"ATC_THR_MIX_MAX", 5},
                                              {"MOT_PWM_MAX", 1900}}) {
        EXPECT_EQ(dive.param(name.c_str()), value) << name;
    }
}

TEST(Settings, TakeTheValuesThatAnOlderLayoutStoredUnderTheirNewNames)
{
    struct Retired {
        RecordId id;
        float value;
        const char* name;
    };
    // ARMING_CHECK 1, all checks, is its table's default but not the vehicle's: the stored choice must win.
    static constexpr Retired retired[] = {
        {{152, 0, VarType_Float}, 10.5f, "BATT_LOW_VOLT"},  {{151, 0, VarType_Float}, 321, "BATT_LOW_MAH"},
        {{150, 0, VarType_Int8}, 2, "BATT_FS_LOW_ACT"},     {{174, 0, VarType_Int8}, 0, "COMPASS_ENABLE"},
        {{26, 2, VarType_Int16}, 1, "ARMING_CHECK"},        {{53, 385, VarType_Float}, 12, "ATC_RAT_RLL_FLTE"},
        {{53, 386, VarType_Float}, 13, "ATC_RAT_PIT_FLTE"}, {{53, 387, VarType_Float}, 4, "ATC_RAT_YAW_FLTE"},
    };
    Dive::earlier([] {
        Dive dive({}, {.wait_for_estimator = false});
        for (const auto& [id, value, name] : retired) {
            // Written straight to the store, since the old identifiers no longer have a name
            // through which to set them.
            ASSERT_EQ(parameter_records.write(id, value_of(id.type, value), true), RecordStore::Result::STORED) << name;
        }
    });
    Dive dive({}, {.wait_for_estimator = false});
    for (const auto& [id, value, name] : retired) {
        EXPECT_EQ(dive.param(name), value) << name;
    }
}

TEST(Settings, AreWipedWhenTheirFormatIsAnother)
{
    Dive::earlier([] {
        Dive dive({}, {.wait_for_estimator = false});
        dive.set_param("SCHED_LOOP_RATE", 400);
        // The next start finds a format other than its own and discards the whole store: the loop
        // rate falls back from 400 to 200, and the version is its own again.
        dive.set_param("FORMAT_VERSION", 2);
    });
    Dive dive({}, {.wait_for_estimator = false});
    EXPECT_EQ(dive.param("SCHED_LOOP_RATE"), 200);
    EXPECT_EQ(dive.param("FORMAT_VERSION"), 1);
}

TEST(ControllerSettings, NoGainOrLimitTurnsOrSinksTheHullAndSettingItBackRestoresTheControl)
{
    // Limits and gains the wrong way round are used as their magnitudes; one too large to multiply by makes a loop
    // push hard, but leaves nothing behind once it is set back.
    const struct {
        const char* name;
        float value;
        bool held; ///< the hull stays as it was while the value is in force
    } cases[] = {
        {"ATC_SLEW_YAW", -6000, true},      {"ATC_SLEW_YAW", -3.4e38f, true}, {"ATC_RAT_YAW_P", -0.18f, true},
        {"ATC_RAT_YAW_P", -3.4e38f, false}, {"ATC_RAT_RLL_P", -1, true},      {"ATC_RAT_RLL_IMAX", -1, true},
        {"ATC_ANG_YAW_P", -1, true},        {"PSC_VELZ_P", -1, true},         {"PSC_ACCZ_P", -1, true},
        {"PSC_ACCZ_FF", -1, true},          {"PSC_JERK_Z", -3.4e38f, true},   {"ATC_RAT_RLL_D", 3.4e38f, false},
        {"ATC_RAT_YAW_D", -1, false},       {"PSC_VELZ_D", 3.4e38f, false},
    };
    Dive dive;
    dive.arm();
    dive.hold_depth(3);
    for (const auto& [name, value, held] : cases) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(value));
        const float before = dive.param(name);
        // Taken although it is out of the usual range; what counts is that the controller copes
        // with it.
        dive.set_param(name, value);
        const Departure while_set = departure_over(dive, 3s);
        // The rows marked false may move the hull while the value is in force; they are judged
        // only by how it behaves once the value is set back.
        if (held) {
            EXPECT_LT(while_set.yaw_deg, 3);
            EXPECT_LT(while_set.tilt_deg, 5);
            EXPECT_LT(while_set.depth_m, 0.15);
            EXPECT_LT(while_set.pulse_us, 100);
        }

        dive.set_param(name, before);
        // Brings the hull back to its depth first, so that the second measurement shows what the
        // controller kept from the bad value and not the way back.
        dive.hold_depth(3);
        const Departure after = departure_over(dive, 3s);
        EXPECT_LT(after.yaw_deg, 2);
        EXPECT_LT(after.tilt_deg, 3);
        EXPECT_LT(after.depth_m, 0.1);
        EXPECT_LT(after.pulse_us, 60);
    }

    const double heading_deg = dive.hull().yaw_deg();
    // A controller that had stopped reacting would hold still just as well, so the stick must be
    // seen to turn the hull.
    dive.sticks.r = 500;
    dive.run(2s);
    EXPECT_GT(std::abs(std::remainder(dive.hull().yaw_deg() - heading_deg, 360)), 20) << "the stick still turns it";
}

TEST(Tether, WholeTurnsAreCountedBothWays)
{
    Dive dive;
    dive.hull().turn_by_hand({0, 0, 1});
    // One radian a second for 14 s is 14 rad or 2.2 turns, of which two are whole.
    dive.run(14s);
    dive.hull().turn_by_hand({});
    EXPECT_EQ(dive.named_value("TetherTrn"), 2);
    dive.hull().turn_by_hand({0, 0, -1});
    // 21 rad the other way leave -7 rad in all, 1.1 turns back from the start, so the count passes
    // through zero to -1.
    dive.run(21s);
    dive.hull().turn_by_hand({});
    EXPECT_EQ(dive.named_value("TetherTrn"), -1);
}

} // namespace
} // namespace test
