#include "sensors/positioning/rangefinder/drivers/maxsonar_serial.h"

#include "core/bytes/text.h"

bool QX_RangeFinder_MaxsonarSerialLV::get_reading(uint16_t& distance_cm)
{
    constexpr double CM_PER_INCH = 2.54;

    Mean distances_cm;
    for_each_byte([&](uint8_t byte) {
        if (byte == '\r') {
            // A line without a digit is no reading, not one of 0 inches.
            if (const std::optional<uint32_t> inches = parse_unsigned(_line.take())) {
                distances_cm.add(*inches * CM_PER_INCH);
            }
        } else if (is_digit(byte)) {
            _line.append(byte);
        }
    });
    return truncate_mean(distances_cm, distance_cm);
}
