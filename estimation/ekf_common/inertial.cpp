/*
 * Joins IMU samples into one longer step, which take() hands out as it clears the sum, and keeps
 * the shortest and longest time steps.
 */
#include "estimation/ekf_common/inertial.h"

namespace ekf {

void ImuDownSampler::add(const imu_elements& sample)
{
    _rotation.rotate(sample.delAng);
    _rotation.normalize();
    _sum.delVel += _rotation * sample.delVel;
    _sum.delAngDT += sample.delAngDT;
    _sum.delVelDT += sample.delVelDT;
    _sum.time_ms = sample.time_ms;
    _sum.gyro_index = sample.gyro_index;
    _sum.accel_index = sample.accel_index;
    _sample_count++;
}

imu_elements ImuDownSampler::take()
{
    imu_elements step = _sum;
    // The turn comes from the composed rotation, because turns about different axes do not simply
    // add up.
    _rotation.to_axis_angle(step.delAng);
    *this = {};
    return step;
}

void TimingStatistics::add(double imu_dt_s, double prediction_dt_s, const imu_elements& step)
{
    const auto widen = [this](Range& range, double dt_s) {
        const auto value = float(dt_s);
        // The first call sets both ends, or the initial 0 would stay the minimum.
        range = count == 0 ? Range{value, value} : Range{std::fmin(range.min_s, value), std::fmax(range.max_s, value)};
    };
    widen(imu, imu_dt_s);
    widen(prediction, prediction_dt_s);
    widen(delta_angle, step.delAngDT);
    widen(delta_velocity, step.delVelDT);
    count++;
}

} // namespace ekf
