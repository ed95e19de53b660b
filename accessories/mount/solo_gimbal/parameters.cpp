#include "accessories/mount/solo_gimbal/parameters.h"

#include "logging/log_record.h"
#include "mavlink/enums/mav_component.h"
#include "mavlink/enums/mav_param_type.h"
#include "mavlink/messages/param_request_list.h"
#include "mavlink/messages/param_set.h"
#include "mavlink/messages/param_value.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"

namespace {

constexpr const char* NAMES[] = {
    "GMB_OFF_ACC_X",  "GMB_OFF_ACC_Y",  "GMB_OFF_ACC_Z",  "GMB_GN_ACC_X",   "GMB_GN_ACC_Y",  "GMB_GN_ACC_Z",
    "GMB_OFF_GYRO_X", "GMB_OFF_GYRO_Y", "GMB_OFF_GYRO_Z", "GMB_OFF_JNT_X",  "GMB_OFF_JNT_Y", "GMB_OFF_JNT_Z",
    "GMB_K_RATE",     "GMB_POS_HOLD",   "GMB_MAX_TORQUE", "GMB_SND_TORQUE", "GMB_SYSID",     "GMB_FLASH",
};
static_assert(std::size(NAMES) == GMB_PARAM_COUNT);

constexpr uint32_t RETRY_MS = 3000;
constexpr uint8_t MAX_FETCH_ATTEMPTS = 5;

/// The values of GMB_FLASH.
constexpr float FLASH_COMMAND = 69;
constexpr int32_t FLASH_DONE = 1;

} // namespace

void SoloGimbal_Parameters::reset()
{
    const mavlink_channel_t chan = _chan;
    *this = {};
    _chan = chan;
}

void SoloGimbal_Parameters::fetch_params()
{
    for (Entry& entry : _entries) {
        if (entry.state != State::NOT_YET_READ) {
            entry.state = State::FETCH_AGAIN;
        }
    }
}

bool SoloGimbal_Parameters::any_in(State state) const
{
    for (const Entry& entry : _entries) {
        if (entry.state == state) {
            return true;
        }
    }
    return false;
}

void SoloGimbal_Parameters::update()
{
    request_unread();
    repeat_one_set();
    give_up_on_unseen();
    if (_flash_step == FlashStep::AWAITING_SETS && !any_in(State::ATTEMPTING_TO_SET)) {
        _flash_step = FlashStep::AWAITING_ACKNOWLEDGEMENT;
        set_param(GMB_FLASH, FLASH_COMMAND);
    }
}

void SoloGimbal_Parameters::request_unread()
{
    const uint32_t now_ms = QX_HAL::millis();
    const bool unread = any_in(State::NOT_YET_READ) || any_in(State::FETCH_AGAIN);
    if (!unread || now_ms - _last_request_ms <= RETRY_MS ||
        !send_mavlink(_chan, mavlink_param_request_list_t{.target_component = MAV_COMP_ID_GIMBAL})) {
        return;
    }
    _last_request_ms = now_ms;
    for (Entry& entry : _entries) {
        entry.fetch_attempts += !entry.seen;
    }
}

void SoloGimbal_Parameters::repeat_one_set()
{
    if (QX_HAL::millis() - _last_set_ms <= RETRY_MS) {
        return;
    }
    for (uint8_t i = 0; i < GMB_PARAM_COUNT; i++) {
        Entry& entry = _entries[i];
        if (entry.state == State::ATTEMPTING_TO_SET) {
            entry.fetch_attempts += send_set(gmb_param_t(i)) && !entry.seen;
            return;
        }
    }
}

void SoloGimbal_Parameters::give_up_on_unseen()
{
    for (uint8_t i = 0; i < GMB_PARAM_COUNT; i++) {
        Entry& entry = _entries[i];
        if (!entry.seen && entry.fetch_attempts > MAX_FETCH_ATTEMPTS) {
            entry.state = State::NONEXISTENT;
            hal.console->printf("Gimbal parameter %s timed out\n", NAMES[i]);
        }
    }
}

void SoloGimbal_Parameters::set_param(gmb_param_t param, float value)
{
    Entry& entry = _entries[param];
    const bool unchanged = entry.state == State::CONSISTENT && param != GMB_FLASH && is_equal(entry.value, value);
    if (unchanged || entry.state == State::NONEXISTENT) {
        return;
    }
    // Noted even when the channel is full, so that a calibration is sent later instead of being lost.
    entry.value = value;
    entry.state = State::ATTEMPTING_TO_SET;
    send_set(param);
}

bool SoloGimbal_Parameters::send_set(gmb_param_t param)
{
    mavlink_param_set_t request{.target_component = MAV_COMP_ID_GIMBAL,
                                .param_value = _entries[param].value,
                                .param_type = MAV_PARAM_TYPE_REAL32};
    mavlink::set_text(request.param_id, NAMES[param]);
    if (!send_mavlink(_chan, request)) {
        return false;
    }
    _last_set_ms = QX_HAL::millis();
    return true;
}

void SoloGimbal_Parameters::handle_param_value(const mavlink_message_t& message)
{
    if (message.compid != MAV_COMP_ID_GIMBAL) {
        return;
    }
    const auto report = mavlink::decode<mavlink_param_value_t>(message);
    const auto name = mavlink::terminated(report.param_id);
    log_parameter(name.data(), report.param_value);
    for (uint8_t i = 0; i < GMB_PARAM_COUNT; i++) {
        if (std::strcmp(name.data(), NAMES[i]) == 0) {
            take_value(gmb_param_t(i), report.param_value);
        }
    }
}

void SoloGimbal_Parameters::take_value(gmb_param_t param, float value)
{
    Entry& entry = _entries[param];
    entry.seen = true;
    if (entry.state != State::ATTEMPTING_TO_SET) {
        entry.value = value;
    } else if (param == GMB_FLASH) {
        if (_flash_step == FlashStep::AWAITING_ACKNOWLEDGEMENT && saturate_cast<int32_t>(value) == FLASH_DONE) {
            _flash_step = FlashStep::IDLE;
        }
        entry.value = 0;
    } else if (!is_equal(value, entry.value)) {
        return;
    }
    entry.state = State::CONSISTENT;
}

bool SoloGimbal_Parameters::get_param(gmb_param_t param, float& value, float fallback) const
{
    const Entry& entry = _entries[param];
    value = entry.seen ? entry.value : fallback;
    return entry.seen;
}

float SoloGimbal_Parameters::get_K_rate() const
{
    float gain = 0;
    get_param(GMB_K_RATE, gain);
    return gain;
}

Vector3f SoloGimbal_Parameters::get_vector(gmb_param_t first, float fallback) const
{
    Vector3f vector;
    for (unsigned axis = 0; axis < 3; axis++) {
        get_param(gmb_param_t(first + axis), vector[axis], fallback);
    }
    return vector;
}

void SoloGimbal_Parameters::set_vector(gmb_param_t first, const Vector3f& value)
{
    for (unsigned axis = 0; axis < 3; axis++) {
        set_param(gmb_param_t(first + axis), value[axis]);
    }
}
