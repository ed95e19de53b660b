#pragma once

// The three lists that the mission protocol transfers, each between MISSION_ITEM_INT and its own store.

#include "control/fence/polyfence.h"
#include "control/mission/mission.h"
#include "control/rally/rally.h"
#include "gcs/item_protocol.h"

#include <algorithm>
#include <array>

class JQ_Fence;

/// Where an upload that is held back until it is whole will go in its list.
struct StagedRange {
    uint16_t first = 0; ///< the first index that the upload writes
    uint16_t end = 0;   ///< one past the last index received
    uint16_t count = 0; ///< what the list's count will be, as far as the upload has come
    bool whole = false; ///< a new list, rather than some items of the present one

    void begin(uint16_t first_index, uint16_t present_count, bool whole_list)
    {
        *this = {.first = first_index, .end = first_index, .count = present_count, .whole = whole_list};
    }
    /// Items come one after another from `first` on.
    void take(uint16_t seq)
    {
        end = seq + 1;
        count = std::max(count, end);
    }
    /// The count that the list has once the upload is in, when it has `present_count` now.
    uint16_t final_count(uint16_t present_count) const { return whole ? end : std::max(present_count, end); }
};

/// A mission makes sense only whole: AUTO must never run a plan that was sent only in part. The items are collected,
/// and the stored mission stays as it was until the last has come.
class MissionItemProtocol_Waypoints final : public MissionItemProtocol {
public:
    explicit MissionItemProtocol_Waypoints(QX_Mission& mission) : _mission(mission) {}

    MAV_MISSION_TYPE mission_type() const override { return MAV_MISSION_TYPE_MISSION; }
    uint32_t plan_id() const override;

private:
    /// The last `plan_id`, which is worked out again only once the mission may have changed since.
    struct PlanIdMemo {
        uint32_t id = 0;
        uint16_t count = 0;
        uint32_t change_ms = 0; ///< the mission's last change, as the id was worked out
        /// Worked out in a later millisecond than that change, so that any change after it has another time.
        bool settled = false;
    };

    qx_message next_item_qx_message_id() const override { return MSG_NEXT_WAYPOINT_REQUEST; }
    uint16_t item_count() const override;
    uint16_t max_items() const override;
    bool clear_all_items() override;
    MAV_MISSION_RESULT get_item(const GCS_MAVLINK& link, const mavlink_message_t& message,
                                mavlink_mission_item_int_t& item) const override;
    void begin_replacement(uint16_t count) override;
    void begin_update(uint16_t first) override;
    MAV_MISSION_RESULT store_item(const mavlink_mission_item_int_t& item) override;
    MAV_MISSION_RESULT complete(const GCS_MAVLINK& link) override;
    void timeout(const GCS_MAVLINK& link) override;
    bool store_staged();

    QX_Mission& _mission;
    /// As many commands as the mission can hold: 655 of 24 bytes.
    std::array<Mission_Command, QX_Mission::num_commands_max()> _staged{};
    StagedRange _range;
    mutable PlanIdMemo _plan_id_memo;
};

/// A fence makes sense only whole, so the items are collected and the stored fence stays until the last has come.
class MissionItemProtocol_Fence final : public MissionItemProtocol {
public:
    explicit MissionItemProtocol_Fence(JQ_Fence& fence);

    MAV_MISSION_TYPE mission_type() const override { return MAV_MISSION_TYPE_FENCE; }
    uint32_t plan_id() const override;

    /// Any thread.
    static bool get_item_as_mission_item(uint16_t index, mavlink_mission_item_int_t& item);

private:
    qx_message next_item_qx_message_id() const override { return MSG_NEXT_FENCE_REQUEST; }
    uint16_t item_count() const override { return receiving() ? _new_count : _store.num_stored_items(); }
    uint16_t max_items() const override { return _store.max_items(); }
    bool clear_all_items() override { return _store.write_fence(nullptr, 0); }
    MAV_MISSION_RESULT get_item(const GCS_MAVLINK& link, const mavlink_message_t& message,
                                mavlink_mission_item_int_t& item) const override;
    void begin_replacement(uint16_t count) override;
    void begin_update(uint16_t) override { begin_replacement(_store.num_stored_items()); }
    MAV_MISSION_RESULT store_item(const mavlink_mission_item_int_t& item) override;
    MAV_MISSION_RESULT complete(const GCS_MAVLINK& link) override;
    void timeout(const GCS_MAVLINK& link) override;

    JQ_PolyFence_loader& _store;
    std::array<JQ_PolyFenceItem, JQ_PolyFence_loader::MAX_ITEMS> _new_items{};
    std::array<bool, JQ_PolyFence_loader::MAX_ITEMS> _received{};
    uint16_t _new_count = 0;
};

/// Rally points are collected as the mission is, and go into the store only once the last has come.
class MissionItemProtocol_Rally final : public MissionItemProtocol {
public:
    explicit MissionItemProtocol_Rally(QX_Rally& rally) : _rally(rally) {}

    MAV_MISSION_TYPE mission_type() const override { return MAV_MISSION_TYPE_RALLY; }
    uint32_t plan_id() const override;

    /// Other threads hold the task scheduler's semaphore.
    static bool get_item_as_mission_item(uint16_t index, mavlink_mission_item_int_t& item);

private:
    qx_message next_item_qx_message_id() const override { return MSG_NEXT_RALLY_REQUEST; }
    uint16_t item_count() const override;
    uint16_t max_items() const override;
    bool clear_all_items() override;
    MAV_MISSION_RESULT get_item(const GCS_MAVLINK& link, const mavlink_message_t& message,
                                mavlink_mission_item_int_t& item) const override;
    void begin_replacement(uint16_t count) override;
    void begin_update(uint16_t first) override;
    MAV_MISSION_RESULT store_item(const mavlink_mission_item_int_t& item) override;
    MAV_MISSION_RESULT complete(const GCS_MAVLINK& link) override;
    void timeout(const GCS_MAVLINK& link) override;
    bool store_staged();

    QX_Rally& _rally;
    std::array<RallyLocation, QX_Rally::get_rally_max()> _staged{};
    StagedRange _range;
};
