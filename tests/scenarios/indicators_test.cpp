// What someone on deck sees: the board's LED, and a display.

#include "tests/support/buses.h"
#include "tests/support/dive.h"
#include "tests/support/oled_panel.h"

#include <gtest/gtest.h>

namespace test {
namespace {

char letter_of(sim::Led::Colour colour)
{
    // Any brightness above zero counts as lit, with red as bit 2, green as bit 1 and blue as bit
    // 0: red with green gives 4 + 2 = 6, the letter Y, and a dark LED gives index 0, the dash.
    return "-BGCRMYW"[(colour.red != 0) << 2 | (colour.green != 0) << 1 | (colour.blue != 0)];
}

/// The LED in the middle of each tenth of a second, once the vehicle has had time to notice its state.
std::string pattern(Dive& dive)
{
    dive.run(2s);
    // The start is rounded up to a whole second so that the first letter stands for the first
    // tenth of a clock second; from any other start the same blink would come out rotated.
    const Duration start = std::chrono::ceil<std::chrono::seconds>(now());
    std::string letters;
    for (Duration at = start + 50ms; at < start + 1s; at += 100ms) {
        dive.run(at - now());
        letters += letter_of(dive.board().led.colour());
    }
    return letters;
}

TEST(StatusLed, FollowsADiveWithoutAPosition)
{
    Dive dive({{"BATT_LOW_VOLT", 13}, {"BATT_LOW_TIMER", 1}});
    EXPECT_EQ(pattern(dive), "BBBBB-----");

    dive.set_param("RC1_MIN", 1400);
    EXPECT_EQ(pattern(dive), "YY--YY----") << "a check fails";
    // The limit goes back before arming, because 1400 makes a pre-arm check fail.
    dive.set_param("RC1_MIN", 1100);

    dive.arm();
    EXPECT_EQ(pattern(dive), "BBBBBBBBBB");
    EXPECT_EQ(dive.board().led.colour(), (sim::Led::Colour{.blue = 255}));
    dive.set_param("NTF_LED_BRIGHT", 1);
    // The level is compared as a number here, since letter_of() gives B for 255 and for 24 alike.
    EXPECT_EQ(dive.board().led.colour(), (sim::Led::Colour{.blue = 24}));

    dive.board().set_leak(true);
    EXPECT_EQ(pattern(dive), "YYYYYWWWWW");
    dive.board().set_leak(false);
    dive.run(3s);
    EXPECT_EQ(pattern(dive), "BBBBBBBBBB");

    // 12 V lies under the BATT_LOW_VOLT of 13, and the wait is longer than the BATT_LOW_TIMER of
    // 1.
    dive.board().world.battery_volts = 12;
    dive.run(3s);
    EXPECT_EQ(pattern(dive), "YYYYY-----");
}

TEST(StatusLed, IsGreenWithAPositionAndShowsACalibration)
{
    Dive dive({}, {.gnss = true});
    EXPECT_EQ(pattern(dive), "GGGGG-----");

    dive.arm();
    EXPECT_EQ(pattern(dive), "GGGGGGGGGG");
    dive.disarm();

    ASSERT_EQ(dive.command(MAV_CMD_DO_START_MAG_CAL), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(pattern(dive), "RBGRBGRBG-");
}

TEST(StatusLed, FlashesRedAndBlueWhileTheLoopIsHeldByAGyroCalibration)
{
    Dive dive;
    dive.hull().set_held(true);
    // The sampling loop below has no end, so the string that it appends to is static and outlasts
    // the test's locals.
    static std::string letters;
    // pattern() samples only between commands, but this flashing has to be seen while command() is
    // still waiting for its answer, so a task of its own reads the LED.
    spawn([&led = dive.board().led] {
        for (;; run_for(20ms)) {
            letters += letter_of(led.colour());
        }
    });
    ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {1}), MAV_RESULT_ACCEPTED);
    // The phase at which sampling meets the flashing is not known, so a piece is searched for:
    // five blue samples 20 ms apart, with red on both sides, are a blue flash of about 100 ms.
    EXPECT_NE(letters.find("RRBBBBBRR"), letters.npos) << letters;
}

TEST(Display, ShowsTheVehiclesStateAndItsLastWord)
{
    static OledPanel panel;
    const auto plug_in = [](SimulatedBoard&, TempFolder&) { attach_i2c(6, 0x3C, panel); };
    Dive dive({{"NTF_DISPLAY_TYPE", 1}}, {.gnss = true, .prepare = plug_in});
    dive.board().world.battery_volts = 14.85;
    dive.board().set_leak(true);
    dive.run(6s);

    EXPECT_EQ(panel.line(6), "Leak Detected");
    EXPECT_TRUE(panel.line(26).starts_with("BAT:14.8")) << panel.line(26);
    EXPECT_EQ(panel.line(36), "GPS:3D    Sats:12");
    EXPECT_EQ(panel.line(46), "Prearm: passed");
    EXPECT_EQ(panel.line(56), "EKF:    ok");

    dive.board().set_leak(false);
    dive.arm();
    EXPECT_EQ(panel.line(36), ">>>>> ARMED! <<<<<");
    EXPECT_EQ(panel.line(6), "");

    dive.disarm();
    dive.set_param("RC1_MIN", 1400);
    dive.run(2s);
    EXPECT_EQ(panel.line(46), "Prearm: failed");
}

} // namespace
} // namespace test
