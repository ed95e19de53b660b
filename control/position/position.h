#pragma once

#include "control/pid/gain_bounds.h"
#include "control/pid/p.h"
#include "control/pid/pid.h"
#include "core/math/vector3.h"

class JQ_AttitudeControl;
class QX_AHRS_View;
class QX_InertialNav;
class QX_Motors;

inline constexpr float GRAVITY_CMSS = GRAVITY_MSS * 100;

/// The horizontal acceleration that goes with a lean angle.
inline float lean_angle_to_accel_cmss(float angle_cd)
{
    return GRAVITY_CMSS * std::tan(cd_to_rad(angle_cd));
}

/// Pulls the vehicle onto a moving target: vertically through position, velocity and acceleration loops to the
/// throttle, horizontally through position and velocity loops to lean angles, which the vehicle turns into thrust.
/// Centimetres north, east and up from the estimator's origin. A mode initialises an axis, and then feeds its target
/// and calls its update on every pass. Main thread.
class JQ_PosControl {
public:
    QX_HAS_PARAMS(JQ_PosControl);

    JQ_PosControl(const QX_AHRS_View& ahrs, const QX_InertialNav& inertial_nav, const QX_Motors& motors,
                  JQ_AttitudeControl& attitude_control);
    virtual ~JQ_PosControl();
    JQ_PosControl(const JQ_PosControl&) = delete;
    JQ_PosControl& operator=(const JQ_PosControl&) = delete;

    /// The gains of the position, velocity and acceleration loops, with their bounds.
    const GainBounds& gain_bounds() const { return _gain_bounds; }

    /// Gives the loop period, once the parameters have loaded.
    void init(float dt_s);
    float get_dt() const { return _dt_s; }

    // The "max" limits shape the target's motion; the "correction" limits bound the pull toward it.
    void set_max_speed_accel_xy(float speed_cms, float accel_cmss);
    void set_correction_speed_accel_xy(float speed_cms, float accel_cmss);
    void set_pos_error_max_xy_cm(float error_cm) { _pos_xy.set_error_max(error_cm); }
    void set_max_speed_accel_z(float speed_down_cms, float speed_up_cms, float accel_cmss);
    void set_correction_speed_accel_z(float speed_down_cms, float speed_up_cms, float accel_cmss);

    float get_max_speed_xy_cms() const { return _speed_max_xy; }
    float get_max_accel_xy_cmss() const { return _accel_max_xy; }
    float get_shaping_jerk_xy_cmsss() const;
    float get_max_speed_up_cms() const { return _speed_max_up; }
    /// Negative.
    float get_max_speed_down_cms() const { return _speed_max_down; }
    float get_max_accel_z_cmss() const { return _accel_max_z; }
    float get_lean_angle_max_cd() const;

    /// Starts from the vehicle's present motion and throttle.
    void init_z_controller();
    void init_z_controller_stopping_point();
    /// Follows the vehicle while the throttle decays toward the given one.
    void relax_z_controller(float throttle);

    // Inputs passed by reference are advanced by one step for the caller.
    void input_accel_z(float accel);
    void input_vel_accel_z(float& vel, float accel, bool force_descend, bool limit_output);
    void input_pos_vel_accel_z(double& pos, float& vel, float accel, bool limit_output);
    void set_alt_target_with_slew(double altitude_cm);
    void set_pos_target_z_from_climb_rate_cm(float climb_rate_cms);
    void set_pos_target_z_cm(double altitude_cm) { _pos_target.z = altitude_cm; }
    void get_stopping_point_z_cm(double& altitude_cm) const;
    void update_z_controller();

    // A separately shaped offset on the vertical target, for following the bottom.
    void update_pos_offset_z(float offset_cm);
    void set_pos_offset_target_z_cm(float offset_cm) { _offset_target_z = offset_cm; }
    void shift_pos_offset_z_cm(float shift_cm) { _offset_z.pos += shift_cm; }
    /// From 1 down to 0.01 as the vehicle strays from the offset target by more than half the buffer.
    float pos_offset_z_scaler(float offset_cm, float buffer_cm) const;

    void init_xy_controller();
    void init_xy_controller_stopping_point();
    void relax_velocity_controller_xy();
    /// Leaves only velocity control for this pass.
    void stop_pos_xy_stabilisation();
    void input_pos_vel_accel_xy(Vector2d& pos, Vector2f& vel, const Vector2f& accel, bool limit_output);
    void set_pos_vel_accel_xy(const Vector2d& pos, const Vector2f& vel, const Vector2f& accel);
    /// Stands in for the estimated velocity in the next update.
    void override_vehicle_velocity_xy(const Vector2f& velocity_cms);
    void get_stopping_point_xy_cm(Vector2d& point) const;
    void update_xy_controller();

    void set_pos_vel_accel(const Vector3d& pos, const Vector3f& vel, const Vector3f& accel);
    void set_vel_desired_cms(const Vector3f& velocity) { _vel_desired = velocity; }
    /// Replaces the acceleration loop, for when vibration spoils the accelerometers.
    void set_vibe_comp(bool on) { _vibration_compensation = on; }

    struct Motion {
        double pos = 0;
        float vel = 0;
        float accel = 0;
    };

    const Motion& get_offset_z() const { return _offset_z; }
    const Vector3d& get_pos_target_cm() const { return _pos_target; }
    const Vector3f& get_vel_desired_cms() const { return _vel_desired; }
    const Vector3f& get_vel_target_cms() const { return _vel_target; }
    const Vector3f& get_accel_desired_cmss() const { return _accel_desired; }
    const Vector3f& get_accel_target_cmss() const { return _accel_target; }
    float get_vel_z_control_ratio() const { return constrain_value(_vertical_confidence, 0.0f, 1.0f); }

    float get_roll_cd() const { return _roll_target_cd; }
    float get_pitch_cd() const { return _pitch_target_cd; }
    /// Along the target's path.
    float get_yaw_cd() const { return _yaw_target_cd; }
    float get_yaw_rate_cds() const { return _yaw_rate_target_cds; }

    float get_pos_xy_gain() const { return _pos_xy.gain(); }
    float get_pos_z_gain() const { return _pos_z.gain(); }
    float get_vel_xy_gain() { return control_terms::magnitude(_vel_xy.kP()); }
    JQ_PID& get_accel_z_pid() { return _accel_z; }

    void write_log() const;

private:
    bool is_active_xy() const;
    bool is_active_z() const;
    float measured_accel_z_cmss() const;

    void init_z();
    void seed_throttle_integrator(float throttle);
    void make_room_for_hover();
    float advance_z();
    void handle_ekf_z_reset();
    float throttle_correction();
    float get_throttle_with_vibration_override();

    void init_xy();
    void handle_ekf_xy_reset();
    Vector2f lean_angles_to_accel_xy() const;
    void accel_to_lean_angles();
    bool calculate_yaw_and_rate_yaw();

    const QX_AHRS_View& _ahrs;
    const QX_InertialNav& _inertial_nav;
    const QX_Motors& _motors;
    JQ_AttitudeControl& _attitude_control;
    float _dt_s = 0;

    JQ_P_1D _pos_z;
    JQ_PID_Basic _vel_z;
    JQ_PID _accel_z; ///< gives thousandths of throttle
    JQ_P_2D _pos_xy;
    JQ_PID_2D _vel_xy;
    GainBounds _gain_bounds;
    QX_ParamFloat _lean_angle_max_deg;
    QX_ParamFloat _jerk_xy_msss;
    QX_ParamFloat _jerk_z_msss;

    float _speed_max_xy = 500;
    float _speed_max_up = 250;
    float _speed_max_down = -150;
    float _accel_max_xy = 100;
    float _accel_max_z = 250;
    float _jerk_max_xy = 500;
    float _jerk_max_z = 500;

    // "Desired" is the target's own motion, which is fed forward; "target" adds the corrections.
    Vector3d _pos_target;
    Vector3f _vel_desired;
    Vector3f _vel_target;
    Vector3f _accel_desired;
    Vector3f _accel_target;
    Vector3f _limit; ///< points the way in which the vehicle cannot do more
    float _offset_target_z = 0;
    Motion _offset_z;

    float _roll_target_cd = 0;
    float _pitch_target_cd = 0;
    float _yaw_target_cd = 0;
    float _yaw_rate_target_cds = 0;
    float _vertical_confidence = 2;

    Vector2f _velocity_override;
    bool _velocity_overridden = false;
    bool _vibration_compensation = false;
    uint64_t _last_update_xy_us = 0;
    uint64_t _last_update_z_us = 0;
    uint32_t _ekf_xy_reset_ms = 0;
    uint32_t _ekf_z_reset_ms = 0;
};

/// Adds the depth band that the fence allows. The controller itself does not enforce it.
class JQ_PosControl_Dovra final : public JQ_PosControl {
public:
    using JQ_PosControl::JQ_PosControl;

    float alt_max_cm = 0;
    float alt_min_cm = 0;
};
