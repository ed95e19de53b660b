/*
 * Finds where the next datagram ends in a stream that may mix MAVLink frames with other bytes. It
 * only peeks, so the buffer is left as it was and the caller removes what it sends.
 */
#include "platform/linux/serial/packetise.h"

#include "platform/hal/ring_buffer.h"

#include <algorithm>

namespace Linux {

namespace {

constexpr int16_t V1_START = 0xFE;
constexpr int16_t V2_START = 0xFD;
constexpr uint16_t V1_OVERHEAD = 8;
constexpr uint16_t V2_OVERHEAD = 12;
constexpr uint16_t SIGNATURE_BYTES = 13;
constexpr uint32_t LENGTH_OFFSET = 1;
constexpr uint32_t V2_FLAGS_OFFSET = 2;
constexpr uint8_t FLAG_SIGNED = 0x01;

constexpr uint32_t MAX_UNFRAMED_BYTES = 256;

bool starts_frame(int16_t byte)
{
    return byte == V1_START || byte == V2_START;
}

uint16_t frame_length(const ByteBuffer& buffer)
{
    const auto payload = static_cast<uint16_t>(buffer.peek(LENGTH_OFFSET));
    if (buffer.peek(0) == V1_START) {
        return payload + V1_OVERHEAD;
    }
    const bool is_signed = (buffer.peek(V2_FLAGS_OFFSET) & FLAG_SIGNED) != 0;
    // The largest frame, signed with a full payload, is 255 + 12 + 13 = 280 bytes, which is
    // MAX_PACKET_BYTES.
    return payload + V2_OVERHEAD + (is_signed ? SIGNATURE_BYTES : 0);
}

} // namespace

uint16_t mavlink_packetise(const ByteBuffer& buffer, uint32_t count)
{
    if (starts_frame(buffer.peek(0))) {
        // Even an empty version 1 frame has 8 bytes, so past this check the length and flag bytes
        // have arrived.
        if (count < V1_OVERHEAD) {
            return 0;
        }
        const uint16_t length = frame_length(buffer);
        return length <= count ? length : 0;
    }
    uint16_t length = 0;
    while (length < std::min(count, MAX_UNFRAMED_BYTES) && !starts_frame(buffer.peek(length))) {
        length++;
    }
    return length;
}

} // namespace Linux
