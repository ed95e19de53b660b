/*
 * Decides whether one kind of message can go out on a channel now, and calls what composes it. A
 * request enters through the link, which passes it to its channel's Telemetry. There `try_send`
 * settles the kinds that manage their own room or have nothing to send, and for the others checks
 * the room once before `send_single` picks the sender. The result speaks of room, not of content:
 * true takes the kind off the list of what is due, even when nothing was sent.
 */
#include "gcs/telemetry.h"

#include "accessories/camera/camera.h"
#include "accessories/mount/mount.h"
#include "estimation/ahrs/ahrs_navekf.h"
#include "gcs/fence_rally_servo.h"
#include "gcs/reports.h"
#include "gcs/services.h"
#include "mavlink/messages/extended_sys_state.h"
#include "mavlink/messages/mission_item_reached.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/positioning/generator/generator.h"
#include "sensors/positioning/gnss/gnss.h"
#include "sensors/positioning/minor/efi.h"

bool GCS_MAVLINK::try_send_message(qx_message kind)
{
    return _parts->telemetry.try_send(kind);
}

// The kinds that send several messages, or none, see to their own room.
bool Telemetry::try_send(qx_message kind)
{
    switch (kind) {
    case MSG_MAG_CAL_PROGRESS:
        // Without a compass the test stops at the null check and the kind counts as sent, so it
        // does not stay due for good. With one, the compass itself says whether it must be tried
        // again.
        return QX::compass() == nullptr || QX::compass()->send_mag_cal_progress(_link.get_chan());
    case MSG_MAG_CAL_REPORT:
        return QX::compass() == nullptr || QX::compass()->send_mag_cal_report(_link.get_chan());
    case MSG_DISTANCE_SENSOR:
        // The proximity distances follow only when the rangefinders' sender returns true. The kind
        // counts as sent either way, so what was left out waits until the kind is next due.
        if (send_rangefinder_distances(_link)) {
            send_proximity();
        }
        return true;
    case MSG_BATTERY_STATUS:
        send_battery_status();
        return true;
    case MSG_NEXT_WAYPOINT_REQUEST:
    case MSG_NEXT_RALLY_REQUEST:
    case MSG_NEXT_FENCE_REQUEST:
        // The transfers are shared by all channels, so the link goes along to say which one is to
        // carry the request.
        return gcs().services().item_transfers.try_send_request(_link, kind);
    case MSG_ESC_TELEMETRY:
        // Nothing is sent for this kind here; true keeps it from staying due.
        return true;
    case MSG_RC_CHANNELS_SCALED:
    case MSG_WIND:
    case MSG_TERRAIN_REQUEST:
    case MSG_RESERVED_53:
    case MSG_ADSB_VEHICLE:
    case MSG_AOA_SSA:
    case MSG_DEEPSTALL:
    case MSG_NAMED_VALUE_FLOAT:
        // No sender exists here for these kinds. The text goes to every channel, not only to the
        // one that asked, and the kind is then done with rather than tried again.
        send_text(MAV_SEVERITY_DEBUG, "Sending unknown message (%u)", static_cast<unsigned>(kind));
        return true;
    default:
        // The room is asked for before the kind is looked at any closer, so a report from an
        // absent device also waits for room, although it then sends nothing.
        if (!_link.check_payload_space(payload_length_of(kind))) {
            return false;
        }
        send_single(kind);
        return true;
    }
}

// The caller must have made sure of the room for one message of this kind. Nothing is returned, so
// a sender that finds nothing to report cannot ask to be called again.
void Telemetry::send_single(qx_message kind)
{
    const mavlink_channel_t chan = _link.get_chan();
    switch (kind) {
    case MSG_HEARTBEAT:
        return send_heartbeat(_link);
    case MSG_SYS_STATUS:
        return send_sys_status(_link);
    case MSG_AUTOPILOT_VERSION:
        return send_autopilot_version(_link);
    case MSG_SYSTEM_TIME:
        return send_system_time(_link);
    case MSG_MEMINFO:
        return send_meminfo(_link);
    case MSG_EXTENDED_SYS_STATE:
        _link.send(
            mavlink_extended_sys_state_t{.vtol_state = _link.vtol_state(), .landed_state = _link.landed_state()});
        return;
    case MSG_NEXT_PARAM_VALUE:
        return _link.parts().parameters.queued_param_send();
    case MSG_RC_CHANNELS:
        return send_rc_channels(_link);
    case MSG_RC_CHANNELS_RAW:
        return send_rc_channels_raw(_link);
    case MSG_SERVO_OUTPUT_RAW:
        return send_servo_output_raw(_link);

    case MSG_ATTITUDE:
        return _link.send_attitude();
    case MSG_ATTITUDE_QUATERNION:
        return _link.send_attitude_quaternion();
    case MSG_GLOBAL_POSITION_INT:
        return _link.send_global_position_int();
    case MSG_LOCAL_POSITION_NED:
        return send_local_position(_link);
    case MSG_VFR_HUD:
        return send_vfr_hud();
    case MSG_AHRS:
        return send_ahrs(_link);
    case MSG_AHRS2:
        return send_ahrs2(_link);
    case MSG_EKF_STATUS_REPORT:
        return QX::ahrs_navekf().send_ekf_status_report(chan);
    case MSG_HOME_POSITION:
        return send_home_position(_link);
    case MSG_GPS_GLOBAL_ORIGIN:
        return send_gps_global_origin(_link);
    case MSG_MISSION_CURRENT:
        return send_mission_current(_link);
    case MSG_FENCE_STATUS:
        return send_fence_status(_link);
    case MSG_MISSION_ITEM_REACHED:
        // Until `set_mission_item_reached` has been called, the index sent is 65535, the member's
        // initial value.
        _link.send(mavlink_mission_item_reached_t{.seq = _mission_item_reached});
        return;

    case MSG_RAW_IMU:
        return send_raw_imu(_link);
    case MSG_SCALED_IMU:
    case MSG_SCALED_IMU2:
    case MSG_SCALED_IMU3:
        // The difference is the sensor's index, which needs the three kinds to follow one another
        // in the enum: MSG_SCALED_IMU3 then gives 2.
        return send_scaled_imu(_link, kind - MSG_SCALED_IMU);
    case MSG_SCALED_PRESSURE:
    case MSG_SCALED_PRESSURE2:
        // Works like the IMU kinds for indices 0 and 1; the third pressure has a sender of its own
        // on the link.
        return send_scaled_pressure(_link, kind - MSG_SCALED_PRESSURE);
    case MSG_SCALED_PRESSURE3:
        return _link.send_scaled_pressure3();
    case MSG_SENSOR_OFFSETS:
        return send_sensor_offsets();
    case MSG_VIBRATION:
        return send_vibration(_link);
    case MSG_GPS_RAW_INT:
        return QX::gps().send_mavlink_gps_raw(chan);
    case MSG_GPS2_RAW:
        return QX::gps().send_mavlink_gps2_raw(chan);
    case MSG_GPS_RTK:
        // Both RTK kinds share one sender, and the last argument, 0 or 1, tells them apart.
        return QX::gps().send_mavlink_gps_rtk(chan, 0);
    case MSG_GPS2_RTK:
        return QX::gps().send_mavlink_gps_rtk(chan, 1);
    case MSG_RANGEFINDER:
        return _link.send_rangefinder();
    case MSG_OPTICAL_FLOW:
        return send_optical_flow(_link);
    case MSG_RPM:
        return send_rpm(_link);

    case MSG_HWSTATUS:
        return send_hwstatus(_link);
    case MSG_POWER_STATUS:
        return send_power_status(_link);
    case MSG_BATTERY2:
        return send_battery2(_link);
    case MSG_GENERATOR_STATUS:
        // The generator, engine, camera and mount may be absent. A null pointer then sends
        // nothing, and the kind still counts as sent.
        if (const QX_Generator* const generator = QX::generator()) {
            generator->send_generator_status(_link);
        }
        return;
    case MSG_EFI_STATUS:
        if (const QX_EFI* const engine = QX::EFI()) {
            engine->send_mavlink_status(chan);
        }
        return;

    case MSG_CAMERA_FEEDBACK:
        if (const QX_Camera* const camera = QX::camera()) {
            camera->send_feedback(chan);
        }
        return;
    case MSG_MOUNT_STATUS:
        if (QX_Mount* const mount = QX::mount()) {
            mount->send_mount_status(chan);
        }
        return;
    case MSG_GIMBAL_REPORT:
        if (QX_Mount* const mount = QX::mount()) {
            mount->send_gimbal_report(chan);
        }
        return;

    case MSG_NAV_CONTROLLER_OUTPUT:
        // This report and the PID tuning are virtual methods of the link, so each vehicle's
        // channel class can fill them in its own way.
        return _link.send_nav_controller_output();
    case MSG_PID_TUNING:
        return _link.send_pid_tuning();
    case MSG_SIMSTATE:
        return _link.send_sim_state();
    case MSG_POSITION_TARGET_GLOBAL_INT:
        return _link.send_position_target_global_int();
    case MSG_POSITION_TARGET_LOCAL_NED:
        return _link.send_position_target_local_ned();
    case MSG_WINCH_STATUS:
        return _link.send_winch_status();
    default:
        // A kind without a case ends here after its room was checked: nothing is sent, and
        // `try_send` still returns true.
        return;
    }
}
