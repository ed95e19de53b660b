#include "gcs/item_protocol.h"

#include "control/mission/mission.h"
#include "core/bytes/byte_writer.h"
#include "core/internal_error/internal_error.h"
#include "core/math/crc.h"
#include "gcs/gcs_mavlink.h"
#include "mavlink/messages/mission_ack.h"
#include "mavlink/messages/mission_count.h"
#include "mavlink/messages/mission_item.h"
#include "mavlink/messages/mission_item_int.h"
#include "mavlink/messages/mission_request.h"
#include "mavlink/messages/mission_request_int.h"
#include "mavlink/messages/mission_write_partial_list.h"
#include "platform/hal/system.h"

#include <algorithm>
#include <utility>

namespace {

constexpr uint32_t UPLOAD_TIMEOUT_MS = 8000;
constexpr uint32_t REQUEST_INTERVAL_MS = 1000;

} // namespace

void send_mission_ack(const GCS_MAVLINK& link, const mavlink_message_t& message, uint8_t mission_type,
                      MAV_MISSION_RESULT result)
{
    link.send(mavlink_mission_ack_t{message.sysid, message.compid, result, mission_type});
}

void MissionItemProtocol::acknowledge(const GCS_MAVLINK& link, const mavlink_message_t& message,
                                      MAV_MISSION_RESULT result) const
{
    acknowledge(link, message.sysid, message.compid, result);
}

// Every acceptance names the stored list by its `opaque_id`, as the standard has it: the answer to a repeated final
// item too, which goes to the one station that lost the first and would otherwise record no id of the plan it made.
void MissionItemProtocol::acknowledge(const GCS_MAVLINK& link, uint8_t system_id, uint8_t component_id,
                                      MAV_MISSION_RESULT result) const
{
    link.send(mavlink_mission_ack_t{system_id, component_id, result, mission_type(),
                                    result == MAV_MISSION_ACCEPTED ? plan_id() : 0});
}

void MissionItemProtocol::send_count(const GCS_MAVLINK& link, const mavlink_message_t& message, uint16_t count) const
{
    link.send(mavlink_mission_count_t{message.sysid, message.compid, count, mission_type(), plan_id()});
}

uint32_t MissionItemProtocol::next_plan_crc(uint32_t crc, uint16_t count)
{
    std::array<uint8_t, sizeof(count)> bytes{};
    ByteWriter(bytes).u16_le(count);
    return crc_crc32(crc, bytes);
}

uint32_t MissionItemProtocol::next_plan_crc(uint32_t crc, const mavlink_mission_item_int_t& item)
{
    return crc_crc32(crc, mavlink::encode(item));
}

MissionItemProtocol::Download* MissionItemProtocol::download_of(const mavlink_message_t& message)
{
    const auto found = std::ranges::find_if(_downloads, [&](const Download& download) {
        return download.running && download.system_id == message.sysid && download.component_id == message.compid;
    });
    return found != _downloads.end() ? &*found : nullptr;
}

void MissionItemProtocol::start_download(const mavlink_message_t& message, uint32_t plan)
{
    Download* download = download_of(message);
    if (download == nullptr) {
        download = &*std::ranges::min_element(_downloads, [](const Download& a, const Download& b) {
            return std::pair(a.running, a.started) < std::pair(b.running, b.started);
        });
    }
    *download = {.system_id = message.sysid,
                 .component_id = message.compid,
                 .plan_id = plan,
                 .started = _downloads_started++,
                 .running = true};
}

void MissionItemProtocol::end_download(const mavlink_message_t& message)
{
    if (Download* const download = download_of(message)) {
        *download = {};
    }
}

// Whoever changes the list, a station, a script or a file, a station that counted the old one must not be given an
// item of the new one in its place: it would hold a plan that the vehicle never had. Its download is ended, and every
// request of it answered so, until the station counts the list again.
bool MissionItemProtocol::check_plan_unchanged(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    const Download* const download = download_of(message);
    if (download == nullptr || download->plan_id == plan_id()) {
        return true;
    }
    acknowledge(link, message, MAV_MISSION_OPERATION_CANCELLED);
    return false;
}

void MissionItemProtocol::handle_mission_ack(const mavlink_message_t& message)
{
    end_download(message);
}

// MAVLink 1 has no room for the mission type, so the peer would take every answer to be about the mission.
bool MissionItemProtocol::check_link_version(const GCS_MAVLINK& link, const mavlink_message_t& message) const
{
    if (mission_type() == MAV_MISSION_TYPE_MISSION || !link.sending_mavlink1()) {
        return true;
    }
    link.send_text(MAV_SEVERITY_WARNING, "Need mavlink2 for item transfer");
    acknowledge(link, message, MAV_MISSION_UNSUPPORTED);
    return false;
}

bool MissionItemProtocol::check_not_receiving(const GCS_MAVLINK& link, const mavlink_message_t& message) const
{
    if (receiving()) {
        acknowledge(link, message, MAV_MISSION_DENIED);
    }
    return !receiving();
}

void MissionItemProtocol::handle_mission_request_list(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    if (check_link_version(link, message) && check_not_receiving(link, message)) {
        start_download(message, plan_id());
        send_count(link, message, item_count());
    }
}

bool MissionItemProtocol::fetch(const GCS_MAVLINK& link, const mavlink_message_t& message, uint16_t seq,
                                mavlink_mission_item_int_t& item) const
{
    item = {.seq = seq};
    if (const MAV_MISSION_RESULT result = get_item(link, message, item); result != MAV_MISSION_ACCEPTED) {
        acknowledge(link, message, result);
        return false;
    }
    item.target_system = message.sysid;
    item.target_component = message.compid;
    item.mission_type = mission_type();
    return true;
}

void MissionItemProtocol::handle_mission_request_int(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    const uint16_t seq = mavlink::decode<mavlink_mission_request_int_t>(message).seq;
    mavlink_mission_item_int_t item;
    if (check_link_version(link, message) && check_not_receiving(link, message) &&
        check_plan_unchanged(link, message) && fetch(link, message, seq, item)) {
        link.send(item);
    }
}

void MissionItemProtocol::handle_mission_request(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    const uint16_t seq = mavlink::decode<mavlink_mission_request_t>(message).seq;
    mavlink_mission_item_int_t item_int;
    if (!check_link_version(link, message) || !check_plan_unchanged(link, message) ||
        !fetch(link, message, seq, item_int)) {
        return;
    }
    mavlink_mission_item_t item;
    const MAV_MISSION_RESULT result = QX_Mission::convert_MISSION_ITEM_INT_to_MISSION_ITEM(item_int, item);
    if (result == MAV_MISSION_ACCEPTED) {
        link.send(item);
    } else {
        acknowledge(link, message, result);
    }
}

void MissionItemProtocol::handle_mission_clear_all(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    _finished.reset();
    acknowledge(link, message, !receiving() && clear_all_items() ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR);
}

bool MissionItemProtocol::is_uploader(const mavlink_message_t& message) const
{
    return message.sysid == _upload.system_id && message.compid == _upload.component_id;
}

// A ground station may start its own upload again, but not take another's over.
bool MissionItemProtocol::make_way_for_upload(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    if (is_uploader(message)) {
        _upload = {};
    }
    if (!check_not_receiving(link, message)) {
        return false;
    }
    end_download(message); // the station knows the list that it changes
    return true;
}

void MissionItemProtocol::handle_mission_count(GCS_MAVLINK& link, const mavlink_message_t& message)
{
    forget_finished_upload_of(message);
    if (!check_link_version(link, message) || !make_way_for_upload(link, message)) {
        return;
    }
    const uint16_t count = mavlink::decode<mavlink_mission_count_t>(message).count;
    if (count > max_items()) {
        acknowledge(link, message, MAV_MISSION_NO_SPACE);
        link.send_text(MAV_SEVERITY_WARNING, "Only %u items are supported", unsigned(max_items()));
        return;
    }
    begin_replacement(count);
    if (count == 0) {
        acknowledge(link, message, complete(link));
    } else {
        start_requesting(link, message, 0, count - 1);
    }
}

void MissionItemProtocol::handle_mission_write_partial_list(GCS_MAVLINK& link, const mavlink_message_t& message)
{
    forget_finished_upload_of(message);
    if (!make_way_for_upload(link, message)) {
        return;
    }
    const auto range = mavlink::decode<mavlink_mission_write_partial_list_t>(message);
    if (range.start_index < 0 || range.end_index < range.start_index || range.end_index > item_count()) {
        link.send_text(MAV_SEVERITY_WARNING, "Flight plan update rejected");
        acknowledge(link, message, MAV_MISSION_ERROR);
        return;
    }
    begin_update(uint16_t(range.start_index));
    start_requesting(link, message, uint16_t(range.start_index), uint16_t(range.end_index));
}

void MissionItemProtocol::start_requesting(GCS_MAVLINK& link, const mavlink_message_t& message, uint16_t first,
                                           uint16_t last)
{
    const uint32_t now_ms = QX_HAL::millis();
    _upload = {.link = &link,
               .system_id = message.sysid,
               .component_id = message.compid,
               .next_index = first,
               .last_index = last,
               .last_item_ms = now_ms,
               .last_request_ms = now_ms};
    link.send_message(next_item_qx_message_id());
}

void MissionItemProtocol::queued_request_send()
{
    if (receiving()) {
        _upload.link->send(
            mavlink_mission_request_t{_upload.system_id, _upload.component_id, _upload.next_index, mission_type()});
        _upload.last_request_ms = QX_HAL::millis();
    }
}

// Another station's item is refused to that station, on the link that it came over, whatever its sequence number:
// the uploader's link would carry it to a station that could take the refusal for its own.
void MissionItemProtocol::handle_mission_item(const GCS_MAVLINK& from, const mavlink_message_t& message,
                                              const mavlink_mission_item_int_t& item)
{
    if (!receiving()) {
        QX_INTERNAL_ERROR(gcs_bad_link);
        return;
    }
    if (!is_uploader(message)) {
        return acknowledge(from, message,
                           repeats_final_item(message, item) ? MAV_MISSION_ACCEPTED : MAV_MISSION_DENIED);
    }
    GCS_MAVLINK& link = *_upload.link;
    if (item.seq != _upload.next_index) {
        return acknowledge(link, message, MAV_MISSION_INVALID_SEQUENCE);
    }
    const MAV_MISSION_RESULT result = item.seq <= item_count() ? store_item(item) : MAV_MISSION_ERROR;
    if (result != MAV_MISSION_ACCEPTED) {
        return end_upload(result);
    }
    if (item.seq == _upload.last_index) {
        const MAV_MISSION_RESULT completion = complete(link);
        const FinishedUpload finished{_upload.system_id, _upload.component_id, item, plan_id()};
        end_upload(completion);
        if (completion == MAV_MISSION_ACCEPTED) {
            _finished = finished;
        }
        return;
    }

    _upload.last_item_ms = QX_HAL::millis();
    _upload.next_index++;
    if (link.check_payload_space(mavlink_mission_request_t::LENGTH)) {
        queued_request_send();
    } else {
        link.send_message(next_item_qx_message_id());
    }
}

// A station that has lost the final acceptance sends the final item again. Answering that with an error would tell it
// that a list which was stored had failed; it gets the acceptance again for as long as the list is the one that its
// upload made, whatever other stations asked meanwhile: an upload of theirs refused, broken off or still running
// leaves it so. An earlier item, or another item, is still an error, as nothing of it is being received.
// The station that starts another upload has moved on from the one before; another station's request leaves it alone.
void MissionItemProtocol::forget_finished_upload_of(const mavlink_message_t& message)
{
    if (_finished && message.sysid == _finished->system_id && message.compid == _finished->component_id) {
        _finished.reset();
    }
}

bool MissionItemProtocol::repeats_final_item(const mavlink_message_t& message,
                                             const mavlink_mission_item_int_t& item) const
{
    return _finished && message.sysid == _finished->system_id && message.compid == _finished->component_id &&
           mavlink::encode(item) == mavlink::encode(_finished->final_item) && plan_id() == _finished->plan_id;
}

void MissionItemProtocol::handle_item_outside_upload(const GCS_MAVLINK& link, const mavlink_message_t& message,
                                                     const mavlink_mission_item_int_t& item)
{
    acknowledge(link, message, repeats_final_item(message, item) ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR);
}

void MissionItemProtocol::end_upload(MAV_MISSION_RESULT result)
{
    _upload.link->send(mavlink_mission_ack_t{_upload.system_id, _upload.component_id, result, mission_type(),
                                             result == MAV_MISSION_ACCEPTED ? plan_id() : 0});
    _upload = {};
}

void MissionItemProtocol::update()
{
    if (!receiving()) {
        return;
    }
    const uint32_t now_ms = QX_HAL::millis();
    if (now_ms - _upload.last_item_ms > UPLOAD_TIMEOUT_MS) {
        timeout(*_upload.link);
        end_upload(MAV_MISSION_OPERATION_CANCELLED);
    } else if (now_ms - _upload.last_request_ms > REQUEST_INTERVAL_MS + _upload.link->get_stream_slowdown_ms()) {
        _upload.last_request_ms = now_ms;
        _upload.link->send_message(next_item_qx_message_id());
    }
}
