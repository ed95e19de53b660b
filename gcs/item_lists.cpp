/*
 * Turns the items that a ground station uploads into records of the mission, fence or rally store,
 * and stored records back into items for download. The base class drives an upload:
 * begin_replacement or begin_update, then store_item for each item, then complete. Items wait in
 * arrays meanwhile, and complete is what moves them into the store. The mission and the rally
 * points track their place with a StagedRange, whereas the fence marks what it has received and
 * takes the rest from its store. plan_id identifies the stored list, so that the base class can
 * tell a station when the list has changed during its download.
 */
#include "gcs/item_lists.h"

#include "control/fence/fence.h"
#include "control/mission/mission.h"
#include "control/rally/rally.h"
#include "core/internal_error/internal_error.h"
#include "gcs/gcs_mavlink.h"
#include "logging/logger.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/enums/mav_frame.h"
#include "mavlink/messages/mission_item_int.h"
#include "platform/hal/system.h"

namespace {

using Item = mavlink_mission_item_int_t;

// Ties a fence command of the protocol to the stored type, and says what the command's param1
// carries.
struct FenceCommand {
    enum Param1 : uint8_t { UNUSED, VERTEX_COUNT, RADIUS };

    MAV_CMD id;
    JQ_PolyFenceType type;
    Param1 param1;
};

// Searched by `id` for an upload and by `type` for a download. The first match wins, so a command
// or a type should have one row only; a type without a row can be neither uploaded nor sent.
constexpr FenceCommand FENCE_COMMANDS[] = {
    {MAV_CMD_NAV_FENCE_RETURN_POINT, JQ_PolyFenceType::RETURN_POINT, FenceCommand::UNUSED},
    {MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION, JQ_PolyFenceType::POLYGON_INCLUSION, FenceCommand::VERTEX_COUNT},
    {MAV_CMD_NAV_FENCE_POLYGON_VERTEX_EXCLUSION, JQ_PolyFenceType::POLYGON_EXCLUSION, FenceCommand::VERTEX_COUNT},
    {MAV_CMD_NAV_FENCE_CIRCLE_INCLUSION, JQ_PolyFenceType::CIRCLE_INCLUSION, FenceCommand::RADIUS},
    {MAV_CMD_NAV_FENCE_CIRCLE_EXCLUSION, JQ_PolyFenceType::CIRCLE_EXCLUSION, FenceCommand::RADIUS},
};

// Leaves `fence_item` untouched unless the item is accepted.
MAV_MISSION_RESULT to_fence_item(const Item& item, JQ_PolyFenceItem& fence_item)
{
    // The frame is only checked to be a global one, since x and y are taken as latitude and
    // longitude; which altitude frame it is does not matter and is dropped.
    if (Location::AltFrame frame{}; !GCS_MAVLINK::mavlink_coordinate_frame_to_location_alt_frame(item.frame, frame)) {
        return MAV_MISSION_UNSUPPORTED_FRAME;
    }
    for (const FenceCommand& command : FENCE_COMMANDS) {
        if (command.id == item.command) {
            fence_item = {.type = command.type, .lat = item.x, .lng = item.y};
            if (command.param1 == FenceCommand::VERTEX_COUNT) {
                // Param1 is a float, and a plain cast of one beyond the range of uint8_t is
                // undefined; saturating makes 300 into 255.
                fence_item.vertex_count = saturate_cast<uint8_t>(item.param1);
            } else if (command.param1 == FenceCommand::RADIUS) {
                fence_item.radius_m = item.param1;
            }
            return MAV_MISSION_ACCEPTED;
        }
    }
    return MAV_MISSION_UNSUPPORTED;
}

// Checks all that store_item relies on. The first failure decides the answer, which names the
// offending field for the station.
MAV_MISSION_RESULT check_rally_item(const Item& item)
{
    if (item.command != MAV_CMD_NAV_RALLY_POINT) {
        return MAV_MISSION_UNSUPPORTED;
    }
    if (item.frame != MAV_FRAME_GLOBAL_RELATIVE_ALT && item.frame != MAV_FRAME_GLOBAL_RELATIVE_ALT_INT) {
        return MAV_MISSION_UNSUPPORTED_FRAME;
    }
    if (!check_lat(item.x)) {
        return MAV_MISSION_INVALID_PARAM5_X;
    }
    if (!check_lng(item.y)) {
        return MAV_MISSION_INVALID_PARAM6_Y;
    }
    // The store keeps whole metres in an int16_t, so this bound is what makes the later cast well
    // defined. NaN fails both comparisons and is refused too.
    return item.z >= INT16_MIN && item.z <= INT16_MAX ? MAV_MISSION_ACCEPTED : MAV_MISSION_INVALID_PARAM7;
}

MAV_MISSION_RESULT accepted_if(bool done)
{
    return done ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR;
}

} // namespace

uint16_t MissionItemProtocol_Waypoints::max_items() const
{
    return _mission.num_commands_max();
}

bool MissionItemProtocol_Waypoints::clear_all_items()
{
    return _mission.clear();
}

MAV_MISSION_RESULT MissionItemProtocol_Waypoints::get_item(const GCS_MAVLINK& link, const mavlink_message_t& message,
                                                           Item& item) const
{
    const uint16_t stored_count = _mission.num_commands();
    // Item 0 is let through even when the mission is empty. The count compared is the stored one,
    // as item_count() would give the upload's while one is running.
    if (item.seq != 0 && item.seq >= stored_count) {
        send_count(link, message, stored_count); // the peer's idea of it is out of date
        return MAV_MISSION_ERROR;
    }
    // A record that cannot be read is no news of the count, which the peer has not asked for.
    Mission_Command command;
    if (!_mission.read_cmd_from_storage(item.seq, command) || !QX_Mission::mission_cmd_to_mavlink_int(command, item)) {
        return MAV_MISSION_ERROR;
    }
    item.current = item.seq == _mission.get_current_nav_index();
    return MAV_MISSION_ACCEPTED;
}

// Item 0 is home, which is no part of the plan. A whole mission takes a while to go through, so the id is kept until
// the mission changes; a change in the very millisecond that it was worked out may come after, so that one is not kept.
uint32_t MissionItemProtocol_Waypoints::plan_id() const
{
    const uint16_t count = _mission.num_commands();
    const uint32_t change_ms = _mission.last_change_time_ms();
    const PlanIdMemo& memo = _plan_id_memo;
    // The count is compared besides the time of change, and an unsettled id is never reused. With
    // a change at 5000 ms, an id worked out at 5000 is worked out again on the next call, but one
    // from 5001 is kept.
    if (memo.settled && memo.count == count && memo.change_ms == change_ms) {
        return memo.id;
    }
    const uint32_t id = plan_id_of(count, 1, [&](uint16_t index, Item& item) {
        Mission_Command command;
        return _mission.read_cmd_from_storage(index, command) && QX_Mission::mission_cmd_to_mavlink_int(command, item);
    });
    _plan_id_memo = {.id = id, .count = count, .change_ms = change_ms, .settled = QX_HAL::millis() != change_ms};
    return id;
}

// During an upload this is the growing count, against which the base class checks each sequence
// number before it calls store_item.
uint16_t MissionItemProtocol_Waypoints::item_count() const
{
    return receiving() ? _range.count : _mission.num_commands();
}

// The mission is left alone until the upload is whole; the count is the one it would have had, item by item.
void MissionItemProtocol_Waypoints::begin_replacement(uint16_t count)
{
    // With 3 commands stored and 5 announced the count starts at 3, and rises to 4 and 5 as items
    // 3 and 4 come. With 10 stored and 5 announced it is 5 from the start.
    _range.begin(0, std::min(count, _mission.num_commands()), true);
}

// An update never shortens the list, but may lengthen it by one, as the base class admits a last
// index equal to the count: items 9 to 10 of a mission of 10 make it 11.
void MissionItemProtocol_Waypoints::begin_update(uint16_t first)
{
    _range.begin(first, _mission.num_commands(), false);
}

MAV_MISSION_RESULT MissionItemProtocol_Waypoints::store_item(const Item& item)
{
    Mission_Command command;
    const MAV_MISSION_RESULT result = QX_Mission::mavlink_int_to_mission_cmd(item, command);
    if (result != MAV_MISSION_ACCEPTED) {
        return result;
    }
    // A jump may lead to a command that exists or to one that this upload has still to bring, but
    // not to home. If 5 items go to an empty mission, item 1 may jump to 4, which is beyond the
    // count so far but not beyond last_index(); a jump to 5 is refused.
    if (command.id == MAV_CMD_DO_JUMP) {
        const uint16_t target = command.content.jump.target;
        if (target == 0 || (target >= item_count() && target > last_index())) {
            return MAV_MISSION_ERROR;
        }
    }
    if (item.seq >= _staged.size()) {
        return MAV_MISSION_ERROR; // beyond what the mission can hold
    }
    command.index = item.seq;
    _staged[item.seq] = command;
    // Comes last, so that a refused item does not move `end`, up to which store_staged writes.
    _range.take(item.seq);
    return MAV_MISSION_ACCEPTED;
}

// Readers of the mission, on other threads, see the old one or the new one, never a part of each.
bool MissionItemProtocol_Waypoints::store_staged()
{
    WITH_SEMAPHORE(QX_Mission::get_semaphore());
    // Checked with the semaphore held, so that no other holder can shorten the mission between
    // this test and the writes.
    if (_range.first > _mission.num_commands()) {
        return false; // the mission has been cut short since, and the items would leave a gap
    }
    for (uint16_t index = _range.first; index < _range.end; index++) {
        if (!_mission.write_cmd_to_storage(index, _staged[index])) {
            return false;
        }
    }
    // A new list of 4 over a mission of 10 gives 4, and one of 12 gives 12. An update of items 3
    // to 5 gives max(10, 6) = 10, which keeps the commands behind it.
    const uint16_t count = _range.final_count(_mission.num_commands());
    _mission.truncate(count);
    _mission.extend(count);
    return true;
}

MAV_MISSION_RESULT MissionItemProtocol_Waypoints::complete(const GCS_MAVLINK& link)
{
    if (!store_staged()) {
        return MAV_MISSION_ERROR;
    }
    link.send_text(MAV_SEVERITY_INFO, "Flight plan received");
    if (QX_Logger* const logger = QX::logger()) {
        logger->Write_EntireMission();
    }
    return MAV_MISSION_ACCEPTED;
}

// Runs before the base class ends the upload. The staged items need no clearing, as the next
// upload starts by resetting `_range`.
void MissionItemProtocol_Waypoints::timeout(const GCS_MAVLINK& link)
{
    link.send_text(MAV_SEVERITY_WARNING, "Mission upload timeout");
}

MissionItemProtocol_Fence::MissionItemProtocol_Fence(JQ_Fence& fence) : _store(fence.polyfence()) {}

// Static, so it reaches the fence through QX::fence() and has to allow for there being none. It
// overwrites the whole item, which is why the base class fills in the target only afterwards.
bool MissionItemProtocol_Fence::get_item_as_mission_item(uint16_t index, Item& item)
{
    JQ_PolyFenceItem stored;
    if (QX::fence() == nullptr || !QX::fence()->polyfence().get_item(index, stored)) {
        return false;
    }
    for (const FenceCommand& command : FENCE_COMMANDS) {
        if (command.type == stored.type) {
            item = {.seq = index,
                    .command = command.id,
                    .param1 = command.param1 == FenceCommand::RADIUS ? stored.radius_m : float(stored.vertex_count),
                    .x = stored.lat,
                    .y = stored.lng,
                    .mission_type = MAV_MISSION_TYPE_FENCE};
            return true;
        }
    }
    // The record was read but its type has no row in FENCE_COMMANDS.
    QX_INTERNAL_ERROR(flow_of_ctrl);
    return false;
}

// From the stored records as they are: what no station could be sent is part of the fence all the same.
uint32_t MissionItemProtocol_Fence::plan_id() const
{
    return plan_id_of(_store.num_stored_items(), 0, [&](uint16_t index, Item& item) {
        JQ_PolyFenceItem stored;
        if (!_store.get_item(index, stored)) {
            return false;
        }
        // The type's own number serves as the command, so no row in FENCE_COMMANDS is needed.
        // Radius and vertex count each have a field, so a change of either counts whatever the
        // type.
        item = {.command = uint16_t(stored.type),
                .param1 = stored.radius_m,
                .param2 = float(stored.vertex_count),
                .x = stored.lat,
                .y = stored.lng};
        return true;
    });
}

MAV_MISSION_RESULT MissionItemProtocol_Fence::get_item(const GCS_MAVLINK&, const mavlink_message_t&, Item& item) const
{
    if (item.seq > _store.num_stored_items()) {
        return MAV_MISSION_INVALID_SEQUENCE;
    }
    return accepted_if(get_item_as_mission_item(item.seq, item));
}

void MissionItemProtocol_Fence::begin_replacement(uint16_t count)
{
    _new_count = count;
    // Old entries may stay in `_new_items`: those not marked as received are overwritten from the
    // store in complete.
    _received = {};
}

MAV_MISSION_RESULT MissionItemProtocol_Fence::store_item(const Item& item)
{
    // An update takes the stored count as `_new_count`, so it can replace fence items but not add
    // any.
    if (item.seq >= _new_count) {
        return MAV_MISSION_INVALID_SEQUENCE;
    }
    // The mark may precede the conversion, because a refusal ends the upload and the next one
    // clears the marks.
    _received[item.seq] = true;
    return to_fence_item(item, _new_items[item.seq]);
}

MAV_MISSION_RESULT MissionItemProtocol_Fence::complete(const GCS_MAVLINK& link)
{
    for (uint16_t index = 0; index < _new_count; index++) {
        // Fills the gaps of an update, since write_fence takes the whole list. If items 2 and 3 of
        // 8 were sent, 0, 1 and 4 to 7 are read back from the store, which still holds the old
        // fence at this point.
        if (!_received[index] && !_store.get_item(index, _new_items[index])) {
            link.send_text(MAV_SEVERITY_INFO, "Error replacing item (%u)", unsigned(index));
            return MAV_MISSION_ERROR;
        }
    }
    return accepted_if(_store.write_fence(_new_items.data(), _new_count));
}

void MissionItemProtocol_Fence::timeout(const GCS_MAVLINK& link)
{
    link.send_text(MAV_SEVERITY_WARNING, "Fence upload timeout");
}

uint16_t MissionItemProtocol_Rally::item_count() const
{
    return receiving() ? _range.count : _rally.get_rally_total();
}

uint16_t MissionItemProtocol_Rally::max_items() const
{
    return _rally.get_rally_max();
}

bool MissionItemProtocol_Rally::clear_all_items()
{
    _rally.truncate(0);
    return true;
}

bool MissionItemProtocol_Rally::get_item_as_mission_item(uint16_t index, Item& item)
{
    RallyLocation point;
    // A plain cast would wrap index 256 to 0 and answer with the first point.
    if (QX::rally() == nullptr || !QX::rally()->get_rally_point_with_index(saturate_cast<uint8_t>(index), point)) {
        return false;
    }
    // Both accepted frames come back as this one, as the store does not keep the frame.
    item = {.seq = index,
            .frame = MAV_FRAME_GLOBAL_RELATIVE_ALT,
            .command = MAV_CMD_NAV_RALLY_POINT,
            .x = point.lat,
            .y = point.lng,
            .z = float(point.alt_m),
            .mission_type = MAV_MISSION_TYPE_RALLY};
    return true;
}

uint32_t MissionItemProtocol_Rally::plan_id() const
{
    return plan_id_of(_rally.get_rally_total(), 0, get_item_as_mission_item);
}

MAV_MISSION_RESULT MissionItemProtocol_Rally::get_item(const GCS_MAVLINK&, const mavlink_message_t&, Item& item) const
{
    return get_item_as_mission_item(item.seq, item) ? MAV_MISSION_ACCEPTED : MAV_MISSION_INVALID_SEQUENCE;
}

// As with the mission, the store is left alone until the upload is whole.
void MissionItemProtocol_Rally::begin_replacement(uint16_t count)
{
    _range.begin(0, std::min<uint16_t>(count, _rally.get_rally_total()), true);
}

void MissionItemProtocol_Rally::begin_update(uint16_t first)
{
    _range.begin(first, _rally.get_rally_total(), false);
}

MAV_MISSION_RESULT MissionItemProtocol_Rally::store_item(const Item& item)
{
    if (const MAV_MISSION_RESULT result = check_rally_item(item); result != MAV_MISSION_ACCEPTED) {
        return result;
    }
    if (item.seq >= _staged.size()) {
        return MAV_MISSION_ERROR; // beyond what the store can hold
    }
    // The cast drops the fraction, so 12.9 m is stored as 12. check_rally_item has already ruled
    // out values that do not fit.
    _staged[item.seq] = {.lat = item.x, .lng = item.y, .alt_m = int16_t(item.z)};
    _range.take(item.seq);
    return MAV_MISSION_ACCEPTED;
}

bool MissionItemProtocol_Rally::store_staged()
{
    if (_range.first > _rally.get_rally_total()) {
        return false; // the points have been cut short since, and these would leave a gap
    }
    for (uint16_t index = _range.first; index < _range.end; index++) {
        const RallyLocation& point = _staged[index];
        // The total is read afresh for each point, as appending raises it. With 3 points stored
        // and 5 staged, 0 to 2 are overwritten, and 3 and 4 appended.
        if (!(index < _rally.get_rally_total() ? _rally.set_rally_point_with_index(uint8_t(index), point)
                                               : _rally.append(point))) {
            return false;
        }
    }
    // Drops what is left of a longer old list: 2 new points over 3 leave 2. After an update the
    // count is at least the present total, so nothing is cut.
    _rally.truncate(uint8_t(_range.final_count(_rally.get_rally_total())));
    return true;
}

MAV_MISSION_RESULT MissionItemProtocol_Rally::complete(const GCS_MAVLINK&)
{
    if (!store_staged()) {
        return MAV_MISSION_ERROR;
    }
    if (QX_Logger* const logger = QX::logger()) {
        logger->Write_Rally();
    }
    return MAV_MISSION_ACCEPTED;
}

void MissionItemProtocol_Rally::timeout(const GCS_MAVLINK& link)
{
    link.send_text(MAV_SEVERITY_WARNING, "Rally upload timeout");
}
