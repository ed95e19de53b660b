#include <gtest/gtest.h>

#include "core/math/scalar.h"
#include "mavlink/enums/mav_battery_charge_state.h"
#include "mavlink/messages/battery_status.h"
#include "mavlink/messages/generator_status.h"
#include "sensors/positioning/generator/generator.h"
#include "sensors/positioning/generator/test/packets.h"
#include "tests/support/dive.h"
#include "tests/support/serial_port.h"

namespace {

using test::Dive;
using enum control_mode_t;

constexpr uint8_t GENERATOR_PORT = 5;

/// Calls `send` at that interval from now on.
void every(Dive& dive, test::Duration interval, const std::function<void()>& send)
{
    dive.on_pass = [=, due = test::now()]() mutable {
        if (test::now() >= due) {
            due += interval;
            send();
        }
    };
}

TEST(FallingBattery, SurfacesTheVehicleWhenLowAndDisarmsItWhenCritical)
{
    Dive dive({{"BATT_LOW_VOLT", 14}, {"BATT_FS_LOW_ACT", 3}, {"BATT_CRT_VOLT", 13}, {"BATT_FS_CRT_ACT", 2}});
    dive.arm();
    dive.hold_depth(10);

    dive.board().world.battery_volts = 13.5;
    dive.run(9s);
    EXPECT_EQ(dive.mode(), ALT_HOLD);
    dive.run(2s);
    EXPECT_TRUE(dive.heard("Battery 1 is low 13."));
    EXPECT_EQ(dive.mode(), SURFACE);

    dive.board().world.battery_volts = 12.5;
    dive.run(9s);
    EXPECT_TRUE(dive.armed());
    dive.run(2s);
    EXPECT_TRUE(dive.heard("Battery 1 is critical 12."));
    EXPECT_FALSE(dive.armed());
    EXPECT_EQ(dive.next<mavlink_battery_status_t>().charge_state, MAV_BATTERY_CHARGE_STATE_CRITICAL);

    EXPECT_NE(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_ACCEPTED);
    dive.run(1s);
    EXPECT_TRUE(dive.heard("Battery 1 low voltage failsafe"));
    EXPECT_EQ(dive.logged_errors(6), (std::vector{1, 1}));
}

TEST(WorkingBattery, HasItsChargeAndResistanceEstimated)
{
    Dive dive({{"BATT_CAPACITY", 1000}});
    dive.arm();
    EXPECT_EQ(dive.command(MAV_CMD_BATTERY_RESET, {1, 100}), MAV_RESULT_ACCEPTED);
    dive.on_pass = [&world = dive.board().world] {
        const double time_s = std::chrono::duration<double>(test::now()).count();
        world.battery_amps = 20 + 15 * std::sin(TWO_PI * time_s / 12);
        world.battery_volts = 16 - 0.04 * world.battery_amps;
    };
    dive.run(72s);
    const auto status = dive.next<mavlink_battery_status_t>();
    EXPECT_NEAR(status.current_consumed, 400, 8);
    EXPECT_NEAR(status.battery_remaining, 60, 1);

    const LogEntry record = dive.log().last("BAT");
    EXPECT_NEAR(record["Res"], 0.04, 0.01); // the converter takes voltage and current in turn, which costs accuracy
    EXPECT_NEAR(record["VoltR"], 16, 0.2);
}

TEST(FuelCell, ShowsAsTheBatteryAndMustBeRunningToArm)
{
    Dive dive({{"GEN_TYPE", 2}, {"SERIAL5_PROTOCOL", 30}, {"BATT_MONITOR", 17}});
    std::string sentence = "<300,24.5,100,50,-245,1,0>";
    every(dive, 500ms, [&] { test::serial(GENERATOR_PORT).feed(sentence); });
    dive.run(2s);
    const auto status = dive.next<mavlink_battery_status_t>();
    EXPECT_EQ(status.voltages[0], 24500);
    EXPECT_EQ(status.current_battery, 1000);
    EXPECT_NE(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_ACCEPTED);

    sentence = "<300,24.5,100,50,-245,2,0>";
    dive.run(2s);
    EXPECT_TRUE(dive.heard("Generator: Status not running"));
    dive.arm();
}

TEST(EngineGenerator, ReportsToTheGroundStationAndIdlesOnItsOutput)
{
    Dive dive({{"GEN_TYPE", 3}, {"SERIAL5_PROTOCOL", 30}, {"SERVO12_FUNCTION", 42}});
    every(dive, 200ms, [] { test::serial(GENERATOR_PORT).feed(RichenPowerPacket{}.bytes()); });
    QX::generator()->idle();
    dive.run(1s);
    EXPECT_NEAR(dive.board().pwm_us(12), 1500, 5);
    EXPECT_EQ(dive.command(MAV_CMD_SET_MESSAGE_INTERVAL, {mavlink_generator_status_t::ID, 500'000}),
              MAV_RESULT_ACCEPTED);
    const auto status = dive.next<mavlink_generator_status_t>();
    EXPECT_EQ(status.status, 0x400000u);
    EXPECT_EQ(status.bus_voltage, 48.25f);
}

} // namespace
