#include "accessories/telemetry/msp/framing.h"

#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "core/internal_error/internal_error.h"
#include "core/math/crc.h"
#include "platform/hal/uart_driver.h"

#include <cstring>

namespace MSP {

using enum ParserState;

namespace {

constexpr size_t OPENING_SIZE = 3; ///< '$', the version's letter and the direction
constexpr size_t V1_HEADER_SIZE = 2;
constexpr size_t V2_HEADER_SIZE = 5;

/// As a version 1 command: a version 2 frame, with its check byte, is the payload.
constexpr uint8_t TUNNEL_COMMAND = 255;
constexpr size_t TUNNEL_OVERHEAD = V2_HEADER_SIZE + 1;

/// As a version 1 size: the true one follows the command.
constexpr uint8_t LONG_SIZE = 255;

/// True when `count` bytes are held.
bool store(msp_port_s& port, uint8_t byte, size_t count)
{
    port.input[port.offset++] = byte;
    return port.offset == count;
}

ParserState begin_payload(msp_port_s& port, ParserState body, ParserState check)
{
    port.offset = 0;
    if (port.payload_size > port.input.size()) {
        return WAIT_DOLLAR;
    }
    return port.payload_size > 0 ? body : check;
}

ParserState take_v1_header(msp_port_s& port)
{
    port.payload_size = port.input[0];
    port.command = port.input[1];
    port.flags = 0;
    if (port.command != TUNNEL_COMMAND) {
        return begin_payload(port, V1_BODY, V1_CHECK);
    }
    if (port.payload_size < TUNNEL_OVERHEAD) {
        return WAIT_DOLLAR;
    }
    port.version = MSP_V2_OVER_V1;
    port.v2_checksum = 0;
    return begin_payload(port, TUNNEL_HEADER, WAIT_DOLLAR);
}

ParserState take_v2_header(msp_port_s& port, ParserState body, ParserState check)
{
    ByteReader in(port.input);
    port.flags = in.u8();
    port.command = in.u16_le();
    port.payload_size = in.u16_le();
    return begin_payload(port, body, check);
}

ParserState take_direction(msp_port_s& port, uint8_t byte, msp_version_e version, ParserState header)
{
    if (byte != '<') {
        return WAIT_DOLLAR;
    }
    port.version = version;
    port.offset = 0;
    port.v1_checksum = 0;
    port.v2_checksum = 0;
    return header;
}

/// Both checksums already include the byte. A sum that has taken in its own check byte is 0.
ParserState next_state(msp_port_s& port, uint8_t byte)
{
    switch (port.state) {
    case WAIT_DOLLAR:
    case REQUEST_READY:
        return byte == '$' ? GOT_DOLLAR : WAIT_DOLLAR;
    case GOT_DOLLAR:
        return byte == 'M' ? GOT_M : byte == 'X' ? GOT_X : WAIT_DOLLAR;
    case GOT_M:
        return take_direction(port, byte, MSP_V1, V1_HEADER);
    case GOT_X:
        return take_direction(port, byte, MSP_V2_NATIVE, V2_HEADER);
    case V1_HEADER:
        return store(port, byte, V1_HEADER_SIZE) ? take_v1_header(port) : V1_HEADER;
    case V1_BODY:
        return store(port, byte, port.payload_size) ? V1_CHECK : V1_BODY;
    case V1_CHECK:
        return port.v1_checksum == 0 ? REQUEST_READY : WAIT_DOLLAR;
    case TUNNEL_HEADER:
        return store(port, byte, V2_HEADER_SIZE) ? take_v2_header(port, TUNNEL_BODY, TUNNEL_CHECK) : TUNNEL_HEADER;
    case TUNNEL_BODY:
        return store(port, byte, port.payload_size) ? TUNNEL_CHECK : TUNNEL_BODY;
    case TUNNEL_CHECK:
        return port.v2_checksum == 0 ? V1_CHECK : WAIT_DOLLAR;
    case V2_HEADER:
        return store(port, byte, V2_HEADER_SIZE) ? take_v2_header(port, V2_BODY, V2_CHECK) : V2_HEADER;
    case V2_BODY:
        return store(port, byte, port.payload_size) ? V2_CHECK : V2_BODY;
    case V2_CHECK:
        return port.v2_checksum == 0 ? REQUEST_READY : WAIT_DOLLAR;
    }
    return WAIT_DOLLAR;
}

void write_v1_header(ByteWriter& out, uint8_t command, size_t size)
{
    out.u8(size < LONG_SIZE ? uint8_t(size) : LONG_SIZE);
    out.u8(command);
    if (size >= LONG_SIZE) {
        out.u16_le(uint16_t(size));
    }
}

template <typename Integer>
void write_integer(sbuf_s* buffer, Integer value)
{
    uint8_t bytes[sizeof value];
    ByteWriter(bytes).unsigned_le(value, sizeof value);
    sbuf_write_data(buffer, bytes, sizeof bytes);
}

} // namespace

void sbuf_write_data(sbuf_s* buffer, const void* source, size_t length)
{
    if (length > sbuf_bytes_remaining(buffer)) {
        QX_INTERNAL_ERROR(flow_of_ctrl);
        return;
    }
    std::memcpy(buffer->current, source, length);
    buffer->current += length;
}

void sbuf_write_u8(sbuf_s* buffer, uint8_t value)
{
    write_integer(buffer, value);
}

void sbuf_write_u16(sbuf_s* buffer, uint16_t value)
{
    write_integer(buffer, value);
}

void sbuf_write_u32(sbuf_s* buffer, uint32_t value)
{
    write_integer(buffer, value);
}

bool msp_parse_received_data(msp_port_s* port, uint8_t byte)
{
    const bool between_frames = port->state == WAIT_DOLLAR || port->state == REQUEST_READY;
    port->v1_checksum ^= byte;
    port->v2_checksum = crc8_dvb_s2(port->v2_checksum, byte);
    port->state = next_state(*port, byte);
    return !between_frames || byte == '$';
}

uint32_t msp_serial_encode(msp_port_s* port, const msp_packet_s* packet, msp_version_e version, bool as_request)
{
    const std::span<const uint8_t> data(sbuf_ptr(&packet->payload), sbuf_bytes_remaining(&packet->payload));
    uint8_t header_bytes[OPENING_SIZE + V1_HEADER_SIZE + sizeof(uint16_t) + V2_HEADER_SIZE];
    uint8_t checksum_bytes[2];
    ByteWriter header(header_bytes);
    ByteWriter checksums(checksum_bytes);

    header.u8('$');
    header.u8(version == MSP_V2_NATIVE ? 'X' : 'M');
    header.u8(as_request ? '<' : packet->result == MSP_RESULT_ERROR ? '!' : '>');
    if (version == MSP_V1) {
        write_v1_header(header, uint8_t(packet->command), data.size());
    } else {
        if (version == MSP_V2_OVER_V1) {
            write_v1_header(header, TUNNEL_COMMAND, data.size() + TUNNEL_OVERHEAD);
        }
        header.u8(packet->flags);
        header.u16_le(packet->command);
        header.u16_le(uint16_t(data.size()));
        checksums.u8(crc8_dvb_s2_update(crc8_dvb_s2_update(0, header.written().last(V2_HEADER_SIZE)), data));
    }
    if (version != MSP_V2_NATIVE) {
        checksums.u8(xor_of_bytes(header.written().subspan(OPENING_SIZE)) ^ xor_of_bytes(data) ^
                     xor_of_bytes(checksums.written()));
    }
    return msp_serial_send_frame(port, header.written(), data, checksums.written());
}

uint32_t msp_serial_send_frame(msp_port_s* port, std::span<const uint8_t> header, std::span<const uint8_t> data,
                               std::span<const uint8_t> checksums)
{
    const auto length = uint32_t(header.size() + data.size() + checksums.size());
    if (port->uart == nullptr || port->uart->txspace() < length) {
        return 0;
    }
    for (const std::span<const uint8_t> part : {header, data, checksums}) {
        if (!part.empty()) {
            port->uart->write(part.data(), part.size());
        }
    }
    return length;
}

} // namespace MSP
