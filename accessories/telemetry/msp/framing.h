#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace QX_HAL {
class UARTDriver;
}

/// The frames of the MultiWii Serial Protocol.
namespace MSP {

enum msp_version_e : uint8_t { MSP_V1 = 0, MSP_V2_OVER_V1 = 1, MSP_V2_NATIVE = 2 };

enum MSPCommandResult : int16_t { MSP_RESULT_ERROR = -1, MSP_RESULT_NO_REPLY = 0, MSP_RESULT_ACK = 1 };

enum class ParserState : uint8_t {
    WAIT_DOLLAR,
    GOT_DOLLAR,
    GOT_M,
    GOT_X,
    V1_HEADER,
    V1_BODY,
    V1_CHECK,
    TUNNEL_HEADER,
    TUNNEL_BODY,
    TUNNEL_CHECK,
    V2_HEADER,
    V2_BODY,
    V2_CHECK,
    REQUEST_READY,
};

/// The part of a caller's bytes that is still to be written or, after `sbuf_switch_to_reader`, to be read.
struct sbuf_s {
    uint8_t* current = nullptr;
    uint8_t* end = nullptr;
};

inline uint8_t* sbuf_ptr(const sbuf_s* buffer)
{
    return buffer->current;
}

inline uint16_t sbuf_bytes_remaining(const sbuf_s* buffer)
{
    return uint16_t(buffer->end - buffer->current);
}

/// `base` is where the writing began.
inline void sbuf_switch_to_reader(sbuf_s* buffer, uint8_t* base)
{
    *buffer = {base, buffer->current};
}

/// Least significant byte first. What does not fit is left out whole, with an internal error.
void sbuf_write_data(sbuf_s* buffer, const void* source, size_t length);
void sbuf_write_u8(sbuf_s* buffer, uint8_t value);
void sbuf_write_u16(sbuf_s* buffer, uint16_t value);
void sbuf_write_u32(sbuf_s* buffer, uint32_t value);

struct msp_packet_s {
    sbuf_s payload; ///< a reader
    uint16_t command = 0;
    uint8_t flags = 0;
    MSPCommandResult result = MSP_RESULT_ACK;
};

/// A port, and the request that is arriving on it.
struct msp_port_s {
    static constexpr uint8_t FLAG_NO_REPLY = 1;

    QX_HAL::UARTDriver* uart = nullptr;
    ParserState state = ParserState::WAIT_DOLLAR;
    msp_version_e version = MSP_V1;
    uint8_t flags = 0;
    uint16_t command = 0;
    uint16_t payload_size = 0;
    uint16_t offset = 0;
    uint8_t v1_checksum = 0;
    uint8_t v2_checksum = 0;
    std::array<uint8_t, 192> input{};

    /// In the state REQUEST_READY.
    std::span<const uint8_t> payload() const { return std::span(input).first(payload_size); }
};

/// Feeds one byte; a sound request leaves the state at REQUEST_READY. Replies, and payloads too long for the port, are
/// passed over. False for a byte between frames that opens none.
bool msp_parse_received_data(msp_port_s* port, uint8_t byte);

/// Both return the frame's length, or 0 with nothing written when the port lacks room for all of it.
uint32_t msp_serial_encode(msp_port_s* port, const msp_packet_s* packet, msp_version_e version,
                           bool as_request = false);
uint32_t msp_serial_send_frame(msp_port_s* port, std::span<const uint8_t> header, std::span<const uint8_t> data,
                               std::span<const uint8_t> checksums);

} // namespace MSP
