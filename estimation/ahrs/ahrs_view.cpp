/*
 * Presents the AHRS attitude and body rates in a frame pitched by a fixed angle. The constructor
 * folds the rotation and the trim into one matrix, which update() applies to a fresh copy of the
 * AHRS state; the angles and the trigonometry are then derived from the turned matrix, so they
 * agree with each other. These hold until the next update(), while get_gyro_latest() and the
 * earth-axes getters ask the AHRS at every call.
 */
#include "estimation/ahrs/ahrs_view.h"

#include "estimation/ahrs/ahrs_navekf.h"
#include "platform/hal/system.h"

namespace {

float view_pitch_deg(Rotation rotation)
{
    switch (rotation) {
    case Rotation::NONE:
        return 0;
    case Rotation::PITCH_90:
        return 90;
    case Rotation::PITCH_270:
        return 270;
    default:
        QX_HAL::panic("Unsupported AHRS view %u\n", unsigned(rotation));
    }
}

} // namespace

QX_AHRS_View::QX_AHRS_View(QX_AHRS_NavEKF& ahrs, Rotation rotation, float pitch_trim_deg)
    : _ahrs(ahrs), _rotation(rotation)
{
    const float pitch_deg = view_pitch_deg(rotation) + pitch_trim_deg;
    _is_turned = !is_zero(pitch_deg);
    // Wrapping keeps the rotation the same: NONE with a trim of -5 gives 355 degrees.
    _view_rotation.from_euler(0, radians(wrap_360(pitch_deg)), 0);
    update();
}

void QX_AHRS_View::update()
{
    _rotation_body_to_ned = _ahrs.get_rotation_body_to_ned();
    _gyro = _ahrs.get_gyro();
    if (_is_turned) {
        // The view matrix takes body vectors into the view, so its transpose goes from view to
        // body, and the product from view to NED. The rates start in body axes and need the matrix
        // itself.
        _rotation_body_to_ned *= _view_rotation.transposed();
        _gyro = _view_rotation * _gyro;
    }

    _rotation_body_to_ned.to_euler(&roll, &pitch, &yaw);
    roll_cd = QX_AHRS::angle_cd(roll);
    pitch_cd = QX_AHRS::angle_cd(pitch);
    yaw_cd = QX_AHRS::heading_cd(yaw);
    _trig = QX_AHRS::calc_trig(_rotation_body_to_ned);
}

Vector3f QX_AHRS_View::get_gyro_latest() const
{
    Vector3f gyro = _ahrs.get_gyro_latest();
    gyro.rotate(_rotation);
    return gyro;
}

const Vector3f& QX_AHRS_View::get_accel_ef_blended() const
{
    return _ahrs.get_accel_ef_blended();
}

bool QX_AHRS_View::get_position(Location& location) const
{
    return _ahrs.get_position(location);
}

bool QX_AHRS_View::get_velocity_NED(Vector3f& velocity_ms) const
{
    return _ahrs.get_velocity_NED(velocity_ms);
}

uint32_t QX_AHRS_View::getLastPosNorthEastReset(Vector2f& change_m) const
{
    return _ahrs.getLastPosNorthEastReset(change_m);
}

uint32_t QX_AHRS_View::getLastPosDownReset(float& change_m) const
{
    return _ahrs.getLastPosDownReset(change_m);
}

void QX_AHRS_View::getEkfControlLimits(float& ground_speed_limit_ms, float& velocity_gain_scale) const
{
    _ahrs.getEkfControlLimits(ground_speed_limit_ms, velocity_gain_scale);
}

float QX_AHRS_View::getEkfControlScaleZ() const
{
    return _ahrs.getEkfControlScaleZ();
}
