/*
 * Frames RunCam packets and matches replies to the one pending request. open() must come first,
 * since the other calls use the port. request() sends and starts the timeout; poll() then gathers
 * bytes or repeats the packet until finish() hands out the result.
 */
#include "accessories/camera/runcam_link.h"

#include "core/bytes/byte_writer.h"
#include "core/math/crc.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"

namespace {

constexpr uint8_t HEADER = 0xCC;
constexpr uint32_t BAUD = 115200;
constexpr uint16_t BUFFER_BYTES = 10;
constexpr uint16_t OPTIONS_NO_DMA = 0x300;
constexpr unsigned MAX_BYTES_PER_POLL = 64;

// Lengths include the header and CRC, and none exceeds the five bytes of _reply.
size_t reply_length(RunCamLink::Command command)
{
    switch (command) {
    case RunCamLink::Command::GET_DEVICE_INFO:
        return RunCamLink::MAX_REPLY_BYTES;
    case RunCamLink::Command::FIVE_KEY_CONNECTION:
        return 3;
    default:
        return 2;
    }
}

} // namespace

void RunCamLink::open(QX_HAL::UARTDriver& port)
{
    _port = &port;
    set_up_port();
}

void RunCamLink::set_up_port()
{
    _port->configure_parity(QX_HAL::UARTDriver::PARITY_NONE);
    _port->set_stop_bits(1);
    _port->set_flow_control(QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    _port->set_blocking_writes(false);
    _port->set_options(_port->get_options() | OPTIONS_NO_DMA);
    _port->begin(BAUD, BUFFER_BYTES, BUFFER_BYTES);
    _port->discard_input();
}

void RunCamLink::send(Command command, uint8_t parameter)
{
    std::array<uint8_t, 4> packet{};
    ByteWriter out(packet);
    out.u8(HEADER);
    out.u8(uint8_t(command));
    // A zero parameter is left out, making a three-byte packet, except for CAMERA_CONTROL, where 0
    // is a real operation.
    if (parameter != 0 || command == Command::CAMERA_CONTROL) {
        out.u8(parameter);
    }
    out.u8(crc8_dvb_s2_update(0, out.written()));
    _port->write(packet.data(), out.size());
}

void RunCamLink::request(const Request& request)
{
    _pending = request;
    send_pending();
}

void RunCamLink::send_pending()
{
    send(_pending->command, _pending->parameter);
    _sent_ms = QX_HAL::millis();
    _received = 0;
}

std::optional<RunCamLink::Reply> RunCamLink::poll()
{
    if (!_pending) {
        return std::nullopt;
    }
    if (QX_HAL::millis() - _sent_ms <= _pending->timeout_ms) {
        return read_reply();
    }
    // With 2 retries a packet goes out three times before the request fails.
    if (_pending->retries == 0) {
        return finish(false);
    }
    _pending->retries--;
    // Also discards input, so a late answer already received is not taken for the reply to the
    // repeat.
    set_up_port();
    send_pending();
    return std::nullopt;
}

std::optional<RunCamLink::Reply> RunCamLink::read_reply()
{
    for (unsigned count = 0; count < MAX_BYTES_PER_POLL && _port->available() > 0; count++) {
        const auto byte = uint8_t(_port->read());
        // Skips stray bytes until a header turns up.
        if (_received == 0 && byte != HEADER) {
            continue;
        }
        _reply[_received++] = byte;
        if (_received == reply_length(_pending->command)) {
            // Running this CRC over data and its own CRC byte gives 0.
            return finish(crc8_dvb_s2_update(0, std::span(_reply).first(_received)) == 0);
        }
    }
    return std::nullopt;
}

RunCamLink::Reply RunCamLink::finish(bool good)
{
    const Reply reply{.request = *_pending, .good = good, .bytes = _reply};
    // Clearing the request, already copied into the reply, lets the caller make a new one at once.
    _pending.reset();
    return reply;
}
