/*
 * Lays out MAVLink frames in a caller's buffer as header, payload, checksum and optional
 * signature. build_frame() starts from a bare payload and works out length, checksum and
 * signature, while rebuild_frame() repeats those stored in a received message. Both share
 * write_header_and_payload(), and frame_length() adds up the same parts without writing, so a
 * change of layout must reach both places.
 */
#include "mavlink/frame.h"

#include "core/math/crc.h"
#include "mavlink/signing.h"

#include <algorithm>

namespace mavlink {
namespace {

/// Returns the number of bytes written.
size_t write_header_and_payload(FrameBuffer& buffer, const mavlink_message_t& message)
{
    const bool v2 = message.version == Version::V2;
    size_t length = 0;
    buffer[length++] = v2 ? START_V2 : START_V1;
    buffer[length++] = message.len;
    if (v2) {
        buffer[length++] = message.is_signed ? INCOMPAT_SIGNED : 0;
        buffer[length++] = message.compat_flags;
    }
    buffer[length++] = message.seq;
    buffer[length++] = message.sysid;
    buffer[length++] = message.compid;
    buffer[length++] = static_cast<uint8_t>(message.msgid);
    if (v2) {
        // The id takes three bytes, lowest first: 300 becomes 2C 01 00.
        buffer[length++] = static_cast<uint8_t>(message.msgid >> 8);
        buffer[length++] = static_cast<uint8_t>(message.msgid >> 16);
    }
    std::copy_n(message.payload.begin(), message.len, buffer.begin() + length);
    return length + message.len;
}

size_t append(FrameBuffer& buffer, size_t length, const void* bytes, size_t count)
{
    std::memcpy(buffer.data() + length, bytes, count);
    return length + count;
}

} // namespace

uint16_t frame_checksum(std::span<const uint8_t> header_and_payload, uint8_t crc_extra)
{
    // The extra byte goes in last, so sender and receiver agree only if they share the message's
    // definition.
    const uint16_t crc = crc16_mcrf4xx(header_and_payload.subspan(1));
    return crc16_mcrf4xx({&crc_extra, 1}, crc);
}

std::span<const uint8_t> build_frame(FrameBuffer& buffer, const Envelope& envelope, const MessageInfo& info,
                                     std::span<const uint8_t> payload)
{
    const bool v2 = envelope.version == Version::V2;
    if (!v2 && info.id > UINT8_MAX) {
        return {};
    }

    // Version 1 frames carry no extension fields and no signature, hence the shorter length and
    // the forced false.
    mavlink_message_t message{.msgid = info.id,
                              .sysid = envelope.sysid,
                              .compid = envelope.compid,
                              .seq = envelope.seq,
                              .len = v2 ? info.length : info.min_length,
                              .version = envelope.version,
                              .is_signed = v2 && envelope.signing != nullptr};
    std::copy_n(payload.begin(), std::min<size_t>(payload.size(), message.len), message.payload.begin());
    // Trailing zeros are not sent, but one byte stays: 5 0 0 0 shrinks to length 1, and so does an
    // all-zero payload. This comes before the header is written, as the header holds the length
    // and the checksum covers it.
    while (v2 && message.len > 1 && message.payload[message.len - 1] == 0) {
        message.len--;
    }

    size_t length = write_header_and_payload(buffer, message);
    const uint16_t checksum = frame_checksum({buffer.data(), length}, info.crc_extra);
    length = append(buffer, length, &checksum, CHECKSUM_LENGTH);
    if (message.is_signed) {
        // The signature covers everything before it, checksum included, so it must come last.
        length = append(buffer, length, envelope.signing->sign({buffer.data(), length}).data(), SIGNATURE_LENGTH);
    }
    return {buffer.data(), length};
}

std::span<const uint8_t> rebuild_frame(FrameBuffer& buffer, const mavlink_message_t& message)
{
    size_t length = write_header_and_payload(buffer, message);
    // The stored checksum is reused, so no definition of the message is needed, but it no longer
    // matches if a caller has changed a field.
    length = append(buffer, length, &message.checksum, CHECKSUM_LENGTH);
    if (message.is_signed) {
        length = append(buffer, length, message.signature.data(), SIGNATURE_LENGTH);
    }
    return {buffer.data(), length};
}

size_t frame_length(const mavlink_message_t& message)
{
    // With 9 payload bytes, a signed version 2 frame has 10 + 9 + 2 + 13 = 34 bytes.
    return (message.version == Version::V2 ? HEADER_LENGTH_V2 : HEADER_LENGTH_V1) + message.len + CHECKSUM_LENGTH +
           (message.is_signed ? SIGNATURE_LENGTH : 0);
}

} // namespace mavlink
