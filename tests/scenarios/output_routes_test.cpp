// Settings that name a bus, an address or a pin can point a driver at what makes the thrusters' pulses: the PWM chip,
// or the line that enables its outputs. Neither is lent to anyone but the outputs' driver, so the thrusters keep their
// neutral pulse, disarmed and armed. An output that takes or loses a thruster's function, by whichever route, carries
// no thrust that the motors do not give it, and a disarmed thruster takes no pulse from outside the motors.

#include "tests/support/buses.h"
#include "tests/support/dive.h"
#include "vehicle/servo/servo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

namespace test {
namespace {

using enum control_mode_t;

constexpr uint8_t PWM_BUS = 4;
constexpr uint8_t PWM_ADDRESS = 0x40;
constexpr uint8_t GENERAL_CALL = 0x00;

/// Sits in a chip's place on the bus, passes every transfer on to it, and counts those that the PWM driver never
/// makes: it only writes a register and what follows, so a read, or a register number alone, is someone else's probe.
class WatchedChip : public sim::Chip {
public:
    /// Without a chip, every transfer counts, and fails.
    explicit WatchedChip(sim::Chip* chip = nullptr) : _chip(chip) {}

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override
    {
        constexpr size_t REGISTER_AND_VALUE = 2;
        if (_chip == nullptr || !receive.empty() || send.size() < REGISTER_AND_VALUE) {
            strangers++;
        }
        return _chip != nullptr && _chip->transfer(send, receive);
    }

    std::atomic<unsigned> strangers{0};

private:
    sim::Chip* const _chip;
};

struct Route {
    const char* name;
    Settings settings;
};

/// Rests a while disarmed, then armed with neutral sticks, and looks at the thrusters after each.
void expect_neutral_thrusters(Dive& dive)
{
    dive.set_mode(MANUAL);
    dive.run(2s);
    EXPECT_TRUE(dive.thrusters_stopped()) << "the disarmed thrusters stay at neutral";
    dive.arm();
    dive.run(2s);
    EXPECT_TRUE(dive.thrusters_stopped()) << "armed, neutral sticks keep a neutral pulse";
}

class SettingsOnTheBus : public testing::TestWithParam<Route> {};

TEST_P(SettingsOnTheBus, ReachNoThrustersPwmChip)
{
    std::optional<WatchedChip> pwm_chip;
    WatchedChip general_call;
    Dive dive(GetParam().settings, {.prepare = [&](SimulatedBoard& board, TempFolder&) {
                  pwm_chip.emplace(board.find("pca9685"));
                  attach_i2c(PWM_BUS, PWM_ADDRESS, *pwm_chip);
                  attach_i2c(PWM_BUS, GENERAL_CALL, general_call);
              }});

    expect_neutral_thrusters(dive);
    EXPECT_EQ(pwm_chip->strangers, 0u) << "no other driver probed the PWM chip";
    EXPECT_EQ(general_call.strangers, 0u) << "nor called every chip on its bus";
}

// Rangefinders at an I2C address look for their sensor on every bus, the PWM chip's among them. The address setting
// holds one byte, signed: -64 is 0xC0 and -128 is 0x80, whose eighth bit the adapters leave off the wire.
INSTANTIATE_TEST_SUITE_P(
    , SettingsOnTheBus,
    testing::Values(Route{"DepthSensorOnTheOutputsBus", {{"BARO_EXT_BUS", PWM_BUS}}},
                    Route{"RangefinderAtTheChipsAddress", {{"RNGFND1_TYPE", 2}, {"RNGFND1_ADDR", PWM_ADDRESS}}},
                    Route{"RangefinderAtItsAddressWithTheEighthBit", {{"RNGFND1_TYPE", 2}, {"RNGFND1_ADDR", -64}}},
                    Route{"RangefinderAtTheGeneralCall", {{"RNGFND1_TYPE", 25}, {"RNGFND1_ADDR", GENERAL_CALL}}},
                    Route{"RangefinderAtTheGeneralCallWithTheEighthBit",
                          {{"RNGFND1_TYPE", 16}, {"RNGFND1_ADDR", -128}}}),
    [](const auto& row) { return std::string(row.param.name); });

class SettingsOnAPin : public testing::TestWithParam<Route> {};

// Pin 26 enables all the outputs: made an input, the board pulls it high and every thruster falls silent.
TEST_P(SettingsOnAPin, KeepTheThrustersPulses)
{
    Dive dive(GetParam().settings);
    expect_neutral_thrusters(dive);
}

INSTANTIATE_TEST_SUITE_P(, SettingsOnAPin,
                         testing::Values(Route{"FuelFlowMeter", {{"BATT_MONITOR", 11}, {"BATT_CURR_PIN", 26}}},
                                         Route{"SecondFuelFlowMeter", {{"BATT2_MONITOR", 11}, {"BATT2_CURR_PIN", 26}}}),
                         [](const auto& row) { return std::string(row.param.name); });

constexpr unsigned FREE_OUTPUT = 9;
constexpr uint16_t MOTOR1 = 33;

/// How far a pulse drives a thruster from neutral. No pulse at all stops it.
double thrust_us(double pulse_us)
{
    return pulse_us == 0 ? 0 : std::abs(pulse_us - 1500);
}

struct FunctionRoute {
    const char* name;
    float pulse_us;
    bool by_script;
};

class GivingAThrustersFunction : public testing::TestWithParam<FunctionRoute> {};

// The output carries a servo's pulse of its own, and then takes motor 1's function.
TEST_P(GivingAThrustersFunction, LeavesTheDisarmedOutputAtNeutralUntilTheMotorsDriveIt)
{
    const auto& [name, pulse_us, by_script] = GetParam();
    const std::string script = "local function f() if param:get('SCR_USER1') == 0 then return f, 50 end "
                               "SRV_Channels:set_output_pwm_chan(8, " +
                               std::to_string(pulse_us) + ") param:set('SERVO9_FUNCTION', 33) end return f, 50";
    Dive dive({{"SCR_ENABLE", 1}}, {.prepare = [&](SimulatedBoard&, TempFolder& folder) {
                  if (by_script) {
                      folder.write("scripts/function.lua", script);
                  }
              }});
    dive.set_mode(MANUAL);
    // From the first output pass after the change on: the chip keeps what it was last given until then.
    double worst_us = 0;
    bool changed = false;
    dive.on_pass = [&] {
        if (changed) {
            worst_us = std::max(worst_us, thrust_us(dive.board().pwm_us(FREE_OUTPUT)));
        }
        changed = dive.param("SERVO9_FUNCTION") == MOTOR1;
    };
    if (by_script) {
        dive.set_param("SCR_USER1", 1);
    } else {
        ASSERT_EQ(dive.command(MAV_CMD_DO_SET_SERVO, {FREE_OUTPUT, pulse_us}), MAV_RESULT_ACCEPTED);
        dive.run(200ms);
        ASSERT_NEAR(dive.board().pwm_us(FREE_OUTPUT), pulse_us, 2) << "a servo's pulse, before";
        dive.set_param("SERVO9_FUNCTION", MOTOR1);
    }
    dive.run(3s);
    ASSERT_EQ(dive.param("SERVO9_FUNCTION"), MOTOR1);
    EXPECT_LT(worst_us, 2) << "no thrust from the moment it is a thruster's";

    dive.arm();
    dive.sticks.x = 400;
    dive.run(1s);
    EXPECT_GT(thrust_us(dive.board().pwm_us(1)), 50);
    EXPECT_NEAR(dive.board().pwm_us(FREE_OUTPUT), dive.board().pwm_us(1), 2) << "then it is motor 1's";
}

INSTANTIATE_TEST_SUITE_P(, GivingAThrustersFunction,
                         testing::Values(FunctionRoute{"StationFromForward", 1900, false},
                                         FunctionRoute{"StationFromReverse", 1100, false},
                                         FunctionRoute{"ScriptFromForward", 1900, true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ThrustersOutputs, ThatLoseTheirFunctionAreLeftAtNeutral)
{
    Dive dive;
    dive.set_mode(MANUAL);
    dive.arm();
    dive.sticks.x = 500;
    dive.run(1s);
    ASSERT_GT(thrust_us(dive.board().pwm_us(1)), 50);

    // Armed, the output keeps its thruster: taking it away would stop that thruster mid-dive.
    dive.set_param("SERVO1_FUNCTION", 0);
    dive.run(2s);
    EXPECT_EQ(dive.param("SERVO1_FUNCTION"), 33);
    EXPECT_GT(thrust_us(dive.board().pwm_us(1)), 50) << "armed, with the stick still forward";
    dive.sticks.x = 0;
    dive.disarm();
    dive.set_param("SERVO1_FUNCTION", 0);
    dive.run(2s);
    EXPECT_NEAR(dive.board().pwm_us(1), 1500, 2);
    dive.arm();
    dive.sticks.x = 500;
    dive.run(2s);
    EXPECT_NEAR(dive.board().pwm_us(1), 1500, 2) << "armed, with the stick forward";
}

TEST(ThrustersOutputs, TakeNoScriptsPulseWhileDisarmed)
{
    // Each of the outputs' bindings that reaches a thruster: a timed pulse, a pulse by function or by output, a
    // normalised or scaled value.
    const std::string steps = "SRV_Channels:set_output_pwm_chan_timeout(0, 1900, 5000) "
                              "SRV_Channels:set_output_pwm(34, 1900) SRV_Channels:set_output_pwm_chan(2, 1100) "
                              "SRV_Channels:set_output_norm(36, 1) SRV_Channels:set_output_scaled(37, 1000) "
                              "SRV_Channels:get_output_pwm(37)";
    Dive dive({{"SCR_ENABLE", 1}}, {.prepare = [&](SimulatedBoard&, TempFolder& folder) {
                  folder.write("scripts/pulses.lua", "local function f() if param:get('SCR_USER1') == 1 then " + steps +
                                                         " end return f, 10 end return f, 10");
              }});
    dive.set_mode(MANUAL);
    double worst_us = 0;
    dive.on_pass = [&] {
        for (unsigned output = 1; output <= 6; output++) {
            worst_us = std::max(worst_us, thrust_us(dive.board().pwm_us(output)));
        }
    };
    dive.set_param("SCR_USER1", 1);
    dive.run(3s);
    EXPECT_LT(worst_us, 2) << "every thruster kept its disarmed pulse, pass by pass";

    dive.set_param("SCR_USER1", 0);
    dive.arm();
    SRV_Channels::set_output_pwm_chan_timeout(0, 1900, 5000);
    dive.run(200ms);
    EXPECT_NEAR(dive.board().pwm_us(1), 1900, 2) << "armed, a timed pulse stands as before";
}

} // namespace
} // namespace test
