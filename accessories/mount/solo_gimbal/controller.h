#pragma once

#include "accessories/mount/solo_gimbal/ekf.h"
#include "accessories/mount/solo_gimbal/parameters.h"
#include "mavlink/messages/gimbal_report.h"
#include "sensors/inertial/imu/accel_cal_client.h"
#include "sensors/inertial/imu/accel_calibrator.h"

/// Answers each of the gimbal's motion reports with the three body rates that bring the camera to its target. The
/// camera's heading is slaved to the vehicle's. Joint angles are roll, elevation and azimuth, applied in 3-1-2 order.
/// Main thread.
class SoloGimbal final : public QX_AccelCal_Client {
public:
    enum class Mode : uint8_t {
        IDLE,
        POSITION_HOLD,              ///< the gimbal holds its joints by itself
        POSITION_HOLD_FEED_FORWARD, ///< the camera is steered to follow the vehicle's body
        STABILISE,
    };

    /// Nothing unless the report comes from the gimbal, covers some time and holds only finite numbers.
    static std::optional<mavlink_gimbal_report_t> decode_report(const mavlink_message_t& message);

    /// Adds up the vehicle's rotation between reports. Every pass of the main loop.
    void update_fast();
    /// Eases the camera's roll and tilt toward the target's. Once for each report.
    void update_target(const Vector3f& target_rad);
    void receive_feedback(mavlink_channel_t chan, const mavlink_gimbal_report_t& report);
    void set_locked_to_body(bool locked) { _locked_to_body = locked; }

    /// True while the gimbal is reporting and being steered.
    bool aligned() { return present() && _state == State::RUNNING; }
    Mode get_mode() const;
    const Vector3f& attitude_target_rad() const { return _target_rad; }
    SoloGimbal_Parameters& parameters() { return _parameters; }

    float unlogged_time_s() const { return _unlogged.time_s; }
    /// GMB1 and GMB2.
    void write_logs();

    bool _acal_get_saving() override { return _parameters.flashing(); }
    bool _acal_get_ready_to_sample() override;
    AccelCalibrator* _acal_get_calibrator(uint8_t instance) override;
    void _acal_save_calibrations() override;

private:
    enum class State : uint8_t { NOT_PRESENT, READING_PARAMETERS, ALIGNING, RUNNING };

    /// What the platform's inertial sensor measured over some time.
    struct Motion {
        float time_s = 0;
        Vector3f delta_angles;
        Vector3f delta_velocity;
    };

    bool present();
    void start_aligning();
    void extract_feedback(const mavlink_gimbal_report_t& report);
    void update_joint_angle_est();
    Vector3f ekf_gyro_bias() const;

    void send_controls(mavlink_channel_t chan);
    void send_rate_demand(mavlink_channel_t chan, Mode mode);
    Vector3f get_ang_vel_dem_yaw(const Quaternion& attitude);
    Vector3f get_ang_vel_dem_roll_tilt(const Quaternion& attitude) const;
    Vector3f get_ang_vel_dem_feedforward();
    Vector3f get_ang_vel_dem_body_lock() const;
    void update_torque_limit();
    bool joints_near_limits() const;

    SoloGimbalEKF _ekf;
    SoloGimbal_Parameters _parameters;
    AccelCalibrator _calibrator;

    State _state = State::NOT_PRESENT;
    uint32_t _last_report_ms = 0;
    bool _locked_to_body = false;
    float _max_torque = 5000;

    Motion _motion; ///< of the latest report, calibrated
    Motion _unlogged;
    Vector3f _joints_rad;
    Vector3f _filtered_joints_rad;
    Vector3f _vehicle_delta_angles; ///< since the latest report
    float _filtered_rate_rads = 0;  ///< how fast the camera is turning, about any axis
    float _filtered_vehicle_yaw_rate_rads = 0;

    Vector3f _target_rad;
    Vector3f _previous_target_rad;
    Vector3f _demand_rads;
};
