/*
 * Turns messages into MAVLink frames and writes them to each channel's serial port, or refuses
 * them whole when the port lacks room. A send takes the channel's lock, tests the room, builds the
 * frame in a local buffer and writes it, so frames from different threads do not mix. The free
 * functions at the end pick the channel's record, and some look up the message by id first. A
 * reservation for parameter replies is one timestamp shared by all channels, which
 * packet_overhead() reads.
 */
#include "gcs/wire.h"

#include "mavlink/messages/heartbeat.h"
#include "platform/hal/gpio.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"

#include <algorithm>

namespace {

// Keeps the 32-bit free space within txspace()'s 16-bit result: 65536 free bytes would otherwise
// be reported as 0.
constexpr uint32_t MAX_REPORTED_SPACE = 8192;
constexpr uint8_t RESERVED_BYTES = 100;
constexpr uint32_t RESERVATION_MS = 2000;

constinit std::array<MavlinkWire, MAVLINK_COMM_NUM_BUFFERS> wires;

} // namespace

constinit mavlink_system_t mavlink_system;

MavlinkWire& mavlink_wire(mavlink_channel_t chan)
{
    return wires[chan];
}

// Zero stands for no reservation, so one made in the first millisecond is stamped 1.
uint32_t MavlinkWire::now_nonzero_ms()
{
    return std::max<uint32_t>(QX_HAL::millis(), 1);
}

uint16_t MavlinkWire::txspace() const
{
    QX_HAL::UARTDriver* const uart = _port;
    // A missing or lent-out port reports no room, so every sender here refuses without a check of
    // its own.
    return uart == nullptr || lent_out ? 0 : std::min<uint32_t>(uart->txspace(), MAX_REPORTED_SPACE);
}

uint8_t MavlinkWire::framing_length() const
{
    return mavlink::HEADER_LENGTH_V2 + mavlink::CHECKSUM_LENGTH + (signing != nullptr ? mavlink::SIGNATURE_LENGTH : 0);
}

uint8_t MavlinkWire::packet_overhead() const
{
    // Read once, so that both tests see the same stamp if another thread reserves meanwhile.
    // During a reservation an unsigned frame needs 10 + 2 + 100 = 112 bytes beyond its payload, so
    // a 9-byte heartbeat waits for 121.
    const uint32_t reserved_at_ms = _reserved_at_ms;
    const bool reserved = reserved_at_ms != 0 && now_nonzero_ms() - reserved_at_ms < RESERVATION_MS;
    return framing_length() + (reserved ? RESERVED_BYTES : 0);
}

bool MavlinkWire::send(const mavlink::MessageInfo& info, std::span<const uint8_t> payload)
{
    WITH_SEMAPHORE(lock);
    if (!has_room_for(info.length)) {
        out_of_space_count++;
        return false;
    }
    write_own_frame(info, payload);
    return true;
}

bool MavlinkWire::send_reply(const mavlink::MessageInfo& info, std::span<const uint8_t> payload)
{
    WITH_SEMAPHORE(lock);
    if (!has_room_for_reply(payload.size())) {
        out_of_space_count++;
        return false;
    }
    write_own_frame(info, payload);
    return true;
}

bool MavlinkWire::send_as(uint8_t compid, uint8_t seq, const mavlink::MessageInfo& info,
                          std::span<const uint8_t> payload)
{
    WITH_SEMAPHORE(lock);
    if (!has_room_for(info.length)) {
        out_of_space_count++;
        return false;
    }
    write_frame(compid, seq, info, payload);
    return true;
}

void MavlinkWire::write_own_frame(const mavlink::MessageInfo& info, std::span<const uint8_t> payload)
{
    // The count moves only for a frame that was written, so a message that version 1 cannot carry
    // leaves no gap in the sequence. After 300 frames the next one carries 44.
    if (write_frame(mavlink_system.compid, static_cast<uint8_t>(_frames_sent), info, payload)) {
        _frames_sent++;
    }
    if (info.id == mavlink_heartbeat_t::ID) {
        last_heartbeat_ms = QX_HAL::millis();
    }
}

// False for a message that version 1 cannot carry. Its sender is told that it went out: trying again would not help.
bool MavlinkWire::write_frame(uint8_t compid, uint8_t seq, const mavlink::MessageInfo& info,
                              std::span<const uint8_t> payload)
{
    const mavlink::Envelope envelope{
        .version = version, .seq = seq, .sysid = mavlink_system.sysid, .compid = compid, .signing = signing};
    mavlink::FrameBuffer buffer;
    const auto frame = mavlink::build_frame(buffer, envelope, info, payload);
    if (frame.empty()) {
        return false;
    }
    // The port needs no null test: without one txspace() is 0, and the callers' room tests have
    // already failed.
    port()->write(frame.data(), frame.size());
    return true;
}

// A relayed frame leaves room for one of the vehicle's own, or a peer's chatter could keep the vehicle's heartbeat and
// its warnings off a slow link altogether: relaying runs before the vehicle sends, and takes whatever has drained.
bool MavlinkWire::resend(const mavlink_message_t& message)
{
    WITH_SEMAPHORE(lock);
    // The sum is passed as a payload length, so framing and any reservation are added on top of
    // it.
    if (!has_room_for(mavlink::frame_length(message) + mavlink::MAX_FRAME_LENGTH)) {
        return false;
    }
    mavlink::FrameBuffer buffer;
    const auto frame = mavlink::rebuild_frame(buffer, message);
    port()->write(frame.data(), frame.size());
    return true;
}

uint16_t comm_get_txspace(mavlink_channel_t chan)
{
    return wires[chan].txspace();
}

uint8_t packet_overhead_chan(mavlink_channel_t chan)
{
    return wires[chan].packet_overhead();
}

void gcs_out_of_space_to_send_count(mavlink_channel_t chan)
{
    wires[chan].out_of_space_count++;
}

// Only a hint, taken without the lock: another thread may use the room first, so the result of the
// send still matters.
bool have_payload_space(mavlink_channel_t chan, size_t payload_length)
{
    return wires[chan].has_room_for(payload_length);
}

bool send_payload(mavlink_channel_t chan, uint32_t msgid, std::span<const uint8_t> payload)
{
    const mavlink::MessageInfo* const info = mavlink::find_message(msgid);
    return info != nullptr && wires[chan].send(*info, payload);
}

bool send_payload_as(mavlink_channel_t chan, uint8_t compid, uint8_t seq, uint32_t msgid,
                     std::span<const uint8_t> payload)
{
    const mavlink::MessageInfo* const info = mavlink::find_message(msgid);
    return info != nullptr && wires[chan].send_as(compid, seq, *info, payload);
}

bool have_flow_control(mavlink_channel_t chan)
{
    QX_HAL::UARTDriver* const port = wires[chan].port();
    if (port == nullptr) {
        return false;
    }
    // USB on the first channel counts as flow controlled whatever the port's own setting.
    return port->get_flow_control() != QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE ||
           (chan == MAVLINK_COMM_0 && hal.gpio->usb_connected());
}

bool channel_locked(mavlink_channel_t chan)
{
    return wires[chan].lent_out;
}

uint32_t last_heartbeat_time_ms(mavlink_channel_t chan)
{
    return wires[chan].last_heartbeat_ms;
}
