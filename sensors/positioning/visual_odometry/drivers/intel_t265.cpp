/*
 * Turns and shifts a camera's poses into the vehicle's frame before they are delivered. Requests
 * to align only set flags; the next finite pose does the work, and a flag stays set until the AHRS
 * can supply a reference. The resulting yaw rotation and position correction then apply to all
 * later poses, and the rotation to speeds as well. A changed reset counter in a pose makes both
 * kinds log-only for a while.
 */
#include "sensors/positioning/visual_odometry/drivers/intel_t265.h"

#include "estimation/ahrs/ahrs.h"
#include "gcs/status_text.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"

namespace {

constexpr uint32_t IGNORE_AFTER_RESET_MS = 1000;
constexpr float MAX_DISAGREEMENT_DEG = 10;

} // namespace

void QX_VisualOdom_IntelT265::handle_vision_position_estimate(const Stamp& stamp, const Pose& pose)
{
    // A correction made from a NaN would spoil every later pose.
    if (pose.position_m.is_finite() && std::isfinite(pose.attitude.length())) {
        // Yaw comes first, because the position correction is measured with the yaw rotation
        // already in place.
        if (_align_yaw && align_yaw(pose)) {
            _align_yaw = false;
        }
        if ((_align_xy || _align_z) && align_position(pose.position_m)) {
            _align_xy = _align_z = false;
        }
    }

    Pose aligned = pose;
    aligned.position_m = corrected(pose.position_m);
    // The yaw rotation acts on the left, in the earth frame, and the mounting is undone on the
    // right, in the camera's own axes.
    aligned.attitude = _yaw_rotation * pose.attitude * _camera_to_body;
    _last_attitude = aligned.attitude;

    // Compared before use_after_reset() is asked, so the pose that brings the new counter is
    // itself ignored.
    if (std::exchange(_reset_counter, stamp.reset_counter) != stamp.reset_counter) {
        _ignoring_since_ms = QX_HAL::millis();
    }
    deliver(stamp, aligned, use_after_reset(), LoggedYaw::AS_HEADING);
}

void QX_VisualOdom_IntelT265::handle_vision_speed_estimate(const Stamp& stamp, const Vector3f& velocity_ms)
{
    deliver(stamp, _yaw_rotation * velocity_ms, use_after_reset());
}

QX_VisualOdom_Backend::Use QX_VisualOdom_IntelT265::use_after_reset()
{
    // Exactly 1000 ms after the reset is still ignored. Clearing the start time ends the period
    // for good, so a wrapping clock cannot bring it back.
    if (_ignoring_since_ms && QX_HAL::millis() - *_ignoring_since_ms > IGNORE_AFTER_RESET_MS) {
        _ignoring_since_ms.reset();
    }
    return _ignoring_since_ms ? Use::LOG_ONLY : Use::FUSE;
}

bool QX_VisualOdom_IntelT265::align_yaw(const Pose& pose)
{
    const QX_AHRS& ahrs = QX::ahrs();
    // A heading that was itself derived from the camera would only confirm the camera's own error.
    if (ahrs.is_ext_nav_used_for_yaw() || !ahrs.initialised() || !ahrs.yaw_initialised()) {
        return false;
    }

    Quaternion mounting;
    mounting.from_rotation(_frontend.get_orientation());
    _camera_to_body = mounting.inverse();

    // Measured from the raw attitude, so the trim replaces the previous one instead of adding to
    // it. The message reports the change: going from 90.5 to 180 degrees prints a shift of 89.
    const float sensor_yaw_rad = (pose.attitude * _camera_to_body).get_euler_yaw();
    const float trim_rad = wrap_2PI(ahrs.get_yaw() - sensor_yaw_rad);
    send_text(MAV_SEVERITY_INFO, "VisOdom: yaw shifted %d to %d deg",
              saturate_cast<int>(degrees(trim_rad - _yaw_trim_rad)),
              saturate_cast<int>(wrap_360(degrees(sensor_yaw_rad + trim_rad))));

    // The frame turns about the vehicle, so that its position does not jump.
    const Vector3f before_m = corrected(pose.position_m);
    _yaw_trim_rad = trim_rad;
    _yaw_rotation.from_euler(0, 0, trim_rad);
    // For a pose at (5, 0, 1) and a first trim of 180 degrees, the turned position is (-5, 0, 1),
    // so the correction grows by (10, 0, 0) and the pose stays put.
    _position_correction_m += before_m - corrected(pose.position_m);
    return true;
}

void QX_VisualOdom_IntelT265::align_position_to_ahrs(bool align_xy, bool align_z)
{
    _align_xy = align_xy;
    _align_z = align_z;
}

bool QX_VisualOdom_IntelT265::align_position(const Vector3f& position_m)
{
    Vector3f estimated_m;
    if (!QX::ahrs().get_relative_position_NED_origin(estimated_m)) {
        return false;
    }
    const Vector3f difference_m = estimated_m - corrected(position_m);
    // An axis that was not asked for keeps its correction. With an estimate of (10, 20, 30), a
    // pose at (1, 2, 3) and only xy wanted, (9, 18, 0) is added.
    _position_correction_m += Vector3f(_align_xy ? difference_m.xy() : Vector2f(), _align_z ? difference_m.z : 0);
    return true;
}

bool QX_VisualOdom_IntelT265::pre_arm_check(char* reason, size_t size) const
{
    Quaternion attitude;
    if (!QX::ahrs().get_quaternion(attitude)) {
        QX_HAL::Util::snprintf(reason, size, "waiting for AHRS attitude");
        return false;
    }

    // Roll and pitch are compared apart from yaw, so a heading error is not reported as tilt.
    // Exactly 10 degrees passes.
    const float tilt_deg = degrees(attitude.roll_pitch_difference(_last_attitude));
    if (tilt_deg > MAX_DISAGREEMENT_DEG) {
        QX_HAL::Util::snprintf(reason, size, "roll/pitch diff %4.1f deg (>10)", double{tilt_deg});
        return false;
    }

    Vector3f difference_rad;
    attitude.angular_difference(_last_attitude).to_axis_angle(difference_rad);
    const float yaw_deg = degrees(std::fabs(difference_rad.z));
    if (yaw_deg > MAX_DISAGREEMENT_DEG) {
        QX_HAL::Util::snprintf(reason, size, "yaw diff %4.1f deg (>10)", double{yaw_deg});
        return false;
    }
    return true;
}
