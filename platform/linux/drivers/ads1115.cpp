/*
 * Cycles a 16-bit I2C converter through its inputs from a periodic bus callback, and keeps the
 * latest millivolts of each for other threads. Each run of convert collects the conversion that an
 * earlier run started, stores it under _converting, then starts the next input. read only copies
 * the stored atomics and does not touch the bus.
 */
#include "platform/linux/drivers/ads1115.h"

#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"

#include <algorithm>

namespace {

constexpr uint8_t BUS = 1;
constexpr uint8_t ADDRESS = 0x48;
constexpr uint32_t CONVERSION_PERIOD_US = 100000;

constexpr uint8_t REG_CONVERSION = 0;
constexpr uint8_t REG_CONFIG = 1;

/// Starts a conversion when written; reads as set once none is running.
constexpr uint16_t CONFIG_START = 0x8000;
constexpr uint16_t CONFIG_SINGLE_SHOT = 0x0100;
constexpr uint16_t CONFIG_250_SPS = 0x00A0;
constexpr uint16_t CONFIG_COMPARATOR_OFF = 0x0003;

constexpr uint16_t GAIN_MASK = 0x0E00;
constexpr int GAIN_SHIFT = 9;
constexpr uint16_t GAIN_4096_MV = 0x0200;
constexpr float MILLIVOLTS_PER_COUNT[] = {0.1875f,   0.125f,    0.0625f,   0.03125f,
                                          0.015625f, 0.007813f, 0.007813f, 0.007813f};

constexpr uint16_t MUX_FOR_INPUT[QX_ADC_ADS1115::INPUT_COUNT] = {0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000};

} // namespace

bool QX_ADC_ADS1115::init()
{
    _device = hal.i2c_mgr->get_device(BUS, ADDRESS);
    if (!_device) {
        return false;
    }
    _gain = GAIN_4096_MV;
    _device->register_periodic_callback(CONVERSION_PERIOD_US, Functor<void>::bind<&QX_ADC_ADS1115::convert>(this));
    return true;
}

size_t QX_ADC_ADS1115::read(Report* reports, size_t count) const
{
    count = std::min<size_t>(count, INPUT_COUNT);
    for (size_t input = 0; input < count; input++) {
        reports[input] = {.id = static_cast<uint8_t>(input), .millivolts = _millivolts[input]};
    }
    return count;
}

void QX_ADC_ADS1115::convert()
{
    uint16_t config = 0;
    uint16_t result = 0;
    // The start bit reads clear while a conversion runs, so this run gives up and the next one,
    // 100 ms later, tries again with _converting unchanged.
    if (!read_word(REG_CONFIG, config) || (config & CONFIG_START) == 0 || !read_word(REG_CONVERSION, result)) {
        return;
    }
    // The word is two's complement: at 0.125 mV a count, 0xFFF8 is -8 counts, or -1 mV, where an
    // unsigned reading would give 8191 mV.
    _millivolts[_converting] = static_cast<int16_t>(result) * millivolts_per_count();

    // Until the chip has taken the next input, its result still belongs to this one.
    const uint8_t next = (_converting + 1) % INPUT_COUNT;
    if (start_conversion(next)) {
        _converting = next;
    }
}

bool QX_ADC_ADS1115::read_word(uint8_t reg, uint16_t& word)
{
    uint8_t bytes[2];
    if (!_device->read_registers(reg, bytes, sizeof(bytes))) {
        return false;
    }
    word = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    return true;
}

bool QX_ADC_ADS1115::start_conversion(uint8_t input)
{
    const uint16_t config =
        CONFIG_START | MUX_FOR_INPUT[input] | _gain | CONFIG_SINGLE_SHOT | CONFIG_250_SPS | CONFIG_COMPARATOR_OFF;
    const uint8_t request[] = {REG_CONFIG, static_cast<uint8_t>(config >> 8), static_cast<uint8_t>(config)};
    return _device->transfer(request, sizeof(request), nullptr, 0);
}

float QX_ADC_ADS1115::millivolts_per_count() const
{
    // The three gain bits alone give an index from 0 to 7, which the table's eight entries cover:
    // 0x0200 >> 9 is 1, so 0.125 mV. A bit above the mask would index past the end.
    if ((_gain & ~GAIN_MASK) != 0) {
        hal.console->printf("Wrong gain\n");
        QX_HAL::panic("ADS1115: wrong gain selected");
    }
    return MILLIVOLTS_PER_COUNT[_gain >> GAIN_SHIFT];
}
