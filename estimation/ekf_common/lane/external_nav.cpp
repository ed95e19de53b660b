// The intake from an external navigation system.

#include "estimation/ekf_common/lane/lane.h"

#include "gcs/status_text.h"

namespace ekf {

/// Returns the time at which the pose is valid. Empty when it comes too soon, or its position is not finite.
std::optional<uint32_t> Lane::store_pose(const QX_DAL::ExtNavPose& pose)
{
    if (!pose.position_m.is_finite() || !std::isfinite(pose.position_error_m) ||
        pose.time_ms - _ext_nav.extNavMeasTime_ms < extNavIntervalMin_ms) {
        return std::nullopt;
    }
    // A stamp that the horizon has already passed is raised to the horizon: 980 becomes 1000 when
    // the horizon is at 1000. The caller gets this raised time.
    ext_nav_elements sample{.stamp_ms = later(stamp_ms(pose.time_ms, pose.delay_ms), horizon_ms()),
                            .pos = pose.position_m.to_double(),
                            .quat = pose.attitude.to_double(),
                            .posErr = pose.position_error_m,
                            .angErr = pose.angle_error_rad,
                            .posReset = pose.reset_time_ms != _ext_nav.extNavLastPosResetTime_ms};
    // Only a quaternion of unit length stands for a pure rotation.
    sample.quat.normalize();
    _buffers.storedExtNav.push(sample);
    _ext_nav.extNavMeasTime_ms = pose.time_ms;
    // Saved after the sample is built, because posReset compares with the previous reset time. A
    // reset is thus flagged on one stored pose.
    _ext_nav.extNavLastPosResetTime_ms = pose.reset_time_ms;
    return sample.stamp_ms;
}

void Lane::writeExtNavVelData(const QX_DAL::ExtNavVelocity& velocity)
{
    // Screened like a pose, but against its own clock, so poses and velocities do not hold each
    // other back.
    if (!velocity.velocity_ms.is_finite() || !std::isfinite(velocity.error_ms) ||
        velocity.time_ms - _ext_nav.extNavVelMeasTime_ms < extNavIntervalMin_ms) {
        return;
    }
    _ext_nav.extNavVelMeasTime_ms = velocity.time_ms;
    _ext_nav.useExtNavVel = true;
    _ext_nav.extNavVelNew = {later(stamp_ms(velocity.time_ms, velocity.delay_ms), horizon_ms()),
                             velocity.velocity_ms.to_double(), velocity.error_ms};
    _buffers.storedExtNavVel.push(_ext_nav.extNavVelNew);
}

void Lane::recall_ext_nav()
{
    _ext_nav.extNavDataToFuse = _buffers.storedExtNav.recall(_ext_nav.extNavDataDelayed, horizon_ms());
    // The correction changes the sample in place, so it runs only on a fresh recall; a second pass
    // would subtract the offsets twice.
    if (_ext_nav.extNavDataToFuse) {
        CorrectExtNavForSensorOffset(_ext_nav.extNavDataDelayed);
    }
    _ext_nav.extNavVelToFuse = _buffers.storedExtNavVel.recall(_ext_nav.extNavVelDelayed, horizon_ms());
    if (_ext_nav.extNavVelToFuse) {
        CorrectExtNavVelForSensorOffset(_ext_nav.extNavVelDelayed);
    }
}

void Lane::CorrectExtNavForSensorOffset(ext_nav_elements& sample) const
{
    // The origin offset is horizontal, so the height is unchanged.
    sample.pos -= Vector3d(origin_offset_m(), 0);
    if (const QX_DAL_VisualOdom* sensor = _dal.visualodom()) {
        // Moves the position from the sensor to the IMU. With a lever arm of 0.2 m pointing north,
        // a reported 5.2 m north becomes 5.0 m.
        sample.pos -= to_earth(lever_arm(sensor->get_pos_offset().to_double()));
    }
}

void Lane::CorrectExtNavVelForSensorOffset(ext_nav_vel_elements& sample) const
{
    if (const QX_DAL_VisualOdom* sensor = _dal.visualodom()) {
        // While the vehicle turns, a sensor away from the IMU has a velocity of its own, so the
        // correction needs the angular rate as well as the attitude.
        sample.vel += get_vel_correction_for_sensor_offset(lever_arm(sensor->get_pos_offset().to_double()),
                                                           _strapdown.prevTnb, _imu.angular_rate);
    }
}

void Lane::announce_ext_nav_aiding() const
{
    // The last recalled pose, with the sensor offsets already removed by recall_ext_nav().
    const Vector3d& position = _ext_nav.extNavDataDelayed.pos;
    send_text(MAV_SEVERITY_INFO, "%s IMU%u is using external nav data", _design.name, imu_index);
    send_text(MAV_SEVERITY_INFO, "%s IMU%u initial pos NED = %3.1f,%3.1f,%3.1f (m)", _design.name, imu_index,
              position.x, position.y, position.z);
}

} // namespace ekf
