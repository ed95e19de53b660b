/*
 * Takes poses, speeds and deltas from a vision sender, notes when each was heard, hands them to
 * the estimators and logs them. A driver first puts poses and speeds into the vehicle's frame and
 * then calls one of the two deliver() overloads, while deltas skip the drivers and go straight to
 * the NavEKF AHRS. All three paths refresh _last_message_ms, the one thing healthy() goes by.
 */
#include "sensors/positioning/visual_odometry/backend.h"

#include "estimation/ahrs/ahrs_navekf.h"
#include "mavlink/message.h"
#include "mavlink/messages/vision_position_delta.h"
#include "platform/hal/system.h"
#include "sensors/positioning/visual_odometry/log_records.h"

namespace {

constexpr uint32_t TIMEOUT_MS = 300;
constexpr float MAX_POSITION_ERROR_M = 100;
constexpr float MAX_ANGLE_ERROR_RAD = 1.5f;

/// A sender's NaN means that it does not know, and gives the configured noise as a 0 would.
float limit_error(float error, float noise, float largest)
{
    // The comparison is false for a NaN, which is how it falls through to the noise. With a noise
    // of 0.2 and a largest of 100, 0.01 gives 0.2, 1 stays 1 and 500 gives 100.
    return error >= noise ? std::fmin(error, largest) : noise;
}

Vector3f in_body_axes(const std::array<float, 3>& in_camera_axes, Rotation mounting)
{
    Vector3f vector(in_camera_axes[0], in_camera_axes[1], in_camera_axes[2]);
    vector.rotate(mounting);
    return vector;
}

} // namespace

bool QX_VisualOdom_Backend::healthy() const
{
    // Empty until the first message, so that one heard at time 0 still counts. The unsigned
    // difference stays right when the millisecond counter wraps. A message 299 ms old is recent
    // enough, one 300 ms old is not.
    return _last_message_ms && QX_HAL::millis() - *_last_message_ms < TIMEOUT_MS;
}

uint32_t QX_VisualOdom_Backend::get_reset_timestamp_ms(uint8_t reset_counter)
{
    // Poses that repeat a counter keep the time at which it was first seen. Only fused poses get
    // here, so a change that arrives while poses are merely logged is dated by the first fused
    // pose after it.
    if (std::exchange(_last_reset_counter, reset_counter) != reset_counter) {
        _reset_time_ms = QX_HAL::millis();
    }
    return _reset_time_ms;
}

void QX_VisualOdom_Backend::handle_vision_position_delta_msg(const mavlink_message_t& message)
{
    const auto delta = mavlink::decode<mavlink_vision_position_delta_t>(message);
    // A delta is relative to the camera itself, so it needs the mounting rotation but no heading
    // or origin.
    const Vector3f angle_rad = in_body_axes(delta.angle_delta, _frontend.get_orientation());
    const Vector3f position_m = in_body_axes(delta.position_delta, _frontend.get_orientation());
    const float delta_time_s = static_cast<float>(delta.time_delta_usec) / 1e6f;

    _last_message_ms = QX_HAL::millis();
    QX::ahrs_navekf().writeBodyFrameOdom(delta.confidence, position_m, angle_rad, delta_time_s, *_last_message_ms,
                                         _frontend.get_delay_ms(), _frontend.get_pos_offset());
    log_write(VisionDeltaRecord{QX_HAL::micros64(), delta_time_s, angle_rad.x, angle_rad.y, angle_rad.z, position_m.x,
                                position_m.y, position_m.z, delta.confidence});
}

void QX_VisualOdom_Backend::deliver(const Stamp& stamp, const Pose& pose, Use use, LoggedYaw logged_yaw)
{
    const float position_error_m =
        limit_error(pose.position_error_m, _frontend.get_pos_noise_m(), MAX_POSITION_ERROR_M);
    const float angle_error_rad = limit_error(pose.angle_error_rad, _frontend.get_yaw_noise_rad(), MAX_ANGLE_ERROR_RAD);

    // Set for LOG_ONLY too, so a camera stays healthy while its estimates are being ignored.
    _last_message_ms = QX_HAL::millis();
    if (use == Use::FUSE) {
        QX::ahrs().writeExtNavData(pose.position_m, pose.attitude, position_error_m, angle_error_rad, stamp.time_ms,
                                   _frontend.get_delay_ms(), get_reset_timestamp_ms(stamp.reset_counter));
    }

    // A yaw of -10 degrees is logged as 350 with AS_HEADING and as -10 with SIGNED.
    const float yaw_deg = degrees(pose.attitude.get_euler_yaw());
    log_write(VisionPositionRecord{
        .time_us = QX_HAL::micros64(),
        .remote_time_us = stamp.remote_time_us,
        .corrected_time_ms = stamp.time_ms,
        .north_m = pose.position_m.x,
        .east_m = pose.position_m.y,
        .down_m = pose.position_m.z,
        .roll_deg = degrees(pose.attitude.get_euler_roll()),
        .pitch_deg = degrees(pose.attitude.get_euler_pitch()),
        .yaw_deg = logged_yaw == LoggedYaw::AS_HEADING ? wrap_360(yaw_deg) : yaw_deg,
        .position_error_m = position_error_m,
        .angle_error_rad = angle_error_rad,
        .reset_counter = stamp.reset_counter,
        .ignored = use == Use::LOG_ONLY,
    });
}

void QX_VisualOdom_Backend::deliver(const Stamp& stamp, const Vector3f& velocity_ms, Use use)
{
    // The sender's speed carries no error, so the configured noise stands in for it.
    const float error_ms = _frontend.get_vel_noise_ms();

    _last_message_ms = QX_HAL::millis();
    if (use == Use::FUSE) {
        QX::ahrs().writeExtNavVelData(velocity_ms, error_ms, stamp.time_ms, _frontend.get_delay_ms());
    }
    log_write(VisionVelocityRecord{QX_HAL::micros64(), stamp.remote_time_us, stamp.time_ms, velocity_ms.x,
                                   velocity_ms.y, velocity_ms.z, error_ms, stamp.reset_counter, use == Use::LOG_ONLY});
}
