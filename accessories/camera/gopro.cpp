/*
 * Keeps what the gimbal last reported about its GoPro and turns the operator's toggles into
 * requests to the gimbal. Heartbeats fill the shared static fields; both toggles first pass
 * check_connected() and then choose a request from those fields. A toggle does not change the
 * fields itself, so its effect shows in them only once a later heartbeat reports it.
 */
#include "accessories/camera/gopro.h"

#include "gcs/status_text.h"
#include "mavlink/enums/mav_component.h"
#include "mavlink/messages/gopro_heartbeat.h"
#include "mavlink/messages/gopro_set_request.h"

namespace {

constexpr uint8_t FLAG_RECORDING = 0x01;

} // namespace

// Only the gimbal carries the camera, so only it may say what the camera does, and where its requests go.
void QX_Camera_SoloGimbal::handle_gopro_heartbeat(mavlink_channel_t chan, const mavlink_message_t& message)
{
    if (message.compid != MAV_COMP_ID_GIMBAL) {
        return;
    }
    const auto heartbeat = mavlink::decode<mavlink_gopro_heartbeat_t>(message);
    heartbeat_channel = chan;
    gopro_is_recording = (heartbeat.flags & FLAG_RECORDING) != 0;
    // A status above 3 is dropped and the previous one kept.
    if (const auto status = Status(heartbeat.status); status <= Status::ERROR) {
        gopro_status = status;
    }
    // The modes run from 0 to 6 and then jump to 255, so 7 to 254 leave the previous mode in
    // place.
    if (const auto mode = CaptureMode(heartbeat.capture_mode);
        mode <= CaptureMode::SETUP || mode == CaptureMode::UNDETERMINED) {
        gopro_capture_mode = mode;
    }
}

void QX_Camera_SoloGimbal::gopro_shutter_toggle()
{
    if (!check_connected()) {
        return;
    }
    if (gopro_capture_mode == CaptureMode::PHOTO) {
        send_text(MAV_SEVERITY_INFO, "GoPro Photo Trigger");
        request(Command::SHUTTER, 1);
    } else if (gopro_capture_mode != CaptureMode::VIDEO) {
        send_text(MAV_SEVERITY_ERROR, "GoPro Unsupported Capture Mode");
    } else if (gopro_is_recording) {
        send_text(MAV_SEVERITY_INFO, "GoPro Recording Stop");
        // In video mode the value gives the direction, 0 to stop and 1 to start, so it depends on
        // the last reported recording flag.
        request(Command::SHUTTER, 0);
    } else {
        send_text(MAV_SEVERITY_INFO, "GoPro Recording Start");
        request(Command::SHUTTER, 1);
    }
}

void QX_Camera_SoloGimbal::gopro_capture_mode_toggle()
{
    if (!check_connected()) {
        return;
    }
    if (gopro_capture_mode != CaptureMode::VIDEO) {
        request(Command::CAPTURE_MODE, uint8_t(CaptureMode::VIDEO));
        send_text(MAV_SEVERITY_INFO, "GoPro changing to mode video");
    } else if (gopro_is_recording) {
        send_text(MAV_SEVERITY_INFO, "GoPro recording, can't change modes");
    } else {
        request(Command::CAPTURE_MODE, uint8_t(CaptureMode::PHOTO));
        send_text(MAV_SEVERITY_INFO, "GoPro changing to mode photo");
    }
}

bool QX_Camera_SoloGimbal::check_connected()
{
    if (gopro_status != Status::CONNECTED) {
        send_text(MAV_SEVERITY_ERROR, "GoPro Not Available");
        return false;
    }
    return true;
}

void QX_Camera_SoloGimbal::request(Command command, uint8_t value)
{
    // The channel has been learned by now: both callers need CONNECTED, which only a gimbal
    // heartbeat sets, along with its channel.
    send_mavlink(heartbeat_channel, mavlink_gopro_set_request_t{.target_system = mavlink_system.sysid,
                                                                .target_component = MAV_COMP_ID_GIMBAL,
                                                                .cmd_id = uint8_t(command),
                                                                .value = {value}});
}
