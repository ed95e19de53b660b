/*
 * Checks the leak detector's hold time, pin choice and clock wrap, and the start-up, failure and
 * recovery of the TSYS01 water thermometer. Parameters are set before init, which picks the
 * probes, and simulated time is moved on between polls.
 */
#include "sensors/inertial/water/leak_detector.h"
#include "sensors/inertial/water/tsys01.h"
#include "tests/support/buses.h"
#include "tests/support/params.h"
#include "tests/support/pins.h"
#include "tests/support/serial_port.h"
#include "tests/support/simulated_board.h"

#include <gtest/gtest.h>

namespace {

TEST(LeakDetector, ASplashIsHeldForThreeSeconds)
{
    test::SimulatedBoard board;
    QX_LeakDetector detector;
    test::Params params("LEAK", detector, {{"LEAK1_PIN", 27}});
    detector.init();
    EXPECT_FALSE(detector.update());

    board.set_leak(true);
    EXPECT_TRUE(detector.update());
    board.set_leak(false);
    // The hold ends at exactly 3000 ms: one millisecond less still reports the leak.
    test::run_for(2999ms);
    EXPECT_TRUE(detector.update());
    test::run_for(1ms);
    EXPECT_FALSE(detector.update());
    EXPECT_FALSE(detector.get_status());
}

TEST(LeakDetector, OnlyTheLeakPinIsReadAndAnyProbeIsEnough)
{
    const struct {
        float pin, logic;
        bool level, leak;
    } cases[] = {{27, 0, true, true},  {27, 0, false, false}, {27, 1, false, true},
                 {27, 1, true, false}, {26, 0, true, false},  {-1, 1, false, false}};
    for (const auto& [pin, logic, level, leak] : cases) {
        QX_LeakDetector detector;
        test::Params params("LEAK", detector, {{"LEAK3_PIN", pin}, {"LEAK3_LOGIC", logic}});
        // Probe 1 takes the current level as its dry level, so it stays dry in every case. A leak
        // can then come only from probe 3, and one wet probe out of two has to suffice.
        params.set({{"LEAK1_PIN", 27}, {"LEAK1_LOGIC", float(level)}});
        test::gpio().set_level(26, level);
        test::gpio().set_level(27, level);
        detector.init();
        EXPECT_EQ(detector.update(), leak) << "pin " << pin << ", logic " << logic << ", level " << level;
    }
    EXPECT_EQ(test::gpio().mode(27), HAL_GPIO_INPUT);
    // Pin 26 was never even configured, although its level would have counted as wet.
    EXPECT_EQ(test::gpio().mode(26), -1);
}

TEST(LeakDetector, ADetectionLastsAcrossTheClockWrapAndDoesNotComeBackWithTheNext)
{
    test::start_before_wrap(1s);
    const test::Duration detected = test::now();
    QX_LeakDetector detector;
    detector.init();
    detector.set_detect();
    // A detection only stamps the time; the status changes at the next update.
    EXPECT_FALSE(detector.get_status());
    EXPECT_TRUE(detector.update());
    test::run_for(2s);
    // The clock wrapped a second ago, and the unsigned difference still gives an age of 2000 ms.
    EXPECT_TRUE(detector.update());
    test::run_for(2s);
    EXPECT_FALSE(detector.update());

    // A full turn of the 32-bit millisecond clock later, the time reads the same as at the
    // detection. A stamp still kept would look brand new.
    test::jump_to(detected + std::chrono::milliseconds(int64_t{1} << 32));
    EXPECT_FALSE(detector.update());
}

TEST(WaterTemperature, FollowsTheWaterAndIsUnhealthyWhileTheChipIsSilent)
{
    test::SimulatedBoard board;
    TSYS01 sensor;
    ASSERT_TRUE(sensor.init(6));
    EXPECT_FALSE(sensor.healthy());

    for (const double water_c : {-1.5, 28.0}) {
        board.world.water_temperature_c = water_c;
        // Revives the chip that the previous round silenced, so the second round also tests
        // recovery.
        board.set_dead("tsys01", false);
        test::run_for(150ms);
        EXPECT_TRUE(sensor.healthy());
        EXPECT_NEAR(sensor.temperature(), water_c, 0.05);

        board.set_dead("tsys01");
        test::run_for(50ms);
        EXPECT_FALSE(sensor.healthy());
        EXPECT_EQ(sensor.temperature(), 0);
    }
}

TEST(WaterTemperature, SaysWhyItCannotStartAndThenGivesTheMakersExample)
{
    TSYS01 sensor;
    test::remove_i2c_bus(3);
    // Each init gets one step further than the last: no bus, then no chip, then a chip without
    // calibration. Taking the console text empties it, so each check sees its own message.
    EXPECT_FALSE(sensor.init(3));
    EXPECT_EQ(test::console().take_text(), "TSYS01 device is null!\n");
    EXPECT_FALSE(sensor.init(6));
    EXPECT_EQ(test::console().take_text(), "TSYS01 reset failed\n");

    test::RegisterMap chip;
    test::attach_i2c(6, 0x77, chip);
    EXPECT_FALSE(sensor.init(6));
    EXPECT_EQ(test::console().take_text(), "TSYS01 prom read failed\n");

    chip.set(0xA2, {0x6F, 0x1E, 0x61, 0x5E, 0x8C, 0xB0, 0x80, 0x17, 0x9F, 0x4D});
    // Armed by the reset command, so the reset itself succeeds and the failures hit the
    // calibration read.
    chip.on_command = [&](uint8_t) { chip.fail_next = 11; }; // every try at the first word
    EXPECT_FALSE(sensor.init(6));
    EXPECT_EQ(test::console().take_text(), "TSYS01 prom read failed\n");

    chip.on_command = nullptr;
    ASSERT_TRUE(sensor.init(6));
    test::run_for(50ms);
    // A conversion result of 0 is not a temperature, so the sensor stays unhealthy.
    EXPECT_FALSE(sensor.healthy()) << "a result of 0";
    chip.set(0x00, {0x8F, 0x1B, 0x94});
    test::run_for(50ms);
    EXPECT_NEAR(sensor.temperature(), 10.58, 0.01);
}

} // namespace
