/*
 * Averages the frames with a valid checksum in each poll, and gives no reading when the mean is
 * beyond 600 cm.
 */
#include "sensors/positioning/rangefinder/drivers/lanbao.h"

#include "core/bytes/byte_reader.h"

namespace {

constexpr uint8_t HEADER[] = {0xA5, 0x5A};
constexpr uint16_t FARTHEST_TRUSTED_CM = 600;

} // namespace

bool QX_RangeFinder_Lanbao::get_reading(uint16_t& distance_cm)
{
    Mean distances_cm;
    for_each_byte([&](uint8_t byte) {
        if (_frame.feed(byte, HEADER) && ends_in_modbus_crc(_frame.bytes())) {
            // Fractions survive until the mean is truncated: 1234 and 1238 mm give 123.6, thus 123
            // cm.
            distances_cm.add(ByteReader(_frame.bytes()).skip(sizeof(HEADER)).u16_be() / 10.0);
        }
    });
    return truncate_mean(distances_cm, distance_cm) && distance_cm <= FARTHEST_TRUSTED_CM;
}
