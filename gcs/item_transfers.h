#pragma once

#include "gcs/item_lists.h"
#include "mavlink/messages/mission_current.h"

/// Hands the mission protocol's messages to the list that they name. Main thread.
class ItemTransfers {
public:
    /// Call on every send pass. The first call finds out which stores the vehicle has.
    void update();

    void handle_common_mission_message(GCS_MAVLINK& link, const mavlink_message_t& message);

    /// Sends the upload request that `kind` stands for; false when the link has no room.
    bool try_send_request(const GCS_MAVLINK& link, qx_message kind);
    bool receiving_over(const GCS_MAVLINK& link) const;
    /// The standard's ids of the stored lists, by which a station sees that one has changed: 0 for a list that is
    /// empty or that the vehicle does not keep.
    void fill_plan_ids(mavlink_mission_current_t& current) const;

private:
    void create_protocols();
    /// Null when the vehicle has no such list.
    MissionItemProtocol* protocol_for(uint8_t mission_type) const;
    MissionItemProtocol* protocol_or_refuse(const GCS_MAVLINK& link, const mavlink_message_t& message,
                                            uint8_t mission_type) const;
    void handle_float_item(GCS_MAVLINK& link, const mavlink_message_t& message);
    void handle_item(GCS_MAVLINK& link, const mavlink_message_t& message, const mavlink_mission_item_int_t& item);

    bool _created = false;
    std::optional<MissionItemProtocol_Waypoints> _waypoints;
    std::optional<MissionItemProtocol_Fence> _fence;
    std::optional<MissionItemProtocol_Rally> _rally;
    std::array<MissionItemProtocol*, 3> _by_type{};
};
