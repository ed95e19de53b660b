#include "logging/download.h"

#include "gcs/channel.h"
#include "logging/logger.h"
#include "mavlink/messages/log_data.h"
#include "mavlink/messages/log_entry.h"
#include "mavlink/messages/log_erase.h"
#include "mavlink/messages/log_request_data.h"
#include "mavlink/messages/log_request_end.h"
#include "mavlink/messages/log_request_list.h"
#include "platform/hal/gpio.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"

#include <algorithm>

namespace {

constexpr uint32_t CLIENT_SILENCE_MS = 10000;
constexpr uint32_t MAX_HEARTBEAT_AGE_MS = 3000;
/// A transfer that has sent nothing for this long, over a link that takes nothing, may be ended by any station, or it
/// would keep every other one out for good.
constexpr uint32_t STALLED_TRANSFER_MS = 5000;

/// LOG_DATA messages in one step. Without flow control, a faster sender would overrun a radio's buffer.
uint8_t packet_budget(mavlink_channel_t link)
{
    if (link == MAVLINK_COMM_0 && hal.gpio->usb_connected()) {
        return 250;
    }
    return have_flow_control(link) ? 80 : 1;
}

void report_busy(mavlink_channel_t link)
{
    send_text_to(link, MAV_SEVERITY_INFO, "Log download in progress");
}

} // namespace

bool QX_Logger_Download::client_recently_heard() const
{
    const uint32_t last_message_ms = _last_message_ms;
    return QX_HAL::millis() - last_message_ms < CLIENT_SILENCE_MS;
}

void QX_Logger_Download::handle_log_message(mavlink_channel_t link, const mavlink_message_t& message)
{
    if (!_front.writes_enabled() || _front.vehicle_is_armed()) {
        return;
    }
    _last_message_ms = QX_HAL::millis();
    WITH_SEMAPHORE(_semaphore);
    switch (message.msgid) {
    case mavlink_log_request_list_t::ID:
        handle_log_request_list(link, message);
        break;
    case mavlink_log_request_data_t::ID:
        handle_log_request_data(link, message);
        break;
    case mavlink_log_erase_t::ID:
        _front.EraseAll();
        break;
    case mavlink_log_request_end_t::ID:
        if (may_end(message)) {
            end();
        }
        break;
    }
}

// A station ends every download of its own, and one that has finished may do so just after another station's has
// begun; only the station whose transfer runs ends it, unless the transfer has stalled.
bool QX_Logger_Download::may_end(const mavlink_message_t& request) const
{
    return _state == State::IDLE || (request.sysid == _requester_sysid && request.compid == _requester_compid) ||
           QX_HAL::millis() - _last_progress_ms > STALLED_TRANSFER_MS;
}

void QX_Logger_Download::begin_transfer(State state, mavlink_channel_t link, const mavlink_message_t& request)
{
    _link = link;
    _requester_sysid = request.sysid;
    _requester_compid = request.compid;
    _last_progress_ms = QX_HAL::millis();
    _state = state;
}

void QX_Logger_Download::end()
{
    WITH_SEMAPHORE(_semaphore);
    _state = State::IDLE;
    _front.end_log_reading();
}

void QX_Logger_Download::handle_log_request_list(mavlink_channel_t link, const mavlink_message_t& message)
{
    if (_state != State::IDLE) {
        report_busy(link);
        return;
    }
    const auto request = mavlink::decode<mavlink_log_request_list_t>(message);
    // Logs that could not be counted are not "no logs": the backend has said why, and the station asks again.
    const std::optional<uint16_t> count = _front.get_num_logs();
    if (!count) {
        return;
    }
    _num_logs = *count;
    _last_entry = std::min(_num_logs, request.end);
    _next_entry = std::min(std::max<uint16_t>(request.start, 1), _last_entry);
    begin_transfer(State::LISTING, link, message);
    handle_log_send_listing();
}

void QX_Logger_Download::handle_log_request_data(mavlink_channel_t link, const mavlink_message_t& message)
{
    if (_state != State::IDLE) {
        if (link != _link) {
            report_busy(link);
        }
        return;
    }
    const auto request = mavlink::decode<mavlink_log_request_data_t>(message);
    if (const std::optional<uint16_t> count = _front.get_num_logs(); !count || request.id == 0 || request.id > *count) {
        return;
    }
    // The log being written is closed and its tail written before its size is taken, so the copy is the whole file.
    _front.begin_log_reading(request.id);
    uint32_t size = 0;
    uint32_t time_utc = 0;
    uint32_t end_page = 0;
    _front.get_log_info(request.id, size, time_utc);
    _front.get_log_boundaries(request.id, _start_page, end_page);

    _sending_entry = request.id;
    _offset = request.ofs;
    _remaining = request.ofs < size ? std::min(size - request.ofs, request.count) : 0;
    begin_transfer(State::SENDING, link, message);
    handle_log_send();
}

void QX_Logger_Download::handle_log_send()
{
    WITH_SEMAPHORE(_semaphore);
    if (hal.util->get_soft_armed()) {
        return;
    }
    if (_state == State::LISTING) {
        handle_log_send_listing();
    } else if (_state == State::SENDING) {
        handle_log_sending();
    }
}

/// An overdue heartbeat goes first, or the ground station would take the busy link for a lost one.
bool QX_Logger_Download::link_ready(uint8_t payload_length) const
{
    if (!have_payload_space(_link, payload_length)) {
        gcs_out_of_space_to_send_count(_link);
        return false;
    }
    return QX_HAL::millis() - last_heartbeat_time_ms(_link) <= MAX_HEARTBEAT_AGE_MS;
}

void QX_Logger_Download::handle_log_send_listing()
{
    if (!link_ready(mavlink_log_entry_t::LENGTH)) {
        return;
    }
    mavlink_log_entry_t entry{.id = _next_entry, .num_logs = _num_logs, .last_log_num = _last_entry};
    if (_next_entry != 0) {
        _front.get_log_info(_next_entry, entry.size, entry.time_utc);
    }
    if (!send_mavlink(_link, entry)) {
        return;
    }
    _last_progress_ms = QX_HAL::millis();
    if (_next_entry++ >= _last_entry) {
        _state = State::IDLE;
    }
}

void QX_Logger_Download::handle_log_sending()
{
    uint8_t budget = packet_budget(_link);
    while (budget > 0 && _state == State::SENDING && handle_log_send_data()) {
        --budget;
    }
}

bool QX_Logger_Download::handle_log_send_data()
{
    if (!link_ready(mavlink_log_data_t::LENGTH)) {
        return false;
    }
    mavlink_log_data_t packet{.id = _sending_entry, .ofs = _offset};
    const uint16_t wanted = std::min<uint32_t>(_remaining, packet.data.size());
    packet.count =
        std::max<int16_t>(_front.get_log_data(_sending_entry, _start_page, _offset, wanted, packet.data.data()), 0);
    if (!send_mavlink(_link, packet)) {
        return false;
    }
    _last_progress_ms = QX_HAL::millis();
    _offset += packet.count;
    _remaining -= packet.count;
    if (packet.count < packet.data.size() || _remaining == 0) {
        _state = State::IDLE;
    }
    return true;
}
