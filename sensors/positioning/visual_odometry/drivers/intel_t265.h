#pragma once

#include "sensors/positioning/visual_odometry/backend.h"

/// A tracking camera whose north and origin are wherever it was when it started. Its estimates are turned and shifted
/// into the vehicle's frame.
class QX_VisualOdom_IntelT265 : public QX_VisualOdom_Backend {
public:
    using QX_VisualOdom_Backend::QX_VisualOdom_Backend;

    void handle_vision_position_estimate(const Stamp& stamp, const Pose& pose) override;
    void handle_vision_speed_estimate(const Stamp& stamp, const Vector3f& velocity_ms) override;

    void align_sensor_to_vehicle() override { _align_yaw = true; }
    void align_position_to_ahrs(bool align_xy, bool align_z) override;

    bool pre_arm_check(char* reason, size_t size) const override;

private:
    /// These are false while the AHRS has nothing to align with, and are then tried again with the next pose.
    bool align_yaw(const Pose& pose);
    bool align_position(const Vector3f& position_m);

    Vector3f corrected(const Vector3f& position_m) const { return _yaw_rotation * position_m + _position_correction_m; }

    /// The camera's estimates are poor for a second after it has reset itself.
    Use use_after_reset();

    float _yaw_trim_rad = 0;
    Quaternion _yaw_rotation;
    Quaternion _camera_to_body;
    Vector3f _position_correction_m;

    bool _align_yaw = true;
    bool _align_xy = false;
    bool _align_z = false;

    Quaternion _last_attitude; ///< corrected
    uint8_t _reset_counter = 0;
    std::optional<uint32_t> _ignoring_since_ms;
};
