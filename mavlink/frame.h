#pragma once

#include "mavlink/message.h"

namespace mavlink {

struct Signing;

inline constexpr uint8_t START_V1 = 0xFE;
inline constexpr uint8_t START_V2 = 0xFD;
inline constexpr uint8_t INCOMPAT_SIGNED = 0x01;
inline constexpr size_t HEADER_LENGTH_V1 = 6;
inline constexpr size_t HEADER_LENGTH_V2 = 10;
inline constexpr size_t CHECKSUM_LENGTH = 2;
inline constexpr size_t MAX_FRAME_LENGTH = HEADER_LENGTH_V2 + MAX_PAYLOAD_LENGTH + CHECKSUM_LENGTH + SIGNATURE_LENGTH;

using FrameBuffer = std::array<uint8_t, MAX_FRAME_LENGTH>;

/// How the next frame of a link is to be sent.
struct Envelope {
    Version version = Version::V2;
    uint8_t seq = 0;
    uint8_t sysid = 0;
    uint8_t compid = 0;
    Signing* signing = nullptr; ///< signs version 2 frames when set
};

/// Frames a payload in `buffer`; what it lacks of the defined length counts as zeros. The result is empty when version
/// 1 is asked to carry an id above 255.
std::span<const uint8_t> build_frame(FrameBuffer& buffer, const Envelope& envelope, const MessageInfo& info,
                                     std::span<const uint8_t> payload);

/// The bytes that a received frame arrived as, signature included.
std::span<const uint8_t> rebuild_frame(FrameBuffer& buffer, const mavlink_message_t& message);

/// The number of bytes that a received frame had on the wire.
size_t frame_length(const mavlink_message_t& message);

/// CRC-16/MCRF4XX of a frame's header and payload, less the start byte, and then of the message's extra byte.
uint16_t frame_checksum(std::span<const uint8_t> header_and_payload, uint8_t crc_extra);

} // namespace mavlink
