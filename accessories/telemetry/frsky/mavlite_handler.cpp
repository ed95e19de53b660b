/*
 * Carries out the three kinds of request that the radio can send and answers through
 * `_send_reply`. Reading and setting a parameter both end in `send_param_value`, which reports the
 * value then in force. A command is unpacked, run by `run_command` and acknowledged with its
 * result. A message too short for its fields gets no answer, whereas a command that is unknown is
 * acknowledged as unsupported.
 */
#include "accessories/telemetry/frsky/mavlite_handler.h"

#include "control/fence/fence.h"
#include "core/board_config/board_config.h"
#include "core/math/scalar.h"
#include "gcs/status_text.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/enums/mav_result.h"
#include "platform/hal/hal.h"
#include "platform/hal/util.h"
#include "sensors/inertial/airspeed/airspeed.h"
#include "sensors/inertial/baro/baro.h"
#include "vehicle/vehicle.h"

namespace {

using Message = QX_Frsky_MAVlite_Message;
using CommandParameters = std::array<float, 7>;

enum MessageId : uint8_t {
    PARAM_REQUEST_READ = 20,
    PARAM_VALUE = 22,
    PARAM_SET = 23,
    COMMAND_LONG = 76,
    COMMAND_ACK = 77
};

/// In PARAM_SET and PARAM_VALUE the name follows the value.
constexpr uint8_t NAME_OFFSET = sizeof(float);

/// Nothing for a number that no byte can hold: taken as 0, it would choose a mode or switch the fence off.
std::optional<uint8_t> as_byte(float value)
{
    // NaN fails both comparisons and so gives nothing. A fraction is cut off, so 1.9 becomes 1.
    // The range must be tested first, because converting a float that does not fit is undefined in
    // C++.
    return value >= 0 && value < 256 ? std::optional(uint8_t(value)) : std::nullopt;
}

MAV_RESULT set_mode(const CommandParameters& parameters)
{
    const std::optional<uint8_t> mode = as_byte(parameters[0]);
    // An unusable number and a refusal by the vehicle both come out as FAILED; the vehicle is not
    // asked in the first case.
    return mode && QX::vehicle()->set_mode(*mode, ModeReason::FRSKY_COMMAND) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

MAV_RESULT enable_fence(const CommandParameters& parameters)
{
    JQ_Fence* const fence = QX::fence();
    if (fence == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    const std::optional<uint8_t> setting = as_byte(parameters[0]);
    // Only 0 and 1 are accepted, so another setting is reported as failed rather than read as
    // "on".
    if (!setting || *setting > 1) {
        return MAV_RESULT_FAILED;
    }
    fence->enable(*setting == 1);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT calibrate_barometer(const CommandParameters& parameters)
{
    // The only form taken is 0, 0, 1 in the first three parameters; another combination fails
    // before anything is touched.
    if (!is_zero(parameters[0]) || !is_zero(parameters[1]) || !is_equal(parameters[2], 1)) {
        return MAV_RESULT_FAILED;
    }
    // A new calibration moves the height reference, so it is denied while armed.
    if (hal.util->get_soft_armed()) {
        return MAV_RESULT_DENIED;
    }
    // At depth the depth sensor keeps the reference of its surface: the radio is told so, not shown a success.
    if (QX::baro().depth_sensor_under_water()) {
        send_text(MAV_SEVERITY_WARNING, "Depth sensor under water: reference kept");
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    send_text(MAV_SEVERITY_INFO, "Updating barometer calibration");
    QX::baro().update_calibration();
    send_text(MAV_SEVERITY_INFO, "Barometer calibration complete");
    if (QX_Airspeed* const airspeed = QX::airspeed()) {
        airspeed->calibrate(false);
    }
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT reboot(const CommandParameters& parameters)
{
    if (is_equal(parameters[0], 1) && is_zero(parameters[1]) && !hal.util->get_soft_armed()) {
        QX::vehicle()->reboot(false);
    }
    // Reached when the request is refused, and also should `reboot` return, so no path reports
    // success.
    return MAV_RESULT_FAILED;
}

MAV_RESULT run_command(uint16_t command, const CommandParameters& parameters)
{
    switch (command) {
    case MAV_CMD_DO_SET_MODE:
        return set_mode(parameters);
    case MAV_CMD_DO_FENCE_ENABLE:
        return enable_fence(parameters);
    case MAV_CMD_PREFLIGHT_CALIBRATION:
        return calibrate_barometer(parameters);
    case MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN:
        return reboot(parameters);
    default:
        return MAV_RESULT_UNSUPPORTED;
    }
}

} // namespace

void QX_Frsky_MAVliteMsgHandler::process_message(const Message& message)
{
    switch (message.msgid) {
    case PARAM_REQUEST_READ:
        return handle_param_request_read(message);
    case PARAM_SET:
        return handle_param_set(message);
    case COMMAND_LONG:
        return handle_command_long(message);
    }
}

void QX_Frsky_MAVliteMsgHandler::handle_param_request_read(const Message& message)
{
    // The whole payload is the name, hence offset 0.
    if (char name[Message::MAX_STRING + 1]; message.get_string(name, 0)) {
        send_param_value(name);
    }
}

void QX_Frsky_MAVliteMsgHandler::handle_param_set(const Message& message)
{
    float value = 0;
    char name[Message::MAX_STRING + 1];
    // Fewer than four bytes cannot hold the value and end here. The name is whatever follows, up
    // to 16 characters.
    if (!message.get_bytes(&value, 0, sizeof value) || !message.get_string(name, NAME_OFFSET)) {
        return;
    }
    qx_var_type type = VarType_None;
    uint16_t flags = 0;
    const QX_Param* const parameter = QX_Param::find(name, &type, &flags);
    if (parameter == nullptr) {
        return;
    }
    // A value that is refused, as NaN and the infinities are, is answered with the one in force, as a refusal to write
    // is: without an answer the radio would ask again until it gave up.
    if (!std::isfinite(value)) {
        send_param_value(name);
        return;
    }
    // The guard flag blocks a write only while the board's configuration does not allow guarded
    // parameters.
    const bool is_guarded = (flags & QX_ParamRow::FLAG_GUARDED) && !QX_BoardConfig::allow_guarded_parameters();
    if (is_guarded || parameter->is_read_only() || !parameter->accepts(value)) {
        send_text(MAV_SEVERITY_WARNING, "Param write denied (%s)", name);
    } else if (!QX_Param::set_and_save_by_name(name, value)) {
        send_text(MAV_SEVERITY_WARNING, "Param write failed (%s)", name);
    }
    // The value is read afresh, so the radio sees what is stored now, whether the write succeeded,
    // was denied or failed.
    send_param_value(name);
}

void QX_Frsky_MAVliteMsgHandler::send_param_value(const char* name)
{
    float value = 0;
    // An unknown name leads here from a read request: the pilot gets a text, and no value is sent.
    if (!QX_Param::get(name, value)) {
        send_text(MAV_SEVERITY_WARNING, "Param read failed (%s)", name);
        return;
    }
    Message reply{.msgid = PARAM_VALUE};
    // The value goes first and the name after it, the layout that `handle_param_set` reads. With
    // the longest name this takes 4 + 16 = 20 of the 31 bytes.
    reply.set_bytes(&value, 0, sizeof value);
    reply.set_string(name, NAME_OFFSET);
    _send_reply(reply);
}

void QX_Frsky_MAVliteMsgHandler::handle_command_long(const Message& message)
{
    constexpr uint8_t OPTIONS_OFFSET = 2;
    constexpr uint8_t PARAMETERS_OFFSET = 3;
    // Two bytes of command, one of options and seven floats make 3 + 28 = 31.
    static_assert(PARAMETERS_OFFSET + sizeof(CommandParameters) == Message::MAX_PAYLOAD, "no message holds more");

    uint16_t command = 0;
    uint8_t options = 0;
    CommandParameters parameters{};
    if (!message.get_bytes(&command, 0, sizeof command) || !message.get_bytes(&options, OPTIONS_OFFSET, 1)) {
        return;
    }
    // The low four bits say how many parameters follow.
    const uint8_t count = Message::bit8_unpack(options, 3, 0);
    // A count of 2 copies 8 bytes and leaves the other five parameters at zero. A count of 8 or
    // more would end at 35 or beyond, past the longest message, so `get_bytes` refuses before it
    // could overrun the array.
    if (!message.get_bytes(parameters.data(), PARAMETERS_OFFSET, uint8_t(count * sizeof(float)))) {
        return;
    }
    // The result is narrowed to one byte, as the acknowledgement is just three bytes: the command
    // and this.
    const auto result = uint8_t(run_command(command, parameters));
    Message reply{.msgid = COMMAND_ACK};
    reply.set_bytes(&command, 0, sizeof command);
    reply.set_bytes(&result, sizeof command, sizeof result);
    _send_reply(reply);
}
