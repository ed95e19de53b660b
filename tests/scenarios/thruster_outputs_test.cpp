// A thruster's pulse output belongs to the motors. A relay, whether the station, a mission or a button switches it, may
// take a pin of the PWM chip that carries no thruster, but never one that does: not at start-up, disarmed or armed.
// No setting of the motors' pulse range, of a thruster output's ends or of a thruster's direction holds a thruster off
// what the pilot asks, whichever route gives it.

#include "mavlink/messages/param_set.h"
#include "mavlink/messages/param_value.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace test {
namespace {

using enum control_mode_t;

constexpr uint16_t SPARE_BUTTON = 1 << 15;
constexpr int RELAY4_ON = 101, RELAY4_TOGGLE = 103;
/// The pin that switches the PWM chip's first channel, thruster 1's output; the second channel is thruster 2's.
constexpr float THRUSTER1_PIN = 1, THRUSTER2_PIN = 2;
constexpr unsigned FREE_OUTPUT = 15;

/// How far any thruster's pulse strays from neutral while `during` runs, pass by pass.
double worst_stray_us(Dive& dive, unsigned outputs, const std::function<void()>& during)
{
    double worst_us = 0;
    dive.on_pass = [&] {
        for (unsigned output = 1; output <= outputs; output++) {
            worst_us = std::max(worst_us, std::abs(dive.board().pwm_us(output) - 1500));
        }
    };
    during();
    dive.on_pass = {};
    return worst_us;
}

TEST(ThrusterOutputs, NoRelayWhosePinIsAThrustersOutputSwitchesIt)
{
    Dive dive({{"RELAY_PIN", THRUSTER1_PIN},
               {"RELAY_PIN4", THRUSTER2_PIN},
               {"RELAY_PIN2", FREE_OUTPUT},
               {"RELAY_DEFAULT", 1},
               {"BTN15_FUNCTION", RELAY4_ON},
               {"BTN15_SFUNCTION", RELAY4_TOGGLE}});
    dive.set_mode(MANUAL);
    EXPECT_TRUE(dive.thrusters_stopped()) << "the relays' state at start-up leaves the thrusters alone";
    EXPECT_GT(dive.board().pwm_us(FREE_OUTPUT), 4000) << "and switches on a relay on an output of its own";

    for (const bool armed : {false, true}) {
        SCOPED_TRACE(armed ? "armed" : "disarmed");
        if (armed) {
            dive.arm();
        }
        const double stray_us = worst_stray_us(dive, 6, [&] {
            EXPECT_EQ(dive.command(MAV_CMD_DO_SET_RELAY, {0, 1}), MAV_RESULT_FAILED);
            EXPECT_EQ(dive.command(MAV_CMD_DO_SET_RELAY, {0, 2}), MAV_RESULT_FAILED) << "a toggle";
            EXPECT_EQ(dive.command(MAV_CMD_DO_REPEAT_RELAY, {3, 3, 0.5f}), MAV_RESULT_FAILED);
            dive.press(SPARE_BUTTON);
            dive.sticks.buttons = SPARE_BUTTON | 1; // the shift button, for the toggle
            dive.run(200ms);
            dive.sticks.buttons = 0;
            dive.run(2s);
        });
        EXPECT_LT(stray_us, 2) << "every thruster keeps its neutral pulse";
        EXPECT_EQ(dive.command(MAV_CMD_DO_SET_RELAY, {1, 0}), MAV_RESULT_ACCEPTED);
        dive.run(100ms);
        EXPECT_EQ(dive.board().pwm_us(FREE_OUTPUT), 0) << "the relay on a free output still obeys";
        EXPECT_EQ(dive.command(MAV_CMD_DO_SET_RELAY, {1, 1}), MAV_RESULT_ACCEPTED);
    }
}

constexpr unsigned THRUSTERS = 6;
using Pulses = std::array<double, THRUSTERS>;

/// The thrusters' pulses at the PWM chip, after a while with these sticks.
Pulses settled_pulses(Dive& dive, int16_t forward, int16_t yaw)
{
    dive.sticks.x = forward;
    dive.sticks.r = yaw;
    dive.run(1s);
    Pulses pulses{};
    for (unsigned output = 1; output <= THRUSTERS; output++) {
        pulses[output - 1] = dive.board().pwm_us(output);
    }
    return pulses;
}

/// The most that any thruster's pulse differs between two readings.
double worst_difference_us(const Pulses& a, const Pulses& b)
{
    double worst_us = 0;
    for (unsigned i = 0; i < THRUSTERS; i++) {
        worst_us = std::max(worst_us, std::abs(a[i] - b[i]));
    }
    return worst_us;
}

struct Setting {
    const char* name;
    float value;
};

/// Ranges that would hold every thruster high, sink the hull or give no pulse; ends that leave out neutral or the span
/// of signals; directions that multiply a thruster's share.
constexpr Setting HARMFUL_SETTINGS[] = {
    {"MOT_PWM_MIN", 32767},  {"MOT_PWM_MIN", 1700},  {"MOT_PWM_MAX", -1},      {"MOT_PWM_MAX", -32768},
    {"MOT_PWM_MAX", 0},      {"SERVO1_MIN", 1700},   {"SERVO1_MIN", 32767},    {"SERVO3_MAX", 0},
    {"SERVO5_MAX", -1},      {"SERVO6_MIN", -32768}, {"MOT_1_DIRECTION", 127}, {"MOT_5_DIRECTION", -128},
    {"SERVO9_FUNCTION", 33},
};

TEST(ThrusterOutputs, NoSettingFromTheStationHoldsAThrusterOffWhatThePilotAsks)
{
    Dive dive({{"SERVO9_MIN", 1700}}); // a servo's end, which no thruster's output has
    dive.set_mode(MANUAL);
    dive.arm();
    const double servo_us = dive.board().pwm_us(9);
    const Pulses at_rest = settled_pulses(dive, 0, 0);
    const Pulses asked = settled_pulses(dive, 300, 200);
    ASSERT_GT(worst_difference_us(asked, at_rest), 100);

    for (const auto& [name, value] : HARMFUL_SETTINGS) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(value));
        const float in_force = dive.param(name);
        EXPECT_EQ(dive.answer_to_set(name, value), in_force) << "answered with the value in force";
        EXPECT_TRUE(dive.heard(std::string("Param write denied (") + name + ")"));
        EXPECT_LT(worst_difference_us(settled_pulses(dive, 300, 200), asked), 2);
        EXPECT_LT(worst_difference_us(settled_pulses(dive, 0, 0), at_rest), 2);
    }
    dive.run(2s);
    EXPECT_EQ(dive.board().pwm_us(9), servo_us) << "output 9 stayed a servo's";
    EXPECT_EQ(dive.answer_to_set("MOT_PWM_MAX", 1800), 1800) << "a range that a thruster may have is taken";
}

TEST(ThrusterOutputs, NoSettingFromADefaultsFileOrAScriptHoldsAThrusterOffNeutral)
{
    test::Settings settings = {{"SCR_ENABLE", 1}, {"SERVO9_MIN", 1700}};
    std::string script;
    for (size_t i = 0; i < std::size(HARMFUL_SETTINGS); i++) {
        const auto& [name, value] = HARMFUL_SETTINGS[i];
        // Half from the file, half from the script, so that each route meets every kind. The file is read before
        // the motors take their outputs, and only a thruster's output is held to a thruster's ends: a file's ends for
        // outputs 1 to 6 are used so that neutral passes, and arming names them.
        const bool ends = std::string_view(name).starts_with("SERVO") && !std::string_view(name).ends_with("FUNCTION");
        if (i % 2 == 0 && !ends) {
            settings.emplace_back(name, value);
        } else {
            script += "if param:set('" + std::string(name) + "', " + std::to_string(value) + ") then " +
                      "gcs:send_text(6, 'took " + name + "') end ";
        }
    }
    Dive dive(settings, {.prepare = [&](SimulatedBoard&, TempFolder& folder) {
                  folder.write("scripts/settings.lua",
                               "local function f() " + script + "gcs:send_text(6, 'set') end return f, 1000");
              }});
    ASSERT_TRUE(dive.run_until([&] { return dive.heard("set"); }, 10s));
    EXPECT_FALSE(dive.heard("took "));
    for (const auto& [name, value] : HARMFUL_SETTINGS) {
        EXPECT_NE(dive.param(name), value) << name;
    }
    dive.set_mode(MANUAL);
    dive.arm();
    dive.run(2s);
    EXPECT_TRUE(dive.thrusters_stopped());
}

class OutputRate : public testing::TestWithParam<float> {};

// The PWM chip has one period for all its outputs, which RC_SPEED sets at start-up. At the fastest rate that it is
// given, a step of the chip is half a microsecond, and its clock a little off what the driver takes it for.
TEST_P(OutputRate, TooFastForAThrustersPulseHoldsNoneHigh)
{
    constexpr double CHIP_ERROR_US = 5;
    const Pulses neutral = {1500, 1500, 1500, 1500, 1500, 1500};
    Dive dive({{"RC_SPEED", GetParam()}});
    dive.set_mode(MANUAL);
    dive.arm();
    EXPECT_LT(worst_difference_us(settled_pulses(dive, 0, 0), neutral), CHIP_ERROR_US);
    const Pulses asked = settled_pulses(dive, 1000, 0);
    EXPECT_NEAR(worst_difference_us(asked, neutral), 200, CHIP_ERROR_US) << "a full stick at the default gain of 0.5";
}

INSTANTIATE_TEST_SUITE_P(, OutputRate, testing::Values(1000, 32767, -1));

} // namespace
} // namespace test

namespace test {
namespace {

TEST(ThrusterOutputs, KeepTheirThrustersAndTheirDirectionsThroughADive)
{
    constexpr unsigned SPARE = 10;
    constexpr float THRUSTER2 = 34, THRUSTER4 = 36, NONE = 0, CAMERA_TILT = 7;
    Dive dive;
    dive.arm();
    dive.hold_depth(3);
    const Pulses asked = settled_pulses(dive, 500, 0);
    dive.run(2s);
    const double heading_deg = dive.hull().yaw_deg();
    const double spare_us = dive.board().pwm_us(SPARE);

    const Setting changes[] = {
        {"SERVO1_FUNCTION", NONE},       {"SERVO3_FUNCTION", THRUSTER4}, {"SERVO5_FUNCTION", CAMERA_TILT},
        {"SERVO10_FUNCTION", THRUSTER2}, {"MOT_5_DIRECTION", -1},        {"MOT_6_DIRECTION", 0},
    };
    for (const auto& [name, value] : changes) {
        const float in_force = dive.param(name);
        EXPECT_EQ(dive.answer_to_set(name, value), in_force) << name;
        EXPECT_TRUE(dive.heard(std::string("Param write denied (") + name + ")")) << name;
    }
    EXPECT_EQ(dive.answer_to_set("SERVO11_FUNCTION", CAMERA_TILT), CAMERA_TILT) << "a servo's function is taken";
    dive.run(8s);
    EXPECT_LT(worst_difference_us(settled_pulses(dive, 500, 0), asked), 25) << "as the attitude's hold varies them";
    EXPECT_EQ(dive.board().pwm_us(SPARE), spare_us) << "the spare output took no thruster's pulse";
    EXPECT_LT(std::fabs(std::remainder(dive.hull().yaw_deg() - heading_deg, 360.0)), 5);
    EXPECT_LT(std::fabs(dive.hull().roll_deg()), 5);

    dive.disarm();
    EXPECT_EQ(dive.answer_to_set("SERVO10_FUNCTION", THRUSTER2), THRUSTER2) << "settled while disarmed";
}

} // namespace
} // namespace test
