#include "sensors/positioning/rangefinder/drivers/ulanding.h"

#include "core/bytes/byte_reader.h"

namespace {

constexpr uint8_t OLD_HEADER = 0x48;
constexpr uint8_t NEW_HEADER = 0xFE;
constexpr uint8_t LOW_SEVEN_BITS = 0x7F;

constexpr uint8_t OLD_HEADER_SPACING = 3;
constexpr float OLD_UNIT_CM = 2.5f;
constexpr size_t NEW_DISTANCE_OFFSET = 2;

} // namespace

bool QX_RangeFinder_uLanding::get_reading(uint16_t& distance_cm)
{
    Mean distances;
    for_each_byte([&](uint8_t byte) {
        if (!_version_known) {
            detect_version(byte);
        } else if (_frame.feed(byte, {&_header, 1})) {
            decode_frame(distances);
        }
    });
    if (!truncate_mean(distances, distance_cm)) {
        return false;
    }
    if (_header == OLD_HEADER) {
        distance_cm = limited_cm(static_cast<float>(distance_cm) * OLD_UNIT_CM);
    }
    return true;
}

void QX_RangeFinder_uLanding::detect_version(uint8_t byte)
{
    if (_header != OLD_HEADER && _header != NEW_HEADER) {
        _header = byte;
        _bytes_since_candidate = 0;
        return;
    }
    if (_header == OLD_HEADER && ++_bytes_since_candidate < OLD_HEADER_SPACING) {
        return;
    }
    // The old header comes round again; the new one is followed by the firmware's version.
    _version_known = _header == OLD_HEADER ? byte == OLD_HEADER : byte != OLD_HEADER && byte <= LOW_SEVEN_BITS;
    if (!_version_known) {
        _header = 0;
    }
}

void QX_RangeFinder_uLanding::decode_frame(Mean& distances) const
{
    const auto frame = _frame.bytes();
    if (_header == OLD_HEADER) {
        distances.add((frame[2] & LOW_SEVEN_BITS) << 7 | (frame[1] & LOW_SEVEN_BITS));
    } else if (ends_in_byte_sum(frame.subspan(1))) {
        distances.add(ByteReader(frame).seek(NEW_DISTANCE_OFFSET).u16_le());
    }
}
