/*
 * Builds outgoing frames and decodes incoming ones a byte at a time. parse_byte() keeps the
 * running sum and judges the finished frame, while take() stores the byte and names the field that
 * follows. The decoded fields stay only until the next frame overwrites them, so distance_mm()
 * belongs right after parse_byte() has returned an id.
 */
#include "sensors/positioning/rangefinder/drivers/sonrel_protocol.h"

#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "core/math/crc.h"
#include "platform/hal/uart_driver.h"

namespace {

constexpr uint8_t START_BYTE_1 = 'K';
constexpr uint8_t START_BYTE_2 = 'Z';
constexpr uint8_t OUR_DEVICE_ID = 0;
constexpr uint8_t SENSOR_DEVICE_ID = 1;
constexpr size_t HEADER_SIZE = 8;
constexpr size_t CHECKSUM_SIZE = 2;

} // namespace

void SonrelProtocol::send_message(QX_HAL::UARTDriver* port, MessageId id, const uint8_t* payload, uint16_t length)
{
    // The frame goes out in up to three writes, so room for all of it is checked before the first.
    if (port == nullptr || port->txspace() < HEADER_SIZE + length + CHECKSUM_SIZE) {
        return;
    }
    uint8_t header[HEADER_SIZE] = {};
    ByteWriter out(header);
    out.u8(START_BYTE_1);
    out.u8(START_BYTE_2);
    out.u16_le(length);
    out.u16_le(static_cast<uint16_t>(id));
    out.u8(OUR_DEVICE_ID);
    out.u8(SENSOR_DEVICE_ID);
    port->write(header, sizeof(header));

    uint32_t sum = sum_of_bytes(header);
    if (payload != nullptr) {
        port->write(payload, length);
        sum += sum_of_bytes({payload, length});
    }
    uint8_t checksum[CHECKSUM_SIZE] = {};
    // The cast keeps the low 16 bits, matching the wrap of _sum on receipt. INTERVAL_SET with a
    // value of 50 sums to 457, or 0x01C9, and is sent as C9 01.
    ByteWriter(checksum).u16_le(static_cast<uint16_t>(sum));
    port->write(checksum, sizeof(checksum));
}

std::optional<SonrelProtocol::MessageId> SonrelProtocol::parse_byte(uint8_t byte)
{
    // take() moves _state on, but the sum and the final check depend on the field that this byte
    // belonged to.
    const ParseState field = _state;
    // Cleared for every byte that is tried as a start, so noise before a frame does not count.
    if (field == ParseState::START_1) {
        _sum = 0;
    }
    if (field < ParseState::CHECKSUM_LOW) {
        _sum += byte;
    }
    _state = take(byte);
    if (field == ParseState::CHECKSUM_HIGH && _checksum == _sum) {
        return static_cast<MessageId>(_id);
    }
    return std::nullopt;
}

SonrelProtocol::ParseState SonrelProtocol::take(uint8_t byte)
{
    switch (_state) {
    case ParseState::START_1:
        return byte == START_BYTE_1 ? ParseState::START_2 : ParseState::START_1;
    case ParseState::START_2:
        return byte == START_BYTE_2 ? ParseState::LENGTH_LOW : ParseState::START_1;
    case ParseState::LENGTH_LOW:
        _length = byte;
        return ParseState::LENGTH_HIGH;
    case ParseState::LENGTH_HIGH:
        _length |= byte << 8;
        _received = 0;
        return ParseState::ID_LOW;
    case ParseState::ID_LOW:
        _id = byte;
        return ParseState::ID_HIGH;
    case ParseState::ID_HIGH:
        _id |= byte << 8;
        return ParseState::SOURCE;
    case ParseState::SOURCE:
        return ParseState::DESTINATION;
    case ParseState::DESTINATION:
        // The payload state takes a byte before it looks at the length, so an empty payload has to
        // skip it.
        return _length > 0 ? ParseState::PAYLOAD : ParseState::CHECKSUM_LOW;
    case ParseState::PAYLOAD:
        // The length can be as high as 65535, so bytes beyond the buffer are counted to find the
        // frame's end but not stored.
        if (_received < _payload.size()) {
            _payload[_received] = byte;
        }
        return ++_received < _length ? ParseState::PAYLOAD : ParseState::CHECKSUM_LOW;
    case ParseState::CHECKSUM_LOW:
        _checksum = byte;
        return ParseState::CHECKSUM_HIGH;
    case ParseState::CHECKSUM_HIGH:
        _checksum |= byte << 8;
        break;
    }
    return ParseState::START_1;
}

std::optional<uint32_t> SonrelProtocol::distance_mm() const
{
    // The buffer is not cleared between frames, so a shorter payload would be read together with
    // bytes of an earlier one.
    return _length >= sizeof(uint32_t) ? std::optional(ByteReader(_payload).u32_le()) : std::nullopt;
}
