#pragma once

#include "gcs/channel.h"

#include <atomic>

/// Learns on which channel each system and component lives, and passes on the frames that are meant for them. The
/// receiving thread learns and forwards; any thread may look a route up.
class MAVLink_routing {
public:
    /// Learns the sender and forwards the frame to whom it names. True when this vehicle should handle it too.
    bool check_and_forward(mavlink_channel_t in_channel, const mavlink_message_t& message);

    /// Sends to this system's other components: once on each channel where one was heard and that has room.
    void send_to_components(uint32_t msgid, std::span<const uint8_t> payload) const;
    template <typename Message>
    void send_to_components(const Message& message) const
    {
        send_to_components(Message::ID, mavlink::encode(message));
    }

    /// The first component whose heartbeat gave this MAV_TYPE.
    bool find_by_mavtype(uint8_t mav_type, uint8_t& sysid, uint8_t& compid, mavlink_channel_t& channel) const;

    /// Keeps other systems' heartbeats off a channel from now on.
    void stop_forwarding_heartbeats_to(mavlink_channel_t channel) { _no_route_mask |= channel_bit(channel); }

    /// Channels on which the system has been heard, from any of its components. Any thread.
    uint8_t channels_of_system(uint8_t sysid) const;

    /// Channels on which anything but a radio has spoken.
    uint8_t mavlink_active() const { return _active_mask; }
    void mark_active(mavlink_channel_t channel) { _active_mask |= channel_bit(channel); }

    /// Channels that take no part in routing.
    bool is_private(mavlink_channel_t channel) const { return (_mavlink_private & channel_bit(channel)) != 0; }
    void mark_private(mavlink_channel_t channel) { _mavlink_private |= channel_bit(channel); }

private:
    static constexpr size_t MAX_ROUTES = 20;

    struct Route {
        uint8_t sysid = 0;
        uint8_t compid = 0;
        mavlink_channel_t channel = MAVLINK_COMM_0;
        std::atomic<uint8_t> mav_type{0}; ///< 0 until a heartbeat tells
    };
    struct Target;

    std::span<const Route> routes() const { return {_routes.data(), _route_count.load()}; }
    void learn_route(mavlink_channel_t in_channel, const mavlink_message_t& message);
    void forward_heartbeat(mavlink_channel_t in_channel, const mavlink_message_t& message) const;
    bool forward(mavlink_channel_t in_channel, const mavlink_message_t& message, const Target& target) const;

    std::array<Route, MAX_ROUTES> _routes{};
    std::atomic<uint8_t> _route_count{0}; ///< raised only once the route is complete
    std::atomic<uint8_t> _active_mask{0};
    std::atomic<uint8_t> _mavlink_private{0};
    std::atomic<uint8_t> _no_route_mask{0};
};

/// The one route table. It exists, empty, even in a program without a link.
MAVLink_routing& mavlink_routing();

/// True for what a telemetry radio says of itself, which concerns only the link that it serves.
bool is_radio_report(uint32_t msgid);
