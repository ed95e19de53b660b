#pragma once

#include "control/pid/gain_bounds.h"
#include "control/pid/p.h"
#include "core/math/quaternion.h"
#include "vehicle/vehicle.h"

class JQ_PID;
class QX_AHRS_View;
class QX_Motors;

/// Moves an attitude target smoothly after the demands, and turns the error against it into body rates for the rate
/// loop. Demands are in centidegrees and centidegrees a second; the state is in radians. Each input runs the attitude
/// loop, so a mode calls one of them once a pass. Main thread.
class JQ_AttitudeControl {
public:
    QX_HAS_PARAMS(JQ_AttitudeControl);

    JQ_AttitudeControl(const QX_AHRS_View& ahrs, const QX_Vehicle::MultiCopter& vehicle_params, QX_Motors& motors);
    virtual ~JQ_AttitudeControl();

    /// The gains of the attitude and rate loops, with their bounds.
    const GainBounds& gain_bounds() const { return _gain_bounds; }

    /// Gives the loop period, once the parameters have loaded.
    virtual void init(float dt_s) { _dt_s = dt_s; }

    void input_euler_angle_roll_pitch_euler_rate_yaw(float roll_cd, float pitch_cd, float yaw_rate_cds);
    void input_euler_angle_roll_pitch_yaw(float roll_cd, float pitch_cd, float yaw_cd, bool slew_yaw);
    void input_euler_rate_roll_pitch_yaw(float roll_rate_cds, float pitch_rate_cds, float yaw_rate_cds);
    void input_rate_bf_roll_pitch_yaw(float roll_rate_cds, float pitch_rate_cds, float yaw_rate_cds);
    /// Rates alone: no attitude is held.
    void input_rate_bf_roll_pitch_yaw_2(float roll_rate_cds, float pitch_rate_cds, float yaw_rate_cds);
    /// Rates, with the rate error integrated from the gyros instead of taken from the attitude estimate.
    void input_rate_bf_roll_pitch_yaw_3(float roll_rate_cds, float pitch_rate_cds, float yaw_rate_cds);
    void input_angle_step_bf_roll_pitch_yaw(float roll_cd, float pitch_cd, float yaw_cd);
    void input_quaternion(const Quaternion& attitude);
    void input_thrust_vector_rate_heading(const Vector3f& thrust_vector, float heading_rate_cds);
    void input_thrust_vector_heading(const Vector3f& thrust_vector, float heading_cd, float heading_rate_cds = 0);

    /// Puts the targets where the vehicle is, and empties the rate integrators.
    void relax_attitude_controllers();
    /// Follows a jump of the estimate, keeping the error as it was.
    void inertial_frame_reset();

    virtual void rate_controller_run() = 0;
    virtual JQ_PID& get_rate_roll_pid() = 0;
    virtual JQ_PID& get_rate_pitch_pid() = 0;
    virtual JQ_PID& get_rate_yaw_pid() = 0;

    /// The throttle runs from 0 to 1.
    virtual void set_throttle_out(float throttle, bool apply_angle_boost, float filter_cutoff_hz) = 0;
    virtual void update_althold_lean_angle_max(float throttle) = 0;
    float get_throttle_in() const { return _throttle_in; }
    float angle_boost() const { return _angle_boost; }

    /// The tilt at which the throttle can still hold depth, in centidegrees.
    float get_althold_lean_angle_max() const;
    float lean_angle_max_cd() const { return _vehicle_params.angle_max; }

    const Quaternion& get_attitude_target_quat() const { return _attitude_target; }
    const Vector3f& get_att_target_euler_rad() const { return _euler_target; }
    Vector3f get_att_target_euler_cd() const { return _euler_target * rad_to_cd(1.0f); }
    /// In rad/s.
    const Vector3f& rate_bf_targets() const { return _body_rate_target; }
    /// Between the vehicle's vertical axis and the target's.
    float get_att_error_angle_deg() const { return degrees(_thrust_error_angle); }
    float lean_angle_deg() const { return degrees(_thrust_angle); }
    float get_feedforward_scalar() const { return _feedforward_scalar; }

    /// For roll, pitch and yaw; 0 is no limit.
    Vector3f rate_limits_rads() const;
    Vector3f accel_limits_radss() const;
    /// The time constant of the input shaping in use, s.
    float get_input_tc() const;
    bool get_bf_feedforward() const { return _feedforward_enabled != 0; }
    void use_sqrt_controller(bool use) { _use_sqrt_controller = use; }

    static Vector3f euler_rate_to_ang_vel(const Vector3f& euler, const Vector3f& euler_rate);
    /// False, leaving the output alone, when the nose points straight up or down.
    static bool ang_vel_to_euler_rate(const Vector3f& euler, const Vector3f& ang_vel, Vector3f& euler_rate);
    static Vector3f euler_accel_limit(const Vector3f& euler, const Vector3f& body_accel);
    static Vector3f ang_vel_limit(Vector3f ang_vel, const Vector3f& limits);
    static Quaternion attitude_from_thrust_vector(const Vector3f& thrust_vector, float heading_rad);

    /// Writes how hard the rate loop has been working.
    void control_monitor_log() const;

protected:
    void control_monitor_update();

    QX_ParamFloat _accel_yaw_max_cdss;
    JQ_P _angle_roll;
    JQ_P _angle_pitch;
    JQ_P _angle_yaw;
    GainBounds _gain_bounds;
    QX_ParamFloat _angle_limit_tc_s;

    const QX_AHRS_View& _ahrs;
    QX_Motors& _motors;
    float _dt_s = 0;
    Vector3f _body_rate_target;
    float _throttle_in = 0;
    float _angle_boost = 0;
    float _althold_lean_angle_max = 0;

private:
    /// The way from one attitude to another: first the tilt that aligns the vertical axes, then a turn about them.
    struct TiltAndTurn {
        Quaternion tilt;
        Vector3f error; ///< the tilt about x and y, and the turn
        float thrust_angle = 0;
        float thrust_error_angle = 0;
    };

    /// Slowly filtered squares of the rate loop's terms.
    struct ControlMonitor {
        float roll_p = 0;
        float roll_d = 0;
        float pitch_p = 0;
        float pitch_d = 0;
        float yaw = 0;
    };

    static TiltAndTurn thrust_vector_rotation_angles(const Quaternion& target, const Quaternion& body);
    TiltAndTurn thrust_heading_rotation_angles(const Quaternion& body);
    Vector3f update_ang_vel_target_from_att_error(const Vector3f& error) const;
    void attitude_controller_run_quat();
    void add_feedforward(const Quaternion& body);

    /// ATC_SLEW_YAW, as the magnitude it is.
    float yaw_slew_rads() const;
    Quaternion body_attitude() const;
    void refresh_euler_target();
    void jump_to(const Quaternion& attitude);
    void jump_to_euler(const Vector3f& euler);
    void set_target_ang_vel(const Vector3f& ang_vel);
    void shape_tilt_with_yaw_rate(float roll_rad, float pitch_rad, float yaw_rate);
    float approach_rate(float error, float accel_max) const;
    float shape(float error, float last_rate, float accel_max) const;
    float limit_change(float rate, float last_rate, float accel_max) const;
    Vector3f limit_change(const Vector3f& rates, const Vector3f& last_rates, const Vector3f& accel_max) const;

    QX_ParamFloat _slew_yaw_cds;
    QX_ParamFloat _rate_roll_max_dps;
    QX_ParamFloat _rate_pitch_max_dps;
    QX_ParamFloat _rate_yaw_max_dps;
    QX_ParamFloat _accel_roll_max_cdss;
    QX_ParamFloat _accel_pitch_max_cdss;
    QX_ParamInt8 _feedforward_enabled;
    QX_ParamInt8 _angle_boost_enabled;
    QX_ParamFloat _input_tc_s;

    const QX_Vehicle::MultiCopter& _vehicle_params;
    Quaternion _attitude_target;
    Vector3f _euler_target;
    Vector3f _euler_rate_target;
    Vector3f _target_ang_vel;   ///< of the target, in its own frame
    Quaternion _attitude_error; ///< from the body to the target
    float _thrust_angle = 0;
    float _thrust_error_angle = 0;
    float _feedforward_scalar = 1;
    bool _use_sqrt_controller = true;
    ControlMonitor _monitor;
};
