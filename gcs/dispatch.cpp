// Hands each received message to the part of the system that owns it.

#include "accessories/camera/camera.h"
#include "accessories/mount/mount.h"
#include "accessories/notify/notify.h"
#include "accessories/osd/osd.h"
#include "control/mission/mission.h"
#include "core/rtc/rtc.h"
#include "gcs/commands.h"
#include "gcs/device_op.h"
#include "gcs/external_navigation.h"
#include "gcs/fence_rally_servo.h"
#include "gcs/serial_control.h"
#include "gcs/services.h"
#include "logging/logger.h"
#include "mavlink/messages/att_pos_mocap.h"
#include "mavlink/messages/autopilot_version_request.h"
#include "mavlink/messages/command_ack.h"
#include "mavlink/messages/command_int.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/device_op_read.h"
#include "mavlink/messages/device_op_write.h"
#include "mavlink/messages/digicam_control.h"
#include "mavlink/messages/distance_sensor.h"
#include "mavlink/messages/fence_fetch_point.h"
#include "mavlink/messages/fence_point.h"
#include "mavlink/messages/file_transfer_protocol.h"
#include "mavlink/messages/gimbal_report.h"
#include "mavlink/messages/global_vision_position_estimate.h"
#include "mavlink/messages/gopro_heartbeat.h"
#include "mavlink/messages/gps_inject_data.h"
#include "mavlink/messages/gps_input.h"
#include "mavlink/messages/gps_rtcm_data.h"
#include "mavlink/messages/heartbeat.h"
#include "mavlink/messages/hil_gps.h"
#include "mavlink/messages/landing_target.h"
#include "mavlink/messages/led_control.h"
#include "mavlink/messages/log_erase.h"
#include "mavlink/messages/log_request_data.h"
#include "mavlink/messages/log_request_end.h"
#include "mavlink/messages/log_request_list.h"
#include "mavlink/messages/mission_ack.h"
#include "mavlink/messages/mission_clear_all.h"
#include "mavlink/messages/mission_count.h"
#include "mavlink/messages/mission_current.h"
#include "mavlink/messages/mission_item.h"
#include "mavlink/messages/mission_item_int.h"
#include "mavlink/messages/mission_request.h"
#include "mavlink/messages/mission_request_int.h"
#include "mavlink/messages/mission_request_list.h"
#include "mavlink/messages/mission_set_current.h"
#include "mavlink/messages/mission_write_partial_list.h"
#include "mavlink/messages/mount_configure.h"
#include "mavlink/messages/mount_control.h"
#include "mavlink/messages/optical_flow.h"
#include "mavlink/messages/osd_param_config.h"
#include "mavlink/messages/osd_param_show_config.h"
#include "mavlink/messages/param_request_list.h"
#include "mavlink/messages/param_request_read.h"
#include "mavlink/messages/param_set.h"
#include "mavlink/messages/play_tune.h"
#include "mavlink/messages/rally_fetch_point.h"
#include "mavlink/messages/rally_point.h"
#include "mavlink/messages/rc_channels_override.h"
#include "mavlink/messages/remote_log_block_status.h"
#include "mavlink/messages/request_data_stream.h"
#include "mavlink/messages/serial_control.h"
#include "mavlink/messages/set_gps_global_origin.h"
#include "mavlink/messages/set_mode.h"
#include "mavlink/messages/setup_signing.h"
#include "mavlink/messages/statustext.h"
#include "mavlink/messages/system_time.h"
#include "mavlink/messages/timesync.h"
#include "mavlink/messages/vicon_position_estimate.h"
#include "mavlink/messages/vision_position_delta.h"
#include "mavlink/messages/vision_position_estimate.h"
#include "mavlink/messages/vision_speed_estimate.h"
#include "platform/hal/system.h"
#include "sensors/positioning/gnss/gnss.h"
#include "sensors/positioning/minor/optical_flow.h"
#include "sensors/positioning/proximity/proximity.h"
#include "sensors/positioning/rangefinder/rangefinder.h"
#include "vehicle/rc/rc.h"

namespace {

/// For a front end that the vehicle may not have.
template <typename FrontEnd>
void offer(FrontEnd* front_end, const mavlink_message_t& message)
{
    // A null pointer drops the message without a reply, so the dispatcher can route to a front end
    // without first asking whether it exists. Each front end offered a message needs a
    // handle_msg() that takes the message alone.
    if (front_end != nullptr) {
        front_end->handle_msg(message);
    }
}

// Renews the time at which the pilot's station was last seen, through the same note that an
// accepted channel override makes. A heartbeat from another system changes nothing here.
void handle_heartbeat(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    if (message.sysid == link.sysid_my_gcs()) {
        gcs().note_my_gcs_seen(QX_HAL::millis());
    }
}

// Every vehicle sends its time, right or wrong, and the clock never runs back: one taken from a neighbour would hold
// for the rest of the run, and move the signing timestamp beyond every signature of the pilot's station.
void handle_system_time(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    // Two senders pass: the pilot's station and whatever shares this vehicle's own system id. With
    // station 255 and vehicle 1, a time from 255 or 1 goes on to the clock, and one from vehicle 2
    // stops here.
    if (message.sysid != link.sysid_my_gcs() && message.sysid != mavlink_system.sysid) {
        return;
    }
    // Without a clock the time is dropped. With one, the source goes along with the microseconds,
    // so the clock knows where the time came from.
    if (QX_RTC* const rtc = QX_RTC::get_singleton()) {
        rtc->set_utc_usec(mavlink::decode<mavlink_system_time_t>(message).time_unix_usec,
                          QX_RTC::SOURCE_GROUND_STATION);
    }
}

// Copies text from other systems into the log. The system id alone decides the prefix, so the
// component matters only in the second form, where it is printed.
void handle_statustext(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    // The protocol lets a text fill its field to the last byte with no closing zero, and %s reads
    // until it finds one. The result stays in a variable because both log calls below take a
    // pointer into it.
    const auto text = mavlink::terminated(mavlink::decode<mavlink_statustext_t>(message).text);
    if (message.sysid == link.sysid_my_gcs()) {
        log_message("GCS:%s", text.data());
    } else {
        log_message("SRC=%u/%u:%s", message.sysid, message.compid, text.data());
    }
}

// Turns one message into up to 18 channel overrides that share a time stamp. Channels 1 to 8 and
// the extension channels 9 to 18 use different numbers for "release", so each value is read
// together with its channel.
void handle_rc_channels_override(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    // A sender that lacks the extension fields leaves them 0, so there 0 cannot mean "release" as it does below.
    constexpr uint8_t FIRST_EXTENSION_CHANNEL = 8;
    // 65535 leaves a channel as it was: set_override() is not called, so neither its value nor its
    // time stamp is renewed by this message.
    constexpr uint16_t IGNORE = UINT16_MAX;
    // 65534 releases an extension channel, as 0 is taken there for a missing field. On channels 1
    // to 8 it has no special meaning and would be handed on as a pulse.
    constexpr uint16_t RELEASE_EXTENSION = UINT16_MAX - 1;

    // This test stands before the loop and before the note at the end, so an override from another
    // system neither moves a channel nor counts as a sign of life from the pilot's station.
    if (message.sysid != link.sysid_my_gcs()) {
        return;
    }
    const auto in = mavlink::decode<mavlink_rc_channels_override_t>(message);
    // The order must follow the channel numbers, because the index is what set_override() gets:
    // index 0 is channel 1, and index 8 is channel 9, the first extension.
    const uint16_t pulses_us[] = {in.chan1_raw,  in.chan2_raw,  in.chan3_raw,  in.chan4_raw,  in.chan5_raw,
                                  in.chan6_raw,  in.chan7_raw,  in.chan8_raw,  in.chan9_raw,  in.chan10_raw,
                                  in.chan11_raw, in.chan12_raw, in.chan13_raw, in.chan14_raw, in.chan15_raw,
                                  in.chan16_raw, in.chan17_raw, in.chan18_raw};
    const uint32_t now_ms = QX_HAL::millis();
    for (size_t channel = 0; channel < std::size(pulses_us); channel++) {
        const uint16_t pulse_us = pulses_us[channel];
        const bool extension = channel >= FIRST_EXTENSION_CHANNEL;
        // For channel 10, at index 9, a value of 1500 is set as 1500, 65534 is set as 0, and both
        // 0 and 65535 are skipped. For channel 3, at index 2, a 0 is not skipped but handed on as
        // the release.
        if (pulse_us != IGNORE && !(extension && pulse_us == 0)) {
            RC_Channels::set_override(channel, extension && pulse_us == RELEASE_EXTENSION ? 0 : pulse_us, now_ms);
        }
    }
    // Even a message that leaves every channel alone counts as contact with the station.
    gcs().note_my_gcs_seen(now_ms);
}

// Moves the mission to another item and confirms with MISSION_CURRENT. When there is no mission or
// the item is refused, nothing is sent from here, so a station learns of the refusal by the
// missing confirmation.
void handle_mission_set_current(GCS_MAVLINK& link, const mavlink_message_t& message)
{
    const uint16_t seq = mavlink::decode<mavlink_mission_set_current_t>(message).seq;
    QX_Mission* const mission = QX::mission();
    // The null test must come first, since the second half calls through the pointer. Past this
    // line the requested number has been accepted, which is why it can be sent back below.
    if (mission == nullptr || !mission->set_current_cmd(seq)) {
        return;
    }
    mavlink_mission_current_t current{.seq = seq};
    // The plan ids have to be filled in before the send, or the station would get the new item
    // number without them.
    gcs().services().item_transfers.fill_plan_ids(current);
    // When the direct send fails, the kind is asked for instead. That request carries no contents,
    // so the number and ids gathered here are not kept for it.
    if (!link.send(current)) {
        link.send_message(MSG_MISSION_CURRENT);
    }
}

} // namespace

// Chooses by message id alone and passes the whole message on, as handlers need the sender's ids
// as well as the payload. The switch does not look at the sender: a handler that obeys only the
// pilot's station, such as the one for channel overrides, makes that test itself, and so must a
// new one.
void GCS_MAVLINK::handle_common_message(const mavlink_message_t& message)
{
    switch (message.msgid) {
    case mavlink_heartbeat_t::ID:
        return handle_heartbeat(*this, message);
    case mavlink_system_time_t::ID:
        return handle_system_time(*this, message);
    case mavlink_timesync_t::ID:
        return _parts->time_sync.handle_timesync(message);
    case mavlink_statustext_t::ID:
        return handle_statustext(*this, message);
    case mavlink_autopilot_version_request_t::ID:
        // Asks for the kind and builds no reply here.
        return send_message(MSG_AUTOPILOT_VERSION);
    case mavlink_request_data_stream_t::ID:
        return _parts->scheduler.handle_request_data_stream(message);
    case mavlink_param_request_read_t::ID:
    case mavlink_param_request_list_t::ID:
    case mavlink_param_set_t::ID:
        return _parts->parameters.handle_common_param_message(message);
    // Signing, file transfer and item transfers are reached through gcs(), which all links share,
    // so they are also told which link the message came by. Time sync, scheduler and parameters
    // are this link's own parts and need only the message.
    case mavlink_setup_signing_t::ID:
        return gcs().services().signing.handle_setup_signing(*this, message);
    case mavlink_file_transfer_protocol_t::ID:
        return gcs().services().ftp.handle_file_transfer_protocol(*this, message);
    case mavlink_serial_control_t::ID:
        return handle_serial_control(*this, message);
    case mavlink_device_op_read_t::ID:
        return handle_device_op_read(*this, message);
    case mavlink_device_op_write_t::ID:
        return handle_device_op_write(*this, message);

    case mavlink_command_long_t::ID:
        return handle_command_long(*this, message);
    case mavlink_command_int_t::ID:
        return handle_command_int(*this, message);
    // An acknowledgement that arrives answers a command sent to someone else, so it takes the
    // opposite way to the two cases above.
    case mavlink_command_ack_t::ID:
        return handle_command_ack(message);
    case mavlink_set_mode_t::ID:
        return handle_set_mode(*this, message);
    case mavlink_rc_channels_override_t::ID:
        return handle_rc_channels_override(*this, message);
    case mavlink_mission_set_current_t::ID:
        return handle_mission_set_current(*this, message);
    case mavlink_set_gps_global_origin_t::ID:
        return set_ekf_origin(*this, message);

    // A transfer runs over many messages in both directions, so one object must see them all; an
    // id routed elsewhere would break a transfer halfway. MISSION_SET_CURRENT is complete in
    // itself and is handled above.
    case mavlink_mission_ack_t::ID: // which ends a station's download
    case mavlink_mission_request_list_t::ID:
    case mavlink_mission_request_t::ID:
    case mavlink_mission_request_int_t::ID:
    case mavlink_mission_count_t::ID:
    case mavlink_mission_write_partial_list_t::ID:
    case mavlink_mission_item_t::ID:
    case mavlink_mission_item_int_t::ID:
    case mavlink_mission_clear_all_t::ID:
        return gcs().services().item_transfers.handle_common_mission_message(*this, message);
    case mavlink_fence_point_t::ID:
    case mavlink_fence_fetch_point_t::ID:
        return handle_fence_message(*this, message);
    case mavlink_rally_point_t::ID:
    case mavlink_rally_fetch_point_t::ID:
        return handle_common_rally_message(*this, message);

    // The handler switches on the id once more and drops what it does not know, so a new kind of
    // message has to be added in both places.
    case mavlink_vision_position_estimate_t::ID:
    case mavlink_global_vision_position_estimate_t::ID:
    case mavlink_vicon_position_estimate_t::ID:
    case mavlink_att_pos_mocap_t::ID:
    case mavlink_vision_speed_estimate_t::ID:
    case mavlink_vision_position_delta_t::ID:
        return handle_external_navigation(*this, message);
    case mavlink_hil_gps_t::ID:
    case mavlink_gps_inject_data_t::ID:
    case mavlink_gps_input_t::ID:
    case mavlink_gps_rtcm_data_t::ID:
        return QX::gps().handle_msg(message);
    case mavlink_optical_flow_t::ID:
        return offer(QX::opticalflow(), message);
    // Two front ends use this message, so the first offer must not return, or proximity would
    // never see it.
    case mavlink_distance_sensor_t::ID:
        offer(QX::rangefinder(), message);
        return offer(QX::proximity(), message);
    // The message is decoded here just for its time stamp, which this link's time sync turns into
    // local milliseconds. The handler gets the message whole, with the local time beside it.
    case mavlink_landing_target_t::ID:
        return handle_landing_target(
            message,
            _parts->time_sync.local_time_ms(mavlink::decode<mavlink_landing_target_t>(message).time_usec, message));

    case mavlink_log_request_list_t::ID:
    case mavlink_log_request_data_t::ID:
    case mavlink_log_erase_t::ID:
    case mavlink_log_request_end_t::ID:
    case mavlink_remote_log_block_status_t::ID:
        // The channel goes along to tell the logger which link the message came by. The extra
        // argument is also why offer() does not fit here.
        if (QX_Logger* const logger = QX::logger()) {
            logger->handle_mavlink_msg(_chan, message);
        }
        // The return stands outside the test: inside it, a vehicle without a logger would fall
        // through into the camera's case.
        return;
    case mavlink_digicam_control_t::ID:
    case mavlink_gopro_heartbeat_t::ID:
        if (QX_Camera* const camera = QX::camera()) {
            camera->handle_message(_chan, message);
        }
        return;
    case mavlink_mount_configure_t::ID:
    case mavlink_mount_control_t::ID:
    case mavlink_gimbal_report_t::ID:
        return handle_mount_message(message);
    case mavlink_param_value_t::ID: // a gimbal's own
        if (QX_Mount* const mount = QX::mount()) {
            mount->handle_param_value(message);
        }
        return;
    case mavlink_osd_param_config_t::ID:
    case mavlink_osd_param_show_config_t::ID:
        if (QX_OSD* const osd = QX::osd()) {
            // The arguments are in the other order than for the logger and the camera: message
            // first, then channel.
            osd->handle_msg(message, _chan);
        }
        return;
    case mavlink_led_control_t::ID:
        return QX_Notify::handle_led_control(message);
    case mavlink_play_tune_t::ID:
        return QX_Notify::handle_play_tune(message);
    default:
        // An id without a case above ends here, and proximity has to pick out those it knows.
        // Giving such an id its own case takes it away from proximity unless that case offers it
        // too, as DISTANCE_SENSOR does.
        return offer(QX::proximity(), message);
    }
}

// Takes the three mount messages from the switch; a gimbal's PARAM_VALUE goes straight to the
// mount by another method. Without a mount they are dropped.
void GCS_MAVLINK::handle_mount_message(const mavlink_message_t& message)
{
    if (QX_Mount* const mount = QX::mount()) {
        mount->handle_message(_chan, message);
    }
}
