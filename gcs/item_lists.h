#pragma once

// The three lists that the mission protocol transfers, each between MISSION_ITEM_INT and its own store.

#include "control/fence/polyfence.h"
#include "gcs/item_protocol.h"

class JQ_Fence;
class QX_Mission;
class QX_Rally;

/// Items go into the mission as they come, so an upload that fails leaves those it has delivered.
class MissionItemProtocol_Waypoints final : public MissionItemProtocol {
public:
    explicit MissionItemProtocol_Waypoints(QX_Mission& mission) : _mission(mission) {}

    MAV_MISSION_TYPE mission_type() const override { return MAV_MISSION_TYPE_MISSION; }

private:
    qx_message next_item_qx_message_id() const override { return MSG_NEXT_WAYPOINT_REQUEST; }
    uint16_t item_count() const override;
    uint16_t max_items() const override;
    bool clear_all_items() override;
    MAV_MISSION_RESULT get_item(const GCS_MAVLINK& link, const mavlink_message_t& message,
                                mavlink_mission_item_int_t& item) const override;
    void begin_replacement(uint16_t count) override;
    MAV_MISSION_RESULT store_item(const mavlink_mission_item_int_t& item) override;
    MAV_MISSION_RESULT complete(const GCS_MAVLINK& link) override;
    void timeout(const GCS_MAVLINK& link) override;

    QX_Mission& _mission;
};

/// A fence makes sense only whole, so the items are collected and the stored fence stays until the last has come.
class MissionItemProtocol_Fence final : public MissionItemProtocol {
public:
    explicit MissionItemProtocol_Fence(JQ_Fence& fence);

    MAV_MISSION_TYPE mission_type() const override { return MAV_MISSION_TYPE_FENCE; }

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
    void begin_update() override { begin_replacement(_store.num_stored_items()); }
    MAV_MISSION_RESULT store_item(const mavlink_mission_item_int_t& item) override;
    MAV_MISSION_RESULT complete(const GCS_MAVLINK& link) override;
    void timeout(const GCS_MAVLINK& link) override;

    JQ_PolyFence_loader& _store;
    std::array<JQ_PolyFenceItem, JQ_PolyFence_loader::MAX_ITEMS> _new_items{};
    std::array<bool, JQ_PolyFence_loader::MAX_ITEMS> _received{};
    uint16_t _new_count = 0;
};

class MissionItemProtocol_Rally final : public MissionItemProtocol {
public:
    explicit MissionItemProtocol_Rally(QX_Rally& rally) : _rally(rally) {}

    MAV_MISSION_TYPE mission_type() const override { return MAV_MISSION_TYPE_RALLY; }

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
    MAV_MISSION_RESULT store_item(const mavlink_mission_item_int_t& item) override;
    MAV_MISSION_RESULT complete(const GCS_MAVLINK& link) override;
    void timeout(const GCS_MAVLINK& link) override;

    QX_Rally& _rally;
};
