/*
 * Takes pictures by servo, relay or GoPro, and reports them to the ground station and the log.
 * trigger_pic() starts a picture; update() must keep running, because it releases the trigger and
 * reports what a feedback pin has confirmed. Without such a pin the picture is reported at once.
 * The pin is watched by interrupt or, failing that, by a timer; either way feedback_edge() just
 * notes time and count, and leaves the reporting to update(). Camera commands are also forwarded
 * to other MAVLink components.
 */
#include "accessories/camera/camera.h"

#include "accessories/camera/gopro.h"
#include "accessories/camera/log_records.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/gcs.h"
#include "gcs/routing.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/messages/camera_feedback.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/digicam_control.h"
#include "mavlink/messages/gopro_heartbeat.h"
#include "platform/hal/gpio.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "sensors/positioning/gnss/gnss.h"
#include "vehicle/actuators/relay.h"
#include "vehicle/servo/servo.h"

namespace {

// Durations are counted in calls of update(), so they come out right when it runs 50 times a
// second.
constexpr unsigned UPDATES_PER_DECISECOND = 5;
constexpr uint8_t TRIGGER_RELAY = 0;

/// True as the count runs out.
bool count_down(uint8_t& updates_left)
{
    // Zero means idle, so the result is true on a single call, the one that goes from 1 to 0.
    return updates_left > 0 && --updates_left == 0;
}

void set_pulse_if_given(SRV_Channels::Function function, float pulse_us)
{
    // Zero, a negative value or NaN leaves the output as it is.
    if (pulse_us > 0) {
        SRV_Channels::set_output_pwm(function, saturate_cast<uint16_t>(pulse_us));
    }
}

} // namespace

QX_Camera::QX_Camera(uint32_t log_bit, const Location& current_location, const Settings& settings)
    : _log_bit(log_bit), _location(current_location), _settings(settings)
{
    if (_singleton != nullptr) {
        QX_HAL::panic("QX_Camera must be singleton");
    }
    _singleton = this;
}

QX_Camera::~QX_Camera()
{
    _singleton = nullptr;
}

void QX_Camera::update()
{
    if (count_down(_trigger_updates_left)) {
        set_trigger(false);
    }
    if (count_down(_function_updates_left)) {
        SRV_Channels::set_output_pwm(SRV_Channel::k_cam_iso, _settings.servo_off_us);
    }
    // Several edges since the last call make one report, with the time of the latest.
    if (const uint32_t count = _feedback_count; count != _feedback_reported) {
        _feedback_reported = count;
        // Read before the clock: an edge arriving between the two would otherwise seem later than
        // now, and the unsigned difference below would wrap to some 71 minutes.
        const uint32_t fired_us = _feedback_time_us;
        const uint64_t now_us = QX_HAL::micros64();
        // Widens the 32-bit edge time by way of its age: at 0x100000010, an edge at 0xFFFFFFF0 is
        // 0x20 old, which gives 0xFFFFFFF0 again.
        report_picture(now_us - (uint32_t(now_us) - fired_us));
    }
}

void QX_Camera::trigger_pic()
{
    // Comes before the shutter fires, so that the first picture's edge is not missed.
    setup_feedback();
    _image_index++;
    if (_settings.trigger_type == TriggerType::GOPRO) {
        QX_Camera_SoloGimbal::gopro_shutter_toggle();
    } else {
        set_trigger(true);
        _trigger_updates_left = hold_updates();
    }

    // With a pin, this logs just the command; update() reports the picture when the pin confirms
    // it.
    if (has_feedback_pin()) {
        write_record(LOG_TRIG_MSG, QX_HAL::micros64());
    } else {
        report_picture(QX_HAL::micros64());
    }
}

/// At least one, or the trigger would never be released.
uint8_t QX_Camera::hold_updates() const
{
    // The count is a byte: 10 ds gives 50 updates, and anything above 51 ds is held for 255.
    return uint8_t(constrain_value(_settings.trigger_duration_ds * UPDATES_PER_DECISECOND, 1U, unsigned{UINT8_MAX}));
}

void QX_Camera::set_trigger(bool on) const
{
    if (_settings.trigger_type != TriggerType::RELAY) {
        SRV_Channels::set_output_pwm(SRV_Channel::k_cam_trigger, on ? _settings.servo_on_us : _settings.servo_off_us);
    } else if (QX_Relay* relay = QX::relay()) {
        // For a relay that is on at low level, turning on compares true with false and clears the
        // relay, and turning off sets it.
        relay->set(TRIGGER_RELAY, on == _settings.relay_on_level);
    }
}

void QX_Camera::control(float session, float zoom_pos, float zoom_step, float focus_lock, float shooting_cmd,
                        float cmd_id)
{
    // Any other value takes no picture here, yet the command is still forwarded.
    if (is_equal(shooting_cmd, 1.0f)) {
        trigger_pic();
    }
    mavlink_routing().send_to_components(mavlink_command_long_t{.command = MAV_CMD_DO_DIGICAM_CONTROL,
                                                                .param1 = session,
                                                                .param2 = zoom_pos,
                                                                .param3 = zoom_step,
                                                                .param4 = focus_lock,
                                                                .param5 = shooting_cmd,
                                                                .param6 = cmd_id});
}

void QX_Camera::configure(float shooting_mode, float shutter_speed, float aperture, float iso, float exposure_type,
                          float cmd_id, float engine_cutoff_time)
{
    mavlink_routing().send_to_components(mavlink_command_long_t{.command = MAV_CMD_DO_DIGICAM_CONFIGURE,
                                                                .param1 = shooting_mode,
                                                                .param2 = shutter_speed,
                                                                .param3 = aperture,
                                                                .param4 = iso,
                                                                .param5 = exposure_type,
                                                                .param6 = cmd_id,
                                                                .param7 = engine_cutoff_time});
    if (_settings.kind != Kind::SERVO_CONTROLLED) {
        return;
    }
    // When this runs out, update() returns the ISO output to the off position; the other three
    // outputs are not touched by it.
    _function_updates_left = hold_updates();
    if (iso > 0) {
        SRV_Channels::set_output_pwm(SRV_Channel::k_cam_iso, _settings.servo_on_us); // a button, not a level
    }
    set_pulse_if_given(SRV_Channel::k_cam_aperture, aperture);
    set_pulse_if_given(SRV_Channel::k_cam_shutter_speed, shutter_speed);
    set_pulse_if_given(SRV_Channel::k_cam_focus, shooting_mode);
}

void QX_Camera::cam_mode_toggle()
{
    if (_settings.trigger_type == TriggerType::GOPRO) {
        QX_Camera_SoloGimbal::gopro_capture_mode_toggle();
    }
}

void QX_Camera::handle_message(mavlink_channel_t chan, const mavlink_message_t& message)
{
    // The shot field becomes the shooting command, so this message can take a picture too.
    if (message.msgid == mavlink_digicam_control_t::ID) {
        const auto request = mavlink::decode<mavlink_digicam_control_t>(message);
        control(request.session, request.zoom_pos, request.zoom_step, request.focus_lock, request.shot,
                request.command_id);
    } else if (message.msgid == mavlink_gopro_heartbeat_t::ID && _settings.trigger_type == TriggerType::GOPRO) {
        QX_Camera_SoloGimbal::handle_gopro_heartbeat(chan, message);
    }
}

void QX_Camera::setup_feedback()
{
    // Without a pin the flag stays clear, so the set-up is tried again with the next picture.
    if (_feedback_ready || !has_feedback_pin()) {
        return;
    }
    _feedback_ready = true;

    using GPIO = QX_HAL::GPIO;
    const auto pin = uint8_t(_settings.feedback_pin);
    hal.gpio->pinMode(pin, HAL_GPIO_INPUT);
    hal.gpio->write(pin, !_settings.feedback_active_high);
    const auto edge = _settings.feedback_active_high ? GPIO::INTERRUPT_RISING : GPIO::INTERRUPT_FALLING;
    // Polling takes over when the interrupt cannot be attached. The flag above keeps either from
    // being set up twice.
    if (!hal.gpio->attach_interrupt(pin, GPIO::InterruptHandler::bind<&QX_Camera::feedback_edge>(this), edge)) {
        hal.scheduler->register_timer_process(Functor<void>::bind<&QX_Camera::poll_feedback_pin>(this));
    }
}

void QX_Camera::feedback_edge(uint8_t /*pin*/, bool /*level*/, uint32_t time_us)
{
    // Stored before the count goes up, because update() takes a changed count as the sign that the
    // time is there.
    _feedback_time_us = time_us;
    _feedback_count++;
}

void QX_Camera::poll_feedback_pin()
{
    const auto pin = uint8_t(_settings.feedback_pin);
    const bool level = hal.gpio->read(pin) != 0;
    const bool active = level == _settings.feedback_active_high;
    // Only the change to active counts, so a level held over many polls is one picture. The time
    // is that of the poll, not of the edge itself.
    if (active && !_pin_was_active) {
        feedback_edge(pin, level, QX_HAL::micros());
    }
    _pin_was_active = active;
}

QX_Camera::Altitudes QX_Camera::altitudes() const
{
    const int32_t home_cm = QX::ahrs().get_home().alt;
    // With home at 58000 cm, a relative 5000 gives 63000 absolute, and an absolute 63000 gives
    // 5000 above home.
    if (_location.relative_alt) {
        return {.absolute_cm = _location.alt + home_cm, .above_home_cm = _location.alt};
    }
    return {.absolute_cm = _location.alt, .above_home_cm = _location.alt - home_cm};
}

void QX_Camera::report_picture(uint64_t time_us) const
{
    if (GCS* link = GCS::get_singleton()) {
        link->send_message(MSG_CAMERA_FEEDBACK);
    }
    write_record(LOG_CAM_MSG, time_us);
}

void QX_Camera::send_feedback(mavlink_channel_t chan) const
{
    const QX_AHRS& ahrs = QX::ahrs();
    const Altitudes altitude = altitudes();
    // Describes the moment of sending, not of the shutter. Centimetres and centidegrees become
    // metres and degrees. The capture count comes from the pin, so it stays zero without one, and
    // it wraps after 65535.
    send_mavlink(chan, mavlink_camera_feedback_t{.time_usec = QX::gps().time_epoch_usec(),
                                                 .img_idx = _image_index,
                                                 .lat = _location.lat,
                                                 .lng = _location.lng,
                                                 .alt_msl = float(altitude.absolute_cm) * 0.01f,
                                                 .alt_rel = float(altitude.above_home_cm) * 0.01f,
                                                 .roll = float(ahrs.roll_cd) * 0.01f,
                                                 .pitch = float(ahrs.pitch_cd) * 0.01f,
                                                 .yaw = float(ahrs.yaw_cd) * 0.01f,
                                                 .completed_captures = uint16_t(_feedback_count)});
}

void QX_Camera::write_record(uint8_t msg_type, uint64_t time_us) const
{
    if (!should_log(_log_bit)) {
        return;
    }
    const QX_AHRS& ahrs = QX::ahrs();
    const QX_GPS& gps = QX::gps();
    const Altitudes altitude = altitudes();
    // Trigger and picture records share this layout and differ in msg_type. GPS altitude is zero
    // without a 3D fix, and yaw is unsigned because 35999 would not fit an int16_t.
    const CameraRecord record{.time_us = time_us,
                              .gps_time_ms = gps.time_week_ms(),
                              .gps_week = gps.time_week(),
                              .latitude = _location.lat,
                              .longitude = _location.lng,
                              .altitude_cm = altitude.absolute_cm,
                              .relative_altitude_cm = altitude.above_home_cm,
                              .gps_altitude_cm = gps.status() >= GPS_OK_FIX_3D ? gps.location().alt : 0,
                              .roll_cd = int16_t(ahrs.roll_cd),
                              .pitch_cd = int16_t(ahrs.pitch_cd),
                              .yaw_cd = uint16_t(ahrs.yaw_cd)};
    log_write_block(LogFrame(record, msg_type).bytes(), LogPriority::CRITICAL);
}
