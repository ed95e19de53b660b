/*
 * Buffers bytes from a preamble on until the stated length is reached and the CRC confirms a
 * frame. A false start costs only its first byte: resync() searches the bytes already held for
 * another preamble, so a real frame among them can still be found. A complete frame stays at the
 * front until clear_packet() or the next read().
 */
#include "sensors/positioning/gnss/framing/rtcm3_parser.h"

#include <cstring>

#include "core/bytes/byte_reader.h"
#include "core/math/crc.h"

namespace {

constexpr uint8_t PREAMBLE = 0xD3;
constexpr uint16_t HEADER_SIZE = 3;
constexpr uint16_t CRC_SIZE = 3;
constexpr uint16_t LENGTH_MASK = 0x3FF;

} // namespace

bool RTCM3_Parser::read(uint8_t byte)
{
    clear_packet();
    // A full buffer without a frame means that the stated length is too long to hold. Dropping at
    // least one byte also makes room for the new one.
    if (_count == MAX_FRAME_SIZE || (_count > 0 && _bytes[0] != PREAMBLE)) {
        resync();
    }
    if (_count == 0 && byte != PREAMBLE) {
        return false;
    }
    _bytes[_count++] = byte;
    if (_count < HEADER_SIZE) {
        return false;
    }
    if (payload_size() == 0) {
        resync();
        return false;
    }

    // A 19-byte payload puts the CRC at 22 and ends the frame at 25.
    const uint16_t crc_offset = HEADER_SIZE + payload_size();
    if (_count < crc_offset + CRC_SIZE) {
        return false;
    }
    const uint32_t crc = ByteReader(_bytes).seek(crc_offset).u24_be();
    if (crc != crc_crc24({_bytes.data(), crc_offset})) {
        resync();
        return false;
    }
    _frame_size = crc_offset + CRC_SIZE;
    return true;
}

uint16_t RTCM3_Parser::get_len(const uint8_t*& bytes) const
{
    if (_frame_size > 0) {
        bytes = _bytes.data();
    }
    return _frame_size;
}

void RTCM3_Parser::clear_packet()
{
    if (_frame_size > 0) {
        drop(_frame_size);
        _frame_size = 0;
    }
}

void RTCM3_Parser::reset()
{
    _count = 0;
    _frame_size = 0;
}

uint16_t RTCM3_Parser::payload_size() const
{
    return ByteReader(_bytes).seek(1).u16_be() & LENGTH_MASK;
}

void RTCM3_Parser::drop(uint16_t count)
{
    _count -= count;
    std::memmove(_bytes.data(), _bytes.data() + count, _count);
}

/// Gives up on the first byte and moves on to the next preamble, if one has arrived.
void RTCM3_Parser::resync()
{
    uint16_t start = 1;
    while (start < _count && _bytes[start] != PREAMBLE) {
        start++;
    }
    drop(start);
}
