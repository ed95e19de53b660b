#pragma once

#include "core/math/quaternion.h"
#include "core/param/param.h"
#include "platform/hal/own_ptr.h"

class QX_VisualOdom_Backend;
struct mavlink_message_t;

/// Feeds the estimators with the position, attitude and velocity that a vision or motion-capture system reports.
/// While VISO_TYPE is 0 nothing here does anything. Main thread.
///
/// `remote_time_us` is the sender's time stamp and `time_ms` the same moment on our clock. A sender changes its
/// `reset_counter` whenever its estimate jumps.
class QX_VisualOdom {
public:
    QX_HAS_PARAMS(QX_VisualOdom);

    /// The values of VISO_TYPE.
    enum class Type : int8_t { NONE = 0, MAVLINK = 1, INTEL_T265 = 2 };

    QX_VisualOdom();
    ~QX_VisualOdom();

    /// Creates the backend that VISO_TYPE names.
    void init();

    bool enabled() const { return _type != 0; }

    /// True while messages are arriving.
    bool healthy() const;

    /// False, with the reason, when the sensor is enabled and not fit to dive with.
    bool pre_arm_check(char* reason, size_t size) const;

    /// A position (north, east, down, in metres) with Euler angles and the errors that the sender states.
    void handle_vision_position_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                                         float roll_rad, float pitch_rad, float yaw_rad, float position_error_m,
                                         float angle_error_rad, uint8_t reset_counter);

    /// A position and attitude from a sender that states no errors.
    void handle_vision_position_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                                         const Quaternion& attitude, uint8_t reset_counter);

    void handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms, const Vector3f& velocity_ms,
                                      uint8_t reset_counter);

    /// Takes a VISION_POSITION_DELTA message.
    void handle_vision_position_delta_msg(const mavlink_message_t& message);

    /// Ask a camera with a frame of its own to take over the vehicle's heading, or its estimated position, with its
    /// next message.
    void align_sensor_to_vehicle();
    void align_position_to_ahrs(bool align_xy, bool align_z);

    /// The camera's place in body axes, in metres, and how it is mounted.
    Vector3f get_pos_offset() const { return _pos_offset_m; }
    Rotation get_orientation() const { return _orientation.as<Rotation>(); }

    float get_pos_scale() const { return _pos_scale; }
    uint16_t get_delay_ms() const { return saturate_cast<uint16_t>(_delay_ms); }
    float get_vel_noise_ms() const { return _vel_noise_ms; }
    float get_pos_noise_m() const { return _pos_noise_m; }
    float get_yaw_noise_rad() const { return _yaw_noise_rad; }

    static QX_VisualOdom* get_singleton() { return _singleton; }

private:
    /// Null while disabled.
    QX_VisualOdom_Backend* active_backend() const { return enabled() ? _backend.get() : nullptr; }

    static QX_VisualOdom* _singleton;

    QX_ParamInt8 _type;
    QX_ParamVector3f _pos_offset_m;
    QX_ParamInt8 _orientation;
    QX_ParamFloat _pos_scale;
    QX_ParamInt16 _delay_ms;
    QX_ParamFloat _vel_noise_ms;
    QX_ParamFloat _pos_noise_m;
    QX_ParamFloat _yaw_noise_rad;

    QX_HAL::OwnPtr<QX_VisualOdom_Backend> _backend;
};

namespace QX {
/// Null when the vehicle has none.
QX_VisualOdom* visualodom();
} // namespace QX
