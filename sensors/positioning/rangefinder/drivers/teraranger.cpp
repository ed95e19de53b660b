#include "sensors/positioning/rangefinder/drivers/teraranger.h"

#include "core/bytes/byte_reader.h"
#include "core/math/crc.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"

namespace {

constexpr uint8_t CMD_MEASURE = 0x00;
constexpr uint8_t REG_IDENTITY = 0x01;
constexpr uint8_t IDENTITY = 0xA1;

constexpr uint16_t RAW_TOO_FAR = 0xFFFF;
constexpr uint16_t RAW_NO_ECHO = 0x0001;

constexpr uint8_t PROBING_RETRIES = 10;
constexpr uint8_t SAMPLING_RETRIES = 1;
constexpr uint16_t FIRST_MEASUREMENT_MS = 70;
constexpr uint32_t SAMPLE_PERIOD_MS = 10;
constexpr uint32_t TIMEOUT_MS = 200;

} // namespace

bool QX_RangeFinder_TeraRangerI2C::init()
{
    _device->set_retries(PROBING_RETRIES);
    uint8_t identity = 0;
    if (!_device->read_registers(REG_IDENTITY, &identity, 1) || identity != IDENTITY || !send(CMD_MEASURE)) {
        return false;
    }
    hal.scheduler->delay(FIRST_MEASUREMENT_MS);
    return collect_raw().has_value();
}

void QX_RangeFinder_TeraRangerI2C::start_sampling()
{
    _device->set_retries(SAMPLING_RETRIES);
    sample_every(SAMPLE_PERIOD_MS);
}

std::optional<uint16_t> QX_RangeFinder_TeraRangerI2C::collect_raw()
{
    uint8_t bytes[3] = {};
    if (!receive(bytes) || crc_crc8(std::span(bytes, 2)) != bytes[2]) {
        return std::nullopt;
    }
    return ByteReader(bytes).u16_be();
}

void QX_RangeFinder_TeraRangerI2C::sample()
{
    if (const std::optional<uint16_t> raw = collect_raw()) {
        if (*raw == RAW_TOO_FAR || *raw == RAW_NO_ECHO) {
            accumulate(out_of_range_cm(), true);
        } else {
            accumulate(*raw / 10);
        }
    }
    send(CMD_MEASURE);
}

void QX_RangeFinder_TeraRangerI2C::update()
{
    publish_mean();
    lapse_after(TIMEOUT_MS);
}
