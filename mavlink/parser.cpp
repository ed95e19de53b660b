/*
 * Queues raw bytes in one buffer and cuts MAVLink frames out of them. The bytes from _begin up to
 * _end are still unread: feed adds at the back, next takes away at the front. At each start byte
 * that find_start reaches, read_frame checks the header, the length and the checksum; next then
 * steps over the frame or over a single byte, and with a signing record it also asks is_authentic.
 * Callers drain next until it returns false, so that feed has room again.
 */
#include "mavlink/parser.h"

#include "mavlink/signing.h"

#include <algorithm>

namespace mavlink {
namespace {

/// False for a header that asks for a feature which this codec lacks.
bool read_header_v2(const uint8_t* header, mavlink_message_t& message)
{
    message.version = Version::V2;
    message.len = header[1];
    message.is_signed = (header[2] & INCOMPAT_SIGNED) != 0;
    message.compat_flags = header[3];
    message.seq = header[4];
    message.sysid = header[5];
    message.compid = header[6];
    // The id is three bytes, lowest first: 0x01, 0x02, 0x00 give 0x0201, or 513.
    message.msgid = header[7] | header[8] << 8 | header[9] << 16;
    return (header[2] & ~INCOMPAT_SIGNED) == 0;
}

bool read_header_v1(const uint8_t* header, mavlink_message_t& message)
{
    message.version = Version::V1;
    message.len = header[1];
    message.is_signed = false;
    message.compat_flags = 0;
    message.seq = header[2];
    message.sysid = header[3];
    message.compid = header[4];
    message.msgid = header[5];
    return true;
}

// A signed frame that fails verification is put to accept_unsigned just like an unsigned one; with
// no such callback it is refused.
bool is_authentic(std::span<const uint8_t> frame, const mavlink_message_t& message, Signing& signing)
{
    if (message.is_signed && signing.verify(frame.first(frame.size() - SIGNATURE_LENGTH), message.signature,
                                            message.sysid, message.compid)) {
        return true;
    }
    // Where no signature is needed, one that does not verify does no harm.
    return signing.accept_unsigned != nullptr && signing.accept_unsigned(signing, message.msgid);
}

} // namespace

size_t Parser::feed(std::span<const uint8_t> bytes)
{
    const size_t count = std::min(bytes.size(), room());
    // The unread bytes move to the front only when the tail is too short. As count is at most
    // room(), it then fits. The two ranges may overlap, hence memmove.
    if (_end + count > _buffer.size()) {
        std::memmove(_buffer.data(), _buffer.data() + _begin, _end - _begin);
        _end -= _begin;
        _begin = 0;
    }
    std::copy_n(bytes.begin(), count, _buffer.begin() + _end);
    _end += count;
    return count;
}

bool Parser::next(mavlink_message_t& message, Signing* signing)
{
    while (find_start()) {
        const Outcome outcome = read_frame(message);
        if (outcome == Outcome::INCOMPLETE) {
            return false;
        }
        // A damaged frame costs one byte, since a good frame may begin inside it. One that
        // is_authentic refuses is consumed whole.
        const std::span<const uint8_t> frame(&_buffer[_begin], outcome == Outcome::FRAME ? frame_length(message) : 1);
        _begin += frame.size();
        if (outcome == Outcome::FRAME && (signing == nullptr || is_authentic(frame, message, *signing))) {
            _received_count++;
            return true;
        }
        _dropped_count++;
    }
    return false;
}

// Bytes skipped here do not raise the dropped count; a start byte whose frame is rejected does.
bool Parser::find_start()
{
    while (_begin < _end && _buffer[_begin] != START_V2 && _buffer[_begin] != START_V1) {
        _begin++;
    }
    return _begin < _end;
}

Parser::Outcome Parser::read_frame(mavlink_message_t& message) const
{
    const uint8_t* const frame = &_buffer[_begin];
    const size_t available = _end - _begin;
    const bool v2 = frame[0] == START_V2;
    const size_t header_length = v2 ? HEADER_LENGTH_V2 : HEADER_LENGTH_V1;
    if (available < header_length) {
        return Outcome::INCOMPLETE;
    }

    // Judging the header at once keeps most false starts from holding up the frames behind them.
    const bool understood = v2 ? read_header_v2(frame, message) : read_header_v1(frame, message);
    const MessageInfo* const info = understood ? find_message(message.msgid) : nullptr;
    if (info == nullptr) {
        return Outcome::DAMAGED;
    }
    if (available < frame_length(message)) {
        return Outcome::INCOMPLETE;
    }

    const size_t checksum_offset = header_length + message.len;
    std::memcpy(&message.checksum, frame + checksum_offset, CHECKSUM_LENGTH);
    if (message.checksum != frame_checksum({frame, checksum_offset}, info->crc_extra)) {
        return Outcome::DAMAGED;
    }

    std::copy_n(frame + header_length, message.len, message.payload.begin());
    // Without the fill, a message object that is used again would keep payload bytes from an
    // earlier, longer frame.
    if (message.len < info->length) {
        std::fill(message.payload.begin() + message.len, message.payload.begin() + info->length, 0);
    }
    if (message.is_signed) {
        std::copy_n(frame + checksum_offset + CHECKSUM_LENGTH, SIGNATURE_LENGTH, message.signature.begin());
    }
    return Outcome::FRAME;
}

} // namespace mavlink
