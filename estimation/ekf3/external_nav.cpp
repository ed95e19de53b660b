// What is pushed in from outside: external navigation, and odometry in body axes.

#include "estimation/ekf3/core.h"

#include "estimation/ekf3/models.h"
#include "gcs/status_text.h"

using namespace ekf3;

// The position side of the pose goes to store_pose, and the time that it returns also stamps the
// yaw. Without that time no yaw is kept, so a yaw is never stored for a pose that was turned down.
void NavEKF3_core::writeExtNavData(const QX_DAL::ExtNavPose& pose)
{
    // A floor under the reported error: 2 degrees is stored as 5, while 8 stays 8.
    constexpr double BEST_YAW_ERROR_RAD = radians(5.0);
    const std::optional<uint32_t> valid_ms = statesInitialised ? store_pose(pose) : std::nullopt;
    const QuaternionD attitude = pose.attitude.to_double();
    // One bad component makes the quaternion's length non-finite, so a single test covers all
    // four. The pose has been handed to store_pose by now; a failure here drops only the yaw.
    if (valid_ms && std::isfinite(attitude.length()) && std::isfinite(pose.angle_error_rad)) {
        storedExtNavYawAng.push({*valid_ms, attitude.get_euler_yaw(),
                                 std::fmax(pose.angle_error_rad, BEST_YAW_ERROR_RAD), rotationOrder::TAIT_BRYAN_321});
    }
}

// Turns motion over an interval into mean velocity and mean rate, then buffers them until the
// fusion horizon reaches their time.
void NavEKF3_core::writeBodyFrameOdom(const QX_DAL::BodyOdometry& odometry)
{
    vel_odm_elements& sample = _odometry.bodyOdmDataNew;
    const double dt_s = odometry.delta_time_s;
    const bool is_finite = std::isfinite(odometry.quality) && std::isfinite(dt_s) &&
                           odometry.delta_position_m.is_finite() && odometry.delta_angle_rad.is_finite() &&
                           odometry.sensor_offset_m.is_finite();
    // Refusing intervals shorter than the average filter step also keeps a zero or negative dt_s
    // out of the divisions below.
    if (!is_finite || !statesInitialised || dt_s < _imu.dtEkfAvg ||
        odometry.time_ms - sample.stamp_ms < sensorIntervalMin_ms) {
        return;
    }
    const double best_ms = _params.odometry_error_min_ms, worst_ms = _params.odometry_error_max_ms;
    // The error runs linearly from worst at quality 0 to best at 100. With limits of 0.1 and 0.9
    // m/s, quality 75 gives 0.9 - 0.8 * 0.75 = 0.3 m/s.
    sample = {.stamp_ms = odometry.time_ms - odometry.delay_ms,
              .vel = odometry.delta_position_m.to_double() / dt_s,
              .velErr = worst_ms + (best_ms - worst_ms) * 0.01 * odometry.quality,
              .body_offset = odometry.sensor_offset_m.to_double(),
              .angRate = odometry.delta_angle_rad.to_double() / dt_s};
    storedBodyOdm.push(sample);
}

void NavEKF3_core::SelectBodyOdomFusion()
{
    if (yields_to_magnetometer(_odometry.bodyVelFusionDelayed)) {
        return;
    }
    vel_odm_elements& sample = _odometry.bodyOdmDataDelayed;
    // The recall stands first, so it runs whichever velocity source is selected.
    if (storedBodyOdm.recall(sample, horizon_ms()) && _sources.useVelXYSource(SourceXY::EXTNAV)) {
        FuseBodyVel();
    }

    // A wheel measures level motion along the vehicle's heading.
    wheel_odm_elements& wheel = _odometry.wheelOdmDataDelayed;
    // Row 0 of prevTnb is the nose direction in earth axes. Its level part vanishes when the nose
    // points straight up or down; there is then no heading to normalise.
    const Vector3d heading(_strapdown.prevTnb[0].xy(), 0);
    if (storedWheelOdm.recall(wheel, horizon_ms()) && _sources.useVelXYSource(SourceXY::WHEEL_ENCODER) &&
        wheel.delTime > TARGET_STEP_S && !heading.is_zero()) {
        // Borrows the odometry sample, so it must come after that sample's own fusion. Turning 2
        // rad in 0.1 s on a 0.1 m radius is 2 m/s along the heading; pitched up 30 degrees without
        // roll, that is 1.73 m/s forward and 1.0 m/s down in body axes.
        sample.vel = _strapdown.prevTnb * heading.normalized() * (wheel.delAng * wheel.radius / wheel.delTime);
        sample.velErr = _params.wheel_error_ms;
        sample.body_offset = wheel.hub_offset;
        FuseBodyVel();
    }
}

// Fuses the three body axes one after another as scalar measurements, so each starts from the
// velocity that the axis before it corrected.
void NavEKF3_core::FuseBodyVel()
{
    constexpr double SHORTEST_STEP_S = 0.001;
    const vel_odm_elements& sample = _odometry.bodyOdmDataDelayed;
    const imu_elements& imu = _imu.imuDataDelayed;
    // Turning moves an offset sensor even if the IMU stays put: yawing at 1 rad/s with an arm of
    // 0.5 m forward adds 0.5 m/s to the right. A tiny delAngDT gives no usable rate, and the term
    // is left at zero.
    const Vector3d swing_ms =
        imu.delAngDT > SHORTEST_STEP_S ? imu.angular_rate() % lever_arm(sample.body_offset) : Vector3d();
    const double R = sq(sample.velErr);

    // Only the velocity is refreshed per axis; the Jacobian sees every other state as it was
    // before the first one.
    state_elements linearised = _states;
    for (unsigned axis = 0; axis < 3; axis++) {
        linearised.velocity = _states.velocity;
        const ekf::Jacobian H = body_velocity_jacobian(linearised, axis);
        const double S = P.projected(H) + R;
        // A sound covariance can only add to R. Negating the comparison makes NaN count as a fault
        // too, and the remaining axes are then given up.
        _health.set_fault(Health::BODY_VELOCITY_X + axis, !(S > R));
        if (!(S > R)) {
            return;
        }
        const double innovation = _strapdown.prevTnb[axis] * _states.velocity + swing_ms[axis] - sample.vel[axis];
        // Recorded ahead of the gate, so the log also shows rejected measurements. A rejected axis
        // does not stop the next.
        _odometry.bodyOdmInnov[axis] = innovation;
        _odometry.varInnovBodyVel[axis] = S;

        const double bodyVelTestRatio = ekf::test_ratio(innovation, S, ekf::FIVE_SIGMA_PERCENT);
        if (bodyVelTestRatio < 1) {
            _odometry.prevBodyVelFuseTime_ms = now_ms();
            if (!_odometry.bodyVelFusionActive) {
                _odometry.bodyVelFusionActive = true;
                send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u fusing odometry", imu_index);
            }
            _health.set_fault(Health::BODY_VELOCITY_X + axis,
                              !fuse({H, innovation, S, learned_states_unless_aliased()}));
        }
    }
}
