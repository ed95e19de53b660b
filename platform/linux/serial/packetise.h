#pragma once

#include <cstdint>

class ByteBuffer;

namespace Linux {

/// A signed MAVLink 2 frame with a full payload.
inline constexpr uint16_t MAX_PACKET_BYTES = 280;

/// How many of the first `count` bytes make the next datagram: one MAVLink frame, or the other bytes before one. 0
/// while the frame is incomplete. So a lost datagram costs one message, and never spoils its neighbour.
uint16_t mavlink_packetise(const ByteBuffer& buffer, uint32_t count);

} // namespace Linux
