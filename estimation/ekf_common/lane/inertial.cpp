// From IMU samples to predicted states and to the present outputs.

#include "estimation/ekf_common/lane/lane.h"

namespace ekf {

/// The lane's own IMU while that is usable, and the primary one otherwise.
void Lane::select_imu()
{
    const QX_DAL_InertialSensor& ins = _dal.ins();
    const uint8_t gyro = ins.use_gyro(imu_index) ? imu_index : ins.get_primary_gyro();
    if (gyro != gyro_index_active) {
        _states.gyro_bias = _imu.inactiveBias[gyro].gyro_bias;
        _states.gyro_scale = _imu.inactiveBias[gyro].gyro_scale;
        gyro_index_active = gyro;
    }
    const uint8_t accel = ins.use_accel(imu_index) ? imu_index : ins.get_primary_accel();
    if (accel != accel_index_active) {
        _states.accel_bias = _imu.inactiveBias[accel].accel_bias;
        accel_index_active = accel;
    }
}

/// Pulls the bias of each other IMU toward the value at which it would agree with the active one.
void Lane::learnInactiveBiases()
{
    constexpr double GAIN = 1e-4;
    constexpr double GYRO_ERROR_LIMIT_RADS = radians(5.0);
    constexpr double ACCEL_ERROR_LIMIT_MSS = 1;

    const double dt_s = _imu.dtEkfAvg;
    const auto learned = [dt_s](const Vector3d& bias, const Vector3f& reading, const Vector3d& active_bias,
                                const Vector3f& active_reading, double limit) {
        const Vector3d error = (active_reading.to_double() - active_bias / dt_s) - (reading.to_double() - bias / dt_s);
        return bias - limited(error, limit) * (GAIN * dt_s);
    };

    const QX_DAL_InertialSensor& ins = _dal.ins();
    for (size_t i = 0; i < _imu.inactiveBias.size(); i++) {
        auto& [gyro_bias, gyro_scale, accel_bias] = _imu.inactiveBias[i];
        if (ins.use_gyro(i) && i == gyro_index_active) {
            gyro_bias = _states.gyro_bias;
            gyro_scale = _states.gyro_scale;
        } else if (ins.use_gyro(i)) {
            gyro_bias = learned(gyro_bias, ins.get_gyro(i), _states.gyro_bias, ins.get_gyro(gyro_index_active),
                                GYRO_ERROR_LIMIT_RADS);
        }
        if (ins.use_accel(i) && i == accel_index_active) {
            accel_bias = _states.accel_bias;
        } else if (ins.use_accel(i)) {
            accel_bias = learned(accel_bias, ins.get_accel(i), _states.accel_bias, ins.get_accel(accel_index_active),
                                 ACCEL_ERROR_LIMIT_MSS)
                             .scaled_by(_design.accel_bias_axes);
        }
    }
}

/// A sensor that is not there repeats its last sample.
void Lane::read_imu_sample()
{
    constexpr double SHORTEST_SAMPLE_S = 1e-4;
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

/// Moves the samples that have been joined into the history, as one step.
imu_elements Lane::store_step()
{
    const imu_elements step = _imu.imuDataDownSampledNew.take();
    _imu.newest_step_ms = step.time_ms;
    _buffers.storedIMU.push_youngest_element(step);
    return step;
}

/// Moves the horizon on to the oldest step. The history may start out empty, and those steps have no length.
void Lane::recall_step()
{
    imu_elements& delayed = _imu.imuDataDelayed;
    delayed = _buffers.storedIMU.get_oldest_element();
    delayed.delAngDT = std::fmax(delayed.delAngDT, 0.1 * _imu.dtEkfAvg);
    delayed.delVelDT = std::fmax(delayed.delVelDT, 0.1 * _imu.dtEkfAvg);
    _imu.timing.add(_imu.dtIMUavg, _imu.dtEkfAvg, delayed);
    reset_gyro_bias_when_due();
}

bool Lane::is_after_gyro_bias_reset(uint32_t time_ms) const
{
    const uint32_t since_ms = _imu.gyro_bias_reset_ms ? time_ms - *_imu.gyro_bias_reset_ms : 0;
    return since_ms != 0 && since_ms <= UINT32_MAX / 2;
}

// Zeroed at once, the bias would leave uncorrected the samples that the history still holds, taken with the old
// offsets, and the lane would learn their error again; so it waits for the horizon to pass the request. The heading,
// which drifted while the old bias was being learnt, is taken from the compass again, as at the start.
void Lane::reset_gyro_bias_when_due()
{
    if (!is_after_gyro_bias_reset(horizon_ms())) {
        return;
    }
    _imu.gyro_bias_reset_ms.reset();
    zero_gyro_bias();
    _imu.inactiveBias[gyro_index_active].gyro_bias = _states.gyro_bias;
    _field.magYawResetRequest |= use_compass();
}

// A sample taken since a reset of the bias was asked for carries the new offsets, and none of the old bias: the outputs
// take it so at once, and the states once the horizon reaches it.
Vector3d Lane::correctDeltaAngle(const imu_elements& imu) const
{
    const Vector3d bias =
        is_after_gyro_bias_reset(imu.time_ms) ? Vector3d() : _imu.inactiveBias[imu.gyro_index].gyro_bias;
    return imu.delAng.scaled_by(_states.gyro_scale) - bias * (imu.delAngDT / _imu.dtEkfAvg);
}

Vector3d Lane::correctDeltaVelocity(const imu_elements& imu) const
{
    return imu.delVel - _imu.inactiveBias[imu.accel_index].accel_bias * (imu.delVelDT / _imu.dtEkfAvg);
}

/// Returns how far the vehicle has moved in the step.
Vector3d Lane::UpdateStrapdownEquationsNED()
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
    return travel_m;
}

void Lane::ConstrainStates(double accel_bias_limit_mss)
{
    constexpr double SPEED_LIMIT_MS = 500;
    constexpr double RANGE_LIMIT_M = 5e7;
    constexpr double HEIGHT_LIMIT_M = 4e4;
    constexpr double DEPTH_LIMIT_M = 1e4;
    constexpr double GYRO_BIAS_LIMIT_RADS = 0.5;
    constexpr Vector3d NOMINAL_SCALE{1, 1, 1};
    constexpr double GYRO_SCALE_LIMIT = 0.05;
    constexpr double EARTH_FIELD_LIMIT_GAUSS = 1;
    constexpr double BODY_FIELD_LIMIT_GAUSS = 0.5;
    constexpr double WIND_LIMIT_MS = 100;

    state_elements& x = _states;
    x.velocity = limited(x.velocity, SPEED_LIMIT_MS);
    x.position = limited(x.position, RANGE_LIMIT_M);
    x.position.z = constrain_value(x.position.z, -HEIGHT_LIMIT_M, DEPTH_LIMIT_M);
    x.gyro_bias = limited(x.gyro_bias, GYRO_BIAS_LIMIT_RADS * _imu.dtEkfAvg);
    x.gyro_scale = NOMINAL_SCALE + limited(x.gyro_scale - NOMINAL_SCALE, GYRO_SCALE_LIMIT);
    // The limit is used as its magnitude: a negative one would hold the bias at its far end, and the depth with it.
    x.accel_bias = limited(x.accel_bias, std::fabs(accel_bias_limit_mss) * _imu.dtEkfAvg);
    if (uses_table_field()) {
        MagTableConstrain();
    } else {
        x.earth_magfield = limited(x.earth_magfield, EARTH_FIELD_LIMIT_GAUSS);
    }
    x.body_magfield = limited(x.body_magfield, BODY_FIELD_LIMIT_GAUSS);
    x.wind_vel = limited({x.wind_vel, 0}, WIND_LIMIT_MS).xy();
    if (!_terrain.inhibitGndState) {
        _terrain.estimator.keep_below(x.position.z, rngOnGnd());
    }
}

/// The states wander by `dt` times their noise parameter in a step. A bias per step needs the square of the interval.
void Lane::add_random_walk(StateRange states, double dt, float noise)
{
    for (uint8_t state = states.first; state <= states.last; state++) {
        P.variance(state) += sq(dt * constrain_value(noise, 0.0f, 1.0f));
    }
}

void Lane::add_field_and_wind_noise(double dt_s)
{
    // The wind changes with height, so it is let to change faster in a climb or a descent.
    constexpr double CLIMB_FILTER_RATE = 0.1;
    _learning.hgtRate += (-_states.velocity.z - _learning.hgtRate) * CLIMB_FILTER_RATE * dt_s;
    if (!_learning.inhibitWindStates) {
        const double scale = 1 + constrain_value(_params.wind_climb_scale, 0.0f, 1.0f) * std::fabs(_learning.hgtRate);
        add_random_walk(WIND, dt_s * scale, _params.wind_noise_mss);
    }
    if (!_learning.inhibitMagStates) {
        add_random_walk(EARTH_FIELD, dt_s, _params.earth_field_noise);
        add_random_walk(BODY_FIELD, dt_s, _params.body_field_noise);
    }
}

void Lane::calcOutputStates()
{
    imu_elements sample = _imu.imuDataNew;
    sample.delAng = correctDeltaAngle(_imu.imuDataNew);
    sample.delVel = correctDeltaVelocity(_imu.imuDataNew);
    _output.predict(sample, _imu.accelPosOffset, _params.climb_filter_hz);
    if (_imu.runUpdates) {
        _output.track(solution(), {.horizon_delay_s = 0.001 * (sample.time_ms - horizon_ms()),
                                   .imu_dt_s = _imu.dtIMUavg,
                                   .prediction_dt_s = _imu.dtEkfAvg,
                                   .time_constant_s = 0.01 * _params.output_tau_cs});
    }
}

} // namespace ekf
