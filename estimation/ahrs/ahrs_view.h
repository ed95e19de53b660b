#pragma once

#include "estimation/ahrs/ahrs.h"

class JQ_AttitudeControl;
class JQ_PosControl;
class QX_AHRS_NavEKF;
class QX_Motors;

/// The AHRS as the controllers see it: the attitude and the body rates in a frame that may be pitched away from the
/// vehicle's, as of the last update(). Main thread.
class QX_AHRS_View {
public:
    /// Radians.
    float roll = 0;
    float pitch = 0;
    float yaw = 0;

    /// Centidegrees, with yaw from 0 to 35999.
    int32_t roll_cd = 0;
    int32_t pitch_cd = 0;
    int32_t yaw_cd = 0;

    /// Any rotation but NONE, PITCH_90 and PITCH_270 is fatal.
    explicit QX_AHRS_View(QX_AHRS_NavEKF& ahrs, Rotation rotation = Rotation::NONE, float pitch_trim_deg = 0);

    /// After every AHRS step.
    void update();

    const Matrix3f& get_rotation_body_to_ned() const { return _rotation_body_to_ned; }
    const Vector3f& get_gyro() const { return _gyro; }

    /// From the newest inertial sample, for the rate loop. The pitch trim is not applied.
    Vector3f get_gyro_latest() const;

    float cos_roll() const { return _trig.cos_roll; }
    float cos_pitch() const { return _trig.cos_pitch; }
    float cos_yaw() const { return _trig.cos_yaw; }
    float sin_roll() const { return _trig.sin_roll; }
    float sin_pitch() const { return _trig.sin_pitch; }
    float sin_yaw() const { return _trig.sin_yaw; }

    /// What is in earth axes is the same in every view, and comes straight from the AHRS.
    const Vector3f& get_accel_ef_blended() const;
    bool get_position(Location& location) const;
    bool get_velocity_NED(Vector3f& velocity_ms) const;
    uint32_t getLastPosNorthEastReset(Vector2f& change_m) const;
    uint32_t getLastPosDownReset(float& change_m) const;
    void getEkfControlLimits(float& ground_speed_limit_ms, float& velocity_gain_scale) const;
    float getEkfControlScaleZ() const;

    /// The RATE record.
    void Write_Rate(const QX_Motors& motors, const JQ_AttitudeControl& attitude_control,
                    const JQ_PosControl& pos_control) const;

private:
    QX_AHRS_NavEKF& _ahrs;
    const Rotation _rotation;
    bool _is_turned = false;
    Matrix3f _view_rotation;
    Matrix3f _rotation_body_to_ned;
    Vector3f _gyro;
    QX_AHRS::Trig _trig;
};
