#pragma once

#include "core/math/quaternion.h"

/// What an IMU measured over one interval, in the body axes at its start.
struct imu_elements {
    Vector3d angular_rate() const { return delAng / delAngDT; }

    Vector3d delAng;     ///< rad
    Vector3d delVel;     ///< m/s
    double delAngDT = 0; ///< s
    double delVelDT = 0; ///< s
    uint32_t time_ms = 0;
    uint8_t gyro_index = 0;
    uint8_t accel_index = 0;
};

/// A navigation solution: the body's attitude, and the IMU's velocity and position north, east and down.
struct output_elements {
    QuaternionD quat;
    Vector3d velocity;
    Vector3d position;
};

namespace ekf {

/// Joins IMU samples into one longer step, keeping the effects of coning and sculling.
class ImuDownSampler {
public:
    void add(const imu_elements& sample);

    /// The step so far, stamped like its last sample; the next one starts empty.
    imu_elements take();

    double angle_dt_s() const { return _sum.delAngDT; }
    uint32_t sample_count() const { return _sample_count; }

private:
    imu_elements _sum;
    QuaternionD _rotation;
    uint32_t _sample_count = 0;
};

/// The extremes of a lane's time steps, for the log.
struct TimingStatistics {
    struct Range {
        float min_s = 0;
        float max_s = 0;
    };

    void add(double imu_dt_s, double prediction_dt_s, const imu_elements& step);

    uint32_t count = 0;
    Range imu, prediction, delta_angle, delta_velocity;
};

} // namespace ekf
