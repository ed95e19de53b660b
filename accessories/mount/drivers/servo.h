#pragma once

#include "accessories/mount/backend.h"
#include "vehicle/servo/servo_channel.h"

/// A mount of up to four hobby servos on the vehicle's outputs: roll, tilt, pan, and one that stows the camera.
class QX_Mount_Servo final : public QX_Mount_Backend {
public:
    using QX_Mount_Backend::QX_Mount_Backend;

    void init() override { check_servo_map(); }
    void update() override;
    bool has_pan_control() const override { return _has_servo[QX_Mount::PAN]; }
    /// Reports the angles asked of the servos, before their limits.
    void send_mount_status(mavlink_channel_t chan) override { send_pointing(chan, _output_deg); }

private:
    struct Functions {
        SRV_Channel::Aux_servo_function_t axes[QX_Mount::AXIS_COUNT];
        SRV_Channel::Aux_servo_function_t open;
    };

    const Functions& functions() const;
    bool is_stabilised(QX_Mount::Axis axis) const { return _state.axes[axis].stabilise != 0; }
    void check_servo_map();
    void stabilize();
    void stabilize_by_rotation();
    void stabilize_by_axis();
    void move_open_servo();
    void move_axis(unsigned axis) const;

    bool _has_servo[QX_Mount::AXIS_COUNT] = {};
    uint32_t _last_check_ms = 0;
    Vector3f _output_deg; ///< body frame
    bool _open = false;
};
