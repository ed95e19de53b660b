#include "gcs/routing.h"

#include "gcs/wire.h"
#include "mavlink/messages/adsb_vehicle.h"
#include "mavlink/messages/heartbeat.h"
#include "mavlink/messages/radio.h"
#include "mavlink/messages/radio_status.h"
#include "mavlink/messages/setup_signing.h"

namespace {

constexpr uint8_t BROADCAST = 0;

constinit MAVLink_routing route_table;

uint8_t heartbeat_type(const mavlink_message_t& message)
{
    return message.msgid == mavlink_heartbeat_t::ID ? mavlink::decode<mavlink_heartbeat_t>(message).type : 0;
}

} // namespace

/// Whom a frame names. A message without a target field is a broadcast.
struct MAVLink_routing::Target {
    explicit Target(const mavlink_message_t& message)
    {
        if (const mavlink::MessageInfo* const info = mavlink::find_message(message.msgid)) {
            sysid = field(message, info->target_system_offset);
            compid = field(message, info->target_component_offset);
        }
    }

    static uint8_t field(const mavlink_message_t& message, uint8_t offset)
    {
        return offset == mavlink::MessageInfo::NO_TARGET ? BROADCAST : message.payload[offset];
    }

    bool includes_this_system() const { return sysid == BROADCAST || sysid == mavlink_system.sysid; }
    bool includes_this_component() const
    {
        return includes_this_system() && (compid == BROADCAST || compid == mavlink_system.compid);
    }
    bool is_exactly(uint8_t system, uint8_t component) const { return sysid == system && compid == component; }
    bool names_one_other() const { return sysid != BROADCAST && !includes_this_component(); }

    /// Another system is left to find its own components.
    bool is_reached_by(const Route& route) const
    {
        return sysid == BROADCAST ||
               (sysid == route.sysid && (compid == BROADCAST || compid == route.compid || !includes_this_system()));
    }

    uint8_t sysid = BROADCAST;
    uint8_t compid = BROADCAST;
};

MAVLink_routing& mavlink_routing()
{
    return route_table;
}

bool is_radio_report(uint32_t msgid)
{
    return msgid == mavlink_radio_t::ID || msgid == mavlink_radio_status_t::ID;
}

bool MAVLink_routing::check_and_forward(mavlink_channel_t in_channel, const mavlink_message_t& message)
{
    const bool looped_back = message.sysid == mavlink_system.sysid && message.compid == mavlink_system.compid;
    if (looped_back || is_private(in_channel)) {
        return true;
    }
    learn_route(in_channel, message);

    if (is_radio_report(message.msgid) || message.msgid == mavlink_adsb_vehicle_t::ID) {
        return true;
    }
    if (message.msgid == mavlink_heartbeat_t::ID) {
        forward_heartbeat(in_channel, message);
        return true;
    }

    const Target target(message);
    if (target.is_exactly(mavlink_system.sysid, mavlink_system.compid)) {
        return true;
    }
    // The key travels in the clear, so it goes nowhere that its sender has not named.
    if (message.msgid == mavlink_setup_signing_t::ID && !target.names_one_other()) {
        return true;
    }
    const bool forwarded = forward(in_channel, message, target);
    return target.sysid == BROADCAST || target.includes_this_component() ||
           (target.includes_this_system() && !forwarded);
}

uint8_t MAVLink_routing::channels_of_system(uint8_t sysid) const
{
    uint8_t channels = 0;
    for (const Route& route : routes()) {
        if (route.sysid == sysid) {
            channels |= channel_bit(route.channel);
        }
    }
    return channels;
}

void MAVLink_routing::learn_route(mavlink_channel_t in_channel, const mavlink_message_t& message)
{
    if (message.sysid == BROADCAST || (message.sysid == mavlink_system.sysid && message.compid == BROADCAST)) {
        return;
    }
    const uint8_t count = _route_count;
    for (Route& route : std::span(_routes).first(count)) {
        if (route.sysid == message.sysid && route.compid == message.compid && route.channel == in_channel) {
            if (route.mav_type == 0) {
                route.mav_type = heartbeat_type(message);
            }
            return;
        }
    }
    if (count < MAX_ROUTES) {
        Route& route = _routes[count];
        route.sysid = message.sysid;
        route.compid = message.compid;
        route.channel = in_channel;
        route.mav_type = heartbeat_type(message);
        _route_count++;
    }
}

void MAVLink_routing::forward_heartbeat(mavlink_channel_t in_channel, const mavlink_message_t& message) const
{
    uint8_t destinations = _active_mask & ~(_mavlink_private | _no_route_mask | channel_bit(in_channel));
    for (const Route& route : routes()) {
        if (route.sysid == message.sysid && route.compid == message.compid) {
            destinations &= ~channel_bit(route.channel); // the sender is heard there already
        }
    }
    for (uint8_t number = 0; number < MAVLINK_COMM_NUM_BUFFERS; number++) {
        const auto channel = static_cast<mavlink_channel_t>(number);
        if ((destinations & channel_bit(channel)) != 0) {
            mavlink_wire(channel).resend(message);
        }
    }
}

// True when the frame had somewhere to go, even if there was no room for it.
bool MAVLink_routing::forward(mavlink_channel_t in_channel, const mavlink_message_t& message,
                              const Target& target) const
{
    uint8_t done = 0;
    for (const Route& route : routes()) {
        const bool admitted = !is_private(route.channel) || target.is_exactly(route.sysid, route.compid);
        const bool fresh = route.channel != in_channel && (done & channel_bit(route.channel)) == 0;
        if (admitted && fresh && target.is_reached_by(route)) {
            mavlink_wire(route.channel).resend(message);
            done |= channel_bit(route.channel);
        }
    }
    return done != 0;
}

void MAVLink_routing::send_to_components(uint32_t msgid, std::span<const uint8_t> payload) const
{
    const mavlink::MessageInfo* const info = mavlink::find_message(msgid);
    if (info == nullptr) {
        return;
    }
    if (payload.size() > info->length) {
        payload = payload.first(info->length);
    }
    uint8_t done = 0;
    for (const Route& route : routes()) {
        if (route.sysid == mavlink_system.sysid && (done & channel_bit(route.channel)) == 0 &&
            mavlink_wire(route.channel).send(*info, payload)) {
            done |= channel_bit(route.channel);
        }
    }
}

bool MAVLink_routing::find_by_mavtype(uint8_t mav_type, uint8_t& sysid, uint8_t& compid,
                                      mavlink_channel_t& channel) const
{
    for (const Route& route : routes()) {
        if (route.mav_type == mav_type) {
            sysid = route.sysid;
            compid = route.compid;
            channel = route.channel;
            return true;
        }
    }
    return false;
}
