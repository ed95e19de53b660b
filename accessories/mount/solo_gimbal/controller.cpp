/*
 * Turns each report of the gimbal's motion into calibrated motion and joint angles, runs them
 * through the attitude filter and answers with a rate demand. A state machine leads there: the
 * gimbal must take its system id, its parameters are read, the filter aligns, and rates are sent
 * after that. Between reports update_fast sums the vehicle's own rotation, which the next estimate
 * of the joint angles uses up. Stored biases are removed on the way in, and the gyro biases are
 * put back on the way out. Accelerometer calibration shares the same reports and parameters.
 */
#include "accessories/mount/solo_gimbal/controller.h"

#include "estimation/ahrs/ahrs.h"
#include "gcs/routing.h"
#include "logging/log_record.h"
#include "mavlink/enums/mav_component.h"
#include "mavlink/messages/gimbal_control.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/inertial/imu/imu.h"

namespace {

/// The system id that the gimbal is told to answer to.
constexpr uint8_t GIMBAL_SYSID = 1;
constexpr uint32_t REPORT_TIMEOUT_MS = 3000;

// The share of the remaining gap that one call of update_target closes. After 35 calls about half
// of it is left, as 0.98 to the 35th is 0.49.
constexpr float TARGET_EASING = 0.02f;
constexpr float LOWEST_TILT_RAD = radians(-90.0f);
constexpr float MAX_ROLL_RAD = radians(30.0f);
// Limits the length of the demand, not each axis, so that a shortened demand still turns the
// camera about the same axis.
constexpr float MAX_DEMAND_RADS = radians(400.0f);

/// The camera's heading may trail the vehicle's by this much before the vehicle's turn is fed forward.
constexpr float YAW_ERROR_LIMIT_RAD = radians(5.7f);

constexpr float JOINT_ROLL_LIMIT_RAD = radians(40.0f);
constexpr float JOINT_ELEVATION_MAX_RAD = radians(45.0f);
constexpr float JOINT_ELEVATION_MIN_RAD = radians(-135.0f);

// Both the ceiling and the starting value of the filtered rate. From here a motionless gimbal
// needs about 2.4 s, or 4.7 time constants, to fall below STILL_RATE_RADS.
constexpr float MAX_FILTERED_RATE_RADS = 20;
constexpr float STILL_RATE_RADS = radians(10.0f);

constexpr float RATE_TIME_CONSTANT_S = 0.5f;
constexpr float JOINT_TIME_CONSTANT_S = 1.0f;
constexpr float YAW_RATE_TIME_CONSTANT_S = 0.1f;

// Names, units, multipliers and types hold one entry for each value, in the order in which
// write_logs passes them.
constexpr NamedLogFormat GMB1 = {"GMB1", "TimeUS,dt,dax,day,daz,dvx,dvy,dvz,jx,jy,jz", "ssrrrEEELLL", "FC000000000",
                                 "Qffffffffff"};
constexpr NamedLogFormat GMB2 = {"GMB2", "TimeUS,es,ex,ey,ez,rx,ry,rz,tx,ty,tz", "s-rrrEEELLL", "F-000000000",
                                 "QBfffffffff"};

// The weight of a new sample in a first-order filter: 0.0196 for a step of 0.01 s and a time
// constant of 0.5 s. It stays below 1 however long the step, so the filter cannot overshoot.
float lowpass_alpha(float dt_s, float time_constant_s)
{
    return dt_s / (dt_s + time_constant_s);
}

Vector3f delta_angles_of(const mavlink_gimbal_report_t& report)
{
    return {report.delta_angle_x, report.delta_angle_y, report.delta_angle_z};
}

Vector3f delta_velocity_of(const mavlink_gimbal_report_t& report)
{
    return {report.delta_velocity_x, report.delta_velocity_y, report.delta_velocity_z};
}

Vector3f joints_of(const mavlink_gimbal_report_t& report)
{
    return {report.joint_roll, report.joint_el, report.joint_az};
}

Vector3f vehicle_to_platform(const Vector3f& joints_rad, const Vector3f& vector)
{
    Matrix3f platform_to_vehicle;
    platform_to_vehicle.from_euler312(joints_rad.x, joints_rad.y, joints_rad.z);
    return platform_to_vehicle.mul_transpose(vector);
}

/// How the joints move when the platform turns by `w` about its own axes, relative to the vehicle.
Vector3f platform_to_joint_rates(const Vector3f& joints_rad, const Vector3f& w)
{
    // The division by the cosine of the roll joint makes the result grow without bound as roll
    // nears 90 degrees. With all joints at zero it returns the platform's rates unchanged; with
    // the camera pointing straight down, a turn about x becomes azimuth and one about z becomes
    // negative roll.
    const float sin_elevation = std::sin(joints_rad.y);
    const float cos_elevation = std::cos(joints_rad.y);
    const float azimuth_rate = (cos_elevation * w.z - sin_elevation * w.x) / std::cos(joints_rad.x);
    return {cos_elevation * w.x + sin_elevation * w.z, w.y - std::sin(joints_rad.x) * azimuth_rate, azimuth_rate};
}

/// The inverse of the above.
Vector3f joint_to_platform_rates(const Vector3f& joints_rad, const Vector3f& r)
{
    const float sin_elevation = std::sin(joints_rad.y);
    const float cos_elevation = std::cos(joints_rad.y);
    const float upright_part = std::cos(joints_rad.x) * r.z;
    return {cos_elevation * r.x - sin_elevation * upright_part, r.y + std::sin(joints_rad.x) * r.z,
            sin_elevation * r.x + cos_elevation * upright_part};
}

Vector3f gyro_delta_angle(uint8_t instance)
{
    const QX_InertialSensor& ins = QX::ins();
    Vector3f delta_angle;
    float dt_s = 0;
    return ins.get_delta_angle(instance, delta_angle, dt_s) ? delta_angle
                                                            : ins.get_gyro(instance) * ins.get_delta_time();
}

} // namespace

std::optional<mavlink_gimbal_report_t> SoloGimbal::decode_report(const mavlink_message_t& message)
{
    // The time must be positive because later steps divide by it, and a single NaN let through
    // would stay in the filters' running states.
    const auto report = mavlink::decode<mavlink_gimbal_report_t>(message);
    const bool usable = message.compid == MAV_COMP_ID_GIMBAL && std::isfinite(report.delta_time) &&
                        is_positive(report.delta_time) && delta_angles_of(report).is_finite() &&
                        delta_velocity_of(report).is_finite() && joints_of(report).is_finite();
    return usable ? std::optional(report) : std::nullopt;
}

void SoloGimbal::update_fast()
{
    const QX_InertialSensor& ins = QX::ins();
    // Two usable gyros are averaged; otherwise the primary one stands alone. The sum grows until
    // update_joint_angle_est or start_aligning clears it.
    if (ins.use_gyro(0) && ins.use_gyro(1)) {
        _vehicle_delta_angles += (gyro_delta_angle(0) + gyro_delta_angle(1)) / 2;
    } else {
        _vehicle_delta_angles += gyro_delta_angle(ins.get_primary_gyro());
    }
}

void SoloGimbal::update_target(const Vector3f& target_rad)
{
    // Limited after easing, so the stored target stays in range even when the input does not. From
    // 0 toward -1 rad the tilt goes to -0.02, then to -0.0396. Yaw is left alone, as the heading
    // follows the vehicle.
    const Vector3f eased_rad = _target_rad + (target_rad - _target_rad) * TARGET_EASING;
    _target_rad.x = constrain_value(eased_rad.x, -MAX_ROLL_RAD, MAX_ROLL_RAD);
    _target_rad.y = constrain_value(eased_rad.y, LOWEST_TILT_RAD, 0.0f);
}

void SoloGimbal::receive_feedback(mavlink_channel_t chan, const mavlink_gimbal_report_t& report)
{
    _last_report_ms = QX_HAL::millis();
    _parameters.set_channel(chan);
    // A report addressed to another id shows that the gimbal has not taken GMB_SYSID. Dropping to
    // NOT_PRESENT makes the switch below start again within this same call.
    if (report.target_system == GIMBAL_SYSID) {
        mavlink_routing().mark_private(chan);
    } else {
        _state = State::NOT_PRESENT;
    }

    switch (_state) {
    case State::NOT_PRESENT:
        _parameters.reset();
        _parameters.set_param(GMB_SYSID, GIMBAL_SYSID);
        _state = State::READING_PARAMETERS;
        break;
    case State::READING_PARAMETERS:
        _parameters.update();
        // Calibration needs the gimbal's parameters, so no motion is used before they are in.
        // Extraction must precede start_aligning, which copies the joint angles.
        if (_parameters.initialized()) {
            extract_feedback(report);
            start_aligning();
        }
        break;
    case State::ALIGNING:
    case State::RUNNING:
        _parameters.update();
        // The order matters: extraction fills _motion and _joints_rad for the filter, and the
        // joint estimate then uses the gyro bias that the filter has just updated. Once RUNNING,
        // the state goes back to aligning only by way of NOT_PRESENT.
        extract_feedback(report);
        _ekf.RunEKF(_motion.time_s, _motion.delta_angles, _motion.delta_velocity, _joints_rad);
        update_joint_angle_est();
        if (_ekf.getStatus()) {
            _state = State::RUNNING;
        }
        break;
    }
    send_controls(chan);
}

void SoloGimbal::start_aligning()
{
    // Starting at the ceiling makes the gimbal prove that it is still before calibration may
    // sample. The vehicle's rotation summed during the earlier states belongs to no report used
    // here, so it is dropped.
    _filtered_rate_rads = MAX_FILTERED_RATE_RADS;
    _filtered_joints_rad = _joints_rad;
    _vehicle_delta_angles.zero();
    _ekf.reset();
    _state = State::ALIGNING;
}

bool SoloGimbal::present()
{
    if (QX_HAL::millis() - _last_report_ms > REPORT_TIMEOUT_MS) {
        _state = State::NOT_PRESENT;
    }
    return _state != State::NOT_PRESENT;
}

Vector3f SoloGimbal::ekf_gyro_bias() const
{
    Vector3f bias_rads;
    _ekf.getGyroBias(bias_rads);
    return bias_rads;
}

void SoloGimbal::extract_feedback(const mavlink_gimbal_report_t& report)
{
    const float dt_s = report.delta_time;
    // The calibrator gets the uncorrected change of velocity, because its result replaces the
    // stored bias and gain instead of adding to them.
    if (_calibrator.get_status() == accel_cal_status_t::COLLECTING_SAMPLE) {
        _calibrator.new_sample(delta_velocity_of(report), dt_s);
    }

    // A gain of zero counts as one, or that axis would lose its acceleration altogether.
    Vector3f accel_gain = _parameters.get_accel_gain();
    for (unsigned axis = 0; axis < 3; axis++) {
        accel_gain[axis] = is_zero(accel_gain[axis]) ? 1 : accel_gain[axis];
    }
    _motion = {.time_s = dt_s,
               .delta_angles = delta_angles_of(report) - _parameters.get_gyro_bias() * dt_s,
               .delta_velocity =
                   (delta_velocity_of(report) - _parameters.get_accel_bias() * dt_s).scaled_by(accel_gain)};
    _joints_rad = joints_of(report) - _parameters.get_joint_bias();

    // The filter runs after this, so the bias is that of the previous step. Without bias, a turn
    // of (0.003, 0, 0.004) rad in 0.01 s gives 0.5 rad/s.
    const float rate_rads = (_motion.delta_angles / dt_s - ekf_gyro_bias()).length();
    _filtered_rate_rads += (rate_rads - _filtered_rate_rads) * lowpass_alpha(dt_s, RATE_TIME_CONSTANT_S);
    _filtered_rate_rads = std::fmin(_filtered_rate_rads, MAX_FILTERED_RATE_RADS);

    _unlogged.time_s += dt_s;
    _unlogged.delta_angles += _motion.delta_angles;
    _unlogged.delta_velocity += _motion.delta_velocity;
}

// A complementary filter: the gyros of both bodies give the quick changes, and the joint sensors the slow ones.
void SoloGimbal::update_joint_angle_est()
{
    const Vector3f platform_turn = _motion.delta_angles - ekf_gyro_bias() * _motion.time_s;
    // What the platform turned beyond the vehicle, in platform axes. When both turn alike it is
    // zero, and the gyros leave the joint estimate where it is.
    const Vector3f relative_turn = platform_turn - vehicle_to_platform(_joints_rad, _vehicle_delta_angles);
    _filtered_joints_rad += platform_to_joint_rates(_joints_rad, relative_turn);
    _filtered_joints_rad += (_joints_rad - _filtered_joints_rad) * lowpass_alpha(_motion.time_s, JOINT_TIME_CONSTANT_S);
    _vehicle_delta_angles.zero();
}

SoloGimbal::Mode SoloGimbal::get_mode() const
{
    // The first match below wins. A zero gain counts only once the parameters are read, so a gain
    // not yet known does not idle the gimbal. An upside-down vehicle idles it too, unless the
    // camera follows the body and needs no horizon.
    const bool follows_body = _locked_to_body || _calibrator.running();
    const bool upside_down = QX::ahrs().get_rotation_body_to_ned().c.z < 0;
    if ((_parameters.initialized() && is_zero(_parameters.get_K_rate())) || (upside_down && !follows_body)) {
        return Mode::IDLE;
    }
    if (!_ekf.getStatus()) {
        return Mode::POSITION_HOLD;
    }
    return follows_body ? Mode::POSITION_HOLD_FEED_FORWARD : Mode::STABILISE;
}

void SoloGimbal::send_controls(mavlink_channel_t chan)
{
    const Mode mode = get_mode();
    // In the earlier states no rates go out, but the hold flag and the torque limit are still set
    // with every report.
    if (_state == State::RUNNING) {
        send_rate_demand(chan, mode);
    }
    _parameters.set_param(GMB_POS_HOLD, mode == Mode::POSITION_HOLD ? 1 : 0);
    update_torque_limit();
}

void SoloGimbal::send_rate_demand(mavlink_channel_t chan, Mode mode)
{
    if (mode == Mode::STABILISE) {
        Quaternion attitude;
        _ekf.getQuat(attitude);
        _demand_rads = get_ang_vel_dem_yaw(attitude) + get_ang_vel_dem_roll_tilt(attitude);
        _demand_rads += get_ang_vel_dem_feedforward();
    } else if (mode == Mode::POSITION_HOLD_FEED_FORWARD) {
        _demand_rads = get_ang_vel_dem_body_lock();
    } else {
        _demand_rads.zero();
        return;
    }

    // The gimbal's rate loop runs on its raw gyros.
    _demand_rads += ekf_gyro_bias() + _parameters.get_gyro_bias();
    if (const float rate_rads = _demand_rads.length(); rate_rads > MAX_DEMAND_RADS) {
        _demand_rads *= MAX_DEMAND_RADS / rate_rads;
    }
    send_mavlink(chan, mavlink_gimbal_control_t{.target_system = mavlink_system.sysid,
                                                .target_component = MAV_COMP_ID_GIMBAL,
                                                .demanded_rate_x = _demand_rads.x,
                                                .demanded_rate_y = _demand_rads.y,
                                                .demanded_rate_z = _demand_rads.z});
}

// Turns about the vertical to centre the azimuth joint. Slow turns of the vehicle are left to that, which smooths them.
Vector3f SoloGimbal::get_ang_vel_dem_yaw(const Quaternion& attitude)
{
    const Vector3f down_in_vehicle = QX::ahrs().get_rotation_body_to_ned().c;
    // The rotation's third row is the earth's down axis in vehicle axes, so this product is the
    // turn rate about the vertical even when the vehicle leans.
    const float yaw_rate_rads = QX::ahrs().get_gyro() * down_in_vehicle;
    float& filtered_rads = _filtered_vehicle_yaw_rate_rads;
    filtered_rads += (yaw_rate_rads - filtered_rads) * lowpass_alpha(_motion.time_s, YAW_RATE_TIME_CONSTANT_S);

    const float gain = _parameters.get_K_rate();
    // With a gain of 10 the dead band is 57 degrees a second. A turn at 100 feeds forward 43; one
    // at 40 feeds forward nothing, and in level flight the camera trails by 4 degrees. Subtracting
    // the limited rate avoids a jump at the edge.
    const float dead_band_rads = gain * YAW_ERROR_LIMIT_RAD;
    const float feed_forward_rads = filtered_rads - constrain_value(filtered_rads, -dead_band_rads, dead_band_rads);

    // The floor of 0.5 bounds the divisions when the vehicle leans past 60 degrees: centring grows
    // to at most four times its level strength.
    const float cos_tilt = constrain_value(down_in_vehicle.z, 0.5f, 1.0f);
    const float down_rate_rads = (feed_forward_rads - gain * _filtered_joints_rad.z / cos_tilt) / cos_tilt;
    return attitude.inverse() * Vector3f(0, 0, down_rate_rads);
}

Vector3f SoloGimbal::get_ang_vel_dem_roll_tilt(const Quaternion& attitude) const
{
    Quaternion demanded;
    // Demanding the yaw that the camera already has leaves no heading error here, so this term
    // does not fight the one that centres the azimuth joint.
    demanded.from_vector312(_target_rad.x, _target_rad.y, attitude.to_vector312().z);
    Quaternion error = demanded / attitude;
    error.normalize();

    Vector3f error_rad;
    error.to_axis_angle(error_rad);
    return error_rad * _parameters.get_K_rate();
}

Vector3f SoloGimbal::get_ang_vel_dem_feedforward()
{
    // The speed of the eased target: 0.002 rad over a report of 0.01 s gives 0.2 rad/s. The target
    // is then stored, so a second call for the same report would return zero.
    const Vector3f rate_rads = (_target_rad - _previous_target_rad) / _motion.time_s;
    _previous_target_rad = _target_rad;
    return rate_rads;
}

Vector3f SoloGimbal::get_ang_vel_dem_body_lock() const
{
    // Drives all three joints toward zero, whatever the target. The vehicle's own rate is added so
    // that the camera turns along with it and centring has only the remaining error to correct.
    const Vector3f centring_rads = _filtered_joints_rad * -_parameters.get_K_rate();
    return joint_to_platform_rates(_joints_rad, centring_rads) +
           vehicle_to_platform(_filtered_joints_rad, QX::ahrs().get_gyro());
}

// The limit protects hands and end stops. Under way and clear of the stops it is lifted, by setting it to 0.
void SoloGimbal::update_torque_limit()
{
    // While the limit is lifted the parameter is 0, so the last non-zero value is remembered for
    // putting the limit back.
    float reported = 0;
    _parameters.get_param(GMB_MAX_TORQUE, reported);
    if (!is_zero(reported)) {
        _max_torque = reported;
    }
    const bool limited = !hal.util->get_soft_armed() || joints_near_limits();
    _parameters.set_param(GMB_MAX_TORQUE, limited ? _max_torque : 0);
}

bool SoloGimbal::joints_near_limits() const
{
    return std::fabs(_joints_rad.x) > JOINT_ROLL_LIMIT_RAD || _joints_rad.y > JOINT_ELEVATION_MAX_RAD ||
           _joints_rad.y < JOINT_ELEVATION_MIN_RAD;
}

void SoloGimbal::write_logs()
{
    const uint64_t now_us = QX_HAL::micros64();
    // The motion is a sum since the previous call, restarted at the end; joints, demand and target
    // are the latest values.
    const auto& [time_s, angles, velocity] = _unlogged;
    log_write_named(GMB1, now_us, time_s, angles.x, angles.y, angles.z, velocity.x, velocity.y, velocity.z,
                    _joints_rad.x, _joints_rad.y, _joints_rad.z);

    Quaternion attitude;
    _ekf.getQuat(attitude);
    log_write_named(GMB2, now_us, _ekf.getStatus(), attitude.get_euler_roll(), attitude.get_euler_pitch(),
                    attitude.get_euler_yaw(), _demand_rads.x, _demand_rads.y, _demand_rads.z, _target_rad.x,
                    _target_rad.y, _target_rad.z);
    _unlogged = {};
}

bool SoloGimbal::_acal_get_ready_to_sample()
{
    return _filtered_rate_rads < STILL_RATE_RADS;
}

AccelCalibrator* SoloGimbal::_acal_get_calibrator(uint8_t instance)
{
    // After a success the calibrator stays on offer even if the gimbal falls silent, so that its
    // result can still be fetched.
    const bool offered = instance == 0 && (present() || _calibrator.get_status() == accel_cal_status_t::SUCCESS);
    return offered ? &_calibrator : nullptr;
}

void SoloGimbal::_acal_save_calibrations()
{
    if (_calibrator.get_status() != accel_cal_status_t::SUCCESS) {
        return;
    }
    Vector3f bias_mss;
    Vector3f gain;
    _calibrator.get_calibration(bias_mss, gain);
    _parameters.set_accel_bias(bias_mss);
    _parameters.set_accel_gain(gain);
    _parameters.flash();
}
