// From IMU samples to predicted states and to the present outputs.

#include "estimation/ekf3/core.h"

#include "estimation/ekf3/log_records.h"

using namespace ekf3;

namespace {

constexpr double SHORTEST_SAMPLE_S = 1e-4;

/// A slow average that no single interval can throw far.
double averaged_interval(double average_s, double interval_s)
{
    return 0.98 * average_s + 0.02 * constrain_value(interval_s, 0.5 * average_s, 2 * average_s);
}

} // namespace

void NavEKF3_core::readIMUData()
{
    _imu.dtIMUavg = averaged_interval(_imu.dtIMUavg, _dal.ins().get_loop_delta_t());
    _imu.imuSampleTime_ms = uint32_t(_shared.imuSampleTime_us / 1000);
    select_imu();
    learnInactiveBiases();
    updateMovementCheck();
    read_imu_sample();
    _imu.imuDataDownSampledNew.add(_imu.imuDataNew);

    const double step_s = _imu.imuDataDownSampledNew.angle_dt_s();
    _imu.runUpdates =
        (startPredictEnabled && step_s >= TARGET_STEP_S - _imu.dtIMUavg / 2) || step_s >= 2 * TARGET_STEP_S;
    if (_imu.runUpdates) {
        advance_horizon();
    }
}

/// The lane's own IMU while that is usable, and the primary one otherwise.
void NavEKF3_core::select_imu()
{
    const QX_DAL_InertialSensor& ins = _dal.ins();
    const uint8_t gyro = ins.use_gyro(imu_index) ? imu_index : ins.get_primary_gyro();
    if (gyro != gyro_index_active) {
        _states.gyro_bias = _imu.inactiveBias[gyro].gyro_bias;
        gyro_index_active = gyro;
    }
    const uint8_t accel = ins.use_accel(imu_index) ? imu_index : ins.get_primary_accel();
    if (accel != accel_index_active) {
        _states.accel_bias = _imu.inactiveBias[accel].accel_bias;
        accel_index_active = accel;
    }
}

/// A sensor that is not there repeats its last sample.
void NavEKF3_core::read_imu_sample()
{
    const QX_DAL_InertialSensor& ins = _dal.ins();
    imu_elements& sample = _imu.imuDataNew;
    Vector3f delta;
    float dt_s = 0;
    if (accel_index_active < ins.get_accel_count()) {
        ins.get_delta_velocity(accel_index_active, delta, dt_s);
        sample.delVel = delta.to_double();
        sample.delVelDT = dt_s;
    }
    if (gyro_index_active < ins.get_gyro_count()) {
        ins.get_delta_angle(gyro_index_active, delta, dt_s);
        sample.delAng = delta.to_double();
        sample.delAngDT = dt_s;
    }
    sample.delVelDT = std::fmax(sample.delVelDT, SHORTEST_SAMPLE_S);
    sample.delAngDT = std::fmax(sample.delAngDT, SHORTEST_SAMPLE_S);
    sample.accel_index = accel_index_active;
    sample.gyro_index = gyro_index_active;
    sample.time_ms = now_ms();
    _imu.accelPosOffset = ins.get_imu_pos_offset(accel_index_active).to_double();
}

void NavEKF3_core::advance_horizon()
{
    const imu_elements step = _imu.imuDataDownSampledNew.take();
    _imu.newest_step_ms = step.time_ms;
    _buffers.storedIMU.push_youngest_element(step);
    _imu.dtEkfAvg = averaged_interval(_imu.dtEkfAvg, (step.delAngDT + step.delVelDT) / 2);
    SampleDragData(step);

    // The history starts out empty, and those steps have no length.
    imu_elements& delayed = _imu.imuDataDelayed;
    delayed = _buffers.storedIMU.get_oldest_element();
    delayed.delAngDT = std::fmax(delayed.delAngDT, 0.1 * _imu.dtEkfAvg);
    delayed.delVelDT = std::fmax(delayed.delVelDT, 0.1 * _imu.dtEkfAvg);
    _imu.timing.add(_imu.dtIMUavg, _imu.dtEkfAvg, delayed);
}

/// Pulls the bias of each other IMU toward the value at which it would agree with the active one.
void NavEKF3_core::learnInactiveBiases()
{
    constexpr double GAIN = 1e-4;
    constexpr double GYRO_ERROR_LIMIT_RADS = radians(5.0);
    constexpr double ACCEL_ERROR_LIMIT_MSS = 1;

    const double dt_s = _imu.dtEkfAvg;
    const auto learned = [dt_s](const Vector3d& bias, const Vector3f& reading, const Vector3d& active_bias,
                                const Vector3f& active_reading, double limit) {
        const Vector3d error = (active_reading.to_double() - active_bias / dt_s) - (reading.to_double() - bias / dt_s);
        return bias - ekf::limited(error, limit) * (GAIN * dt_s);
    };

    const QX_DAL_InertialSensor& ins = _dal.ins();
    for (uint8_t i = 0; i < _imu.inactiveBias.size(); i++) {
        auto& [gyro_bias, accel_bias] = _imu.inactiveBias[i];
        if (ins.use_gyro(i)) {
            gyro_bias = i == gyro_index_active ? _states.gyro_bias
                                               : learned(gyro_bias, ins.get_gyro(i), _states.gyro_bias,
                                                         ins.get_gyro(gyro_index_active), GYRO_ERROR_LIMIT_RADS);
        }
        if (ins.use_accel(i)) {
            accel_bias = i == accel_index_active ? _states.accel_bias
                                                 : learned(accel_bias, ins.get_accel(i), _states.accel_bias,
                                                           ins.get_accel(accel_index_active), ACCEL_ERROR_LIMIT_MSS);
        }
    }
}

/// Without a compass, standing still is what lets the lane learn the vertical gyro's bias.
void NavEKF3_core::updateMovementCheck()
{
    constexpr double GYRO_LIMIT_RADS = radians(3.0);
    constexpr double ACCEL_LIMIT_MSS = 1;
    constexpr double HYSTERESIS = 0.7;
    constexpr uint32_t LOG_INTERVAL_MS = 200;

    MovementCheck& check = _movement;
    if (!_flight.onGround || (_sources.getYawSource() == SourceHeading::COMPASS && use_compass())) {
        check.onGroundNotMoving = false;
        return;
    }

    const double dt_s = _imu.dtEkfAvg;
    const Vector3d gyro = _dal.ins().get_gyro(gyro_index_active).to_double() - _states.gyro_bias / dt_s;
    const Vector3d accel = _dal.ins().get_accel(accel_index_active).to_double() - _states.accel_bias / dt_s;
    if (!_flight.prevOnGround) {
        check = {.previous_gyro = gyro, .previous_accel = accel, .last_log_ms = check.last_log_ms};
        return;
    }
    check.gyro_change = 0.99 * check.gyro_change + 0.01 * (gyro - check.previous_gyro).length() / dt_s;
    check.accel_change = 0.99 * check.accel_change + 0.01 * (accel - check.previous_accel).length() / dt_s;
    check.previous_gyro = gyro;
    check.previous_accel = accel;

    const double gyro_ratio = gyro.length() / GYRO_LIMIT_RADS;
    const double accel_ratio = (accel.length() - GRAVITY_MSS) / ACCEL_LIMIT_MSS;
    const double gyro_change_ratio = check.gyro_change / MovementCheck::GYRO_CHANGE_LIMIT;
    const double accel_change_ratio = check.accel_change / MovementCheck::ACCEL_CHANGE_LIMIT;
    const double worst =
        std::fmax(std::fmax(gyro_ratio, std::fabs(accel_ratio)), std::fmax(gyro_change_ratio, accel_change_ratio));

    const bool was_still = check.onGroundNotMoving;
    check.onGroundNotMoving =
        was_still ? worst <= _params.still_test_scale : worst < HYSTERESIS * _params.still_test_scale;
    if (check.onGroundNotMoving != was_still || age_ms(check.last_log_ms) > LOG_INTERVAL_MS) {
        check.last_log_ms = now_ms();
        log_write(MovementRecord{_dal.micros64(), logged_index(), check.onGroundNotMoving, float(gyro_ratio),
                                 float(accel_ratio), float(gyro_change_ratio), float(accel_change_ratio)});
    }
}

Vector3d NavEKF3_core::correctDeltaAngle(const imu_elements& imu) const
{
    return imu.delAng - _imu.inactiveBias[imu.gyro_index].gyro_bias * (imu.delAngDT / _imu.dtEkfAvg);
}

Vector3d NavEKF3_core::correctDeltaVelocity(const imu_elements& imu) const
{
    return imu.delVel - _imu.inactiveBias[imu.accel_index].accel_bias * (imu.delVelDT / _imu.dtEkfAvg);
}

void NavEKF3_core::UpdateStrapdownEquationsNED()
{
    constexpr double UNAIDED_ACCEL_LIMIT_MSS = 5;
    const imu_elements& imu = _imu.imuDataDelayed;
    const double dt_s = imu.delVelDT;

    const Vector3d delAngCorrected =
        correctDeltaAngle(imu) - _strapdown.prevTnb * _strapdown.earthRateNED * imu.delAngDT;
    const Vector3d delVelCorrected = correctDeltaVelocity(imu);
    Vector3d delta_velocity = to_earth(delVelCorrected) + Vector3d(0, 0, GRAVITY_MSS * dt_s);
    _states.quat.rotate(delAngCorrected);
    _states.quat.normalize();
    _strapdown.prevTnb = _states.quat.inverse().rotation_matrix();

    const Vector3d velDotNED = delta_velocity / dt_s;
    _strapdown.velDotNEDfilt += (velDotNED - _strapdown.velDotNEDfilt) * 0.05;
    _strapdown.accNavMag = _strapdown.velDotNEDfilt.length();
    _strapdown.accNavMagHoriz = _strapdown.velDotNEDfilt.xy().length();

    // While the position is held, every acceleration ends up as a tilt error. This bounds it.
    if (aiding_mode() == AID_NONE && _strapdown.accNavMagHoriz > UNAIDED_ACCEL_LIMIT_MSS) {
        delta_velocity.set_xy(delta_velocity.xy() * (UNAIDED_ACCEL_LIMIT_MSS / _strapdown.accNavMagHoriz));
    }

    const Vector3d travel_m = (_states.velocity + delta_velocity / 2) * dt_s;
    _states.velocity += delta_velocity;
    _states.position += travel_m;
    ConstrainStates();
    if (_health.filterStatus.velocity_horiz) {
        _beacons.locator.receiverPos += travel_m;
    }
}

void NavEKF3_core::ConstrainStates()
{
    constexpr double SPEED_LIMIT_MS = 500;
    constexpr double RANGE_LIMIT_M = 5e7;
    constexpr double HEIGHT_LIMIT_M = 4e4;
    constexpr double DEPTH_LIMIT_M = 1e4;
    constexpr double GYRO_BIAS_LIMIT_RADS = 0.5;
    constexpr double EARTH_FIELD_LIMIT_GAUSS = 1;
    constexpr double BODY_FIELD_LIMIT_GAUSS = 0.5;
    constexpr double WIND_LIMIT_MS = 100;

    state_elements& x = _states;
    for (unsigned i = 0; i < 4; i++) {
        x.quat[i] = constrain_value(x.quat[i], -1.0, 1.0);
    }
    x.velocity = ekf::limited(x.velocity, SPEED_LIMIT_MS);
    x.position = ekf::limited(x.position, RANGE_LIMIT_M);
    x.position.z = constrain_value(x.position.z, -HEIGHT_LIMIT_M, DEPTH_LIMIT_M);
    x.gyro_bias = ekf::limited(x.gyro_bias, GYRO_BIAS_LIMIT_RADS * _imu.dtEkfAvg);
    x.accel_bias = ekf::limited(x.accel_bias, _params.accel_bias_limit_mss * _imu.dtEkfAvg);
    if (uses_table_field()) {
        MagTableConstrain();
    } else {
        x.earth_magfield = ekf::limited(x.earth_magfield, EARTH_FIELD_LIMIT_GAUSS);
    }
    x.body_magfield = ekf::limited(x.body_magfield, BODY_FIELD_LIMIT_GAUSS);
    x.wind_vel = ekf::limited({x.wind_vel, 0}, WIND_LIMIT_MS).xy();
    if (!_terrain.inhibitGndState) {
        _terrain.estimator.keep_below(x.position.z, rngOnGnd());
    }
}

void NavEKF3_core::calcOutputStates()
{
    imu_elements sample = _imu.imuDataNew;
    sample.delAng = correctDeltaAngle(_imu.imuDataNew);
    sample.delVel = correctDeltaVelocity(_imu.imuDataNew);
    _output.predict(sample, _imu.accelPosOffset, _params.climb_filter_hz);
    detect_launch();
    if (_imu.runUpdates) {
        _output.track(solution(), {.horizon_delay_s = 0.001 * (sample.time_ms - horizon_ms()),
                                   .imu_dt_s = _imu.dtIMUavg,
                                   .prediction_dt_s = _imu.dtEkfAvg,
                                   .time_constant_s = 0.01 * _params.output_tau_cs});
    }
}

/// More than 1 g of forward acceleration on the ground is a launch.
void NavEKF3_core::detect_launch()
{
    if (_flight.inFlight || _dal.get_takeoff_expected() || !assume_zero_sideslip()) {
        return;
    }
    const double gravity_ms = GRAVITY_MSS * _imu.imuDataNew.delVelDT;
    if (_imu.imuDataNew.delVel.x + gravity_ms * _output.at_imu().quat.rotation_matrix()[2][0] > gravity_ms) {
        _dal.set_takeoff_expected();
    }
}
