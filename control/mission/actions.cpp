// Starting and verifying a command. Those that mean the same on every vehicle are carried out here.

#include "accessories/camera/camera.h"
#include "control/mission/mission.h"
#include "gcs/status_text.h"
#include "mavlink/enums/gripper_actions.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/enums/parachute_action.h"
#include "scripting/scripting.h"
#include "vehicle/actuators/payloads.h"
#include "vehicle/actuators/servo_relay_events.h"
#include "vehicle/rc/rc.h"

namespace {

// Handles the four relay and servo commands; the result is false without the device, otherwise
// whatever the device answers. The id decides which member of the content is read.
bool start_command_do_servorelayevents(const Mission_Command& command)
{
    QX_ServoRelayEvents* const events = QX::servorelayevents();
    if (events == nullptr) {
        return false;
    }
    const Mission_Command::Content& content = command.content;
    switch (command.id) {
    case MAV_CMD_DO_SET_RELAY:
        return events->do_set_relay(content.relay.number, content.relay.state);
    // Cycle times arrive in seconds and are passed on in milliseconds. Here the target has 32
    // bits; for the servo below it has 16, so 65.535 s is the longest cycle it can express.
    case MAV_CMD_DO_REPEAT_RELAY:
        return events->do_repeat_relay(content.repeat_relay.number, content.repeat_relay.repeat_count,
                                       saturate_cast<uint32_t>(content.repeat_relay.cycle_time_s * 1000));
    case MAV_CMD_DO_SET_SERVO:
        return events->do_set_servo(content.servo.channel, content.servo.pulse_us);
    // Stands for MAV_CMD_DO_REPEAT_SERVO, the only other id that start_command() sends here. A
    // further id routed to this function needs its own case, or its content would be read as a
    // servo repetition.
    default:
        return events->do_repeat_servo(content.repeat_servo.channel, content.repeat_servo.pulse_us,
                                       content.repeat_servo.repeat_count,
                                       saturate_cast<uint16_t>(content.repeat_servo.cycle_time_s * 1000));
    }
}

bool start_command_parachute(const Mission_Command& command)
{
    QX_Parachute* const parachute = QX::parachute();
    // MAVLink numbers the actions 0 disable, 1 enable and 2 release, so one comparison rejects all
    // unknown values. A p1 of 3 returns false before the parachute is touched.
    if (parachute == nullptr || command.p1 > PARACHUTE_RELEASE) {
        return false;
    }
    if (command.p1 == PARACHUTE_RELEASE) {
        parachute->release();
    } else {
        parachute->enabled(command.p1 == PARACHUTE_ENABLE);
    }
    return true;
}

// Succeeds only for the two known actions. Any other value returns false, with no movement and no
// text.
bool start_command_do_gripper(const Mission_Command& command)
{
    QX_Gripper* const gripper = QX::gripper();
    if (gripper == nullptr) {
        return false;
    }
    switch (command.content.gripper.action) {
    case GRIPPER_ACTION_RELEASE:
        gripper->release();
        send_text(MAV_SEVERITY_INFO, "Gripper Released");
        return true;
    case GRIPPER_ACTION_GRAB:
        gripper->grab();
        send_text(MAV_SEVERITY_INFO, "Gripper Grabbed");
        return true;
    default:
        return false;
    }
}

bool start_command_do_sprayer(const Mission_Command& command)
{
    JQ_Sprayer* const sprayer = QX::sprayer();
    if (sprayer == nullptr) {
        return false;
    }
    // Only 1 starts the sprayer; every other value stops it and still counts as a success.
    sprayer->run(command.p1 == 1);
    return true;
}

bool start_command_do_aux_function(const Mission_Command& command)
{
    const auto function = RC_Channel::AuxFunction(command.content.aux_function.function);
    const auto position = RC_Channel::AuxSwitchPos(command.content.aux_function.switch_position);
    // The position comes from the mission as a plain number, so it is checked before use. The
    // function number is passed on unchecked, and true means only that the request was handed
    // over.
    if (position > RC_Channel::AuxSwitchPos::HIGH) {
        return false;
    }
    rc().run_aux_function(function, position, RC_Channel::AuxFuncTriggerSource::MISSION);
    return true;
}

// Judges by the id alone, without looking at the parameters of the command.
bool begins_landing(uint16_t id)
{
    return id == MAV_CMD_NAV_LAND || id == MAV_CMD_NAV_VTOL_LAND || id == MAV_CMD_DO_PARACHUTE ||
           id == MAV_CMD_DO_LAND_START;
}

bool start_command_camera(const QX_Mission::Mission_Command& command)
{
    QX_Camera* const camera = QX::camera();
    if (camera == nullptr) {
        return false;
    }
    // Both references are bound before the switch, but only the one that matches the id is read.
    const auto& control = command.content.camera_control;
    const auto& settings = command.content.camera_configure;
    switch (command.id) {
    case MAV_CMD_DO_DIGICAM_CONTROL:
        camera->control(control.session, control.zoom_position, control.zoom_step, control.focus_lock,
                        control.shooting_command, control.command_id);
        return true;
    case MAV_CMD_DO_DIGICAM_CONFIGURE:
        camera->configure(settings.shooting_mode, settings.shutter_speed, settings.aperture, settings.iso,
                          settings.exposure_type, settings.command_id, settings.engine_cutoff_time);
        return true;
    case MAV_CMD_DO_SET_CAM_TRIGG_DIST: // the camera does not trigger by distance
        // A trigger_once of 1 takes a single picture at the start of the command. With other
        // values nothing happens, yet the command still succeeds.
        if (command.content.camera_trigger.trigger_once == 1) {
            camera->take_picture();
        }
        return true;
    default:
        return false;
    }
}

// The result tells whether scripting exists, not what a script makes of the command.
bool start_command_do_scripting(const Mission_Command& command)
{
    QX_Scripting* const scripting = QX::scripting();
    if (scripting != nullptr) {
        scripting->handle_mission_command(command);
    }
    return scripting != nullptr;
}

} // namespace

// Notes a landing, announces the command and then passes it to the helper for its id, or to the
// vehicle's callback when the id is not listed. The result is that of the helper or callback; a
// missing device gives false.
bool QX_Mission::start_command(const Mission_Command& command)
{
    if (begins_landing(command.id)) {
        // Set before the command is started, so it holds even when the start then fails.
        _in_landing_sequence = true;
    }
    // Sent ahead of the dispatch, so it precedes texts such as "Gripper Released" and also appears
    // for commands that fail.
    send_text(MAV_SEVERITY_INFO, "Mission: %u %s", unsigned(command.index), command.type());

    switch (command.id) {
    case MAV_CMD_DO_SET_RELAY:
    case MAV_CMD_DO_REPEAT_RELAY:
    case MAV_CMD_DO_SET_SERVO:
    case MAV_CMD_DO_REPEAT_SERVO:
        return start_command_do_servorelayevents(command);
    case MAV_CMD_DO_CONTROL_VIDEO:
    case MAV_CMD_DO_DIGICAM_CONFIGURE:
    case MAV_CMD_DO_DIGICAM_CONTROL:
    case MAV_CMD_DO_SET_CAM_TRIGG_DIST:
        return start_command_camera(command);
    case MAV_CMD_DO_PARACHUTE:
        return start_command_parachute(command);
    case MAV_CMD_DO_GRIPPER:
        return start_command_do_gripper(command);
    case MAV_CMD_DO_SET_RESUME_REPEAT_DIST:
        return command_do_set_repeat_dist(command);
    case MAV_CMD_DO_SPRAYER:
        return start_command_do_sprayer(command);
    case MAV_CMD_DO_SCRIPTING:
        return start_command_do_scripting(command);
    case MAV_CMD_DO_AUX_FUNCTION:
        return start_command_do_aux_function(command);
    default:
        return _start_callback(command);
    }
}

bool QX_Mission::command_do_set_repeat_dist(const Mission_Command& command)
{
    // Only stores the distance, replacing the previous one; no movement starts here. The text
    // reports the stored value, not the parameter.
    _rewind.distance_m = command.p1;
    send_text(MAV_SEVERITY_INFO, "Resume repeat dist set to %u m", unsigned(_rewind.distance_m));
    return true;
}

// The commands listed here are done as soon as they are started, so they verify at once without
// asking the device. An id that start_command() handles itself belongs in this list too; otherwise
// the vehicle's callback is asked about a command it never started.
bool QX_Mission::verify_command(const Mission_Command& command)
{
    switch (command.id) {
    case MAV_CMD_DO_SET_RELAY:
    case MAV_CMD_DO_REPEAT_RELAY:
    case MAV_CMD_DO_SET_SERVO:
    case MAV_CMD_DO_REPEAT_SERVO:
    case MAV_CMD_DO_DIGICAM_CONFIGURE:
    case MAV_CMD_DO_DIGICAM_CONTROL:
    case MAV_CMD_DO_SET_CAM_TRIGG_DIST:
    case MAV_CMD_DO_PARACHUTE:
    case MAV_CMD_DO_GRIPPER:
    case MAV_CMD_DO_SET_RESUME_REPEAT_DIST:
    case MAV_CMD_DO_SPRAYER:
    case MAV_CMD_DO_SCRIPTING:
    case MAV_CMD_DO_AUX_FUNCTION:
        return true;
    default:
        return _verify_callback(command);
    }
}
