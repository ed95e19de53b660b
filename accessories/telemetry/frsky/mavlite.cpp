/*
 * Carries short messages over packets that hold five content bytes each. The getters and setters
 * work on fields inside one message. The sending side lays out length, id, payload and checksum in
 * a buffer and cuts it into numbered packets; the receiving side feeds the same bytes one by one
 * through a state machine. Both sides add up the same terms, sequence numbers included, so a
 * change to one must be made to the other.
 */
#include "accessories/telemetry/frsky/mavlite.h"

#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"

#include <algorithm>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "fields are copied to and from the payload as they are");

namespace {

using Message = QX_Frsky_MAVlite_Message;

constexpr uint8_t BYTES_PER_PACKET = 5;
constexpr uint8_t OVERHEAD = 3; ///< length, id and checksum
constexpr uint8_t SEQUENCE_MASK = 0x3F;

} // namespace

bool Message::get_bytes(void* destination, uint8_t offset, uint8_t count) const
{
    // The sum is computed as an int, so a large offset and count cannot wrap round and pass. The
    // smaller limit also guards against a `length` set beyond the array.
    if (offset + count > std::min(length, MAX_PAYLOAD)) {
        return false;
    }
    std::memcpy(destination, payload.data() + offset, count);
    return true;
}

bool Message::set_bytes(const void* source, uint8_t offset, uint8_t count)
{
    if (offset + count > MAX_PAYLOAD) {
        return false;
    }
    std::memcpy(payload.data() + offset, source, count);
    // The length never shrinks: a 4-byte value at 0 and then an 8-character name at 4 give 12, and
    // rewriting the value leaves it at 12.
    length = std::max(length, uint8_t(offset + count));
    return true;
}

bool Message::get_string(char (&destination)[MAX_STRING + 1], uint8_t offset) const
{
    // An offset equal to the length gives an empty string. One beyond it also clamps to a count of
    // 0, but `get_bytes` then refuses the offset.
    const auto count = uint8_t(std::clamp<int>(length - offset, 0, MAX_STRING));
    if (!get_bytes(destination, offset, count)) {
        return false;
    }
    destination[count] = '\0';
    return true;
}

bool Message::set_string(const char* source, uint8_t offset)
{
    return set_bytes(source, offset, uint8_t(strnlen(source, MAX_STRING)));
}

uint8_t Message::bit8_unpack(uint8_t value, uint8_t last_bit, uint8_t first_bit)
{
    const unsigned last = std::min<unsigned>(last_bit, 7);
    // For the value 0xB6 and bits 4 down to 2 the mask is 0x1F, which leaves 0x16, and the shift
    // by 2 gives 5.
    return first_bit > last ? 0 : uint8_t((value & ((2U << last) - 1)) >> first_bit);
}

bool QX_Frsky_MAVlite_MAVliteToSPort::process(ObjectBuffer_TS<sport_packet_t>& queue, const Message& message)
{
    // Rounds up to whole packets: an empty payload takes (0 + 3 + 4) / 5 = 1, the full 31 bytes
    // take (31 + 3 + 4) / 5 = 7.
    const unsigned packets = (message.length + OVERHEAD + BYTES_PER_PACKET - 1) / BYTES_PER_PACKET;
    if (message.length > Message::MAX_PAYLOAD || queue.space() < packets) {
        return false;
    }
    uint8_t content[Message::MAX_PACKETS * BYTES_PER_PACKET] = {};
    ByteWriter out(content);
    out.u8(message.length);
    out.u8(message.msgid);
    out.bytes(std::span(message.payload).first(message.length));

    // The sum covers the sequence numbers too, and does not depend on the order of its terms.
    auto checksum = uint8_t(packets * (packets - 1) / 2);
    // Three packets start the sum at 0 + 1 + 2 = 3. The checksum byte itself is not yet written,
    // so it is not counted.
    for (const uint8_t byte : out.written()) {
        checksum = sport::add_with_carry(checksum, byte);
    }
    out.u8(checksum);

    ByteReader in(content);
    for (unsigned sequence = 0; sequence < packets; sequence++) {
        // The first of the five bytes goes above the sequence number in `appid`. Braced
        // initialisers are evaluated left to right, so that byte is read before the other four.
        queue.push(
            {.frame = sport_packet_t::DOWNLINK, .appid = uint16_t(in.u8() << 8 | sequence), .data = in.u32_le()});
    }
    return true;
}

bool QX_Frsky_MAVlite_SPortToMAVlite::process(Message& message, const sport_packet_t& packet)
{
    const uint8_t sequence = packet.appid & SEQUENCE_MASK;
    // Sequence number 0 starts afresh from any state, which is also the only way out of FAILED and
    // COMPLETE.
    if (sequence == 0) {
        *this = {};
        _state = State::AT_LENGTH;
    }
    // A repeated packet fails the message just as a lost one does, as its number is no longer the
    // expected one.
    if (!is_assembling() || sequence != _expected_sequence++) {
        _state = State::FAILED;
        return false;
    }
    _checksum = sport::add_with_carry(_checksum, sequence);

    uint8_t content[BYTES_PER_PACKET];
    ByteWriter out(content);
    out.u8(uint8_t(packet.appid >> 8));
    out.u32_le(packet.data);
    // Stops as soon as the message is complete, so the zeros that pad the last packet are not
    // read.
    for (size_t i = 0; i < BYTES_PER_PACKET && is_assembling(); i++) {
        _state = take(content[i]);
        // Added after `take`, so that the received checksum is compared with a sum that does not
        // yet contain it.
        _checksum = sport::add_with_carry(_checksum, content[i]);
    }
    if (_state != State::COMPLETE) {
        return false;
    }
    message = _message;
    return true;
}

QX_Frsky_MAVlite_SPortToMAVlite::State QX_Frsky_MAVlite_SPortToMAVlite::take(uint8_t byte)
{
    switch (_state) {
    case State::AT_LENGTH:
        _message.length = byte;
        // This limit is what keeps `_payload_count` inside the payload array later on.
        return byte <= Message::MAX_PAYLOAD ? State::AT_MESSAGE_ID : State::FAILED;
    case State::AT_MESSAGE_ID:
        _message.msgid = byte;
        break;
    case State::AT_PAYLOAD:
        _message.payload[_payload_count++] = byte;
        break;
    default:
        // Only AT_CHECKSUM gets here, because `process` calls this while assembling and the other
        // such states have their own cases.
        return byte == _checksum ? State::COMPLETE : State::FAILED;
    }
    // A message without payload goes from its id straight to the checksum.
    return _payload_count < _message.length ? State::AT_PAYLOAD : State::AT_CHECKSUM;
}
