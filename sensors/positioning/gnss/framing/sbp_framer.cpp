/*
 * Collects what follows the preamble until the stated length is reached, then checks the CRC,
 * which leaves the preamble out.
 */
#include "sensors/positioning/gnss/framing/sbp_framer.h"

#include "core/bytes/byte_reader.h"
#include "core/math/crc.h"

SBP_Framer::Result SBP_Framer::feed(uint8_t byte)
{
    constexpr uint8_t PREAMBLE = 0x55;

    if (!_in_frame) {
        _in_frame = byte == PREAMBLE;
        _count = 0;
        return Result::PARTIAL;
    }
    _bytes[_count++] = byte;
    // Until the fifth byte arrives the length is stale, but at least seven are awaited anyway.
    const size_t crc_offset = HEADER_SIZE + payload().size();
    if (_count < crc_offset + CRC_SIZE) {
        return Result::PARTIAL;
    }
    _in_frame = false;
    const uint16_t crc = ByteReader(_bytes).seek(crc_offset).u16_le();
    return crc == crc16_ccitt({_bytes.data(), crc_offset}, 0) ? Result::FRAME : Result::BAD_CRC;
}
