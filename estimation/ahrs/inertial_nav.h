#pragma once

#include "core/math/vector3.h"
#include "estimation/ekf_common/nav_filter_status.h"

class QX_AHRS_NavEKF;

/// Position and velocity as the controllers want them: in centimetres, north, east and up from the estimator's origin.
/// Main thread.
class QX_InertialNav {
public:
    /// After every AHRS step. With `high_vibration` the climb rate follows the height rather than the accelerometers.
    virtual void update(bool high_vibration) = 0;

    virtual nav_filter_status get_filter_status() const = 0;
    virtual const Vector3f& get_position() const = 0;
    virtual const Vector3f& get_velocity() const = 0;
    virtual float get_speed_xy() const = 0;
    virtual float get_altitude() const = 0;
    virtual float get_velocity_z() const = 0;

protected:
    ~QX_InertialNav() = default;
};

/// Takes them from the AHRS. Whatever that cannot tell keeps its last value.
class QX_InertialNav_NavEKF final : public QX_InertialNav {
public:
    explicit QX_InertialNav_NavEKF(const QX_AHRS_NavEKF& ahrs) : _ahrs(ahrs) {}

    void update(bool high_vibration) override;

    nav_filter_status get_filter_status() const override;
    const Vector3f& get_position() const override { return _relpos_neu_cm; }
    const Vector3f& get_velocity() const override { return _velocity_neu_cm; }
    float get_speed_xy() const override { return _velocity_neu_cm.xy().length(); }
    float get_altitude() const override { return _relpos_neu_cm.z; }
    float get_velocity_z() const override { return _velocity_neu_cm.z; }

private:
    const QX_AHRS_NavEKF& _ahrs;
    Vector3f _relpos_neu_cm;
    Vector3f _velocity_neu_cm;
};
