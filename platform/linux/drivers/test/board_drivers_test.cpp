/*
 * Checks the PWM output and analog input drivers against simulated chips, pins and a simulated
 * clock. Each fixture puts its chip on the bus before the driver first uses it. The chip records
 * what it is sent, and the tests compare those bytes, the pin levels and the values that the
 * drivers report back. Time passes through test::run_for, which lets periodic work and other
 * threads take their turn.
 */
#include "platform/linux/drivers/wendral.h"
#include "tests/support/buses.h"
#include "tests/support/clock.h"
#include "tests/support/pins.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"

#include "platform/hal/scheduler.h"

#include <gtest/gtest.h>

namespace {

using Transfers = std::vector<test::Bytes>;

QX_HAL::OwnPtr<QX_HAL::I2CDevice> attached(test::RegisterMap& chip)
{
    test::attach_i2c(4, 0x40, chip);
    return hal.i2c_mgr->get_device(4, 0x40);
}

struct PCA9685 : testing::Test {
    test::RegisterMap chip;
    Linux::RCOutput_PCA9685 output{attached(chip), 24576000, 0, 26};

    // Empties the record too, so a call returns just the transfers since the last one.
    Transfers sent() { return std::exchange(chip.sent, {}); }
};

TEST_F(PCA9685, StartsWithEveryChannelOffAndOnlyThenEnablesThem)
{
    // The enable line is active low. It starts high and is checked at each register write, so the
    // outputs can go live only once all the channels are cleared.
    test::gpio().set_level(26, true);
    chip.on_write = [](uint8_t, uint8_t) { EXPECT_TRUE(test::gpio().level(26)); };
    output.init();

    Transfers expected{{0xFA, 0, 0, 0, 0}};
    for (uint8_t channel = 0; channel < 16; channel++) {
        expected.push_back({uint8_t(0x06 + 4 * channel), 0, 0, 0, 0});
    }
    // The chip has to sleep while its prescale is set: 24576000 / (4096 * 50) is 120, and the
    // register takes one less, 119.
    expected.insert(expected.end(), {{0xFD, 0x10}, {0x00, 0x10}, {0xFE, 119}, {0x00, 0x50}, {0x00, 0xA0}});
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(test::gpio().mode(26), HAL_GPIO_OUTPUT);
    EXPECT_FALSE(test::gpio().level(26));
}

TEST_F(PCA9685, TimesPulsesByTheFrequencyThatTheChipReallyHas)
{
    // The clock makes 6000 periods of 4096 steps a second. 490 Hz needs a divider of 12.24,
    // rounded up to 13 and stored as 12, which really gives 461 Hz. At that rate 1500 us is 2832
    // steps, and the register takes one less, 2831. The prescale stays within 3 to 255.
    const struct {
        uint16_t asked_hz, prescale, real_hz, pulse_us, off_step;
    } cases[] = {
        {50, 119, 50, 1000, 204},
        {50, 119, 50, 1500, 306},
        {50, 119, 50, 1, 0},
        {400, 14, 400, 1100, 1801},
        {400, 14, 400, 1900, 3112},
        {490, 12, 461, 1500, 2831},
        {10, 255, 23, 1500, 140},
        {0, 255, 23, 1500, 140},
        {5000, 3, 1500, 500, 3071},
        // A pulse as long as the period holds the output high, where a count past 4095 would set the full-off bit.
        {490, 12, 461, 2200, 4095},
        {5000, 3, 1500, 1000, 4095},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked_hz);
        output.set_freq(0, c.asked_hz);
        output.write(0, c.pulse_us);
        EXPECT_EQ(chip[0xFE], c.prescale);
        EXPECT_EQ(output.get_freq(0), c.real_hz);
        EXPECT_EQ(chip[0x08] | chip[0x09] << 8, c.off_step);
    }
}

TEST_F(PCA9685, SendsABatchAsOneWriteFromItsFirstChannelToItsLast)
{
    output.write_gpio(3, true);
    output.write_gpio(4, false);
    sent();

    output.cork();
    output.write(5, 2000);
    output.write(2, 1500);
    output.write(3, 1500);
    output.write(16, 1500);
    EXPECT_EQ(sent(), Transfers{});
    output.push();
    // 0x0E is 0x06 + 4 * 2, where channel 2 starts. Its 0x0132 is 306, for 1500 us. Channel 3
    // keeps its level, full on, despite the pulse written to it; the untouched channel 4 is resent
    // as full off; 0x0199 is 409, for 2000 us. Channel 16 does not exist and adds nothing.
    EXPECT_EQ(sent(), (Transfers{{0x0E, 0, 0, 0x32, 0x01, 0, 0x10, 0, 0, 0, 0, 0, 0x10, 0, 0, 0x99, 0x01}}));
}

TEST_F(PCA9685, ResendsWhatAFailingOrBusyBusHeldBack)
{
    chip.fail_next = 1;
    output.write_gpio(0, true);

    // A neighbour on the same bus holds the shared semaphore for 30 ms, so the write to channel 1
    // must return without the clock moving and be remembered for later.
    const auto neighbour = hal.i2c_mgr->get_device(4, 0x41);
    test::spawn([&] {
        WITH_SEMAPHORE(neighbour->get_semaphore());
        hal.scheduler->delay(30);
    });
    test::run_for(1ms);
    output.write_gpio(1, true);
    EXPECT_EQ(test::now(), 1ms);
    EXPECT_FALSE(output.force_safety_on());
    test::run_for(30ms);

    sent();
    output.cork();
    output.push();
    EXPECT_EQ(sent(), (Transfers{{0x06, 0, 0x10, 0, 0, 0, 0x10, 0, 0}}));
}

TEST_F(PCA9685, StaysOffAfterShutDown)
{
    output.init();
    sent();
    output.shut_down();
    output.write(0, 1900);
    EXPECT_EQ(sent(), (Transfers{{0xFD, 0x10}}));
    EXPECT_TRUE(test::gpio().level(26));
}

TEST_F(PCA9685, TouchesNothingWhenShutDownBeforeItIsSetUp)
{
    output.shut_down();
    EXPECT_EQ(sent(), Transfers{});
    EXPECT_EQ(test::gpio().mode(26), -1);
}

TEST(PCA9685WithoutABus, StillRemembersItsChannels)
{
    Linux::RCOutput_PCA9685 output(nullptr, 24576000, 0, 26);
    output.init();
    output.write(15, 1500);
    EXPECT_FALSE(output.force_safety_on());

    std::array<uint16_t, 32> pulses_us;
    // Ones, so that an entry left unwritten would show, also among the 16 past the last channel.
    pulses_us.fill(1);
    output.read(pulses_us.data(), pulses_us.size());
    std::array<uint16_t, 32> expected{};
    expected[15] = 1500;
    EXPECT_EQ(pulses_us, expected);
}

/// Input n converts to (n - 1) volts, which tells every input from the others and is negative for the first.
struct ADS1115 : testing::Test {
    // Selects input -2, so a reading passed on before the driver's first config would show as -3
    // V.
    uint16_t config = 0x8583;
    bool converting = false;
    unsigned refuse_writes = 0;
    std::vector<uint16_t> configs_written;

    test::FunctionChip chip{[this](std::span<const uint8_t> send, std::span<uint8_t> receive) {
        if (send.size() == 3) {
            if (refuse_writes > 0) {
                refuse_writes--;
                return false;
            }
            config = uint16_t(send[1] << 8 | send[2]);
            configs_written.push_back(config);
            return send[0] == 1;
        }
        // Bits 12 to 14 select the input: 0xB3A3 holds 3 there, so input 1, which reads 0 V. A
        // volt is 8000 counts. A clear top bit in the config word says that a conversion is still
        // running.
        const int input = (config >> 12 & 7) - 2;
        const auto word = uint16_t(send[0] == 0 ? (input - 1) * 8000 : converting ? config & 0x7FFF : config);
        receive[0] = uint8_t(word >> 8);
        receive[1] = uint8_t(word);
        return true;
    }};
    AnalogIn_ADS1115 analog;
    std::vector<QX_HAL::AnalogSource*> sources;

    ADS1115()
    {
        test::attach_i2c(1, 0x48, chip);
        analog.init();
        for (int16_t pin = 0; pin < 6; pin++) {
            sources.push_back(analog.channel(pin));
        }
    }

    std::vector<float> volts() const
    {
        std::vector<float> all;
        for (QX_HAL::AnalogSource* const source : sources) {
            all.push_back(source->voltage_average());
        }
        return all;
    }
};

TEST_F(ADS1115, ConvertsEachInputInTurn)
{
    test::run_for(650ms);
    EXPECT_EQ(configs_written, (std::vector<uint16_t>{0xB3A3, 0xC3A3, 0xD3A3, 0xE3A3, 0xF3A3, 0xA3A3}));

    sources[1]->set_pin(5);
    test::run_for(250ms);
    EXPECT_EQ(volts(), (std::vector<float>{-1, 4, 1, 2, 3, 4}));

    EXPECT_EQ(analog.channel(0), nullptr);
    EXPECT_EQ(test::console().take_text(), "Out of analog channels\n");
}

TEST_F(ADS1115, NeverTakesOneInputForAnother)
{
    test::run_for(950ms);
    converting = true;
    test::run_for(300ms);
    EXPECT_EQ(configs_written.size(), 9U);

    converting = false;
    // A refused write leaves the chip on its old input, whose voltage must not be credited to the
    // next source.
    refuse_writes = 2;
    test::run_for(1s, 50ms, [&] { EXPECT_EQ(volts(), (std::vector<float>{-1, 0, 1, 2, 3, 4})); });
}

} // namespace
