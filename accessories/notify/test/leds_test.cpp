/*
 * Checks the LEDs from the flags and parameters down to the bytes that simulated chips and outputs
 * receive. BoardLed decodes one LED on SPI back into a colour and is used for patterns,
 * brightness, blinking and the device list. LedChip compares the raw writes of the I2C chips, and
 * the last test covers LED strings. Simulated chips are attached before start(), because init()
 * drops a device that does not answer.
 */
#include "accessories/notify/drivers/scripting_led.h"
#include "accessories/notify/serial_led.h"
#include "accessories/notify/test/bench.h"
#include "mavlink/message.h"
#include "mavlink/messages/led_control.h"
#include "tests/support/buses.h"
#include "tests/support/pins.h"
#include "tests/support/platform.h"
#include "vehicle/servo/servo.h"

#include <map>

namespace {

using test::Bytes;

class BoardLed : public NotifyBench {
protected:
    BoardLed() { test::attach_spi("led", led); }

    /// What the LED was last sent, as 0xRRGGBB.
    uint32_t colour() const
    {
        // Each byte sent stands for one colour bit, 0xF0 for a 1. They come highest bit first, in
        // the order green, red, blue.
        uint32_t green_red_blue = 0;
        for (const uint8_t pulse : led.sent.empty() ? Bytes{} : led.sent.back()) {
            green_red_blue = green_red_blue << 1 | (pulse == 0xF0);
        }
        // Swaps red and green: full red arrives as 0x00FF00 and becomes 0xFF0000.
        return (green_red_blue & 0xFF00) << 8 | (green_red_blue >> 8 & 0xFF00) | (green_red_blue & 0xFF);
    }

    /// Watches for one second, from the start of a second.
    std::string watch()
    {
        // Only full brightness is listed. at() throws for any other colour, which fails the test.
        const std::map<uint32_t, char> letters = {{0, '-'},        {0xFF0000, 'R'}, {0x00FF00, 'G'},
                                                  {0x0000FF, 'B'}, {0xFFFF00, 'Y'}, {0xFFFFFF, 'W'}};
        std::string seen;
        for (int step = 0; step < 10; ++step) {
            // Looks 40 ms into each step of 100 ms, when updates have already reached the step.
            // The waits add up to one second, so the next watch() starts at step 0 again.
            run(40ms);
            seen += letters.at(colour());
            run(60ms);
        }
        return seen;
    }

    void control(std::initializer_list<uint8_t> bytes)
    {
        mavlink_led_control_t message{.custom_len = static_cast<uint8_t>(bytes.size())};
        std::ranges::copy(bytes, message.custom_bytes.begin());
        notify.handle_led_control(mavlink::as_received(message));
    }

    test::RegisterMap led;
};

TEST_F(BoardLed, EachStateOutranksThoseBeforeIt)
{
    start();
    EXPECT_EQ(watch(), "YY--YY----");
    // The flags pile up: a fault set in one row stays set in the later ones, so each new pattern
    // proves that its state has the higher priority.
    const std::pair<std::function<void()>, const char*> story[] = {
        {[&] { flags.prearm_passed = true, flags.gps_fix_status = 3; }, "BBBBB-----"},
        {[&] { flags.prearm_position_ok = true; }, "GGGGG-----"},
        {[&] { flags.gps_fix_status = 4; }, "G-G-G-G-G-"},
        {[&] { flags.armed = true, flags.gps_fix_status = 3; }, "GGGGGGGGGG"},
        {[&] { flags.gps_fix_status = 2; }, "BBBBBBBBBB"},
        {[&] { flags.battery_failsafe = true; }, "YYYYY-----"},
        {[&] { flags.gps_glitching = true; }, "YYYYYBBBBB"},
        {[&] { flags.ekf_bad = true; }, "YYYYYRRRRR"},
        {[&] { flags.leak_detected = true; }, "YYYYYWWWWW"},
        {[&] { flags.temperature_calibrating = true; }, "RBGRBGRBG-"},
        {[&] { flags.initialising = true; }, "RBRBRBRBRB"},
    };
    for (const auto& [change, pattern] : story) {
        change();
        EXPECT_EQ(watch(), pattern);
    }
}

TEST_F(BoardLed, OverrideModesShowArmingAndSafety)
{
    const struct {
        int mode;
        bool armed, prearm_passed, safety_on;
        const char* pattern;
    } cases[] = {
        {2, true, true, false, "RRRRRRRRRR"},   {2, false, false, false, "GGGGGGGGGG"},
        {3, true, true, false, "RRRRR-----"},   {3, false, true, true, "GGGGG-----"},
        {3, false, false, true, "G-G-G-G-G-"},  {3, false, true, false, "YYYYY-----"},
        {3, false, false, false, "Y-Y-Y-Y-Y-"}, {4, true, true, false, "----------"},
    };
    start();
    for (const auto& row : cases) {
        params.set("NTF_LED_OVERRIDE", row.mode);
        flags.armed = row.armed;
        flags.prearm_passed = row.prearm_passed;
        test::util().safety_switch = row.safety_on ? QX_HAL::Util::SAFETY_DISARMED : QX_HAL::Util::SAFETY_NONE;
        EXPECT_EQ(watch(), row.pattern);
    }
}

TEST_F(BoardLed, SendsEachNewColourOnceAtItsBrightnessAndRetriesAFailure)
{
    start({{"NTF_LED_OVERRIDE", 2}});
    flags.armed = true;
    // The first transfer fails, so the colour has to be sent again. The other updates of that
    // second must add nothing.
    led.fail_next = 1;
    run(1s);
    Bytes red(24, 0xC0);
    // Green goes first, so the red bits are bytes 8 to 15.
    std::fill_n(red.begin() + 8, 8, 0xF0);
    EXPECT_EQ(led.sent, std::vector<Bytes>{red});

    // The level lands in the red byte, hence the shift by 16 below. -1 is no listed setting and
    // gives full brightness.
    for (const auto& [setting, level] : {std::pair{0, 0u}, {1, 24u}, {2, 64u}, {-1, 255u}}) {
        params.set("NTF_LED_BRIGHT", setting);
        run(20ms);
        EXPECT_EQ(colour(), level << 16) << setting;
    }
    // The setting is still -1, so USB alone brings the level down from 255 to 24.
    test::gpio().usb = true;
    run(20ms);
    EXPECT_EQ(colour(), 24u << 16);
}

TEST_F(BoardLed, LateUpdateAdvancesOneStep)
{
    start();
    flags.compass_calibrating = true; // red, blue, green, red
    test::run_for(300ms);
    notify.update();
    // The clock is at step 3, red, but a single update moves only from step 0 to step 1, blue.
    EXPECT_EQ(colour(), 0x0000FFu);
}

TEST_F(BoardLed, ExternalColourShowsOnlyInItsMode)
{
    // Brightness 0 makes the normal pattern dark, so any light would have to come from the
    // external colour.
    start({{"NTF_LED_BRIGHT", 0}});
    notify.handle_rgb(1, 2, 3);
    control({9, 9, 9});
    run(20ms);
    EXPECT_EQ(colour(), 0u);

    params.set("NTF_LED_OVERRIDE", 1);
    control({9, 9});
    run(20ms);
    // The script's colour was kept from before the mode change, and brightness 0 does not dim it.
    // Neither the message sent in the wrong mode nor the one with two bytes has replaced it.
    EXPECT_EQ(colour(), 0x010203u);

    control({200, 100, 50, 2});
    // At 2 Hz the period is 500 ms. The updates fall at 250, 251, 499 and 500 ms, on both sides of
    // each change.
    for (const auto& [wait, expected] : {std::pair{250ms, 0u}, {1ms, 0xC86432u}, {248ms, 0xC86432u}, {1ms, 0u}}) {
        test::run_for(wait);
        notify.update();
        EXPECT_EQ(colour(), expected);
    }
}

TEST_F(BoardLed, ListKeepsOnlyDevicesThatAnswerAndAtMostSix)
{
    test::RegisterMap toshiba, pca9685;
    test::attach_i2c(1, 0x55, toshiba);
    test::attach_i2c(1, 0x40, pca9685);
    test::util().has_buzzer = true;

    // Every type is asked for. The board LED, the Toshiba on bus 1, the PCA9685, both string types
    // and the scripting LED fill the six slots.
    start({{"NTF_LED_TYPES", 0xFFF}, {"NTF_LED_OVERRIDE", 2}, {"NTF_LED_BRIGHT", 2}});
    run(20ms);

    EXPECT_EQ(notify.num_devices(), 6);
    EXPECT_TRUE(test::util().tones.empty()) << "no slot was left for the tone player";
    // Starts from values that the result does not contain, so get_rgb() must write all three.
    // Disarmed is green, and 170 is the medium level.
    uint8_t red = 1, green = 1, blue = 1;
    ScriptingLED::get_singleton()->get_rgb(red, green, blue);
    EXPECT_EQ(Bytes({red, green, blue}), Bytes({0, 170, 0}));

    flags.armed = true;
    // A second init() clears the flags although the devices exist.
    notify.init();
    EXPECT_FALSE(flags.armed);
}

class LedChip : public NotifyBench {
protected:
    /// Shows red, and returns all that the chip was sent.
    std::vector<Bytes> show_red(int type_bit, uint8_t bus, uint8_t address)
    {
        test::attach_i2c(bus, address, chip);
        start({{"NTF_LED_TYPES", 1 << type_bit}, {"NTF_LED_OVERRIDE", 2}});
        flags.armed = true;
        // update() may only note the colour. The writes have to appear during run(), outside the
        // main thread's call.
        const size_t sent_by_init = chip.sent.size();
        notify.update();
        EXPECT_EQ(chip.sent.size(), sent_by_init) << "the main thread used the bus";
        run(200ms);
        // Empties the record, so that a later check sees only new writes.
        return std::exchange(chip.sent, {});
    }

    test::RegisterMap chip;
};

TEST_F(LedChip, Toshiba)
{
    EXPECT_EQ(show_red(1, 0, 0x55), (std::vector<Bytes>{{0x04, 0x03}, {1, 0, 0, 0}, {1, 0, 0, 15}}));
}

TEST_F(LedChip, Pca9685IsLitByALowOutput)
{
    chip[0] = 0x11;
    EXPECT_EQ(show_red(3, 1, 0x40),
              (std::vector<Bytes>{{0}, {0, 0x21}, {6, 0, 0, 0xF0, 0x0F, 0, 0, 0xF0, 0x0F, 0, 0, 0, 0}}));
}

TEST_F(LedChip, Ncp5623IsFoundAtItsSecondAddressAndScalesAnExternalColour)
{
    EXPECT_EQ(show_red(6, 6, 0x39), (std::vector<Bytes>{{0x3F}, {0x40}, {0x60}, {0x80}, {0x5F}, {0x60}, {0x80}}));

    params.set("NTF_LED_OVERRIDE", 1);
    notify.handle_rgb(128, 255, 31);
    run(60ms);
    // The chip takes 5 bits a colour, an eighth of the value: 128 gives 16, 255 gives 31 and 31
    // gives 3. These are added to 0x40, 0x60 and 0x80, one command for each colour.
    EXPECT_EQ(chip.sent, (std::vector<Bytes>{{0x50}, {0x7F}, {0x83}}));
}

TEST_F(LedChip, Ncp5623ThatFailsHalfWayIsDropped)
{
    // The chip answers its first command and fails from then on, so init() must notice a failure
    // after the chip was found.
    chip.on_command = [this](uint8_t) { chip.failing = true; };
    show_red(6, 6, 0x38);
    EXPECT_EQ(notify.num_devices(), 0);
}

TEST_F(NotifyBench, LedStringsShowTheColourOnTheirOutputs)
{
    SRV_Channels outputs;
    params.add("SERVO", outputs);
    params.set({{"SERVO1_FUNCTION", 120}, {"SERVO16_FUNCTION", 123}, {"SERVO5_FUNCTION", 131}});
    SRV_Channels::update_aux_servo_function();
    // Output 5 has its data function but no clock exists yet. Output 6 becomes the clock next, and
    // the string then works.
    EXPECT_FALSE(QX_SerialLED::set_num_profiled(5, 3)) << "there is no clock output";
    params.set("SERVO6_FUNCTION", 132);
    SRV_Channels::update_aux_servo_function();

    // 0x300 sets bits 8 and 9, the two string types.
    start({{"NTF_LED_TYPES", 0x300}, {"NTF_LED_LEN", 3}, {"NTF_LED_OVERRIDE", 2}, {"NTF_LED_BRIGHT", 1}});
    run(20ms);

    // Indexes count from 0: these are outputs 1, 5 and 16. Only output 5 is a ProfiLED string, so
    // its mode differs.
    for (const size_t output : {0, 4, 15}) {
        EXPECT_EQ(test::pwm()[output].leds, std::vector(3, test::FakePWM::Colour{0, 51, 0})) << output;
        EXPECT_EQ(test::pwm()[output].mode, output == 4 ? 10 : 9);
    }
    // The longest NeoPixel string is accepted, and one LED more is refused for either type.
    EXPECT_TRUE(QX_SerialLED::set_num_neopixel(2, 128));
    EXPECT_FALSE(QX_SerialLED::set_num_neopixel(2, 129));
    EXPECT_FALSE(QX_SerialLED::set_num_profiled(2, 127));
}

} // namespace
