// Settings that name a bus, an address or a pin can point a driver at what makes the thrusters' pulses: the PWM chip,
// or the line that enables its outputs. Neither is lent to anyone but the outputs' driver, so the thrusters keep their
// neutral pulse, disarmed and armed.

#include "tests/support/buses.h"
#include "tests/support/dive.h"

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

} // namespace
} // namespace test
