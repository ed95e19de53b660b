#include "accessories/notify/flags.h"
#include "sensors/positioning/battery/log_records.h"
#include "sensors/positioning/battery/test/bench.h"

namespace {

using Strings = std::vector<std::string>;

TEST(AnalogBattery, CountsChargeAndEnergyExceptAcrossAGap)
{
    BatteryBench bench({{"BATT_MONITOR", 4}, {"BATT_CAPACITY", 1000}});
    bench.supply(16, 18);
    bench.run(20100ms);
    EXPECT_NEAR(bench.battery.voltage(), 16, 1e-4);
    EXPECT_NEAR(bench.amps(), 18, 1e-4);
    EXPECT_NEAR(bench.mah(), 100, 0.05); // 18 A for 20 s
    EXPECT_NEAR(bench.wh(), 1.6, 0.001);
    EXPECT_EQ(bench.percent(), 89);

    const LogEntry record = bench.log.all<BatteryRecord>().back();
    EXPECT_NEAR(record["CurrTot"], 100, 0.05);
    EXPECT_EQ(record["RemPct"], 89);
    EXPECT_EQ(bench.log.count(LOG_BCL_MSG), 0u);

    test::run_for(2400ms);
    bench.run(100ms);
    EXPECT_NEAR(bench.mah(), 100, 0.05);

    bench.supply(16, -360);
    bench.run(2s);
    EXPECT_NEAR(bench.percent(), 110, 1);
    bench.params.set("BATT_CAPACITY", 20);
    bench.run(100ms);
    EXPECT_EQ(bench.percent(), 255);
    bench.supply(16, 360);
    bench.run(2s);
    EXPECT_EQ(bench.percent(), 0);
}

TEST(AnalogBattery, WithoutACurrentSensorOrACapacityClaimsNeither)
{
    BatteryBench bench({{"BATT_MONITOR", 3}, {"BATT_CAPACITY", 10}, {"BATT3_MONITOR", 3}, {"BATT4_MONITOR", 8}});
    test::analog_in().set_voltage(7, 1.2f);
    bench.params.set("BATT_VOLT_PIN", 7);
    bench.run(100ms);
    EXPECT_FLOAT_EQ(bench.battery.voltage(), 13.2f);
    EXPECT_FLOAT_EQ(bench.battery.voltage_resting_estimate(), 13.2f);
    EXPECT_TRUE(std::isnan(bench.amps()) && std::isnan(bench.wh()) && std::isnan(bench.percent()));
    const LogEntry record = bench.log.all<BatteryRecord>().front();
    EXPECT_TRUE(std::isnan(record["Curr"]));
    EXPECT_EQ(record["RemPct"], 255);

    EXPECT_EQ(bench.battery.num_instances(), 3);
    EXPECT_FALSE(bench.battery.has_backend(1));
    EXPECT_FALSE(bench.battery.healthy(200));
    EXPECT_TRUE(bench.battery.all_healthy());
    EXPECT_FALSE(bench.battery.reset_remaining_mask(0b011, 100));

    bench.log.clear();
    bench.log.bitmask = ~BatteryBench::LOG_BIT;
    bench.run(100ms);
    EXPECT_TRUE(bench.log.ids().empty());
}

TEST(AnalogBattery, IsUnhealthyWhenThePlatformHasNoInputLeftForIt)
{
    test::analog_in().free_channels = 3;
    BatteryBench bench({{"BATT_MONITOR", 4}, {"BATT2_MONITOR", 3}, {"BATT3_MONITOR", 3}});
    bench.supply(12);
    bench.run(100ms);
    EXPECT_TRUE(bench.battery.healthy(1));
    EXPECT_FALSE(bench.battery.healthy(2));
    EXPECT_EQ(bench.battery.voltage(2), 0);
    EXPECT_FALSE(bench.battery.all_healthy());

    bench.params.set("BATT2_MONITOR", 4);
    bench.run(100ms);
    EXPECT_FALSE(bench.battery.healthy(1));
}

TEST(BatteryResistance, IsLearntFromChangesOfLoadAndKeepsSagFromTrippingTheFailsafe)
{
    BatteryBench bench({{"BATT_MONITOR", 4}, {"BATT_LOW_VOLT", 15}, {"BATT_LOW_TIMER", 1}, {"BATT_FS_VOLTSRC", 1}});
    const auto draw = [&](float amps) {
        bench.supply(16 - 0.05f * amps, amps);
        bench.run(2s);
    };
    for (int i = 0; i < 10; i++) {
        draw(2);
        draw(30);
    }
    EXPECT_NEAR(bench.battery.get_resistance(), 0.05, 0.001);
    EXPECT_NEAR(bench.battery.voltage_resting_estimate(), 16, 0.03);

    hal.util->set_soft_armed(true);
    draw(31);
    EXPECT_FALSE(bench.battery.has_failsafed());
    bench.params.set("BATT_FS_VOLTSRC", 0);
    draw(31);
    EXPECT_TRUE(bench.battery.has_failsafed());
}

TEST(BatteryFailsafe, RisesOnlyWhileArmedAndAfterAnUnbrokenTimeBelow)
{
    test::start_before_wrap(35s);
    BatteryBench bench({{"BATT_MONITOR", 3},
                        {"BATT_LOW_VOLT", 10.5},
                        {"BATT_CRT_VOLT", 10},
                        {"BATT_FS_LOW_ACT", 1},
                        {"BATT_FS_CRT_ACT", 2}});
    bench.supply(10.4f);
    bench.run(20s);
    hal.util->set_soft_armed(true);
    bench.run(9s);
    bench.supply(10.6f);
    bench.run(100ms);
    bench.supply(10.4f);
    bench.run(10100ms);
    EXPECT_TRUE(bench.texts.empty());
    bench.run(100ms);
    EXPECT_TRUE(bench.texts.heard(MAV_SEVERITY_WARNING, "Battery 1 is low 10.40V used 0 mAh"));
    EXPECT_TRUE(QX_Notify::flags.battery_failsafe);

    bench.supply(12);
    bench.run(20s);
    EXPECT_EQ(bench.battery.get_mavlink_charge_state(), MAV_BATTERY_CHARGE_STATE_LOW);
    bench.supply(0); // a loose sensor wire is not a flat battery
    bench.run(20s);
    EXPECT_EQ(bench.actions, Strings{"low 1"});

    bench.supply(9.9f);
    bench.run(20s);
    EXPECT_EQ(bench.actions, (Strings{"low 1", "critical 2"}));
    EXPECT_EQ(bench.battery.get_mavlink_charge_state(), MAV_BATTERY_CHARGE_STATE_CRITICAL);
    EXPECT_EQ(bench.battery.get_mavlink_charge_state(1), MAV_BATTERY_CHARGE_STATE_UNDEFINED);
}

TEST(BatteryFailsafe, HandsOnNoMilderActionUntilThePacksAreReset)
{
    BatteryBench bench({{"BATT_MONITOR", 4},
                        {"BATT_CAPACITY", 100},
                        {"BATT_CRT_MAH", 90},
                        {"BATT_FS_CRT_ACT", 3},
                        {"BATT_LOW_VOLT", 20},
                        {"BATT_LOW_TIMER", 0},
                        {"BATT2_MONITOR", 4},
                        {"BATT2_CAPACITY", 100},
                        {"BATT2_LOW_MAH", 80},
                        {"BATT2_CRT_MAH", 70},
                        {"BATT2_FS_LOW_ACT", 99},
                        {"BATT2_FS_CRT_ACT", 3}});
    hal.util->set_soft_armed(true);
    bench.supply(12, 3.6f); // 1 mAh a second
    bench.run(35s);
    EXPECT_EQ(bench.texts.all(),
              (Strings{"Battery 1 is critical 12.00V used 10 mAh", "Battery 2 is low 12.00V used 20 mAh",
                       "Battery 2 is critical 12.00V used 30 mAh"}));
    EXPECT_EQ(bench.actions, (Strings{"critical 3", "critical 3"}));

    EXPECT_FALSE(bench.battery.reset_remaining_mask(0b11, NAN));
    EXPECT_TRUE(bench.battery.reset_remaining_mask(0b01, 150));
    EXPECT_EQ(bench.mah(0), 0);
    EXPECT_TRUE(QX_Notify::flags.battery_failsafe);
    EXPECT_TRUE(bench.battery.reset_remaining_mask(0b10, 85));
    EXPECT_FLOAT_EQ(bench.wh(1), 0.18f);
    EXPECT_FALSE(QX_Notify::flags.battery_failsafe);

    bench.run(6s);
    EXPECT_EQ(bench.actions.back(), "low 99");
}

TEST(BatteryArming, GivesTheFirstReasonOfTheFirstUnfitBattery)
{
    const struct {
        std::vector<std::pair<const char*, float>> settings;
        std::string reason;
    } cases[] = {
        {{{"BATT2_ARM_VOLT", 13}, {"BATT2_ARM_MAH", 3300}, {"BATT2_LOW_VOLT", 12}}, ""},
        {{{"BATT2_ARM_VOLT", 15}, {"BATT2_LOW_VOLT", 15}}, "below minimum arming voltage"},
        {{{"BATT2_ARM_MAH", 3301}}, "below minimum arming capacity"},
        {{{"BATT2_LOW_VOLT", 15}, {"BATT2_CRT_VOLT", 15}}, "low voltage failsafe"},
        {{{"BATT2_LOW_MAH", 4000}}, "low capacity failsafe"},
        {{{"BATT2_CRT_VOLT", 15}}, "critical voltage failsafe"},
        {{{"BATT2_CRT_MAH", 4000}}, "critical capacity failsafe"},
        {{{"BATT2_LOW_MAH", 100}, {"BATT2_CRT_MAH", 200}}, "capacity failsafe critical > low"},
        {{{"BATT2_LOW_VOLT", 11}, {"BATT2_CRT_VOLT", 12}}, "voltage failsafe critical > low"},
    };
    for (const auto& c : cases) {
        BatteryBench bench({{"BATT_MONITOR", 4}, {"BATT2_MONITOR", 4}});
        for (const auto& [name, value] : c.settings) {
            bench.params.set(name, value);
        }
        bench.supply(14);
        bench.run(100ms);
        char text[51] = "";
        EXPECT_EQ(bench.battery.arming_checks(sizeof(text), text), c.reason.empty());
        EXPECT_EQ(text, c.reason.empty() ? "" : "Battery 2 " + c.reason);
    }
}

TEST(BatterySum, CombinesTheHealthyInstancesAfterIt)
{
    BatteryBench bench({{"BATT_MONITOR", 3},
                        {"BATT_VOLT_MULT", 50},
                        {"BATT2_MONITOR", 10},
                        {"BATT3_MONITOR", 4},
                        {"BATT4_MONITOR", 4},
                        {"BATT4_VOLT_MULT", 10},
                        {"BATT4_AMP_PERVLT", 37.8788 * 0.6},
                        {"BATT5_MONITOR", 12},
                        {"BATT6_MONITOR", 10}});
    bench.supply(11, 5);
    bench.run(200ms);
    EXPECT_FLOAT_EQ(bench.battery.voltage(1), 10.5f);
    EXPECT_NEAR(bench.amps(1), 8, 1e-4);
    EXPECT_FALSE(bench.battery.healthy(5));
    EXPECT_TRUE(std::isnan(bench.amps(5)));
}

void pulse(uint8_t pin, test::Duration width)
{
    test::gpio().set_level(pin, true);
    test::run_for(width);
    test::gpio().set_level(pin, false);
}

TEST(FuelFlow, CountsPulsesButNotTheirBounce)
{
    BatteryBench bench({{"BATT_MONITOR", 11}, {"BATT_CURR_PIN", 20}, {"BATT_AMP_PERVLT", 0.5}});
    bench.run(100ms);
    for (int i = 0; i <= 100; i++) {
        pulse(20, 5us);
        pulse(20, 19995us);
    }
    bench.run(100ms);
    EXPECT_NEAR(bench.amps(), 90, 0.01);
    EXPECT_FLOAT_EQ(bench.mah(), 50);
    bench.run(900ms);
    EXPECT_NEAR(bench.amps(), 90, 0.01);
    bench.run(100ms);
    EXPECT_EQ(bench.amps(), 0);

    bench.params.set("BATT_CURR_PIN", 21);
    bench.run(100ms);
    EXPECT_FALSE(test::gpio().has_interrupt(20));
    test::gpio().interrupts_supported = false;
    bench.params.set("BATT_CURR_PIN", 22);
    bench.run(1s);
    EXPECT_EQ(bench.texts.all(), Strings{"FuelFlow: Failed to attach to pin 22"});
    test::gpio().interrupts_supported = true;
}

TEST(FuelLevel, FollowsThePulseWidthAndOutlastsABriefFault)
{
    BatteryBench bench({{"BATT_MONITOR", 12}, {"BATT_CURR_PIN", 20}, {"BATT_CAPACITY", 1000}});
    bench.run(100ms);
    EXPECT_FALSE(bench.battery.healthy());
    const struct {
        test::Duration width;
        float used_ml;
        bool healthy;
    } steps[] = {{1081us, 1000, true}, {1919us, 0, true},   {1700us, 250, true},
                 {1920us, 250, true},  {1080us, 250, true}, {1080us, 250, false}};
    for (const auto& step : steps) {
        pulse(20, step.width);
        bench.run(100ms);
        EXPECT_EQ(bench.mah(), step.used_ml) << step.width.count();
        EXPECT_EQ(bench.battery.healthy(), step.healthy) << step.width.count();
    }
}

} // namespace
