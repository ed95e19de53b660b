/*
 * Carries out what a ground station sends: messages are decoded and given to one handler each, and
 * commands are answered with a result code. Handlers check the sender, the mode or the numbers
 * first and then call the vehicle. Local and global position targets are both brought to
 * centimetres north, east and up before they meet in one function that picks the guided call.
 * Messages and commands without a case here go on to the common handling.
 */
#include "mavlink/enums/attitude_target_typemask.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/enums/mav_frame.h"
#include "mavlink/enums/position_target_typemask.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/manual_control.h"
#include "mavlink/messages/set_attitude_target.h"
#include "mavlink/messages/set_home_position.h"
#include "mavlink/messages/set_position_target_global_int.h"
#include "mavlink/messages/set_position_target_local_ned.h"
#include "mavlink/messages/sys_status.h"
#include "mavlink/messages/terrain_check.h"
#include "mavlink/messages/terrain_data.h"
#include "vehicle/dovra.h"

namespace {

/// The bit of SYS_STATUS by which another device in the hull reports water.
constexpr uint32_t WATER_SENSOR = 1U << 29;

// A vector counts as given when none of its three bits is set, so ignoring X alone drops Y and Z
// with it.
constexpr uint16_t IGNORE_POSITION =
    POSITION_TARGET_TYPEMASK_X_IGNORE | POSITION_TARGET_TYPEMASK_Y_IGNORE | POSITION_TARGET_TYPEMASK_Z_IGNORE;
constexpr uint16_t IGNORE_VELOCITY =
    POSITION_TARGET_TYPEMASK_VX_IGNORE | POSITION_TARGET_TYPEMASK_VY_IGNORE | POSITION_TARGET_TYPEMASK_VZ_IGNORE;
constexpr uint16_t IGNORE_ACCELERATION =
    POSITION_TARGET_TYPEMASK_AX_IGNORE | POSITION_TARGET_TYPEMASK_AY_IGNORE | POSITION_TARGET_TYPEMASK_AZ_IGNORE;

Vector3f to_neu_cm(float north_m, float east_m, float down_m)
{
    // Metres become centimetres and down becomes up: a target 3 m down gives z = -300.
    return Vector3f(north_m, east_m, -down_m) * 100;
}

/// The controllers square what they are given, so that must be finite too.
bool is_usable(const Vector3f& vector)
{
    // A component of 1e20 is finite, but its square passes the float limit of about 3.4e38 and
    // becomes infinite, so the vector is refused. NaN fails too.
    return std::isfinite(vector.length_squared());
}

MAV_RESULT accepted_if(bool done)
{
    return done ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

} // namespace

void GCS_MAVLINK_Dovra::handleMessage(const mavlink_message_t& message)
{
    using mavlink::decode;
    switch (message.msgid) {
    case mavlink_manual_control_t::ID:
        handle_manual_control(message.sysid, decode<mavlink_manual_control_t>(message));
        break;
    case mavlink_sys_status_t::ID:
        // The bit must be set in enabled and clear in health; a sensor that is not enabled raises
        // no leak, whatever its health bit says.
        if (const auto status = decode<mavlink_sys_status_t>(message);
            (status.onboard_control_sensors_enabled & ~status.onboard_control_sensors_health & WATER_SENSOR) != 0) {
            _vehicle._leak_detector.set_detect();
        }
        break;
    case mavlink_set_attitude_target_t::ID:
        handle_attitude_target(decode<mavlink_set_attitude_target_t>(message));
        break;
    case mavlink_set_position_target_local_ned_t::ID:
        handle_local_target(decode<mavlink_set_position_target_local_ned_t>(message));
        break;
    case mavlink_set_position_target_global_int_t::ID:
        handle_global_target(decode<mavlink_set_position_target_global_int_t>(message));
        break;
    case mavlink_set_home_position_t::ID:
        handle_home_position(decode<mavlink_set_home_position_t>(message));
        break;
    // Listed so that they end here instead of reaching handle_common_message.
    case mavlink_terrain_data_t::ID:
    case mavlink_terrain_check_t::ID:
        break;
    default:
        handle_common_message(message);
    }
}

void GCS_MAVLINK_Dovra::handle_manual_control(uint8_t sender, const mavlink_manual_control_t& control)
{
    // Sticks count only from the configured station and for this vehicle. Other messages return
    // before the timestamps below, so they do not pass for pilot input.
    if (sender != _vehicle._params.sysid_my_gcs || control.target != _vehicle._params.sysid_this_mav) {
        return;
    }
    _vehicle._joystick.transform_manual_control_to_rc_override(control.x, control.y, control.z, control.r,
                                                               control.buttons);
    _vehicle._failsafe.last_pilot_input_ms = QX_HAL::millis();
    gcs().note_my_gcs_seen(QX_HAL::millis());
}

void GCS_MAVLINK_Dovra::handle_attitude_target(const mavlink_set_attitude_target_t& target)
{
    const Quaternion attitude(target.q[0], target.q[1], target.q[2], target.q[3]);
    // Turning a vector brings all four components into the result, so a single NaN or infinity
    // among them shows up in this one test.
    if (!is_usable(attitude * Vector3f(1, 1, 1))) {
        return;
    }

    // Without a throttle it is for the piloted modes; with one, for GUIDED. Taken in another mode, it would reset the
    // depth controller and the heading that a mission keeps, as position targets would.
    if ((target.type_mask & ATTITUDE_TARGET_TYPEMASK_THROTTLE_IGNORE) != 0) {
        _vehicle._hold.commanded = attitude;
        _vehicle._hold.commanded_recently.open();
    } else if ((target.type_mask & ATTITUDE_TARGET_TYPEMASK_ATTITUDE_IGNORE) == 0 && std::isfinite(target.thrust) &&
               _vehicle.takes_guided_targets()) {
        // Thrust 0.5 is rest: 0.75 gives a climb of 0.5, half the default speed up, and 0.25 gives
        // -0.5, scaled by the default speed down. Thrust beyond 0 to 1 is clamped first.
        const float climb = (constrain_value(target.thrust, 0, 1) - 0.5f) * 2;
        const JQ_WPNav& navigation = _vehicle._wp_nav;
        _vehicle.guided_set_angle(
            attitude, climb * (climb > 0 ? navigation.get_default_speed_up() : navigation.get_default_speed_down()));
    }
}

void GCS_MAVLINK_Dovra::handle_local_target(const mavlink_set_position_target_local_ned_t& target)
{
    const uint8_t frame = target.coordinate_frame;
    const bool in_body = frame == MAV_FRAME_BODY_NED || frame == MAV_FRAME_BODY_OFFSET_NED;
    // Offsets from the vehicle, in body or north-east axes, as against positions measured from the
    // local origin.
    const bool from_here = in_body || frame == MAV_FRAME_LOCAL_OFFSET_NED;
    if (!_vehicle.takes_guided_targets() || !(from_here || frame == MAV_FRAME_LOCAL_NED)) {
        return;
    }

    Vector3f position_cm = to_neu_cm(target.x, target.y, target.z);
    Vector3f velocity_cms = to_neu_cm(target.vx, target.vy, target.vz);
    // Must come before the present position is added: that is already in north and east, and
    // turning the sum would turn it too. Height needs no turning.
    if (in_body) {
        _vehicle.rotate_body_frame_to_NE(position_cm.x, position_cm.y);
        _vehicle.rotate_body_frame_to_NE(velocity_cms.x, velocity_cms.y);
    }
    if (from_here) {
        position_cm += _vehicle._inertial_nav.get_position();
    } else {
        // LOCAL_NED heights go through the vehicle's conversion; the offset frames skip it, since
        // they build on a position from the inertial navigation.
        position_cm.z = _vehicle.pv_alt_above_origin(position_cm.z);
    }
    follow_target(target.type_mask, position_cm, velocity_cms);
}

void GCS_MAVLINK_Dovra::handle_global_target(const mavlink_set_position_target_global_int_t& target)
{
    const bool holding_depth = _vehicle._control_mode == control_mode_t::ALT_HOLD;
    if (!holding_depth && !_vehicle.takes_guided_targets()) {
        return;
    }

    Vector3f position_cm;
    if ((target.type_mask & IGNORE_POSITION) == 0) {
        const float altitude_cm = target.alt * 100;
        // Tested here because this altitude may go straight to the depth controller, without
        // passing the checks of follow_target.
        if (!is_usable({0, 0, altitude_cm})) {
            return;
        }
        // Depth hold takes the altitude alone; latitude and longitude are neither used nor
        // checked.
        if (holding_depth) {
            _vehicle._pos_control.set_pos_target_z_cm(altitude_cm);
            return;
        }
        Location::AltFrame frame{};
        // The tests run in order, and a failure drops the whole target. Altitude is saturated
        // because a value can pass is_usable and still be too large for int32_t: 1e12 cm, for
        // example.
        if (!check_latlng(target.lat_int, target.lon_int) ||
            !mavlink_coordinate_frame_to_location_alt_frame(target.coordinate_frame, frame) ||
            !Location(target.lat_int, target.lon_int, saturate_cast<int32_t>(altitude_cm), frame)
                 .get_vector_from_origin_NEU(position_cm)) {
            return;
        }
    }
    follow_target(target.type_mask, position_cm, to_neu_cm(target.vx, target.vy, target.vz));
}

void GCS_MAVLINK_Dovra::follow_target(uint16_t type_mask, const Vector3f& position_cm, const Vector3f& velocity_cms)
{
    const bool has_position = (type_mask & IGNORE_POSITION) == 0;
    const bool has_velocity = (type_mask & IGNORE_VELOCITY) == 0;
    const bool has_acceleration = (type_mask & IGNORE_ACCELERATION) == 0;
    // A target that gives acceleration is dropped whole, not followed in part. Position and
    // velocity are checked only when given, so an ignored field may hold NaN.
    if (has_acceleration || (has_position && !is_usable(position_cm)) || (has_velocity && !is_usable(velocity_cms))) {
        return;
    }
    // Both must be tested first, or a target with position and velocity would lose one of them.
    // With neither, nothing is called.
    if (has_position && has_velocity) {
        _vehicle.guided_set_destination_posvel(position_cm, velocity_cms);
    } else if (has_velocity) {
        _vehicle.guided_set_velocity(velocity_cms);
    } else if (has_position) {
        _vehicle.guided_set_destination(position_cm);
    }
}

void GCS_MAVLINK_Dovra::handle_home_position(const mavlink_set_home_position_t& home)
{
    // The message gives altitude in millimetres and Location takes centimetres: 12340 becomes
    // 1234.
    const Location location(home.latitude, home.longitude, home.altitude / 10, Location::AltFrame::ABSOLUTE);
    // All zeros ask for the present position as home, so this test precedes the range check of a
    // real location.
    if (home.latitude == 0 && home.longitude == 0 && home.altitude == 0) {
        set_home_to_current_location(true);
    } else if (location.check_latlng() && !_vehicle.far_from_EKF_origin(location)) {
        set_home(location, true);
    }
}

bool GCS_MAVLINK_Dovra::handle_guided_request(Mission_Command& command)
{
    return _vehicle.do_guided(command);
}

MAV_RESULT GCS_MAVLINK_Dovra::handle_command_long_packet(const mavlink_command_long_t& command)
{
    switch (command.command) {
    case MAV_CMD_NAV_LOITER_UNLIM:
        return accepted_if(_vehicle.set_mode(control_mode_t::POSHOLD, ModeReason::GCS_COMMAND));
    case MAV_CMD_NAV_LAND:
        return accepted_if(_vehicle.set_mode(control_mode_t::SURFACE, ModeReason::GCS_COMMAND));
    case MAV_CMD_MISSION_START:
        // Armed is tested first, so a refused start on a disarmed vehicle leaves the mode
        // unchanged.
        return accepted_if(_vehicle._motors.armed() &&
                           _vehicle.set_mode(control_mode_t::AUTO, ModeReason::GCS_COMMAND));
    case MAV_CMD_CONDITION_YAW:
        return accepted_if(handle_condition_yaw(command));
    case MAV_CMD_DO_CHANGE_SPEED:
        // A speed below the least that the waypoint navigation flies is not taken, and so not accepted.
        return accepted_if(command.param2 > 0 && is_usable({command.param2 * 100, 0, 0}) &&
                           _vehicle._wp_nav.set_speed_xy(command.param2 * 100));
    case MAV_CMD_DO_MOTOR_TEST:
        return accepted_if(_vehicle.handle_do_motor_test(command));
    default:
        return GCS_MAVLINK::handle_command_long_packet(command);
    }
}

bool GCS_MAVLINK_Dovra::handle_condition_yaw(const mavlink_command_long_t& command)
{
    const float angle_deg = command.param1;
    const bool relative = is_equal(command.param4, 1);
    // A NaN angle fails both comparisons. The fourth parameter must be 1 for a relative angle or 0
    // for an absolute one; other values are refused.
    const bool valid = angle_deg >= 0 && angle_deg <= 360 && (relative || is_zero(command.param4));
    if (valid) {
        _vehicle.set_auto_yaw_look_at_heading(angle_deg, saturate_cast<int8_t>(command.param3), relative);
    }
    return valid;
}

MAV_RESULT GCS_MAVLINK_Dovra::handle_flight_termination(const mavlink_command_long_t& command)
{
    // A value of 0.5 or less, or NaN, disarms nothing and is answered as failed.
    const bool terminate = command.param1 > 0.5f;
    if (terminate) {
        _vehicle._arming.disarm(QX_Arming::Method::TERMINATION);
    }
    return accepted_if(terminate);
}

MAV_RESULT GCS_MAVLINK_Dovra::_handle_command_preflight_calibration(const mavlink_command_long_t& command)
{
    // Refused before the base class sees the command, so other calibrations asked for in the same
    // command are not started either.
    if (is_equal(command.param6, 1)) {
        ::send_text(MAV_SEVERITY_INFO, "#CompassMot calibration not supported");
        return MAV_RESULT_UNSUPPORTED;
    }
    return GCS_MAVLINK::_handle_command_preflight_calibration(command);
}

MAV_RESULT GCS_MAVLINK_Dovra::_handle_command_preflight_calibration_baro()
{
    if (_vehicle._motors.armed()) {
        ::send_text(MAV_SEVERITY_INFO, "Disarm before calibration.");
        return MAV_RESULT_FAILED;
    }
    // The checks end at the first failure, and each leaves the references untouched because both
    // calibrations come after them.
    if (!_vehicle.control_check_barometer()) {
        return MAV_RESULT_FAILED;
    }
    // At depth the depth sensor keeps the reference of its surface, and its offset from it: the calibration is not
    // made, and the station is told so, rather than shown a success that left the depth as it was.
    if (_vehicle._barometer.depth_sensor_under_water()) {
        ::send_text(MAV_SEVERITY_WARNING, "Depth sensor under water: reference kept");
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    _vehicle._barometer.calibrate(true);
    _vehicle._g2.airspeed.calibrate(false);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK_Dovra::handle_command_do_set_roi(const Location& location)
{
    // An invalid location leaves the yaw target alone, and the same test gives the answer below.
    if (location.check_latlng()) {
        _vehicle.set_auto_yaw_roi(location);
    }
    return accepted_if(location.check_latlng());
}

bool GCS_MAVLINK_Dovra::set_home_to_current_location(bool lock)
{
    return _vehicle.set_home_to_current_location(lock);
}

// A home far from the estimator's origin is refused here as from every other source: a return would head for it.
bool GCS_MAVLINK_Dovra::set_home(const Location& location, bool lock)
{
    // The distance is tested first, so a refused location never reaches the vehicle's stored home.
    return !_vehicle.far_from_EKF_origin(location) && _vehicle.set_home(location, lock);
}
