/*
 * Talks to a temperature chip over I2C. Setup resets it, loads five calibration words and orders a
 * first conversion, and only then is the periodic callback registered. Each callback collects the
 * conversion ordered one period earlier, turns it into degrees and orders the next, so a reading
 * is about 50 ms old when it appears. Two atomics carry the result to other threads.
 */
#include "sensors/inertial/water/tsys01.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/uart_driver.h"

namespace {

constexpr uint8_t ADDRESS = 0x77;

constexpr uint8_t TSYS01_CMD_RESET = 0x1E;
constexpr uint8_t TSYS01_CMD_CONVERT = 0x40;
constexpr uint8_t TSYS01_CMD_READ_ADC = 0x00;
// Entry i fills _k[i], and _calculate multiplies _k[i] by the i-th power of the reading, so this
// order must stay.
constexpr uint8_t CMD_READ_K[] = {0xAA, 0xA8, 0xA6, 0xA4, 0xA2};

constexpr uint8_t PROM_WORD_BYTES = 2;
constexpr uint8_t ADC_BYTES = 3;
constexpr uint8_t PROBING_RETRIES = 10;
constexpr uint8_t SAMPLING_RETRIES = 3;
constexpr uint16_t RESET_MS = 4;
constexpr uint32_t SAMPLE_PERIOD_US = 50000;
constexpr float MIN_RATED_C = -40;
constexpr float MAX_RATED_C = 125;

} // namespace

bool TSYS01::init(uint8_t bus)
{
    _device = hal.i2c_mgr->get_device(bus, ADDRESS);
    _healthy = false;
    if (!_device) {
        hal.console->printf("TSYS01 device is null!\n");
        return false;
    }
    if (!start()) {
        return false;
    }
    _device->register_periodic_callback(SAMPLE_PERIOD_US, Functor<void>::bind<&TSYS01::_timer>(this));
    return true;
}

bool TSYS01::start()
{
    WITH_SEMAPHORE(_device->get_semaphore());
    _device->set_retries(PROBING_RETRIES);
    if (!send(TSYS01_CMD_RESET)) {
        hal.console->printf("TSYS01 reset failed\n");
        return false;
    }
    hal.scheduler->delay(RESET_MS);

    // A lost word taken as 0 would give a wild temperature that looks healthy.
    bool complete = true;
    for (size_t i = 0; i < _k.size(); i++) {
        const std::optional<uint32_t> word = read(CMD_READ_K[i], PROM_WORD_BYTES);
        complete = complete && word.has_value();
        _k[i] = static_cast<uint16_t>(word.value_or(0));
    }
    // With all five words 0 the polynomial would give 0 degrees for any reading, which passes the
    // range check as healthy.
    if (!complete || _k == decltype(_k){}) {
        hal.console->printf("TSYS01 prom read failed\n");
        return false;
    }

    // The first callback collects a conversion, so one has to be under way before it is
    // registered.
    send(TSYS01_CMD_CONVERT);
    _device->set_retries(SAMPLING_RETRIES);
    return true;
}

bool TSYS01::send(uint8_t command)
{
    return _device->transfer(&command, 1, nullptr, 0);
}

std::optional<uint32_t> TSYS01::read(uint8_t command, uint8_t width)
{
    // The buffer holds three bytes, so width must not exceed ADC_BYTES.
    uint8_t bytes[ADC_BYTES] = {};
    if (!_device->transfer(&command, 1, bytes, width)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(ByteReader(bytes).unsigned_be(width));
}

void TSYS01::_timer()
{
    const uint32_t adc = read(TSYS01_CMD_READ_ADC, ADC_BYTES).value_or(0);
    const float temperature = adc != 0 ? _calculate(adc) : 0;
    // A result beyond the chip's rated range, such as the all-ones of a bus without its answer, is no reading.
    const bool healthy = adc != 0 && temperature >= MIN_RATED_C && temperature <= MAX_RATED_C;
    // The main thread reads these two apart: a healthy flag goes up only after its reading, and down before the 0.
    if (healthy) {
        _temperature = temperature;
        _healthy = true;
    } else {
        _healthy = false;
        _temperature = 0;
    }
    // Ordered after a failed read too, so that one lost transfer does not stop the later readings.
    send(TSYS01_CMD_CONVERT);
}

float TSYS01::_calculate(uint32_t adc) const
{
    // Drops the low 8 of the 24 bits: 0xFFFFFF becomes 65535.
    const auto x = static_cast<float>(adc >> 8);
    const float x2 = x * x;
    const float varying = -2e-21f * _k[4] * x2 * x2 + 4e-16f * _k[3] * x2 * x - 2e-11f * _k[2] * x2 + 1e-6f * _k[1] * x;
    return static_cast<float>(varying - 1.5e-2 * _k[0]);
}
