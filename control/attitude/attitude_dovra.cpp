#include "control/attitude/attitude_dovra.h"

#include "control/motors/multicopter.h"
#include "estimation/ahrs/ahrs_view.h"

#include <algorithm>

namespace {

constexpr float ANGLE_GAIN = 10;
constexpr float YAW_ACCEL_CDSS = 110000;

constexpr float LOWEST_MIX = 0.1f;
constexpr float MIDDLE_MIX = 0.5f;
constexpr float HIGHEST_MANUAL_MIX = 4;
constexpr float HIGHEST_MIX = 5;
constexpr float MIX_RISE_PER_S = 2;
constexpr float MIX_FALL_PER_S = 0.5f;

// The rate loops' gains give a share of full thrust for a radian a second of rate error. Working tunings lie below
// 0.5 for P and I, 0.05 for D; a feed-forward or an integrator beyond full thrust could ask for no more than it. An
// integral gain much past working tunings winds up faster than a hull's slow roll answers and swings it by several
// degrees with the sticks at rest (at 2, 8 to 12 degrees of roll), as a derivative gain past them does on the gyros'
// noise: these end where a working hull still holds its attitude within a degree or two.
constexpr float MOST_RATE_P = 2;
constexpr float MOST_RATE_I = 0.5f;
constexpr float MOST_RATE_D = 0.05f;
constexpr float MOST_RATE_FF = 1;
constexpr float MOST_RATE_IMAX = 1;

/// The share of full thrust that holding depth may use; the rest is kept for attitude.
constexpr float USABLE_THRUST = 0.8f;

void keep_within(QX_ParamFloat& parameter, float low, float high)
{
    parameter.set_and_save_ifchanged(constrain_value(parameter, low, high));
}

} // namespace

QX_PARAM_TABLE(JQ_AttitudeControl_Dovra) = {
    QX_PARAM_BASE(0, "", JQ_AttitudeControl),
    QX_PARAM_GROUP(1, "RAT_RLL_", _rate_roll),
    QX_PARAM_GROUP(2, "RAT_PIT_", _rate_pitch),
    QX_PARAM_GROUP(3, "RAT_YAW_", _rate_yaw),
    QX_PARAM(4, "THR_MIX_MIN", _mix_min, LOWEST_MIX),
    QX_PARAM(5, "THR_MIX_MAX", _mix_max, MIDDLE_MIX),
    QX_PARAM(6, "THR_MIX_MAN", _mix_manual, LOWEST_MIX),
    QX_PARAM_END,
};

JQ_AttitudeControl_Dovra::JQ_AttitudeControl_Dovra(const QX_AHRS_View& ahrs,
                                                   const QX_Vehicle::MultiCopter& vehicle_params,
                                                   QX_MotorsMulticopter& motors)
    : JQ_AttitudeControl(ahrs, vehicle_params, motors), _output_stage(motors),
      // P, I, D, FF, IMAX, then the target, error and derivative filters
      _rate_roll(0.135f, 0.09f, 0.01f, 0, 0.444f, 30, 0, 30, _dt_s),
      _rate_pitch(0.135f, 0.09f, 0.01f, 0, 0.444f, 30, 0, 30, _dt_s),
      _rate_yaw(0.18f, 0.018f, 0, 0, 0.222f, 5, 0, 5, _dt_s)
{
    QX_Param::setup_object_defaults(this, var_info);
    for (JQ_PID* pid : {&_rate_roll, &_rate_pitch, &_rate_yaw}) {
        _gain_bounds.add<GainBounds::NONE, MOST_RATE_P, MOST_RATE_I, MOST_RATE_D, MOST_RATE_FF, MOST_RATE_IMAX>(*pid);
    }
}

JQ_AttitudeControl_Dovra::~JQ_AttitudeControl_Dovra()
{
    QX_Param::drop_value_checks(this, sizeof(*this));
}

void JQ_AttitudeControl_Dovra::init(float dt_s)
{
    JQ_AttitudeControl::init(dt_s);
    for (JQ_PID* pid : {&_rate_roll, &_rate_pitch, &_rate_yaw}) {
        pid->set_dt(dt_s);
    }
    for (JQ_P* gain : {&_angle_roll, &_angle_pitch, &_angle_yaw}) {
        gain->kP().set_default(ANGLE_GAIN);
    }
    _accel_yaw_max_cdss.set_default(YAW_ACCEL_CDSS);
}

// The two ranges only touch, so afterwards the least mix cannot exceed the greatest.
void JQ_AttitudeControl_Dovra::parameter_sanity_check()
{
    keep_within(_mix_manual, LOWEST_MIX, HIGHEST_MANUAL_MIX);
    keep_within(_mix_min, LOWEST_MIX, MIDDLE_MIX);
    keep_within(_mix_max, MIDDLE_MIX, HIGHEST_MIX);
}

void JQ_AttitudeControl_Dovra::rate_controller_run()
{
    _throttle_mix +=
        constrain_value(_throttle_mix_target - _throttle_mix, -MIX_FALL_PER_S * _dt_s, MIX_RISE_PER_S * _dt_s);
    _throttle_mix = constrain_value(_throttle_mix, LOWEST_MIX, HIGHEST_MIX);

    const Vector3f gyro = _ahrs.get_gyro_latest();
    _motors.set_roll(_rate_roll.update_all(_body_rate_target.x, gyro.x, _motors.limit.roll));
    _motors.set_pitch(_rate_pitch.update_all(_body_rate_target.y, gyro.y, _motors.limit.pitch));
    _motors.set_yaw(_rate_yaw.update_all(_body_rate_target.z, gyro.z, _motors.limit.yaw));
    control_monitor_update();
}

void JQ_AttitudeControl_Dovra::set_throttle_out(float throttle, bool /*apply_angle_boost*/, float filter_cutoff_hz)
{
    _throttle_in = throttle;
    update_althold_lean_angle_max(throttle);
    _motors.set_throttle_filter_cutoff(filter_cutoff_hz);
    _motors.set_throttle(throttle);

    const float demand = constrain_value(throttle, 0.0f, 1.0f);
    const float mixed = demand * std::max(0.0f, 1 - _throttle_mix) + _motors.get_throttle_hover() * _throttle_mix;
    _motors.set_throttle_avg_max(std::max(demand, mixed));
}

void JQ_AttitudeControl_Dovra::update_althold_lean_angle_max(float throttle)
{
    const float thrust_max = _output_stage.get_throttle_thrust_max();
    if (is_zero(thrust_max)) {
        _althold_lean_angle_max = 0;
        return;
    }
    const float angle = std::acos(constrain_value(throttle / (USABLE_THRUST * thrust_max), 0.0f, 1.0f));
    _althold_lean_angle_max +=
        _dt_s / (_dt_s + std::max(_angle_limit_tc_s.get(), 0.0f)) * (angle - _althold_lean_angle_max);
}
