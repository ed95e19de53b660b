#include "gcs/parameters.h"

#include "core/board_config/board_config.h"
#include "core/math/scalar.h"
#include "core/param/value.h"
#include "gcs/services.h"
#include "gcs/wire.h"
#include "logging/log_record.h"
#include "mavlink/messages/param_request_list.h"
#include "mavlink/messages/param_set.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace {

constexpr uint16_t NO_INDEX = UINT16_MAX;
constexpr int16_t BY_NAME = -1;
constexpr uint32_t MAX_LIST_TIME_US = 1000;
constexpr uint32_t MAX_BURST_WITHOUT_FLOW_CONTROL = 5;

/// As long as a reply waits for room before it is given up: the station asks again if it still listens.
constexpr uint32_t MAX_REPLY_WAIT_MS = 2000;

/// The list's allowance, in bytes for each millisecond and each kB/s of the port's rate.
constexpr uint64_t BANDWIDTH_FACTOR = 26;

/// The value of the parameter at `token`, under its full name.
mavlink_param_value_t describe(const QX_Param& param, qx_var_type type, const QX_Param::ParamToken& token)
{
    mavlink_param_value_t value{.param_value = param.cast_to_float(type), .param_type = mav_param_type(type)};
    param.copy_name_token(token, value.param_id.data(), value.param_id.size(), true);
    return value;
}

mavlink_param_value_t describe(const char* name, qx_var_type type, float number)
{
    mavlink_param_value_t value{.param_value = number, .param_type = mav_param_type(type)};
    mavlink::set_text(value.param_id, name);
    return value;
}

std::optional<mavlink_param_value_t> look_up(const mavlink_param_request_read_t& request)
{
    qx_var_type type = VarType_None;
    if (request.param_index == BY_NAME) {
        const auto name = mavlink::terminated(request.param_id);
        const QX_Param* const param = QX_Param::find(name.data(), &type);
        if (param == nullptr || !ParamValue::is_scalar(type)) {
            return std::nullopt;
        }
        return describe(name.data(), type, param->cast_to_float(type));
    }
    QX_Param::ParamToken token;
    const QX_Param* const param = QX_Param::find_by_index(static_cast<uint16_t>(request.param_index), &type, &token);
    return param != nullptr ? std::optional(describe(*param, type, token)) : std::nullopt;
}

bool is_writable(const QX_Param& param, uint16_t flags)
{
    const bool guarded = (flags & QX_ParamRow::FLAG_GUARDED) != 0 && !QX_BoardConfig::allow_guarded_parameters();
    return !guarded && !param.is_read_only();
}

} // namespace

MAV_PARAM_TYPE mav_param_type(qx_var_type type)
{
    switch (type) {
    case VarType_Int8:
        return MAV_PARAM_TYPE_INT8;
    case VarType_Int16:
        return MAV_PARAM_TYPE_INT16;
    case VarType_Int32:
        return MAV_PARAM_TYPE_INT32;
    default:
        return MAV_PARAM_TYPE_REAL32;
    }
}

void ParameterLookups::request(mavlink_channel_t chan, const mavlink_param_request_read_t& request)
{
    if (_param_requests.space() == 0) {
        return;
    }
    if (!mavlink_wire(chan).has_room_for_reply(mavlink_param_value_t::LENGTH)) {
        gcs_out_of_space_to_send_count(chan);
        MavlinkWire::reserve_room();
        // A channel without room has one request answered at a time, or one that takes nothing but keeps asking would
        // fill the queue that all channels share, and the requests of the others would be dropped.
        if (_unanswered[chan] > 0) {
            return;
        }
    }
    _unanswered[chan]++;
    _param_requests.push({chan, request});
    if (!_param_timer_registered) {
        _param_timer_registered = true;
        hal.scheduler->register_io_process(QX_HAL::MemberProc::bind<&ParameterLookups::look_up_next>(this));
    }
}

void ParameterLookups::look_up_next()
{
    // Counting here, even when nothing is asked, spares the main loop that work after the tree has changed.
    const uint16_t count = QX_Param::count_parameters();

    pending_param_request request;
    if (_param_replies.space() == 0 || !_param_requests.pop(request)) {
        return;
    }
    if (auto value = look_up(request.message)) {
        value->param_count = count;
        value->param_index = static_cast<uint16_t>(request.message.param_index);
        _param_replies.push({request.chan, *value});
    } else {
        _unanswered[request.chan]--;
    }
}

uint32_t ParameterLookups::send_parameter_async_replies()
{
    uint32_t sent = 0;
    const uint32_t now_ms = QX_HAL::millis();
    const mavlink::MessageInfo& info = *mavlink::find_message(mavlink_param_value_t::ID);
    for (pending_param_reply reply; sent < MAX_REPLIES && _param_replies.peek(reply);) {
        if (!mavlink_wire(reply.chan).send_reply(info, mavlink::encode(reply.message))) {
            // A channel that takes nothing would otherwise hold up the replies of every other one for good.
            if (!_head_waiting_since_ms) {
                _head_waiting_since_ms = now_ms;
            } else if (now_ms - *_head_waiting_since_ms > MAX_REPLY_WAIT_MS) {
                _head_waiting_since_ms.reset();
                _param_replies.pop();
                _unanswered[reply.chan]--;
                continue;
            }
            MavlinkWire::reserve_room();
            break;
        }
        _head_waiting_since_ms.reset();
        _param_replies.pop();
        _unanswered[reply.chan]--;
        sent++;
    }
    return sent;
}

void ParameterProtocol::handle_common_param_message(const mavlink_message_t& message)
{
    switch (message.msgid) {
    case mavlink_param_request_read_t::ID:
        gcs().services().parameter_lookups.request(_link.get_chan(),
                                                   mavlink::decode<mavlink_param_request_read_t>(message));
        break;
    case mavlink_param_request_list_t::ID:
        start_list();
        break;
    case mavlink_param_set_t::ID:
        handle_param_set(message);
        break;
    default:
        break;
    }
}

void ParameterProtocol::start_list()
{
    if (!_link.params_ready()) {
        return;
    }
    _link.send_banner();
    _next = QX_Param::first(&_token, &_type);
    _index = 0;
    _count = QX_Param::count_parameters();
    _last_send_ms = QX_HAL::millis();
}

void ParameterProtocol::queued_param_send()
{
    const uint32_t start_us = QX_HAL::micros();
    const uint32_t now_ms = QX_HAL::millis();

    uint32_t sent = gcs().services().parameter_lookups.send_parameter_async_replies();
    if (sent > 0) {
        _last_send_ms = now_ms;
    }
    if (!is_listing()) {
        return;
    }
    const uint32_t allowance = message_allowance(now_ms);
    while (sent < allowance && is_listing() && send_next_of_list()) {
        sent++;
        _last_send_ms = now_ms;
        if (QX_HAL::micros() - start_us > MAX_LIST_TIME_US) {
            break;
        }
    }
}

uint32_t ParameterProtocol::message_allowance(uint32_t now_ms) const
{
    const mavlink_channel_t chan = _link.get_chan();
    const uint32_t frame_length = mavlink_param_value_t::LENGTH + packet_overhead_chan(chan);
    const uint64_t earned = BANDWIDTH_FACTOR * _link.get_uart().bw_in_kilobytes_per_second() * (now_ms - _last_send_ms);
    const uint64_t bytes = std::min<uint64_t>(std::max<uint64_t>(earned, frame_length), comm_get_txspace(chan));
    const uint32_t messages = static_cast<uint32_t>(bytes) / frame_length;
    return _link.have_flow_control() ? messages : std::min(messages, MAX_BURST_WITHOUT_FLOW_CONTROL);
}

// A group switched on or off while the list runs, by any station, script or file, changes the count and the indices
// of what follows it: the list starts again under the new count, so that every item carries the count and the index
// that the vehicle now has, and the station is given the whole of the new list rather than one index beyond its count.
bool ParameterProtocol::send_next_of_list()
{
    if (const uint16_t count = QX_Param::count_parameters(); count != _count) {
        _next = QX_Param::first(&_token, &_type);
        _index = 0;
        _count = count;
        if (_next == nullptr) {
            return false;
        }
    }
    mavlink_param_value_t value = describe(*_next, _type, _token);
    value.param_count = _count;
    value.param_index = _index;
    if (!_link.send(value)) {
        return false;
    }
    _next = QX_Param::next_scalar(&_token, &_type);
    _index++;
    return true;
}

// The sender gets its confirmation when the value is announced: once stored, or once found to have no place, when the
// pilot is also warned that it lasts only until the next start.
void ParameterProtocol::handle_param_set(const mavlink_message_t& message)
{
    const auto request = mavlink::decode<mavlink_param_set_t>(message);
    const auto name = mavlink::terminated(request.param_id);
    qx_var_type type = VarType_None;
    uint16_t flags = 0;
    QX_Param* const param = QX_Param::find(name.data(), &type, &flags);
    if (param == nullptr || !ParamValue::is_scalar(type)) {
        return;
    }

    // This set, whatever becomes of it, is the newest word for the parameter: a refused one held before is not.
    drop_held_set(*param);

    // A value that is refused, as NaN and the infinities are, is answered with the one in force, as a refusal to write
    // is: without an answer the station would ask again until it gave up.
    const float old_value = param->cast_to_float(type);
    if (!std::isfinite(request.param_value)) {
        send_parameter_value(name.data(), type, old_value);
        return;
    }
    if (!is_writable(*param, flags)) {
        send_text(MAV_SEVERITY_WARNING, "Param write denied (%s)", name.data());
        send_parameter_value(name.data(), type, old_value);
        return;
    }
    if (!param->set_float(request.param_value, type)) {
        send_text(MAV_SEVERITY_WARNING, "Param write denied (%s)", name.data());
        send_parameter_value(name.data(), type, old_value);
        hold_refused_set(*param, name.data(), message, request.param_value, old_value);
        return;
    }
    take(*param, name.data(), type, request.param_value, old_value, flags);
    retry_held_sets(message);
}

void ParameterProtocol::take(QX_Param& param, const char* name, qx_var_type type, float value, float old_value,
                             uint16_t flags)
{
    // A change is stored even if it is back to the built-in default, which a defaults file may have overridden.
    const bool changed = !is_equal(value, old_value);
    param.save(changed);
    if (changed && (flags & QX_ParamRow::FLAG_ENABLE) != 0) {
        QX_Param::invalidate_count();
    }
    log_parameter(name, param.cast_to_float(type));
}

// A station that loads a saved list sends it in the order of the names, so an output's SERVOn_FUNCTION comes before
// the SERVOn_MAX and SERVOn_MIN that make it fit for a thruster, and its check refuses it against the ends in force.
// Such a refusal is answered at once, as the written behaviour has it, and the set is held for a while: each later set
// that the same station's list gets taken tries it again, judged as a new set would be then. Nothing is taken that the
// station, sending it again, would not get, nor anything that is no longer its last word: a later set of the parameter
// over this link lets it go, and so does any change of the value, by another link, a script or a file, since it was
// held.
void ParameterProtocol::hold_refused_set(QX_Param& param, const char* name, const mavlink_message_t& message,
                                         float value, float in_force)
{
    const uint32_t now_ms = QX_HAL::millis();
    HeldSet* place = &_held_sets[0];
    for (HeldSet& held : _held_sets) {
        if (held.param == &param) {
            place = &held;
            break;
        }
        if (held.param == nullptr || now_ms - held.held_ms > now_ms - place->held_ms) {
            place = &held;
        }
    }
    *place = {.param = &param,
              .value = value,
              .in_force = in_force,
              .sysid = message.sysid,
              .compid = message.compid,
              .held_ms = now_ms};
    std::strncpy(place->name.data(), name, QX_Param::MAX_NAME_LENGTH);
}

void ParameterProtocol::drop_held_set(const QX_Param& param)
{
    for (HeldSet& held : _held_sets) {
        if (held.param == &param) {
            held = {};
        }
    }
}

void ParameterProtocol::retry_held_sets(const mavlink_message_t& message)
{
    const uint32_t now_ms = QX_HAL::millis();
    for (bool took_one = true; took_one;) {
        took_one = false;
        for (HeldSet& held : _held_sets) {
            if (held.param == nullptr) {
                continue;
            }
            if (now_ms - held.held_ms > HOLD_MS) {
                held = {};
                continue;
            }
            if (held.sysid != message.sysid || held.compid != message.compid) {
                continue;
            }
            // Found again by its name: the object may have gone, or a guard come, since.
            qx_var_type type = VarType_None;
            uint16_t flags = 0;
            if (QX_Param::find(held.name.data(), &type, &flags) != held.param || !is_writable(*held.param, flags)) {
                held = {};
                continue;
            }
            const float old_value = held.param->cast_to_float(type);
            if (!is_equal(old_value, held.in_force)) {
                held = {};
                continue;
            }
            if (held.param->set_float(held.value, type)) {
                take(*held.param, held.name.data(), type, held.value, old_value, flags);
                held = {};
                took_one = true;
            }
        }
    }
}

void ParameterProtocol::send_parameter_value(const char* name, qx_var_type type, float value) const
{
    mavlink_param_value_t message = describe(name, type, value);
    message.param_count = QX_Param::count_parameters();
    message.param_index = NO_INDEX;
    _link.send(message);
}
