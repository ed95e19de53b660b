/*
 * Integrates a desired velocity into a moving position target, and slows that velocity until the
 * target stands still. Each update() takes the controller's last desired velocity, takes off drag
 * and brake, limits the speed, lets avoidance change the result, and then runs the horizontal
 * controller. The brake is kept between passes so that it can build up and fade gradually.
 * init_target() has to come first, as it sets the controller's limits and clears the brake.
 */
#include "control/navigation/loiter.h"

#include "control/attitude/attitude.h"
#include "control/avoidance/avoidance.h"
#include "control/position/position.h"
#include "control/shaping/kinematics.h"
#include "estimation/ahrs/ahrs_view.h"
#include "platform/hal/system.h"

#include <algorithm>

namespace {

constexpr float MIN_SPEED_CMS = 20;
constexpr float CORRECTION_SPEED_CMS = 200;
constexpr float MAX_POSITION_ERROR_CM = 200;

} // namespace

QX_PARAM_TABLE(JQ_Loiter) = {
    QX_PARAM(1, "ANG_MAX", _angle_max_deg, 0),
    QX_PARAM(2, "SPEED", _speed_cms, 1250),
    QX_PARAM(3, "ACC_MAX", _accel_cmss, 500),
    QX_PARAM(4, "BRK_ACCEL", _brake_accel_max_cmss, 250),
    QX_PARAM(5, "BRK_JERK", _brake_jerk_cmsss, 500),
    QX_PARAM(6, "BRK_DELAY", _brake_delay_s, 1),
    QX_PARAM_END,
};

JQ_Loiter::JQ_Loiter(const QX_AHRS_View& ahrs, JQ_PosControl& pos_control, const JQ_AttitudeControl& attitude_control)
    : _ahrs(ahrs), _pos_control(pos_control), _attitude_control(attitude_control)
{
    QX_Param::setup_object_defaults(this, var_info);
}

void JQ_Loiter::init_target()
{
    _speed_cms.set(std::max(_speed_cms.get(), MIN_SPEED_CMS));
    // More acceleration than the largest lean can give would ask for motion that the attitude
    // controller cannot produce.
    _accel_cmss.set(std::min(_accel_cmss.get(), lean_angle_to_accel_cmss(_attitude_control.lean_angle_max_cd())));

    _pos_control.set_correction_speed_accel_xy(CORRECTION_SPEED_CMS, _accel_cmss);
    _pos_control.set_pos_error_max_xy_cm(MAX_POSITION_ERROR_CM);
    _pos_control.init_xy_controller();
    _predicted_accel = _pos_control.get_accel_desired_cmss().xy();
    _brake_accel_cmss = 0;
}

// A zero parameter means two thirds of the smaller limit: 3000 and 4500 give 2000. A set one is in
// degrees, and the controller's limit still caps it.
float JQ_Loiter::get_angle_max_cd() const
{
    const float controller_max_cd = _pos_control.get_lean_angle_max_cd();
    return is_zero(_angle_max_deg) ? std::min(_attitude_control.lean_angle_max_cd(), controller_max_cd) * 2 / 3
                                   : std::min(_angle_max_deg * 100, controller_max_cd);
}

void JQ_Loiter::update(bool avoidance_on)
{
    calc_desired_velocity(_pos_control.get_dt(), avoidance_on);
    _pos_control.update_xy_controller();
}

void JQ_Loiter::calc_desired_velocity(float dt_s, bool avoidance_on)
{
    float estimator_limit_ms = 0;
    float gain_scale = 1;
    _ahrs.getEkfControlLimits(estimator_limit_ms, gain_scale);
    // The estimator's limit is in m/s. The floor also keeps the division in the drag below away
    // from zero.
    const float speed_limit = std::max(std::min(_speed_cms.get(), estimator_limit_ms * 100), MIN_SPEED_CMS);

    Vector2f velocity = _pos_control.get_vel_desired_cms().xy() + _predicted_accel * dt_s;
    Vector2f braking;
    if (const float speed = velocity.length(); is_positive(speed)) {
        const Vector2f direction = velocity / speed;
        // Grows with speed and, at the speed limit, equals the acceleration of the largest lean;
        // at half the limit it is half of that.
        const float drag = lean_angle_to_accel_cmss(get_angle_max_cd()) * speed / speed_limit;
        update_brake(speed, dt_s);
        braking = direction * _brake_accel_cmss;
        // Stops at zero, since a long step could otherwise turn the velocity round.
        velocity = direction * std::max(speed - (drag + _brake_accel_cmss) * dt_s, 0.0f);
    }
    velocity.limit_length(speed_limit);
    if (avoidance_on) {
        velocity = avoid_obstacles(velocity, dt_s);
    }

    // Avoidance has already had its say, so the target moves by the same velocity that the
    // controller is given.
    const Vector2d target = _pos_control.get_pos_target_cm().xy() + (velocity * dt_s).to_double();
    _pos_control.set_pos_vel_accel_xy(target, velocity, _desired_accel - braking);
}

void JQ_Loiter::update_brake(float speed_cms, float dt_s)
{
    const uint32_t now_ms = QX_HAL::millis();
    float wanted_cmss = 0;
    if (!_desired_accel.is_zero()) {
        // The unsigned difference stays right when the millisecond counter wraps. With the default
        // delay of 1 s the brake begins once more than 1000 ms have passed since the last demand.
        _last_demand_ms = now_ms;
    } else if (now_ms - _last_demand_ms > _brake_delay_s * 1000) {
        wanted_cmss =
            constrain_value(sqrt_controller(speed_cms, 0.5f * _pos_control.get_vel_xy_gain(), _brake_jerk_cmsss, dt_s),
                            0.0f, _brake_accel_max_cmss);
    }
    // The jerk bounds the change in both directions: at the defaults of 500 cm/s/s/s and 250
    // cm/s/s the brake needs at least half a second to build up.
    _brake_accel_cmss +=
        constrain_value(wanted_cmss - _brake_accel_cmss, -_brake_jerk_cmsss * dt_s, _brake_jerk_cmsss * dt_s);
}

Vector2f JQ_Loiter::avoid_obstacles(const Vector2f& velocity, float dt_s) const
{
    Vector3f adjusted(velocity, 0);
    // Without an avoidance object the velocity goes back as it came.
    if (JQ_Avoid* const avoidance = QX::jq_avoid()) {
        bool backing_up = false;
        avoidance->adjust_velocity(adjusted, backing_up, _pos_control.get_pos_xy_gain(), _accel_cmss,
                                   _pos_control.get_pos_z_gain(), _pos_control.get_max_accel_z_cmss(), dt_s);
    }
    return adjusted.xy();
}
