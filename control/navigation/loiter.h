#pragma once

#include "core/math/vector2.h"
#include "core/param/param.h"

class JQ_AttitudeControl;
class JQ_PosControl;
class QX_AHRS_View;

/// Lets the position controller's target coast to a halt, against drag and then a brake, and holds it there. Main
/// thread.
class JQ_Loiter {
public:
    QX_HAS_PARAMS(JQ_Loiter);

    JQ_Loiter(const QX_AHRS_View& ahrs, JQ_PosControl& pos_control, const JQ_AttitudeControl& attitude_control);

    /// Starts from the vehicle's present motion.
    void init_target();
    void clear_pilot_desired_acceleration() { _desired_accel.zero(); }

    /// Runs the horizontal controller too.
    void update(bool avoidance_on = true);

    float get_angle_max_cd() const;

private:
    void calc_desired_velocity(float dt_s, bool avoidance_on);
    void update_brake(float speed_cms, float dt_s);
    Vector2f avoid_obstacles(const Vector2f& velocity, float dt_s) const;

    const QX_AHRS_View& _ahrs;
    JQ_PosControl& _pos_control;
    const JQ_AttitudeControl& _attitude_control;

    QX_ParamFloat _angle_max_deg;
    QX_ParamFloat _speed_cms;
    QX_ParamFloat _accel_cmss;
    QX_ParamFloat _brake_accel_max_cmss;
    QX_ParamFloat _brake_jerk_cmsss;
    QX_ParamFloat _brake_delay_s;

    Vector2f _desired_accel;
    Vector2f _predicted_accel;
    uint32_t _last_demand_ms = 0;
    float _brake_accel_cmss = 0;
};
