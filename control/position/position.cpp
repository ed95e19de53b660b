/*
 * Turns a moving target into throttle and lean angles through chained loops whose outputs add to
 * the target's own velocity and acceleration. On each pass a mode feeds an input method, which
 * moves the target one step and shapes its acceleration, and then calls the axis's update, which
 * corrects toward that target and hands the result to the attitude controller or leaves it in the
 * roll and pitch targets. Saturation found by an update is kept in _limit and holds back the next
 * pass's target. An axis that has gone several periods without an update is initialised again from
 * the vehicle's present motion before it is controlled.
 */
#include "control/position/position.h"

#include "control/attitude/attitude.h"
#include "control/motors/motors.h"
#include "control/shaping/kinematics.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/ahrs/inertial_nav.h"
#include "gcs/status_text.h"
#include "platform/hal/system.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace {

// Used as dt / (dt + RELAX_TC_S), the share of the remaining way covered in one pass. At a period
// of 0.0025 s that is 0.0025 / 0.1625, or about 1.5 %.
constexpr float RELAX_TC_S = 0.16f;
constexpr float THROTTLE_CUTOFF_HZ = 2;
constexpr float MAX_OVERSPEED_ACCEL_CMSS = 750;
constexpr float MAX_STOPPING_DISTANCE_UP_CM = 300;
constexpr float MAX_STOPPING_DISTANCE_DOWN_CM = 200;
constexpr int PASSES_UNTIL_INACTIVE = 5;
constexpr float PER_MILLE = 1000;
constexpr float MAX_LEAN_LIMIT_CD = 8000;

// Each loop's gains in its own units, each bound several times the greatest that working tunings use (shown after
// it): position to velocity in 1/s (3), velocity to acceleration in 1/s (8), acceleration to thousandths of throttle
// per cm/s/s (P 1.5, I 3, D 0.4); an integrator of thousandths of throttle beyond full throttle asks no more. A
// derivative term of the acceleration loop works on the accelerometers' noise, and past working tunings it swings
// the hull's depth by a metre or more with the sticks at rest.
// The velocity and acceleration loops carry the pilot's climb and descent: at a P of 0 the vertical stick asks for
// nothing and depth hold cannot hold, so each P has a least value, a quarter or less of what working tunings use.
constexpr float MOST_POSITION_P = 10;
constexpr float LEAST_VELOCITY_P = 2;
constexpr float MOST_VELOCITY_P = 30;
constexpr float MOST_VELOCITY_I = 30;
constexpr float MOST_VELOCITY_D = 10;
constexpr float MOST_VELOCITY_FF = 10;
constexpr float MOST_VELOCITY_IMAX = 5000;
constexpr float LEAST_ACCEL_P = 0.1f;
constexpr float MOST_ACCEL_P = 3;
constexpr float MOST_ACCEL_I = 6;
constexpr float MOST_ACCEL_D = 0.4f;
constexpr float MOST_ACCEL_FF = 3;
constexpr float MOST_ACCEL_IMAX = PER_MILLE;

// The period is rounded to whole microseconds before it is multiplied: 0.0025 s gives 2500 µs, so
// an axis stays active for 12500 µs after its last update. Before init() the period is 0 and so is
// the window.
bool is_recent(uint64_t then_us, float dt_s)
{
    return QX_HAL::micros64() - then_us <= PASSES_UNTIL_INACTIVE * uint64_t(std::lround(dt_s * 1e6f));
}

void report_slippage()
{
    send_text(MAV_SEVERITY_WARNING, "Bad loop slippage detected.");
}

/// A jerk limit in m/s³ as the magnitude it is, in cm/s³ and finite.
float jerk_limit_cmsss(float jerk_msss)
{
    // fmin() returns its other argument when one is NaN, so both an infinite and a NaN setting
    // come out as the largest float. A setting of 5 or of -5 gives 500.
    return std::fmin(std::fabs(jerk_msss) * 100, std::numeric_limits<float>::max());
}

/// True once for each new reset.
bool is_new_reset(uint32_t reset_ms, uint32_t& last_seen_ms)
{
    // A time of 0 means no reset and leaves last_seen_ms alone. Otherwise the exchange stores the
    // new time and compares the old one with it, so asking again with the same time gives false.
    return reset_ms != 0 && std::exchange(last_seen_ms, reset_ms) != reset_ms;
}

} // namespace

QX_PARAM_TABLE(JQ_PosControl) = {
    QX_PARAM_GROUP(2, "_POSZ_", _pos_z),
    QX_PARAM_GROUP(3, "_VELZ_", _vel_z),
    QX_PARAM_GROUP(4, "_ACCZ_", _accel_z),
    QX_PARAM_GROUP(5, "_POSXY_", _pos_xy),
    QX_PARAM_GROUP(6, "_VELXY_", _vel_xy),
    QX_PARAM(7, "_ANGLE_MAX", _lean_angle_max_deg, 0),
    QX_PARAM(10, "_JERK_XY", _jerk_xy_msss, 5),
    QX_PARAM(11, "_JERK_Z", _jerk_z_msss, 5),
    QX_PARAM_END,
};

// _dt_s is declared ahead of the loops and so is already 0 when they are built with it. The real
// period reaches them through init().
JQ_PosControl::JQ_PosControl(const QX_AHRS_View& ahrs, const QX_InertialNav& inertial_nav, const QX_Motors& motors,
                             JQ_AttitudeControl& attitude_control)
    : _ahrs(ahrs), _inertial_nav(inertial_nav), _motors(motors), _attitude_control(attitude_control),
      // P, I, D, FF, IMAX, then the filters
      _pos_z(3, _dt_s), _vel_z(8, 0, 0, 0, 1000, 5, 5, _dt_s), _accel_z(0.5f, 0.1f, 0, 0, 100, 0, 20, 0, _dt_s),
      _pos_xy(1, _dt_s), _vel_xy(1, 0.5f, 0, 0, 1000, 5, 5, _dt_s)
{
    QX_Param::setup_object_defaults(this, var_info);
    _gain_bounds.add<GainBounds::NONE, MOST_POSITION_P>(_pos_z.kP());
    _gain_bounds.add<GainBounds::NONE, MOST_POSITION_P>(_pos_xy.kP());
    for (JQ_PID_Gains* velocity : std::initializer_list<JQ_PID_Gains*>{&_vel_z, &_vel_xy}) {
        _gain_bounds.add<LEAST_VELOCITY_P, MOST_VELOCITY_P, MOST_VELOCITY_I, MOST_VELOCITY_D, MOST_VELOCITY_FF,
                         MOST_VELOCITY_IMAX>(*velocity);
    }
    _gain_bounds.add<LEAST_ACCEL_P, MOST_ACCEL_P, MOST_ACCEL_I, MOST_ACCEL_D, MOST_ACCEL_FF, MOST_ACCEL_IMAX>(_accel_z);
}

JQ_PosControl::~JQ_PosControl()
{
    QX_Param::drop_value_checks(this, sizeof(*this));
}

void JQ_PosControl::init(float dt_s)
{
    // The target's shaping and the activity window use this copy of the period, while the loops
    // are told separately, so all of them have to change together.
    _dt_s = dt_s;
    _pos_z.set_dt(dt_s);
    _vel_z.set_dt(dt_s);
    _accel_z.set_dt(dt_s);
    _pos_xy.set_dt(dt_s);
    _vel_xy.set_dt(dt_s);
}

bool JQ_PosControl::is_active_xy() const
{
    return is_recent(_last_update_xy_us, _dt_s);
}

bool JQ_PosControl::is_active_z() const
{
    return is_recent(_last_update_z_us, _dt_s);
}

float JQ_PosControl::get_shaping_jerk_xy_cmsss() const
{
    return jerk_limit_cmsss(_jerk_xy_msss);
}

void JQ_PosControl::set_max_speed_accel_xy(float speed_cms, float accel_cmss)
{
    _speed_max_xy = speed_cms;
    _accel_max_xy = accel_cmss;
    _jerk_max_xy = get_shaping_jerk_xy_cmsss();
    if (!_attitude_control.get_bf_feedforward()) {
        return;
    }

    // Acceleration comes from leaning, so the limits on leaning bound its derivatives.
    const Vector3f rates = _attitude_control.rate_limits_rads();
    const Vector3f accels = _attitude_control.accel_limits_radss();
    const float jerk = std::min(rates.x, rates.y) * GRAVITY_CMSS;
    const float snap = std::min(accels.x, accels.y) * GRAVITY_CMSS;
    // A limit that is not positive counts as no limit. Taken into the minimum, it would bring the
    // jerk to zero and the target could no longer change its acceleration.
    if (is_positive(jerk)) {
        _jerk_max_xy = std::min(_jerk_max_xy, jerk);
    }
    if (is_positive(snap)) {
        // With angular acceleration limits of 10 rad/s/s, snap is about 9807, and an acceleration
        // of 100 cm/s/s gives 0.5 * sqrt(980700), about 495 cm/s³. That is just below a jerk
        // setting of 5 m/s³, so it wins.
        _jerk_max_xy = std::min(_jerk_max_xy, 0.5f * safe_sqrt(accel_cmss * snap));
    }
}

void JQ_PosControl::set_correction_speed_accel_xy(float speed_cms, float accel_cmss)
{
    _pos_xy.set_limits(speed_cms, accel_cmss, 0);
}

// An argument of zero keeps the earlier limit. The downward speed may come with either sign and is
// stored as negative, which advance_z() and the confidence sum rely on; a negative upward speed or
// acceleration is ignored. The jerk limit is worked out afresh only here, so a changed jerk or
// filter setting takes effect at the next call.
void JQ_PosControl::set_max_speed_accel_z(float speed_down_cms, float speed_up_cms, float accel_cmss)
{
    if (!is_zero(speed_down_cms)) {
        _speed_max_down = -std::abs(speed_down_cms);
    }
    if (is_positive(speed_up_cms)) {
        _speed_max_up = speed_up_cms;
    }
    if (is_positive(accel_cmss)) {
        _accel_max_z = accel_cmss;
    }

    // The acceleration must not change faster than the acceleration loop's filters can follow.
    _jerk_max_z = jerk_limit_cmsss(_jerk_z_msss);
    // With 250 cm/s/s, a cutoff of 20 Hz allows about 6283 cm/s³ and one of 1 Hz about 314, so
    // only a low cutoff outdoes a jerk setting of 500. A cutoff of zero is passed over, as it
    // would stop the target's acceleration from changing.
    for (const float cutoff_hz : {_accel_z.filt_T_hz().get(), _accel_z.filt_E_hz().get()}) {
        if (is_positive(cutoff_hz)) {
            _jerk_max_z = std::min(_jerk_max_z, float(TWO_PI) * cutoff_hz * std::min(_accel_max_z, GRAVITY_CMSS) / 5);
        }
    }
}

void JQ_PosControl::set_correction_speed_accel_z(float speed_down_cms, float speed_up_cms, float accel_cmss)
{
    _pos_z.set_limits(-std::abs(speed_down_cms), speed_up_cms, accel_cmss, 0);
}

// A setting of zero hands the choice to the attitude controller. A setting of 30 gives 3000, and
// 85 is cut to 8000.
float JQ_PosControl::get_lean_angle_max_cd() const
{
    // A lean limit is a magnitude, held within the steepest lean that the vehicle allows: past 90° tan() turns round.
    const float limit_cd =
        is_zero(_lean_angle_max_deg) ? _attitude_control.lean_angle_max_cd() : _lean_angle_max_deg * 100;
    return std::fmin(std::fabs(limit_cd), MAX_LEAN_LIMIT_CD);
}

void JQ_PosControl::set_pos_vel_accel(const Vector3d& pos, const Vector3f& vel, const Vector3f& accel)
{
    _pos_target = pos;
    _vel_desired = vel;
    _accel_desired = accel;
}

// The accelerometers' z axis points down and reads about -9.81 at rest, which gives 0 here.
// Accelerating upward at 1 m/s/s reads -10.81 and gives +100 cm/s/s.
float JQ_PosControl::measured_accel_z_cmss() const
{
    return -(_ahrs.get_accel_ef_blended().z + GRAVITY_MSS) * 100;
}

// Puts the targets onto the estimate, so that the first update starts with no position or velocity
// error. The acceleration loop's integrator is left for the caller to seed, because only the
// caller knows which throttle to start from.
void JQ_PosControl::init_z()
{
    _pos_target.z = _inertial_nav.get_altitude();
    _vel_desired.z = _vel_target.z = _inertial_nav.get_velocity_z();
    _accel_desired.z = _accel_target.z = constrain_value(measured_accel_z_cmss(), -_accel_max_z, _accel_max_z);
    _vel_z.reset_filter();
    _vel_z.reset_I();
    _accel_z.reset_filter();
    _offset_target_z = 0;
    _offset_z = {};

    float shift_m = 0;
    // Taking note of the latest reset here keeps handle_ekf_z_reset() from treating it as new; the
    // targets already come from the estimate after it.
    _ekf_z_reset_ms = _ahrs.getLastPosDownReset(shift_m);
    // Makes the axis count as active. Without this the next update would initialise again and
    // report slippage.
    _last_update_z_us = QX_HAL::micros64();
}

void JQ_PosControl::make_room_for_hover()
{
    // Throttle is hover plus correction, so the integrator must be able to reach minus hover to
    // bring the throttle down to zero: a hover of 0.5 needs 500. The limit is raised where it is
    // too small and never lowered.
    const float hover = _motors.get_throttle_hover() * PER_MILLE;
    if (_accel_z.imax() < hover) {
        _accel_z.imax().set(hover);
    }
}

void JQ_PosControl::seed_throttle_integrator(float throttle)
{
    make_room_for_hover();
    // The update adds hover back, so only the difference is stored. A throttle of 0.6 with a hover
    // of 0.5 gives 100 thousandths.
    _accel_z.set_integrator((throttle - _motors.get_throttle_hover()) * PER_MILLE);
}

void JQ_PosControl::init_z_controller()
{
    init_z();
    seed_throttle_integrator(_attitude_control.get_throttle_in());
}

void JQ_PosControl::relax_z_controller(float throttle)
{
    init_z();
    const float present = _attitude_control.get_throttle_in();
    // Each call goes one step from the throttle the attitude controller now reports, so the decay
    // needs a call on every pass. At 0.0025 s, a throttle of 0.5 relaxing toward 0 seeds about
    // 0.492.
    seed_throttle_integrator(present + _dt_s / (_dt_s + RELAX_TC_S) * (throttle - present));
}

void JQ_PosControl::init_z_controller_stopping_point()
{
    init_z_controller();
    // Has to follow the initialisation, which puts the target at the present altitude and gives it
    // the present velocity.
    get_stopping_point_z_cm(_pos_target.z);
    _vel_desired.z = 0;
    _accel_desired.z = 0;
}

void JQ_PosControl::get_stopping_point_z_cm(double& altitude_cm) const
{
    altitude_cm = _inertial_nav.get_altitude();
    // Without a gain or an acceleration limit there is no braking curve to work from, and the
    // present altitude is the answer. The value passed in is overwritten in either case.
    if (is_positive(_pos_z.gain()) && is_positive(_accel_max_z)) {
        altitude_cm += constrain_value(stopping_distance(_inertial_nav.get_velocity_z(), _pos_z.gain(), _accel_max_z),
                                       -MAX_STOPPING_DISTANCE_DOWN_CM, MAX_STOPPING_DISTANCE_UP_CM);
    }
}

/// Moves the target on by one step. Returns the acceleration allowed for shaping, which is more while the target is
/// over its speed limit.
float JQ_PosControl::advance_z()
{
    // Past a speed limit the allowance jumps to twice the normal one and grows with the excess, so
    // that the target gets back within a lowered limit quickly. At -300 cm/s against a limit of
    // -150, 250 becomes 250 * 2 * 2 = 1000, which the cap cuts to 750.
    float accel_max = _accel_max_z;
    if (_vel_desired.z < _speed_max_down) {
        accel_max *= 2 * _vel_desired.z / _speed_max_down;
    } else if (_vel_desired.z > _speed_max_up) {
        accel_max *= 2 * _vel_desired.z / _speed_max_up;
    }
    update_pos_vel_accel(_pos_target.z, _vel_desired.z, _accel_desired.z, _dt_s, _limit.z);
    return constrain_value(accel_max, 0.0f, MAX_OVERSPEED_ACCEL_CMSS);
}

void JQ_PosControl::input_accel_z(float accel)
{
    // The target moves with the acceleration of the pass before; the one shaped next takes effect
    // on the following pass. The other vertical inputs keep the same order.
    advance_z();
    shape_accel(accel, _accel_desired.z, _jerk_max_z, _dt_s);
}

void JQ_PosControl::input_vel_accel_z(float& vel, float accel, bool force_descend, bool limit_output)
{
    // Clears a limit of -1, which the motors leave at their lowest throttle, so that the target
    // can go on descending. An upper limit stays.
    if (force_descend) {
        _limit.z = std::max(_limit.z, 0.0f);
    }
    const float accel_max = advance_z();
    shape_vel_accel(vel, accel, _vel_desired.z, _accel_desired.z, -accel_max, accel_max, _jerk_max_z, _dt_s,
                    limit_output);
    update_vel_accel(vel, accel, _dt_s, 0);
}

void JQ_PosControl::input_pos_vel_accel_z(double& pos, float& vel, float accel, bool limit_output)
{
    const float accel_max = advance_z();
    shape_pos_vel_accel(pos, vel, accel, _pos_target.z, _vel_desired.z, _accel_desired.z, _speed_max_down,
                        _speed_max_up, -accel_max, accel_max, _jerk_max_z, _dt_s, limit_output);
    update_pos_vel_accel(pos, vel, accel, _dt_s, 0);
}

// The altitude is a copy, so its advance is dropped and the caller's value stays put.
void JQ_PosControl::set_alt_target_with_slew(double altitude_cm)
{
    float at_rest = 0;
    input_pos_vel_accel_z(altitude_cm, at_rest, 0, true);
}

// The offset is taken out first so that the climb rate shapes only the underlying target. The old
// offset is removed and the new one added: a target of -980 with an offset of 20 has a base of
// -1000; if the base moves to -999 and the offset to 21, the target becomes -978.
void JQ_PosControl::set_pos_target_z_from_climb_rate_cm(float climb_rate_cms)
{
    const auto add_offset = [this](float sign) {
        _pos_target.z += sign * _offset_z.pos;
        _vel_desired.z += sign * _offset_z.vel;
        _accel_desired.z += sign * _offset_z.accel;
    };
    add_offset(-1);
    input_vel_accel_z(climb_rate_cms, 0, false, true);
    update_pos_offset_z(_offset_target_z);
    add_offset(1);
}

void JQ_PosControl::update_pos_offset_z(float offset_cm)
{
    // Only a lower limit holds the offset back: -1 passes through and 1 becomes 0.
    update_pos_vel_accel(_offset_z.pos, _offset_z.vel, _offset_z.accel, _dt_s, std::min(_limit.z, 0.0f));
    shape_pos_vel_accel(offset_cm, 0, 0, _offset_z.pos, _offset_z.vel, _offset_z.accel, _speed_max_down, _speed_max_up,
                        -_accel_max_z, _accel_max_z, _jerk_max_z, _dt_s, false);
}

float JQ_PosControl::pos_offset_z_scaler(float offset_cm, float buffer_cm) const
{
    if (is_zero(buffer_cm)) {
        return 1;
    }
    // Compares the altitude with the target as it would be if the offset had fully arrived. With a
    // buffer of 100 cm, an error of 50 gives 1, 75 gives 0.5, and 100 or more gives 0.01.
    const auto error_cm = float(_inertial_nav.get_altitude() - (_pos_target.z - _offset_z.pos + offset_cm));
    return constrain_value(1 - (std::abs(error_cm) - 0.5f * buffer_cm) / (0.5f * buffer_cm), 0.01f, 1.0f);
}

void JQ_PosControl::handle_ekf_z_reset()
{
    float shift_m = 0;
    if (is_new_reset(_ahrs.getLastPosDownReset(shift_m), _ekf_z_reset_ms)) {
        // Rebuilds the target from the new estimate and the last error, so the jump causes no
        // pull. If the altitude jumps from -500 to -520 while the error is 10, the target goes
        // from -490 to -510.
        _pos_target.z = _inertial_nav.get_altitude() + _pos_z.get_error();
        _vel_target.z = _inertial_nav.get_velocity_z() + _vel_z.get_error();
    }
}

void JQ_PosControl::update_z_controller()
{
    handle_ekf_z_reset();
    if (!is_active_z()) {
        init_z_controller();
        report_slippage();
    }
    _last_update_z_us = QX_HAL::micros64();

    const float scale = _ahrs.getEkfControlScaleZ();
    const QX_Motors::Limits& limit = _motors.limit;

    // The position stage drags a target along that has run too far ahead.
    auto target_cm = float(_pos_target.z);
    bool dragged_up = false;
    bool dragged_down = false;
    _vel_target.z =
        _vel_desired.z + scale * _pos_z.update_all(target_cm, _inertial_nav.get_altitude(), dragged_up, dragged_down);
    // The double is overwritten only after a drag. At 100000 cm a float moves in steps of about
    // 0.008 cm, so a round trip on every pass would swallow a target creeping at 1 cm/s, which
    // moves 0.0025 cm in 0.0025 s.
    if (dragged_up || dragged_down) {
        _pos_target.z = target_cm;
    }
    _accel_target.z = _accel_desired.z + scale * _vel_z.update_all(_vel_target.z, _inertial_nav.get_velocity_z(),
                                                                   limit.throttle_lower, limit.throttle_upper);
    _attitude_control.set_throttle_out(_motors.get_throttle_hover() + throttle_correction(), true, THROTTLE_CUTOFF_HZ);

    // _speed_max_down is negative, so a vehicle that rises faster than its target lowers the sum.
    // With a limit of -150, no error adds 0.05 per second, an error of -75 changes nothing and
    // -150 takes off 0.05 per second. The getter stops at 1, so a fall from 2 shows only after 20
    // s at that rate.
    _vertical_confidence += (0.5f - _vel_z.get_error() / _speed_max_down) * _dt_s * 0.1f;
    _vertical_confidence = constrain_value(_vertical_confidence, 0.0f, 2.0f);
    // Read by the inputs of the next pass. The upper limit wins if both are set.
    _limit.z = limit.throttle_upper ? 1 : limit.throttle_lower ? -1 : 0;
}

float JQ_PosControl::throttle_correction()
{
    make_room_for_hover();
    if (_vibration_compensation) {
        return get_throttle_with_vibration_override();
    }
    const bool limited = _motors.limit.throttle_lower || _motors.limit.throttle_upper;
    const float feedback = _accel_z.update_all(_accel_target.z, measured_accel_z_cmss(), limited);
    return (feedback + _accel_z.get_ff()) / PER_MILLE;
}

// Takes the velocity error in place of measured acceleration, and scales by hover throttle per g.
// It keeps its sum in the acceleration loop's own integrator, so a switch between the two ways of
// control carries the throttle trim over.
float JQ_PosControl::get_throttle_with_vibration_override()
{
    constexpr float P_GAIN = 0.25f;
    constexpr float I_GAIN = 0.125f;

    const float throttle_per_accel = _motors.get_throttle_hover() / GRAVITY_CMSS;
    const float integrator = _accel_z.get_i();
    const float error = _vel_z.get_error();
    const bool limited = _motors.limit.throttle_lower || _motors.limit.throttle_upper;
    const bool unwinding =
        (is_positive(integrator) && is_negative(error)) || (is_negative(integrator) && is_positive(error));
    // At a motor limit the integrator may still shrink but not grow. At exactly zero it holds
    // until the limit clears.
    if (!limited || unwinding) {
        _accel_z.set_integrator(integrator + throttle_per_accel * _dt_s * PER_MILLE * error *
                                                 control_terms::magnitude(_vel_z.kP()) * I_GAIN);
    }
    return throttle_per_accel * P_GAIN * _accel_target.z + _accel_z.get_i() / PER_MILLE;
}

void JQ_PosControl::init_xy()
{
    const Vector3f attitude_cd = _attitude_control.get_att_target_euler_cd();
    _roll_target_cd = attitude_cd.x;
    _pitch_target_cd = attitude_cd.y;
    _yaw_target_cd = attitude_cd.z;
    _yaw_rate_target_cds = 0;

    set_pos_vel_accel_xy(_inertial_nav.get_position().xy().to_double(), _inertial_nav.get_velocity().xy(), {});
    _vel_target.set_xy(_vel_desired.xy());
    // Has to come before the update time is set below, which would make the axis look active. An
    // active axis keeps its acceleration target, and relax_velocity_controller_xy() depends on
    // that.
    if (!is_active_xy()) {
        _accel_target.set_xy(lean_angles_to_accel_xy());
    }
    _vel_xy.reset_filter();
    _vel_xy.set_integrator(_accel_target.xy());

    Vector2f shift_m;
    _ekf_xy_reset_ms = _ahrs.getLastPosNorthEastReset(shift_m);
    _last_update_xy_us = QX_HAL::micros64();
}

void JQ_PosControl::init_xy_controller()
{
    init_xy();
    // Replaces the seed from init_xy(), so that control starts from the attitude target's lean
    // even if the axis was active with another acceleration target.
    _vel_xy.set_integrator(lean_angles_to_accel_xy());
}

void JQ_PosControl::init_xy_controller_stopping_point()
{
    init_xy();
    Vector2d point;
    get_stopping_point_xy_cm(point);
    set_pos_vel_accel_xy(point, {}, {});
}

void JQ_PosControl::relax_velocity_controller_xy()
{
    // Shrinks the target before init_xy() copies it into the integrator. At 0.0025 s each pass
    // keeps about 98.5 %, leaving some 37 % after 64 passes. On an inactive axis init_xy() puts
    // the attitude's lean in its place.
    _accel_target.set_xy(_accel_target.xy() * (1 - _dt_s / (_dt_s + RELAX_TC_S)));
    init_xy();
}

void JQ_PosControl::stop_pos_xy_stabilisation()
{
    _pos_target.set_xy(_inertial_nav.get_position().xy().to_double());
}

void JQ_PosControl::set_pos_vel_accel_xy(const Vector2d& pos, const Vector2f& vel, const Vector2f& accel)
{
    _pos_target.set_xy(pos);
    _vel_desired.set_xy(vel);
    _accel_desired.set_xy(accel);
}

void JQ_PosControl::override_vehicle_velocity_xy(const Vector2f& velocity_cms)
{
    _velocity_override = velocity_cms;
    _velocity_overridden = true;
}

void JQ_PosControl::input_pos_vel_accel_xy(Vector2d& pos, Vector2f& vel, const Vector2f& accel, bool limit_output)
{
    Vector2d own_pos = _pos_target.xy();
    Vector2f own_vel = _vel_desired.xy();
    Vector2f own_accel = _accel_desired.xy();
    update_pos_vel_accel_xy(own_pos, own_vel, own_accel, _dt_s, _limit.xy());
    shape_pos_vel_accel_xy(pos, vel, accel, own_pos, own_vel, own_accel, _speed_max_xy, _accel_max_xy, _jerk_max_xy,
                           _dt_s, limit_output);
    set_pos_vel_accel_xy(own_pos, own_vel, own_accel);
    // The caller's target moves on only after the shaping has read it, and has to be handed back
    // on the next pass.
    update_pos_vel_accel_xy(pos, vel, accel, _dt_s, {});
}

void JQ_PosControl::get_stopping_point_xy_cm(Vector2d& point) const
{
    point = _inertial_nav.get_position().xy().to_double();
    const Vector2f velocity = _inertial_nav.get_velocity().xy();
    const float speed = velocity.length();
    if (!is_positive(speed)) {
        return;
    }
    // Speed beyond the limit is not counted. A velocity of (300, 400) with a stopping distance of
    // 200 cm moves the point by (120, 160).
    const float distance =
        stopping_distance(constrain_value(speed, 0.0f, _speed_max_xy), _pos_xy.gain(), _accel_max_xy);
    if (is_positive(distance)) {
        point += (velocity * (distance / speed)).to_double();
    }
}

void JQ_PosControl::handle_ekf_xy_reset()
{
    Vector2f shift_m;
    if (is_new_reset(_ahrs.getLastPosNorthEastReset(shift_m), _ekf_xy_reset_ms)) {
        _pos_target.set_xy((_inertial_nav.get_position().xy() + _pos_xy.get_error()).to_double());
        _vel_target.set_xy(_inertial_nav.get_velocity().xy() + _vel_xy.get_error());
    }
}

void JQ_PosControl::update_xy_controller()
{
    handle_ekf_xy_reset();
    if (!is_active_xy()) {
        init_xy_controller();
        report_slippage();
    }
    _last_update_xy_us = QX_HAL::micros64();

    float speed_limit_ms = 0;
    float scale = 1;
    _ahrs.getEkfControlLimits(speed_limit_ms, scale);

    bool dragged = false;
    const Vector2f correction =
        _pos_xy.update_all(_pos_target.x, _pos_target.y, _inertial_nav.get_position().xy(), dragged);
    _vel_target.set_xy(_vel_desired.xy() + correction * scale);

    // The exchange uses the override up, so a caller has to supply it again before each update
    // that needs it.
    const Vector2f velocity =
        std::exchange(_velocity_overridden, false) ? _velocity_override : _inertial_nav.get_velocity().xy();
    _accel_target.set_xy(_accel_desired.xy() + _vel_xy.update_all(_vel_target.xy(), velocity, _limit.xy()) * scale);

    const float lean_max_cd = std::min(get_lean_angle_max_cd(), _attitude_control.get_althold_lean_angle_max());
    // Shortens the acceleration without turning it: a lean limit of 3000 allows about 566 cm/s/s.
    // It must come before the conversion to angles below, which has no limit of its own.
    const bool limited = _accel_target.limit_length_xy(lean_angle_to_accel_cmss(lean_max_cd));
    // While saturated, this vector holds back both the velocity loop and the target's motion on
    // the next pass; otherwise it is cleared.
    _limit.set_xy(limited ? _accel_target.xy() : Vector2f());

    accel_to_lean_angles();
    calculate_yaw_and_rate_yaw();
}

// Accelerating forward takes a nose-down, negative pitch. The cosine allows for roll acting on
// thrust already tilted by pitch: 566 cm/s/s both forward and right gives a pitch of -3000 and a
// roll of about 2657, not 3000.
void JQ_PosControl::accel_to_lean_angles()
{
    const float forward = _accel_target.x * _ahrs.cos_yaw() + _accel_target.y * _ahrs.sin_yaw();
    const float right = -_accel_target.x * _ahrs.sin_yaw() + _accel_target.y * _ahrs.cos_yaw();
    const float pitch = std::atan(-forward / GRAVITY_CMSS);
    _pitch_target_cd = rad_to_cd(pitch);
    _roll_target_cd = rad_to_cd(std::atan(right * std::cos(pitch) / GRAVITY_CMSS));
}

Vector2f JQ_PosControl::lean_angles_to_accel_xy() const
{
    const Vector3f& target = _attitude_control.get_att_target_euler_rad();
    const float forward = -std::sin(target.y) * std::cos(target.x);
    const float right = std::sin(target.x);
    // The thrust is scaled so that its vertical part carries the weight, which makes this the
    // inverse of accel_to_lean_angles(). The floor of 0.1 keeps the division finite near 90° of
    // lean.
    const float thrust = GRAVITY_CMSS / std::max(std::cos(target.y) * std::cos(target.x), 0.1f);
    return Vector2f(forward * _ahrs.cos_yaw() - right * _ahrs.sin_yaw(),
                    forward * _ahrs.sin_yaw() + right * _ahrs.cos_yaw()) *
           thrust;
}

// At or below 5 % of top speed, 25 cm/s for a limit of 500, the direction of travel means little,
// so the earlier yaw and yaw rate stay. Above it the rate is the cross product over speed squared:
// a velocity of (100, 0) with an acceleration of (0, 50) turns at 0.5 rad/s, about 2865 cd/s.
bool JQ_PosControl::calculate_yaw_and_rate_yaw()
{
    constexpr float LEAST_SHARE_OF_SPEED = 0.05f;

    const Vector2f velocity = _vel_desired.xy();
    const float speed = velocity.length();
    if (!is_positive(speed) || speed <= LEAST_SHARE_OF_SPEED * _speed_max_xy) {
        return false;
    }
    _yaw_target_cd = rad_to_cd(velocity.angle());
    _yaw_rate_target_cds = rad_to_cd((velocity % _accel_desired.xy()) / (speed * speed));
    return true;
}

void JQ_PosControl::write_log() const
{
    // The sign turns the vertical axis from up to down for its log message. The horizontal
    // acceleration logged is the one implied by the attitude target, not a measured one.
    const auto axis_info = [&](unsigned axis, float accel, float sign) {
        return PositionAxisInfo{.target_pos = sign * float(_pos_target[axis]),
                                .pos = sign * _inertial_nav.get_position()[axis],
                                .desired_vel = sign * _vel_desired[axis],
                                .target_vel = sign * _vel_target[axis],
                                .vel = sign * _inertial_nav.get_velocity()[axis],
                                .desired_accel = sign * _accel_desired[axis],
                                .target_accel = sign * _accel_target[axis],
                                .accel = sign * accel};
    };
    if (is_active_xy()) {
        const Vector2f accel = lean_angles_to_accel_xy();
        log_position_axis(LOG_PSCN_MSG, axis_info(0, accel.x, 1));
        log_position_axis(LOG_PSCE_MSG, axis_info(1, accel.y, 1));
    }
    if (is_active_z()) {
        log_position_axis(LOG_PSCD_MSG, axis_info(2, measured_accel_z_cmss(), -1));
    }
}
