// A thruster's pulse output belongs to the motors. A relay, whether the station, a mission or a button switches it, may
// take a pin of the PWM chip that carries no thruster, but never one that does: not at start-up, disarmed or armed.

#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <algorithm>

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

} // namespace
} // namespace test
