/*
 * Holds the parameters of the vision sensor and passes each incoming message to the backend that
 * init() created. Every message and alignment request goes through active_backend(), so all of
 * them are dropped while the type is 0 or no backend exists. Positions are scaled here, before a
 * backend sees them, so the backends work in scaled metres throughout.
 */
#include "sensors/positioning/visual_odometry/visual_odometry.h"

#include "platform/hal/util.h"
#include "sensors/positioning/visual_odometry/drivers/intel_t265.h"
#include "sensors/positioning/visual_odometry/drivers/mav.h"

// The position and yaw noises are the least errors that a pose is given, while the velocity noise
// is used as it is.
QX_PARAM_TABLE(QX_VisualOdom) = {
    QX_PARAM(0, "_TYPE", _type, Type::NONE).enable_switch(),
    QX_PARAM(1, "_POS", _pos_offset_m, 0),
    QX_PARAM(2, "_ORIENT", _orientation, Rotation::NONE),
    QX_PARAM(3, "_SCALE", _pos_scale, 1.0),
    QX_PARAM(4, "_DELAY_MS", _delay_ms, 10),
    QX_PARAM(5, "_VEL_M_NSE", _vel_noise_ms, 0.1),
    QX_PARAM(6, "_POS_M_NSE", _pos_noise_m, 0.2),
    QX_PARAM(7, "_YAW_M_NSE", _yaw_noise_rad, 0.2),
    QX_PARAM_END,
};

QX_VisualOdom* QX_VisualOdom::_singleton = nullptr;

QX_VisualOdom* QX::visualodom()
{
    return QX_VisualOdom::get_singleton();
}

QX_VisualOdom::QX_VisualOdom()
{
    QX_Param::setup_object_defaults(this, var_info);
    // The pointer does not own the object; the destructor clears it, so visualodom() gives null
    // again afterwards.
    _singleton = this;
}

QX_VisualOdom::~QX_VisualOdom()
{
    _singleton = nullptr;
}

void QX_VisualOdom::init()
{
    // The class is chosen only here, so a change from one backend to another needs a new init(),
    // whereas 0 disables at once. An unknown type creates nothing and leaves the sensor enabled
    // but unhealthy. The backend keeps a reference to this object, which owns it.
    if (_type.as<Type>() == Type::MAVLINK) {
        _backend.reset(new QX_VisualOdom_MAV(*this));
    } else if (_type.as<Type>() == Type::INTEL_T265) {
        _backend.reset(new QX_VisualOdom_IntelT265(*this));
    }
}

bool QX_VisualOdom::healthy() const
{
    const QX_VisualOdom_Backend* backend = active_backend();
    return backend != nullptr && backend->healthy();
}

bool QX_VisualOdom::pre_arm_check(char* reason, size_t size) const
{
    // A disabled sensor must not keep the vehicle from arming.
    if (!enabled()) {
        return true;
    }
    if (!healthy()) {
        QX_HAL::Util::snprintf(reason, size, "not healthy");
        return false;
    }
    // The pointer needs no check of its own, because healthy() is true only with a backend.
    return _backend->pre_arm_check(reason, size);
}

void QX_VisualOdom::handle_vision_position_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y,
                                                    float z, float roll_rad, float pitch_rad, float yaw_rad,
                                                    float position_error_m, float angle_error_rad,
                                                    uint8_t reset_counter)
{
    if (QX_VisualOdom_Backend* backend = active_backend()) {
        Quaternion attitude;
        attitude.from_euler(roll_rad, pitch_rad, yaw_rad);
        backend->handle_vision_position_estimate(
            {remote_time_us, time_ms, reset_counter},
            {Vector3f(x, y, z) * get_pos_scale(), attitude, position_error_m, angle_error_rad});
    }
}

void QX_VisualOdom::handle_vision_position_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y,
                                                    float z, const Quaternion& attitude, uint8_t reset_counter)
{
    if (QX_VisualOdom_Backend* backend = active_backend()) {
        // The errors are left at 0, which the backend raises to the configured noise.
        backend->handle_vision_position_estimate({remote_time_us, time_ms, reset_counter},
                                                 {Vector3f(x, y, z) * get_pos_scale(), attitude});
    }
}

void QX_VisualOdom::handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms, const Vector3f& velocity_ms,
                                                 uint8_t reset_counter)
{
    if (QX_VisualOdom_Backend* backend = active_backend()) {
        backend->handle_vision_speed_estimate({remote_time_us, time_ms, reset_counter}, velocity_ms);
    }
}

void QX_VisualOdom::handle_vision_position_delta_msg(const mavlink_message_t& message)
{
    if (QX_VisualOdom_Backend* backend = active_backend()) {
        // Passed on undecoded; the base class handles it alike for both drivers.
        backend->handle_vision_position_delta_msg(message);
    }
}

void QX_VisualOdom::align_sensor_to_vehicle()
{
    if (QX_VisualOdom_Backend* backend = active_backend()) {
        // Does nothing for a backend that does not override it, such as the MAVLink one, whose
        // estimates need no alignment.
        backend->align_sensor_to_vehicle();
    }
}

void QX_VisualOdom::align_position_to_ahrs(bool align_xy, bool align_z)
{
    if (QX_VisualOdom_Backend* backend = active_backend()) {
        backend->align_position_to_ahrs(align_xy, align_z);
    }
}
