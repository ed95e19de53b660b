#pragma once

#include "core/location/location.h"
#include "gcs/channel.h"

#include <atomic>

/// Triggers a still camera, passes camera commands on to the vehicle's other MAVLink components, and records where each
/// picture was taken. Dovra builds none. Main thread; once it has a feedback pin, it must live as long as the process.
class QX_Camera {
public:
    enum class TriggerType : uint8_t { SERVO = 0, RELAY = 1, GOPRO = 2 };
    enum class Kind : uint8_t { STANDARD = 0, SERVO_CONTROLLED = 1 };

    struct Settings {
        TriggerType trigger_type = TriggerType::SERVO;
        uint8_t trigger_duration_ds = 10; ///< tenths of a second
        bool relay_on_level = true;
        uint16_t servo_on_us = 2000;
        uint16_t servo_off_us = 1000;
        Kind kind = Kind::STANDARD;
        int8_t feedback_pin = -1; ///< signals that the shutter has fired; none below 1
        bool feedback_active_high = true;
    };

    /// `log_bit` is the bit of LOG_BITMASK that enables the camera's records.
    QX_Camera(uint32_t log_bit, const Location& current_location, const Settings& settings);
    ~QX_Camera();
    QX_Camera(const QX_Camera&) = delete;
    QX_Camera& operator=(const QX_Camera&) = delete;

    static QX_Camera* get_singleton() { return _singleton; }

    /// Releases the trigger when its time is up, and reports the pictures that the feedback pin confirms. 50 Hz.
    void update();

    /// Triggers the camera that is wired to the vehicle.
    void trigger_pic();
    /// Triggers that one and those on MAVLink.
    void take_picture() { control(0, 0, 0, 0, 1, 0); }
    /// The parameters of DO_DIGICAM_CONTROL and of DO_DIGICAM_CONFIGURE.
    void control(float session, float zoom_pos, float zoom_step, float focus_lock, float shooting_cmd, float cmd_id);
    void configure(float shooting_mode, float shutter_speed, float aperture, float iso, float exposure_type,
                   float cmd_id, float engine_cutoff_time);
    /// Switches a GoPro between photo and video.
    void cam_mode_toggle();

    /// DIGICAM_CONTROL and GOPRO_HEARTBEAT; others are ignored.
    void handle_message(mavlink_channel_t chan, const mavlink_message_t& message);
    /// CAMERA_FEEDBACK.
    void send_feedback(mavlink_channel_t chan) const;

private:
    struct Altitudes {
        int32_t absolute_cm = 0;
        int32_t above_home_cm = 0;
    };

    bool has_feedback_pin() const { return _settings.feedback_pin > 0; }
    void setup_feedback();
    void feedback_edge(uint8_t pin, bool level, uint32_t time_us);
    void poll_feedback_pin();

    uint8_t hold_updates() const;
    void set_trigger(bool on) const;
    Altitudes altitudes() const;
    void report_picture(uint64_t time_us) const;
    void write_record(uint8_t msg_type, uint64_t time_us) const;

    static inline QX_Camera* _singleton = nullptr;

    const uint32_t _log_bit;
    const Location& _location;
    const Settings _settings;

    uint16_t _image_index = 0;
    uint8_t _trigger_updates_left = 0;
    uint8_t _function_updates_left = 0;

    bool _feedback_ready = false;
    uint32_t _feedback_reported = 0;
    bool _pin_was_active = false; ///< timer thread
    /// Written by the interrupt or the timer thread.
    std::atomic<uint32_t> _feedback_count{0};
    std::atomic<uint32_t> _feedback_time_us{0};
};

namespace QX {
/// Null unless the vehicle builds a camera.
inline QX_Camera* camera()
{
    return QX_Camera::get_singleton();
}
} // namespace QX
