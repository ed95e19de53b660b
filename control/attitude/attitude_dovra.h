#pragma once

#include "control/attitude/attitude.h"
#include "control/pid/pid.h"

class QX_MotorsMulticopter;

/// The vehicle's rate loop, one PID for each body axis, and the throttle's way to the motors.
class JQ_AttitudeControl_Dovra final : public JQ_AttitudeControl {
public:
    QX_HAS_PARAMS(JQ_AttitudeControl_Dovra);

    JQ_AttitudeControl_Dovra(const QX_AHRS_View& ahrs, const QX_Vehicle::MultiCopter& vehicle_params,
                             QX_MotorsMulticopter& motors);
    ~JQ_AttitudeControl_Dovra() override;
    JQ_AttitudeControl_Dovra(const JQ_AttitudeControl_Dovra&) = delete;
    JQ_AttitudeControl_Dovra& operator=(const JQ_AttitudeControl_Dovra&) = delete;

    /// Also gives the gains that the operator has not set their underwater values.
    void init(float dt_s) override;
    /// Corrects and saves throttle mixes that are out of range.
    void parameter_sanity_check();

    void rate_controller_run() override;
    JQ_PID& get_rate_roll_pid() override { return _rate_roll; }
    JQ_PID& get_rate_pitch_pid() override { return _rate_pitch; }
    JQ_PID& get_rate_yaw_pid() override { return _rate_yaw; }

    void set_throttle_out(float throttle, bool apply_angle_boost, float filter_cutoff_hz) override;
    void update_althold_lean_angle_max(float throttle) override;

    // How far attitude control may raise the throttle. The mix moves gradually to the chosen value.
    void set_throttle_mix_min() { _throttle_mix_target = _mix_min; }
    void set_throttle_mix_man() { _throttle_mix_target = _mix_manual; }
    void set_throttle_mix_max() { _throttle_mix_target = _mix_max; }
    bool is_throttle_mix_min() const { return _throttle_mix < 1.25f * _mix_min; }

private:
    QX_MotorsMulticopter& _output_stage;
    JQ_PID _rate_roll;
    JQ_PID _rate_pitch;
    JQ_PID _rate_yaw;
    QX_ParamFloat _mix_min;
    QX_ParamFloat _mix_max;
    QX_ParamFloat _mix_manual;

    float _throttle_mix_target = 0.5f;
    float _throttle_mix = 0.5f;
};
