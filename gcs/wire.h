#pragma once

#include "gcs/channel.h"
#include "mavlink/frame.h"
#include "platform/hal/semaphore.h"

#include <atomic>

namespace QX_HAL {
class UARTDriver;
}

/// The sending side of one MAVLink channel: its port, sequence number, version and signing record. The link sets it up,
/// and libraries reach it through gcs/channel.h. A test needs only `mavlink_wire(chan).open(port)`.
class MavlinkWire {
public:
    void open(QX_HAL::UARTDriver& port) { _port = &port; }
    QX_HAL::UARTDriver* port() const { return _port; }

    uint16_t txspace() const;
    uint8_t packet_overhead() const;
    bool has_room_for(size_t payload_length) const { return txspace() >= payload_length + packet_overhead(); }

    /// These test for room and write under one lock, so that no frame is cut, whichever threads send.
    bool send(const mavlink::MessageInfo& info, std::span<const uint8_t> payload);
    bool send_as(uint8_t compid, uint8_t seq, const mavlink::MessageInfo& info, std::span<const uint8_t> payload);
    bool resend(const mavlink_message_t& message);

    /// For a reply that a peer is waiting for: it may use reserved room, and needs room only for the bytes given.
    bool has_room_for_reply(size_t payload_length) const { return txspace() >= payload_length + framing_length(); }
    bool send_reply(const mavlink::MessageInfo& info, std::span<const uint8_t> payload);

    /// Makes every sender on every channel leave room for a parameter reply, for the next two seconds.
    static void reserve_room() { _reserved_at_ms = now_nonzero_ms(); }

    uint16_t frames_sent() const { return _frames_sent; }

    /// Held around every frame, and by whoever rewrites the signing record.
    HAL_Semaphore lock;

    std::atomic<mavlink::Version> version{mavlink::Version::V2};
    std::atomic<mavlink::Signing*> signing{nullptr};
    std::atomic<bool> lent_out{false}; ///< serial control has the port
    std::atomic<uint16_t> out_of_space_count{0};
    std::atomic<uint32_t> last_heartbeat_ms{0};

private:
    static uint32_t now_nonzero_ms();
    uint8_t framing_length() const;
    void write_own_frame(const mavlink::MessageInfo& info, std::span<const uint8_t> payload);
    bool write_frame(uint8_t compid, uint8_t seq, const mavlink::MessageInfo& info, std::span<const uint8_t> payload);

    std::atomic<QX_HAL::UARTDriver*> _port{nullptr};
    static inline std::atomic<uint32_t> _reserved_at_ms{0}; ///< 0 without a reservation
    std::atomic<uint16_t> _frames_sent{0};                  ///< its low byte is the next sequence number
};

/// `chan` must be below MAVLINK_COMM_NUM_BUFFERS.
MavlinkWire& mavlink_wire(mavlink_channel_t chan);
