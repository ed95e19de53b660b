/*
 * Carries out what a station asks of the fence, the rally points, and the servos and relays, and
 * reports the fence's state. Each entry point first fetches its subsystem and gives up if the
 * vehicle lacks it: commands return a result for the caller, while messages are dropped. Servo and
 * relay commands pass two stages, a check of the floating-point parameters and then their
 * conversion to integers, and that order must hold.
 */
#include "gcs/fence_rally_servo.h"

#include "control/avoidance/avoidance.h"
#include "control/fence/fence.h"
#include "control/rally/rally.h"
#include "gcs/gcs_mavlink.h"
#include "mavlink/enums/fence_breach.h"
#include "mavlink/enums/fence_mitigate.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/fence_status.h"
#include "mavlink/messages/rally_fetch_point.h"
#include "mavlink/messages/rally_point.h"
#include "vehicle/actuators/servo_relay_events.h"

#include <cmath>

namespace {

enum class FenceSwitch : uint16_t { OFF = 0, ON = 1, FLOOR_OFF = 2 };

// The fence can have several breaches at once but the message has room for one, so the first match
// wins: boundary, then highest altitude, then lowest. A circle and a maximum altitude breached
// together are reported as the boundary.
FENCE_BREACH breach_type(uint8_t breaches)
{
    if ((breaches & (JQ_Fence::TYPE_CIRCLE | JQ_Fence::TYPE_POLYGON)) != 0) {
        return FENCE_BREACH_BOUNDARY;
    }
    if ((breaches & JQ_Fence::TYPE_ALT_MAX) != 0) {
        return FENCE_BREACH_MAXALT;
    }
    return (breaches & JQ_Fence::TYPE_ALT_MIN) != 0 ? FENCE_BREACH_MINALT : FENCE_BREACH_NONE;
}

FENCE_MITIGATE breach_mitigation()
{
    const JQ_Avoid* const avoidance = QX::jq_avoid();
    // Without avoidance nobody can say whether the speed is being limited, which differs from
    // knowing that it is not.
    if (avoidance == nullptr) {
        return FENCE_MITIGATE_UNKNOWN;
    }
    return avoidance->limits_active() ? FENCE_MITIGATE_VEL_LIMIT : FENCE_MITIGATE_NONE;
}

void handle_rally_fetch_point(const GCS_MAVLINK& link, const mavlink_message_t& message, const QX_Rally& rally)
{
    const uint8_t index = mavlink::decode<mavlink_rally_fetch_point_t>(message).idx;
    RallyLocation point;
    if (index > rally.get_rally_total()) {
        link.send_text(MAV_SEVERITY_WARNING, "Bad rally point ID");
    } else if (!rally.get_rally_point_with_index(index, point)) {
        link.send_text(MAV_SEVERITY_WARNING, "Failed to get rally point");
    } else {
        // The reply is addressed to the sender of the request, and carries the total so that the
        // station knows how many points there are to fetch.
        link.send(mavlink_rally_point_t{.target_system = message.sysid,
                                        .target_component = message.compid,
                                        .idx = index,
                                        .count = rally.get_rally_total(),
                                        .lat = point.lat,
                                        .lng = point.lng,
                                        .alt = point.alt_m,
                                        .break_alt = point.break_alt_m,
                                        .land_dir = point.land_direction_cd,
                                        .flags = point.flags});
    }
}

// Replaces a point that already exists; the total never grows here. With 5 points stored, the
// index must be 0 to 4 and the sender's count must be 5.
void handle_rally_point(const GCS_MAVLINK& link, const mavlink_rally_point_t& in, QX_Rally& rally)
{
    const RallyLocation point{in.lat, in.lng, in.alt, in.break_alt, in.land_dir, in.flags};
    if (in.idx >= rally.get_rally_total() || in.idx >= rally.get_rally_max()) {
        link.send_text(MAV_SEVERITY_WARNING, "Bad rally point ID");
    } else if (in.count != rally.get_rally_total()) {
        link.send_text(MAV_SEVERITY_WARNING, "Bad rally point count");
    } else if (check_latlng(in.lat, in.lng) && !rally.set_rally_point_with_index(in.idx, point)) {
        link.send_text(MAV_SEVERITY_CRITICAL, "Error setting rally point");
    }
}

/// True for a finite number without a fraction.
bool is_whole(float param)
{
    // The finite test is needed beside the comparison, because infinity equals its own truncated
    // value.
    return std::isfinite(param) && param == std::trunc(param);
}

/// True for a whole number of 0 or more: an output number, a relay state or a pulse.
bool is_natural(float param)
{
    return is_whole(param) && param >= 0;
}

/// True for a finite period of 0 s or more.
bool is_period(float seconds)
{
    // Fractions are allowed, as the period is turned into milliseconds later: 0.5 s is valid.
    return std::isfinite(seconds) && seconds >= 0;
}

/// True when every number the command uses means what it says; a negative repeat count repeats for ever.
bool parameters_valid(const mavlink_command_long_t& command)
{
    // A servo command has a pulse in param2, which moves its repeat count to param3 and its period
    // to param4; a relay has them one place earlier. Other commands pass here, but start_event()
    // then refuses them.
    switch (command.command) {
    case MAV_CMD_DO_SET_RELAY:
    case MAV_CMD_DO_SET_SERVO:
        return is_natural(command.param1) && is_natural(command.param2);
    case MAV_CMD_DO_REPEAT_RELAY:
        return is_natural(command.param1) && is_whole(command.param2) && is_period(command.param3);
    case MAV_CMD_DO_REPEAT_SERVO:
        return is_natural(command.param1) && is_natural(command.param2) && is_whole(command.param3) &&
               is_period(command.param4);
    default:
        return true;
    }
}

// Expects parameters that parameters_valid() has accepted, and turns them into the integer types
// the events take.
bool start_event(QX_ServoRelayEvents& events, const mavlink_command_long_t& command)
{
    // Saturating keeps a large number large: 300 becomes 255, where a cut to 8 bits would give
    // output 44. In the same way a relay state of 256 does not turn into 0.
    const auto output = saturate_cast<uint8_t>(command.param1);
    switch (command.command) {
    case MAV_CMD_DO_SET_RELAY:
        return events.do_set_relay(output, saturate_cast<uint8_t>(command.param2));
    case MAV_CMD_DO_REPEAT_RELAY:
        // The count keeps its sign, since a negative one repeats for ever. Seconds become
        // milliseconds: 2.5 gives 2500.
        return events.do_repeat_relay(output, saturate_cast<int16_t>(command.param2),
                                      saturate_cast<uint32_t>(command.param3 * 1000));
    case MAV_CMD_DO_SET_SERVO:
        return events.do_set_servo(output, saturate_cast<uint16_t>(command.param2));
    case MAV_CMD_DO_REPEAT_SERVO:
        // The period has 16 bits here against 32 for a relay, so it ends at 65535 ms: 70 s is
        // shortened to 65.535 s.
        return events.do_repeat_servo(output, saturate_cast<uint16_t>(command.param2),
                                      saturate_cast<int16_t>(command.param3),
                                      saturate_cast<uint16_t>(command.param4 * 1000));
    default:
        return false;
    }
}

} // namespace

MAV_RESULT handle_command_do_fence_enable(const mavlink_command_long_t& command)
{
    JQ_Fence* const fence = QX::fence();
    if (fence == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // The enum has a fixed 16-bit type, so a number without a name can be cast too. A 3 matches no
    // case and ends in the FAILED below the switch.
    switch (FenceSwitch(saturate_cast<uint16_t>(command.param1))) {
    case FenceSwitch::OFF:
        fence->enable(false);
        return MAV_RESULT_ACCEPTED;
    case FenceSwitch::ON:
        // Switching on needs a fence to be present; the other two requests do not ask.
        if (!fence->present()) {
            return MAV_RESULT_FAILED;
        }
        fence->enable(true);
        return MAV_RESULT_ACCEPTED;
    case FenceSwitch::FLOOR_OFF:
        fence->disable_floor();
        return MAV_RESULT_ACCEPTED;
    }
    return MAV_RESULT_FAILED;
}

void handle_fence_message(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    if (JQ_Fence* const fence = QX::fence()) {
        // The channel goes along to tell the fence which link the message came by.
        fence->polyfence().handle_msg(link.get_chan(), message);
    }
}

void send_fence_status(const GCS_MAVLINK& link)
{
    const JQ_Fence* const fence = QX::fence();
    // With no fence, or with the fence switched off, no status goes out at all, rather than one
    // that says "no breach".
    if (fence != nullptr && fence->enabled()) {
        link.send(mavlink_fence_status_t{.breach_status = fence->get_breaches() != 0,
                                         .breach_count = fence->get_breach_count(),
                                         .breach_type = breach_type(fence->get_breaches()),
                                         .breach_time = fence->get_breach_time(),
                                         .breach_mitigation = breach_mitigation()});
    }
}

void handle_common_rally_message(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    QX_Rally* const rally = QX::rally();
    if (rally == nullptr) {
        return;
    }
    // The dispatcher sends just two ids here, so whatever is not a fetch is decoded as a
    // RALLY_POINT. A third id would need its own branch, or its bytes would be misread.
    if (message.msgid == mavlink_rally_fetch_point_t::ID) {
        handle_rally_fetch_point(link, message, *rally);
    } else {
        handle_rally_point(link, mavlink::decode<mavlink_rally_point_t>(message), *rally);
    }
}

// The result tells the sender which stage refused: UNSUPPORTED for no servo and relay events,
// DENIED for impossible numbers, FAILED when the events did not accept the request or the command
// is not one of the four.
MAV_RESULT handle_servorelay_message(const mavlink_command_long_t& command)
{
    QX_ServoRelayEvents* const events = QX::servorelayevents();
    if (events == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // Cut to an integer, NaN or -1 would be relay 0 or state off: an impossible request leaves the outputs as they are.
    if (!parameters_valid(command)) {
        return MAV_RESULT_DENIED;
    }
    return start_event(*events, command) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}
