/*
 * Gathers a frame over as many polls as it takes, keeping a header byte at the front of the
 * buffer.
 */
#include "sensors/positioning/rangefinder/drivers/gyus42v2.h"

#include "core/bytes/byte_reader.h"
#include "sensors/positioning/rangefinder/framing.h"

#include <algorithm>

namespace {

constexpr uint8_t HEADER = 0x5A;
constexpr size_t DISTANCE_OFFSET = 4;

} // namespace

bool QX_RangeFinder_GYUS42v2::get_reading(uint16_t& distance_cm)
{
    _fill += _port->read(_buffer.data() + _fill, static_cast<uint16_t>(_buffer.size() - _fill));
    skip_to_header(0);
    if (_fill < _buffer.size()) {
        return false;
    }
    if (!ends_in_byte_sum(_buffer)) {
        // The header value can also occur inside a frame, so the search resumes at the second byte
        // and keeps what may be the start of the true frame.
        skip_to_header(1);
        return false;
    }
    distance_cm = ByteReader(_buffer).seek(DISTANCE_OFFSET).u16_be();
    _fill = 0;
    return true;
}

void QX_RangeFinder_GYUS42v2::skip_to_header(size_t first_candidate)
{
    const auto end = _buffer.begin() + _fill;
    const auto header = std::find(_buffer.begin() + first_candidate, end, HEADER);
    // With 7 bytes and the header at index 3, 4 remain. Without a header, none do.
    _fill = static_cast<size_t>(end - header);
    std::rotate(_buffer.begin(), header, end);
}
