#include "gcs/commands.h"

#include "accessories/mount/mount.h"
#include "control/mission/mission.h"
#include "core/board_config/board_config.h"
#include "core/math/scalar.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/fence_rally_servo.h"
#include "gcs/services.h"
#include "gcs/wire.h"
#include "logging/logger.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/enums/mav_frame.h"
#include "mavlink/enums/mav_mode_flag.h"
#include "mavlink/messages/command_ack.h"
#include "mavlink/messages/command_int.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/message_interval.h"
#include "mavlink/messages/set_mode.h"
#include "platform/hal/hal.h"
#include "platform/hal/rc_output.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/util.h"
#include "scripting/scripting.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/inertial/imu/accel_cal.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/battery/battery.h"
#include "vehicle/arming/arming.h"
#include "vehicle/rc/rc.h"
#include "vehicle/vehicle.h"

#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <utility>

// Ground stations send NaN for the parameters that they do not use. Comparisons are therefore made on the float, and
// every conversion to an integer saturates.

namespace {

using Command = mavlink_command_long_t;

// Commands that are dangerous when sent by mistake must carry these.
constexpr float FORCE_ARM_DISARM_MAGIC = 21196;
constexpr int32_t FLASH_BOOTLOADER_MAGIC = 424242;
constexpr float DEBUG_TRAP_MAGIC = 31415;

MAV_RESULT accepted_if(bool success)
{
    return success ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

/// The sender of a request, to whom its answer is addressed.
struct Requester {
    uint8_t sysid = 0;
    uint8_t compid = 0;

    bool operator==(const Requester&) const = default;
};

Requester requester_of(const mavlink_message_t& message)
{
    return {.sysid = message.sysid, .compid = message.compid};
}

/// A command as its sender put it, all but the confirmation, which a station counts up as it sends the command again.
struct CommandRequest {
    Requester requester;
    bool was_command_long = false;
    uint16_t command = 0;
    uint8_t frame = 0;
    /// The bits of each parameter: a repeat carries the same NaN in the ones that it does not use.
    std::array<uint32_t, 7> params{};

    bool operator==(const CommandRequest&) const = default;
};

CommandRequest request_of(const mavlink_message_t& message, const Command& command)
{
    return {.requester = requester_of(message),
            .was_command_long = true,
            .command = command.command,
            .params = {std::bit_cast<uint32_t>(command.param1), std::bit_cast<uint32_t>(command.param2),
                       std::bit_cast<uint32_t>(command.param3), std::bit_cast<uint32_t>(command.param4),
                       std::bit_cast<uint32_t>(command.param5), std::bit_cast<uint32_t>(command.param6),
                       std::bit_cast<uint32_t>(command.param7)}};
}

CommandRequest request_of(const mavlink_message_t& message, const mavlink_command_int_t& command)
{
    return {.requester = requester_of(message),
            .command = command.command,
            .frame = command.frame,
            .params = {std::bit_cast<uint32_t>(command.param1), std::bit_cast<uint32_t>(command.param2),
                       std::bit_cast<uint32_t>(command.param3), std::bit_cast<uint32_t>(command.param4),
                       std::bit_cast<uint32_t>(command.x), std::bit_cast<uint32_t>(command.y),
                       std::bit_cast<uint32_t>(command.z)}};
}

/// A command that is being run, for an answer that it gives before it ends and to know a station's repeat of it.
struct RunningCommand {
    CommandRequest request;
    /// The links over which a repeat was told that it runs: a station that repeats a command on another link may
    /// listen there alone by then, and its result goes to each.
    uint8_t repeated_on = 0;
};
std::optional<RunningCommand> running_command;

/// The standard's progress of a command that runs, when it is not known.
constexpr uint8_t PROGRESS_UNKNOWN = UINT8_MAX;

// Named in the extension fields, so that of two stations, or a station and a companion computer, each takes only its
// own answers; version 1 carries none of them. It may use reserved room: a station that gets no answer repeats its
// command.
void acknowledge(mavlink_channel_t chan, const Requester& requester, uint16_t command, MAV_RESULT result)
{
    using Ack = mavlink_command_ack_t;
    const auto payload =
        mavlink::encode(Ack{.command = command,
                            .result = static_cast<uint8_t>(result),
                            .progress = result == MAV_RESULT_IN_PROGRESS ? PROGRESS_UNKNOWN : uint8_t{0},
                            .target_system = requester.sysid,
                            .target_component = requester.compid});
    mavlink_wire(chan).send_reply(*mavlink::find_message(Ack::ID), payload);
}

void acknowledge(const GCS_MAVLINK& link, const Requester& requester, uint16_t command, MAV_RESULT result)
{
    acknowledge(link.get_chan(), requester, command, result);
}

/// The result of a running command, once on the link that it came over and once on each other that a repeat came over.
void acknowledge_result(const GCS_MAVLINK& link, const RunningCommand& running, uint16_t command, MAV_RESULT result)
{
    acknowledge(link, running.request.requester, command, result);
    for (uint8_t number = 0; number < MAVLINK_COMM_NUM_BUFFERS; number++) {
        const auto chan = static_cast<mavlink_channel_t>(number);
        if (chan != link.get_chan() && (running.repeated_on & channel_bit(chan)) != 0) {
            acknowledge(chan, running.request.requester, command, result);
        }
    }
}

mavlink_command_int_t as_command_int(const Command& command)
{
    const bool has_position = command.command == MAV_CMD_DO_SET_HOME || command.command == MAV_CMD_DO_SET_ROI ||
                              command.command == MAV_CMD_NAV_TAKEOFF;
    const double scale = has_position ? 1e7 : 1;
    return {.target_system = command.target_system,
            .target_component = command.target_component,
            .frame = MAV_FRAME_GLOBAL_RELATIVE_ALT,
            .command = command.command,
            .param1 = command.param1,
            .param2 = command.param2,
            .param3 = command.param3,
            .param4 = command.param4,
            .x = saturate_cast<int32_t>(command.param5 * scale),
            .y = saturate_cast<int32_t>(command.param6 * scale),
            .z = command.param7};
}

// While the main thread waits inside a long command, or in start-up, the link is served from the wait, and a command
// taken then would run in the middle of the other. The station is told that the vehicle is busy, and asks again. A
// vehicle stuck in a configuration error never goes back to what it was doing, and must still take the reboot that the
// error asks for.
bool busy()
{
    return hal.scheduler->in_delay_callback() && !QX_BoardConfig::in_config_error();
}

// A station that hears no answer in time sends its command again, from any of its links, while the first still runs.
// Refused, the repeat's answer would reach it before the first's own and show a calibration that succeeds as refused:
// it is told that the command is under way, and the first's result comes when it ends, once on each link that asked.
template <typename Execute>
void run_command(const GCS_MAVLINK& link, const CommandRequest& request, const mavlink_command_int_t& record,
                 Execute execute)
{
    if (busy()) {
        const bool repeat = running_command && running_command->request == request;
        if (repeat) {
            running_command->repeated_on |= channel_bit(link.get_chan());
        }
        acknowledge(link, request.requester, record.command,
                    repeat ? MAV_RESULT_IN_PROGRESS : MAV_RESULT_TEMPORARILY_REJECTED);
        return;
    }
    hal.util->persistent_data.last_mavlink_cmd = record.command;
    const std::optional<RunningCommand> outer_command = std::exchange(running_command, RunningCommand{request});
    const MAV_RESULT result = execute();
    const RunningCommand finished = *std::exchange(running_command, outer_command);
    acknowledge_result(link, finished, record.command, result);
    if (QX_Logger* const logger = QX::logger()) {
        logger->Write_Command(record, result, request.was_command_long);
    }
    hal.util->persistent_data.last_mavlink_cmd = 0;
}

/// Stands for a number that no station can mean, and that every mode request refuses.
constexpr uint32_t NO_MODE = UINT32_MAX;

/// True for a whole number from 0 to `highest`, which NaN is not.
bool is_whole_up_to(float param, float highest)
{
    return param >= 0 && param <= highest && param == std::trunc(param);
}

/// A base or custom mode as COMMAND_LONG carries it, in a float.
uint32_t mode_number(float param, uint32_t highest)
{
    // Saturated or cut to a whole number, an impossible request would select a mode: -1 or NaN would be mode 0.
    return is_whole_up_to(param, float(highest)) ? saturate_cast<uint32_t>(param) : NO_MODE;
}

MAV_RESULT _set_mode_common(uint32_t base_mode, uint32_t custom_mode)
{
    constexpr uint32_t SAFETY_OFF = 0;
    constexpr uint32_t SAFETY_ON = 1;

    if (base_mode > UINT8_MAX) { // one that COMMAND_LONG's float carried, and no set of flags
        return MAV_RESULT_DENIED;
    }
    if ((base_mode & MAV_MODE_FLAG_CUSTOM_MODE_ENABLED) != 0) {
        // Mode numbers fit a byte; cutting a larger one to its low bits would select some other mode.
        return accepted_if(custom_mode <= UINT8_MAX &&
                           QX::vehicle()->set_mode(static_cast<uint8_t>(custom_mode), ModeReason::GCS_COMMAND));
    }
    if (base_mode == MAV_MODE_FLAG_SAFETY_ARMED && custom_mode == SAFETY_OFF) {
        hal.rcout->force_safety_off();
        return MAV_RESULT_ACCEPTED;
    }
    if (base_mode == MAV_MODE_FLAG_SAFETY_ARMED && custom_mode == SAFETY_ON) {
        return accepted_if(hal.rcout->force_safety_on());
    }
    return MAV_RESULT_DENIED;
}

/// The position that a command carries, or else the answer that the command is to get.
struct CommandPosition {
    MAV_RESULT result = MAV_RESULT_ACCEPTED;
    Location location;
};

CommandPosition position_of(const Command& command, Location::AltFrame frame)
{
    if (!std::isfinite(command.param5) || !std::isfinite(command.param6) || !std::isfinite(command.param7)) {
        return {.result = MAV_RESULT_FAILED};
    }
    return {.location = {saturate_cast<int32_t>(command.param5 * 1e7f), saturate_cast<int32_t>(command.param6 * 1e7f),
                         saturate_cast<int32_t>(command.param7 * 100), frame}};
}

CommandPosition position_of(const mavlink_command_int_t& command)
{
    Location::AltFrame frame{};
    if (!GCS_MAVLINK::mavlink_coordinate_frame_to_location_alt_frame(command.frame, frame)) {
        return {.result = MAV_RESULT_UNSUPPORTED};
    }
    if (!std::isfinite(command.z)) {
        return {.result = MAV_RESULT_FAILED};
    }
    return {.location = {command.x, command.y, saturate_cast<int32_t>(command.z * 100), frame}};
}

MAV_RESULT do_set_home(GCS_MAVLINK& link, float use_current, bool position_is_zero, const CommandPosition& home)
{
    if (is_equal(use_current, 1.0f) || position_is_zero) {
        return accepted_if(link.set_home_to_current_location(true));
    }
    if (!is_zero(use_current)) {
        return MAV_RESULT_FAILED;
    }
    return home.result != MAV_RESULT_ACCEPTED ? home.result : accepted_if(link.set_home(home.location, true));
}

MAV_RESULT do_set_roi(GCS_MAVLINK& link, const CommandPosition& roi)
{
    return roi.result != MAV_RESULT_ACCEPTED ? roi.result : link.handle_command_do_set_roi(roi.location);
}

MAV_RESULT do_set_roi_sysid(float sysid)
{
    QX_Mount* const mount = QX::mount();
    if (mount == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    mount->set_target_sysid(saturate_cast<uint8_t>(sysid));
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT do_aux_function(const Command& command)
{
    // Anything but a whole 0, 1 or 2 is denied: cut to an integer, NaN or -1 would be LOW, which disarms or ends an
    // emergency stop.
    if (!is_whole_up_to(command.param2, static_cast<float>(RC_Channel::AuxSwitchPos::HIGH))) {
        return MAV_RESULT_DENIED;
    }
    const auto function = static_cast<RC_Channel::AuxFunction>(saturate_cast<uint16_t>(command.param1));
    const auto position = static_cast<RC_Channel::AuxSwitchPos>(saturate_cast<uint8_t>(command.param2));
    return accepted_if(rc().run_aux_function(function, position, RC_Channel::AuxFuncTriggerSource::MAVLINK));
}

MAV_RESULT handle_command_do_set_mission_current(GCS_MAVLINK& link, const Command& command)
{
    QX_Mission* const mission = QX::mission();
    if (mission == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // Saturated, NaN or a negative index would be 0, which starts the mission over from its first item.
    if (!is_whole_up_to(command.param1, UINT16_MAX) ||
        !mission->set_current_cmd(saturate_cast<uint16_t>(command.param1))) {
        return MAV_RESULT_FAILED;
    }
    link.send_message(MSG_MISSION_CURRENT);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT set_sensor_offsets(const Command& command)
{
    constexpr float SENSOR_NUMBERS[Compass::MAX_INSTANCES] = {2, 5, 6};
    const Vector3f offsets{command.param2, command.param3, command.param4};
    // New offsets turn the heading estimate, and with it a vehicle that is holding a heading: they wait for disarming.
    Compass* const compass = QX::compass();
    if (compass == nullptr || !compass->may_take_offsets(offsets)) {
        return MAV_RESULT_FAILED;
    }
    for (uint8_t slot = 0; slot < Compass::MAX_INSTANCES; slot++) {
        // A slot with no compass in it takes nothing, and the station is not told that it did.
        if (is_equal(command.param1, SENSOR_NUMBERS[slot])) {
            return compass->set_and_save_offsets(slot, offsets) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
        }
    }
    return MAV_RESULT_FAILED;
}

MAV_RESULT preflight_storage(const GCS_MAVLINK& link, const Command& command)
{
    constexpr float RESET_TO_DEFAULTS = 2;
    // Only before a dive: a restart during one would come back with every setting at its default.
    if (hal.util->get_soft_armed() || !is_equal(command.param1, RESET_TO_DEFAULTS)) {
        return MAV_RESULT_FAILED;
    }
    QX_Param::erase_all();
    link.send_text(MAV_SEVERITY_WARNING, "All parameters reset, reboot board");
    return MAV_RESULT_ACCEPTED;
}

// The outcome reaches the operator as status texts.
MAV_RESULT run_prearm_checks()
{
    if (hal.util->get_soft_armed()) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    QX::arming().pre_arm_checks(true);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT get_home_position(GCS_MAVLINK& link)
{
    if (!QX::ahrs().home_is_set()) {
        return MAV_RESULT_FAILED;
    }
    send_now_or_later(link, MSG_HOME_POSITION);
    send_now_or_later(link, MSG_GPS_GLOBAL_ORIGIN);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT handle_command_get_message_interval(const GCS_MAVLINK& link, const Command& command)
{
    constexpr int32_t NOT_AVAILABLE = 0;
    constexpr int32_t DISABLED = -1;

    const mavlink_channel_t chan = link.get_chan();
    const size_t ack_length = mavlink_command_ack_t::LENGTH + packet_overhead_chan(chan);
    if (!have_payload_space(chan, mavlink_message_interval_t::LENGTH + ack_length)) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    const uint32_t id = saturate_cast<uint32_t>(command.param1);
    const qx_message kind = mavlink_id_to_qx_message_id(id);
    int32_t interval_us = NOT_AVAILABLE;
    if (kind != MSG_LAST) {
        const uint16_t interval_ms = link.parts().scheduler.interval_ms(kind);
        interval_us = interval_ms != 0 ? interval_ms * 1000 : DISABLED;
    }
    link.send(mavlink_message_interval_t{.message_id = static_cast<uint16_t>(id), .interval_us = interval_us});
    return accepted_if(kind != MSG_LAST);
}

MAV_RESULT request_message(GCS_MAVLINK& link, qx_message kind)
{
    if (kind == MSG_LAST) {
        return MAV_RESULT_FAILED;
    }
    link.send_message(kind);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT confirm_accelcal_position(const Command& command)
{
    QX_AccelCal* const calibration = QX::ins().get_acal();
    return accepted_if(calibration != nullptr && calibration->gcs_vehicle_position(command.param1));
}

MAV_RESULT flash_bootloader(const Command& command)
{
    if (saturate_cast<int32_t>(command.param5) != FLASH_BOOTLOADER_MAGIC) {
        send_text(MAV_SEVERITY_INFO, "Magic not set");
        return MAV_RESULT_FAILED;
    }
    return accepted_if(hal.util->flash_bootloader() == QX_HAL::Util::FlashBootloader::OK);
}

} // namespace

void send_now_or_later(GCS_MAVLINK& link, qx_message kind)
{
    if (!link.try_send_message(kind)) {
        link.send_message(kind);
    }
}

void handle_command_long(GCS_MAVLINK& link, const mavlink_message_t& message)
{
    const auto command = mavlink::decode<Command>(message);
    run_command(link, request_of(message, command), as_command_int(command),
                [&] { return link.handle_command_long_packet(command); });
}

void handle_command_int(GCS_MAVLINK& link, const mavlink_message_t& message)
{
    const auto command = mavlink::decode<mavlink_command_int_t>(message);
    run_command(link, request_of(message, command), command, [&] { return link.handle_command_int_packet(command); });
}

void handle_set_mode(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    const auto request = mavlink::decode<mavlink_set_mode_t>(message);
    acknowledge(link, requester_of(message), mavlink_set_mode_t::ID,
                busy() ? MAV_RESULT_TEMPORARILY_REJECTED : _set_mode_common(request.base_mode, request.custom_mode));
}

bool GCS_MAVLINK::mavlink_coordinate_frame_to_location_alt_frame(uint8_t coordinate_frame, Location::AltFrame& frame)
{
    switch (coordinate_frame) {
    case MAV_FRAME_GLOBAL:
    case MAV_FRAME_GLOBAL_INT:
        frame = Location::AltFrame::ABSOLUTE;
        return true;
    case MAV_FRAME_GLOBAL_RELATIVE_ALT:
    case MAV_FRAME_GLOBAL_RELATIVE_ALT_INT:
        frame = Location::AltFrame::ABOVE_HOME;
        return true;
    case MAV_FRAME_GLOBAL_TERRAIN_ALT:
    case MAV_FRAME_GLOBAL_TERRAIN_ALT_INT:
        frame = Location::AltFrame::ABOVE_TERRAIN;
        return true;
    default:
        return false;
    }
}

MAV_RESULT GCS_MAVLINK::handle_command_long_packet(const Command& command)
{
    switch (command.command) {
    case MAV_CMD_DO_SET_MODE:
        return _set_mode_common(mode_number(command.param1, UINT8_MAX), mode_number(command.param2, UINT32_MAX));
    case MAV_CMD_COMPONENT_ARM_DISARM:
        return handle_command_component_arm_disarm(command);
    case MAV_CMD_RUN_PREARM_CHECKS:
        return run_prearm_checks();
    case MAV_CMD_DO_FLIGHTTERMINATION:
        return handle_flight_termination(command);
    case MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN:
        return handle_preflight_reboot(command);
    case MAV_CMD_PREFLIGHT_STORAGE:
        return preflight_storage(*this, command);

    case MAV_CMD_DO_SET_HOME:
        return do_set_home(*this, command.param1, is_zero(command.param5) && is_zero(command.param6),
                           position_of(command, Location::AltFrame::ABSOLUTE));
    case MAV_CMD_GET_HOME_POSITION:
        return get_home_position(*this);
    case MAV_CMD_DO_SET_ROI_LOCATION:
    case MAV_CMD_DO_SET_ROI:
        return do_set_roi(*this, position_of(command, Location::AltFrame::ABOVE_HOME));
    case MAV_CMD_DO_SET_ROI_SYSID:
        return do_set_roi_sysid(command.param1);
    case MAV_CMD_DO_SET_MISSION_CURRENT:
        return handle_command_do_set_mission_current(*this, command);
    case MAV_CMD_DO_FENCE_ENABLE:
        return handle_command_do_fence_enable(command);

    case MAV_CMD_DO_SET_RELAY:
    case MAV_CMD_DO_REPEAT_RELAY:
    case MAV_CMD_DO_SET_SERVO:
    case MAV_CMD_DO_REPEAT_SERVO:
        return handle_servorelay_message(command);

    case MAV_CMD_DO_MOUNT_CONFIGURE:
    case MAV_CMD_DO_MOUNT_CONTROL:
        return handle_command_mount(command);
    case MAV_CMD_DO_GRIPPER:
    case MAV_CMD_DO_SPRAYER:
        return MAV_RESULT_FAILED; // neither is fitted
    case MAV_CMD_DO_AUX_FUNCTION:
        return do_aux_function(command);
    case MAV_CMD_START_RX_PAIR:
        return accepted_if(
            RC_Channels::receiver_bind(saturate_cast<int>(command.param2 > 0 ? command.param2 : command.param1)));
    case MAV_CMD_BATTERY_RESET:
        return accepted_if(QX::battery().reset_remaining_mask(saturate_cast<uint16_t>(command.param1), command.param2));

    case MAV_CMD_GET_MESSAGE_INTERVAL:
        return handle_command_get_message_interval(*this, command);
    case MAV_CMD_SET_MESSAGE_INTERVAL:
        return set_message_interval(saturate_cast<uint32_t>(command.param1), saturate_cast<int32_t>(command.param2));
    case MAV_CMD_REQUEST_MESSAGE:
        return request_message(*this, mavlink_id_to_qx_message_id(saturate_cast<uint32_t>(command.param1)));
    case MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES:
        return is_equal(command.param1, 1.0f) ? request_message(*this, MSG_AUTOPILOT_VERSION) : MAV_RESULT_FAILED;
    case MAV_CMD_DO_SEND_BANNER:
        send_banner();
        return MAV_RESULT_ACCEPTED;

    case MAV_CMD_PREFLIGHT_CALIBRATION:
        return handle_command_preflight_calibration(command);
    case MAV_CMD_ACCELCAL_VEHICLE_POS:
        return confirm_accelcal_position(command);
    case MAV_CMD_PREFLIGHT_SET_SENSOR_OFFSETS:
        return set_sensor_offsets(command);
    case MAV_CMD_FIXED_MAG_CAL_YAW:
        return QX::compass()->mag_cal_fixed_yaw(command.param1, saturate_cast<uint8_t>(command.param2), command.param3,
                                                command.param4);
    case MAV_CMD_DO_START_MAG_CAL:
    case MAV_CMD_DO_ACCEPT_MAG_CAL:
    case MAV_CMD_DO_CANCEL_MAG_CAL:
        return QX::compass()->handle_mag_cal_command(command);

    case MAV_CMD_FLASH_BOOTLOADER:
        return flash_bootloader(command);
    case MAV_CMD_DEBUG_TRAP:
        return command.param1 == DEBUG_TRAP_MAGIC ? MAV_RESULT_UNSUPPORTED : MAV_RESULT_DENIED; // there is no trap
    default:
        return MAV_RESULT_UNSUPPORTED;
    }
}

MAV_RESULT GCS_MAVLINK::handle_command_int_packet(const mavlink_command_int_t& command)
{
    switch (command.command) {
    case MAV_CMD_DO_SET_HOME:
        return do_set_home(*this, command.param1, command.x == 0 && command.y == 0, position_of(command));
    case MAV_CMD_DO_SET_ROI_LOCATION:
    case MAV_CMD_DO_SET_ROI:
        return do_set_roi(*this, position_of(command));
    case MAV_CMD_DO_SET_ROI_SYSID:
        return do_set_roi_sysid(command.param1);
    case MAV_CMD_SCRIPTING:
        return QX::scripting() != nullptr ? QX::scripting()->handle_command_int_packet(command)
                                          : MAV_RESULT_UNSUPPORTED;
    default:
        return MAV_RESULT_UNSUPPORTED;
    }
}

MAV_RESULT GCS_MAVLINK::handle_command_component_arm_disarm(const Command& command)
{
    QX_Arming& arming = QX::arming();
    const bool with_checks = command.param2 != FORCE_ARM_DISARM_MAGIC;
    if (is_equal(command.param1, 1.0f)) {
        return accepted_if(arming.is_armed() || arming.arm(QX_Arming::Method::MAVLINK, with_checks));
    }
    if (is_zero(command.param1)) {
        return accepted_if(!arming.is_armed() || arming.disarm(QX_Arming::Method::MAVLINK, with_checks));
    }
    return MAV_RESULT_UNSUPPORTED;
}

MAV_RESULT GCS_MAVLINK::handle_preflight_reboot(const Command& command)
{
    constexpr float REBOOT = 1;
    constexpr float REBOOT_TO_BOOTLOADER = 3;

    if (hal.util->get_soft_armed()) {
        return MAV_RESULT_FAILED;
    }
    const bool hold_in_bootloader = is_equal(command.param1, REBOOT_TO_BOOTLOADER);
    if (!is_equal(command.param1, REBOOT) && !hold_in_bootloader) {
        return MAV_RESULT_UNSUPPORTED;
    }
    acknowledge_result(*this, running_command.value_or(RunningCommand{}), command.command, MAV_RESULT_ACCEPTED);
    QX::vehicle()->reboot(hold_in_bootloader);
    return MAV_RESULT_FAILED; // a reboot that works does not return
}

MAV_RESULT GCS_MAVLINK::handle_flight_termination(const Command&)
{
    return MAV_RESULT_UNSUPPORTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_do_set_roi(const Location&)
{
    return MAV_RESULT_UNSUPPORTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_mount(const Command& command)
{
    QX_Mount* const mount = QX::mount();
    return mount != nullptr ? mount->handle_command_long(command) : MAV_RESULT_UNSUPPORTED;
}
