#pragma once

// What a library needs to send MAVLink on one of the ground-station links. Any thread may call these.

#include "mavlink/enums/mav_severity.h"
#include "mavlink/message.h"

enum mavlink_channel_t : uint8_t { MAVLINK_COMM_0, MAVLINK_COMM_1, MAVLINK_COMM_2, MAVLINK_COMM_3, MAVLINK_COMM_4 };

inline constexpr uint8_t MAVLINK_COMM_NUM_BUFFERS = 5;

/// A channel's bit in a set of channels.
constexpr uint8_t channel_bit(mavlink_channel_t chan)
{
    return static_cast<uint8_t>(1U << chan);
}

/// The vehicle's own MAVLink address.
struct mavlink_system_t {
    uint8_t sysid = 1;
    uint8_t compid = 1;
};

/// Set once at start-up, before anything is sent.
extern mavlink_system_t mavlink_system;

/// Free bytes in the channel's port, at most 8192; 0 for a channel that has no port or has lent it out.
uint16_t comm_get_txspace(mavlink_channel_t chan);

/// Bytes to allow for each frame beyond its payload: framing, signature, and room that a parameter reply has reserved.
uint8_t packet_overhead_chan(mavlink_channel_t chan);

/// Counts a message that did not fit, for the link statistics.
void gcs_out_of_space_to_send_count(mavlink_channel_t chan);

/// True when a payload of this length may be sent now. Counts nothing.
bool have_payload_space(mavlink_channel_t chan, size_t payload_length);

/// Frames and sends a payload when the port has room for the message's full length, and never blocks. Otherwise counts
/// an out-of-space event and returns false.
bool send_payload(mavlink_channel_t chan, uint32_t msgid, std::span<const uint8_t> payload);

/// `send_payload` for another component of this vehicle, which counts its own packets.
bool send_payload_as(mavlink_channel_t chan, uint8_t compid, uint8_t seq, uint32_t msgid,
                     std::span<const uint8_t> payload);

/// `send_payload` for a typed message: `send_mavlink(chan, mavlink_mount_status_t{.pointing_a = tilt_cd})`.
template <typename Message>
bool send_mavlink(mavlink_channel_t chan, const Message& message)
{
    return send_payload(chan, Message::ID, mavlink::encode(message));
}

/// True when the channel's port reports hardware flow control.
bool have_flow_control(mavlink_channel_t chan);

/// True while serial control has borrowed the channel's port.
bool channel_locked(mavlink_channel_t chan);

/// When the channel last sent its HEARTBEAT, in milliseconds since start.
uint32_t last_heartbeat_time_ms(mavlink_channel_t chan);

/// A status text for this channel alone.
[[gnu::format(printf, 3, 4)]] void send_text_to(mavlink_channel_t chan, MAV_SEVERITY severity, const char* format, ...);
