/*
 * Reads pressure and temperature from a DLVR sensor in one four-byte transfer per bus tick,
 * dropping any reply with a status bit set.
 */
#include "sensors/inertial/airspeed/drivers/dlvr.h"

#include "core/bytes/byte_reader.h"

namespace {

constexpr uint8_t ADDRESS = 0x28;
constexpr uint8_t RETRIES = 2;
constexpr uint32_t PERIOD_US = 20'000;

constexpr uint8_t STATUS_BITS = 0xC0;
constexpr float ZERO_COUNT = 8192;
constexpr float COUNTS_PER_RANGE = 16384 / 2.5f;
constexpr float PA_PER_INCH_OF_WATER = 248.84f;
constexpr float DEGREES_PER_COUNT = 0.097703956f;
constexpr float LOWEST_TEMPERATURE = -50;

} // namespace

bool QX_Airspeed_DLVR::init()
{
    return probe(get_bus(), ADDRESS, RETRIES, PERIOD_US);
}

void QX_Airspeed_DLVR::timer()
{
    uint8_t reply[4];
    if (!receive(reply) || (reply[0] & STATUS_BITS) != 0) {
        return;
    }
    ByteReader in(reply);
    // The clear status bits leave a count of 0 to 16383. 8192 gives 0 and 14746 about 1, which is
    // 2488 Pa for a 10-inch range.
    const float share_of_range = (in.u16_be() - ZERO_COUNT) / COUNTS_PER_RANGE;
    const auto temperature_count = static_cast<float>(in.u16_be() >> 5);
    add_sample(share_of_range * _range_inches_of_water * PA_PER_INCH_OF_WATER,
               temperature_count * DEGREES_PER_COUNT + LOWEST_TEMPERATURE);
}
