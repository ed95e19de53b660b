/*
 * Rebuilds nine-byte frames from a byte stream in which polls and frames are mixed. `process_byte`
 * finds the start, undoes the escapes and collects bytes with `store`; once the frame is full,
 * `get_packet` drops repeats, checks the sum and unpacks the fields.
 */
#include "accessories/telemetry/frsky/packet.h"

#include "core/bytes/byte_reader.h"

#include <cstring>

bool QX_Frsky_SPortParser::process_byte(sport_packet_t& packet, uint8_t byte)
{
    switch (_state) {
    case State::AWAIT_START:
        if (byte == sport::START) {
            _state = State::READ_SENSOR_ID;
        }
        break;
    case State::READ_SENSOR_ID:
        store(byte);
        break;
    case State::READ_BODY:
        if (byte == sport::ESCAPE) {
            _state = State::UNSTUFF_NEXT;
        } else if (byte == sport::START) {
            // The state stays READ_BODY, so the next byte is stored first, as the new sensor id.
            _length = 0; // nobody answered the last poll
        } else {
            store(byte);
        }
        break;
    case State::UNSTUFF_NEXT:
        store(byte ^ sport::ESCAPE_FLIP);
        break;
    }
    if (_length < _frame.size()) {
        return false;
    }
    _length = 0;
    _state = State::AWAIT_START;
    return get_packet(packet);
}

void QX_Frsky_SPortParser::store(uint8_t byte)
{
    _frame[_length++] = byte;
    _state = State::READ_BODY;
}

bool QX_Frsky_SPortParser::get_packet(sport_packet_t& packet)
{
    const auto body = std::span(_frame).subspan(1);
    if (std::memcmp(body.data(), &_last_frame[1], body.size()) == 0) {
        return false;
    }
    // Kept before the sum is checked, so repeats of a damaged frame are dropped too.
    _last_frame = _frame;

    uint8_t sum = 0;
    for (const uint8_t byte : body) {
        sum = sport::add_with_carry(sum, byte);
    }
    // The received checksum is part of the sum: a body adding up to 0x42 needs 0xBD to reach 0xFF.
    if (sum != 0xFF) {
        return false;
    }
    ByteReader in(_frame);
    packet = {.sensor = in.u8(), .frame = in.u8(), .appid = in.u16_le(), .data = in.u32_le()};
    return true;
}
