/*
 * Sorts mission-protocol messages by the list type they carry and passes each to that list's
 * protocol object. The methods share the pointer table _by_type: the first update() fills it, and
 * until then every lookup gives null, so an attempt to open a transfer is refused as unsupported.
 * Both forms of item end in handle_item, which has orders for now carried out at once and gives
 * the rest to the protocol. Uploads are driven from the send side, by update() and
 * try_send_request().
 */
#include "gcs/item_transfers.h"

#include "control/fence/fence.h"
#include "control/mission/mission.h"
#include "control/rally/rally.h"
#include "gcs/gcs_mavlink.h"
#include "mavlink/messages/mission_ack.h"
#include "mavlink/messages/mission_clear_all.h"
#include "mavlink/messages/mission_count.h"
#include "mavlink/messages/mission_item.h"
#include "mavlink/messages/mission_item_int.h"
#include "mavlink/messages/mission_request.h"
#include "mavlink/messages/mission_request_int.h"
#include "mavlink/messages/mission_request_list.h"
#include "mavlink/messages/mission_write_partial_list.h"

namespace {

// Values of an item's `current` field that make it an order for now, outside any upload.
constexpr uint8_t GO_THERE_NOW = 2;
constexpr uint8_t CHANGE_ALTITUDE_NOW = 3;

template <typename Message>
uint8_t type_in(const mavlink_message_t& message)
{
    return mavlink::decode<Message>(message).mission_type;
}

// A current of 3 goes to the altitude request and every other value is taken as a go-there order,
// so the caller must let only 2 and 3 through. The altitude handler's result goes back as it is,
// while the guided one's bool becomes accepted or error.
MAV_MISSION_RESULT carry_out_now(GCS_MAVLINK& link, const mavlink_mission_item_int_t& item)
{
    Mission_Command command;
    const MAV_MISSION_RESULT result = QX_Mission::mavlink_int_to_mission_cmd(item, command);
    if (result != MAV_MISSION_ACCEPTED) {
        return result;
    }
    if (item.current == CHANGE_ALTITUDE_NOW) {
        return link.handle_change_alt_request(command);
    }
    return link.handle_guided_request(command) ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR;
}

} // namespace

void ItemTransfers::create_protocols()
{
    // The table points into the optionals, which are filled once and never reset, so its entries
    // stay good as long as this object. An absent store leaves its entry null.
    if (QX_Mission* const mission = QX::mission()) {
        _by_type[MAV_MISSION_TYPE_MISSION] = &_waypoints.emplace(*mission);
    }
    if (JQ_Fence* const fence = QX::fence()) {
        _by_type[MAV_MISSION_TYPE_FENCE] = &_fence.emplace(*fence);
    }
    if (QX_Rally* const rally = QX::rally()) {
        _by_type[MAV_MISSION_TYPE_RALLY] = &_rally.emplace(*rally);
    }
    // Set even when no store was found, so one that turns up later gets no protocol.
    _created = true;
}

void ItemTransfers::update()
{
    if (!_created) {
        create_protocols();
    }
    for (MissionItemProtocol* const protocol : _by_type) {
        if (protocol != nullptr) {
            protocol->update();
        }
    }
}

bool ItemTransfers::receiving_over(const GCS_MAVLINK& link) const
{
    for (const MissionItemProtocol* const protocol : _by_type) {
        if (protocol != nullptr && protocol->receiving_over(link)) {
            return true;
        }
    }
    return false;
}

void ItemTransfers::fill_plan_ids(mavlink_mission_current_t& current) const
{
    const auto id_of = [&](MAV_MISSION_TYPE type) {
        const MissionItemProtocol* const protocol = protocol_for(type);
        return protocol != nullptr ? protocol->plan_id() : 0;
    };
    current.mission_id = id_of(MAV_MISSION_TYPE_MISSION);
    current.fence_id = id_of(MAV_MISSION_TYPE_FENCE);
    current.rally_points_id = id_of(MAV_MISSION_TYPE_RALLY);
}

bool ItemTransfers::try_send_request(const GCS_MAVLINK& link, qx_message kind)
{
    // Room is checked once, for a single request. True means only that there was room: it also
    // comes back when no protocol uses this kind or none has an upload running.
    if (!link.check_payload_space(mavlink_mission_request_t::LENGTH)) {
        return false;
    }
    for (MissionItemProtocol* const protocol : _by_type) {
        if (protocol != nullptr && protocol->next_item_qx_message_id() == kind) {
            protocol->queued_request_send();
        }
    }
    return true;
}

MissionItemProtocol* ItemTransfers::protocol_for(uint8_t mission_type) const
{
    // The type can come straight from a message: the last index of the table is 2, so 3 or 255
    // gives null instead of a read past the end.
    return mission_type < _by_type.size() ? _by_type[mission_type] : nullptr;
}

MissionItemProtocol* ItemTransfers::protocol_or_refuse(const GCS_MAVLINK& link, const mavlink_message_t& message,
                                                       uint8_t mission_type) const
{
    MissionItemProtocol* const protocol = protocol_for(mission_type);
    // On null the sender already has its answer, so callers just stop.
    if (protocol == nullptr) {
        send_mission_ack(link, message, mission_type, MAV_MISSION_UNSUPPORTED);
    }
    return protocol;
}

void ItemTransfers::handle_common_mission_message(GCS_MAVLINK& link, const mavlink_message_t& message)
{
    if (QX::mission() == nullptr) {
        return;
    }
    // The handler's type is left open because some handlers take the link as const and others do
    // not.
    const auto pass_to = [&](MissionItemProtocol* protocol, auto handler) {
        if (protocol != nullptr) {
            (protocol->*handler)(link, message);
        }
    };
    const auto required = [&](uint8_t mission_type) { return protocol_or_refuse(link, message, mission_type); };

    switch (message.msgid) {
    // The two requests for single items are ignored when their list is absent, whereas messages
    // that open a transfer or clear a list get a refusal.
    case mavlink_mission_request_t::ID:
        return pass_to(protocol_for(type_in<mavlink_mission_request_t>(message)),
                       &MissionItemProtocol::handle_mission_request);
    case mavlink_mission_request_int_t::ID:
        return pass_to(protocol_for(type_in<mavlink_mission_request_int_t>(message)),
                       &MissionItemProtocol::handle_mission_request_int);
    case mavlink_mission_request_list_t::ID:
        return pass_to(required(type_in<mavlink_mission_request_list_t>(message)),
                       &MissionItemProtocol::handle_mission_request_list);
    case mavlink_mission_count_t::ID:
        return pass_to(required(type_in<mavlink_mission_count_t>(message)), &MissionItemProtocol::handle_mission_count);
    case mavlink_mission_clear_all_t::ID:
        return pass_to(required(type_in<mavlink_mission_clear_all_t>(message)),
                       &MissionItemProtocol::handle_mission_clear_all);
    case mavlink_mission_write_partial_list_t::ID:
        return pass_to(required(type_in<mavlink_mission_write_partial_list_t>(message)),
                       &MissionItemProtocol::handle_mission_write_partial_list);
    case mavlink_mission_ack_t::ID:
        // An acknowledgement for an absent list gets no refusal, and the handler takes no link, so
        // pass_to does not fit.
        if (MissionItemProtocol* const protocol = protocol_for(type_in<mavlink_mission_ack_t>(message))) {
            protocol->handle_mission_ack(message);
        }
        return;
    case mavlink_mission_item_t::ID:
        return handle_float_item(link, message);
    case mavlink_mission_item_int_t::ID:
        return handle_item(link, message, mavlink::decode<mavlink_mission_item_int_t>(message));
    default:
        return;
    }
}

void ItemTransfers::handle_float_item(GCS_MAVLINK& link, const mavlink_message_t& message)
{
    const auto float_item = mavlink::decode<mavlink_mission_item_t>(message);
    mavlink_mission_item_int_t item;
    const MAV_MISSION_RESULT result = QX_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(float_item, item);
    if (result == MAV_MISSION_ACCEPTED) {
        handle_item(link, message, item);
    } else {
        // The protocol is not told of an item that fails conversion, so a running upload stays
        // where it was.
        send_mission_ack(link, message, float_item.mission_type, result);
    }
}

void ItemTransfers::handle_item(GCS_MAVLINK& link, const mavlink_message_t& message,
                                const mavlink_mission_item_int_t& item)
{
    // Tested before the upload state, so such an order is carried out even in the middle of an
    // upload and is not counted among its items. A fence item with a current of 2 is no order and
    // goes on to its list.
    if (item.mission_type == MAV_MISSION_TYPE_MISSION &&
        (item.current == GO_THERE_NOW || item.current == CHANGE_ALTITUDE_NOW)) {
        return send_mission_ack(link, message, item.mission_type, carry_out_now(link, item));
    }
    MissionItemProtocol* const protocol = protocol_or_refuse(link, message, item.mission_type);
    if (protocol == nullptr) {
        return;
    }
    if (protocol->receiving()) {
        protocol->handle_mission_item(link, message, item);
    } else {
        protocol->handle_item_outside_upload(link, message, item);
    }
}
