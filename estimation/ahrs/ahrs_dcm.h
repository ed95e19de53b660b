#pragma once

#include "estimation/ahrs/ahrs.h"

#include <optional>

/// The direction-cosine estimator. It integrates the gyros into a rotation matrix and steers that, with a proportional
/// and an integral term, toward gravity and the compass. Its position is the last GNSS fix plus dead reckoning. Being
/// simple and hard to upset, it is what the vehicle falls back on when no navigation filter can be trusted.
class QX_AHRS_DCM : public QX_AHRS {
public:
    QX_AHRS_DCM() = default;

    void update(bool skip_ins_update) override;
    void reset(bool recover_eulers) override;
    void reset_gyro_drift() override;
    /// For gyros whose offsets have changed: the drift learnt against the old ones and the attitude that they carried
    /// off are given up. The tilt is taken from gravity at once, and the heading from the next compass sample.
    void realign();

    /// False for five seconds after a numerical failure, or a correction for which there was no usable data.
    bool healthy() const override;
    bool pre_arm_check(bool requires_position, char* failure, uint8_t failure_size) const override;
    bool use_compass() const override;

    const Matrix3f& get_rotation_body_to_ned() const override { return _body_matrix; }
    const Matrix3f& get_DCM_rotation_body_to_ned() const override { return _body_matrix; }
    bool get_quaternion(Quaternion& attitude) const override;
    float get_error_rp() const override { return _error_rp; }
    float get_error_yaw() const override { return _error_yaw; }
    const Vector3f& get_gyro() const override { return _rate_rads; }
    const Vector3f& get_gyro_drift() const override { return _drift_rads; }

    bool get_velocity_NED(Vector3f& velocity_ms) const override;
    Vector3f wind_estimate() const override { return {}; }
    bool airspeed_estimate(float& equivalent_ms) const override;
    bool synthetic_airspeed(float& equivalent_ms) const override;

    /// Writes its best guess even when it answers false.
    bool get_position(Location& location) const override;
    bool get_relative_position_NED_origin(Vector3f& position_m) const override;
    bool get_relative_position_NE_origin(Vector2f& position_m) const override;
    bool get_relative_position_D_origin(float& down_m) const override;
    void get_relative_position_D_home(float& down_m) const override;
    [[nodiscard]] bool set_home(const Location& location) override;

protected:
    /// The last origin that the AHRS had, or else home.
    bool get_origin_fallback(Location& origin) const;

    /// From airspeed sensor `sensor`, or else from the velocity.
    bool airspeed_estimate(uint8_t sensor, float& equivalent_ms) const;

    /// Keeps an airspeed within AHRS_WIND_MAX of the GNSS ground speed.
    float limit_to_gps_ground_speed(float equivalent_ms) const;

private:
    /// How the vehicle moved at the end of a correction interval.
    struct Reference {
        Vector3f velocity_ms;
        uint32_t time_ms = 0;
    };

    /// How far one accelerometer's idea of "up" is from the reference's.
    struct TiltError {
        Vector3f earth; ///< the rotation axis times the sine of the angle
        float size = 0; ///< from 0 to 1
        uint8_t accel = 0;
    };

    /// A new measurement of the heading.
    struct YawError {
        float sine = 0;
        float interval_s = 0;
    };

    void matrix_update(float dt_s);
    void normalize();
    void check_matrix();
    void publish_attitude();
    void level_from_gravity();
    void restore_watchdog_attitude();
    void restore_watchdog_home();
    void note_failure();

    void drift_correction(float dt_s);
    void integrate_accelerations(float dt_s);
    void blend_accelerations(float dt_s);
    std::optional<Reference> take_reference();
    void update_position(const Vector3f& velocity_ms);
    [[nodiscard]] bool correct_tilt(const Vector3f& velocity_ms);
    std::optional<TiltError> smallest_tilt_error(const Vector3f& up, float scale, bool delayed);
    Vector3f delay_by_one_interval(uint8_t accel, const Vector3f& measured);
    void apply_tilt_error(const Vector3f& error_body);
    void learn_drift(const Vector3f& error_body);
    bool turning_slowly() const;
    void clear_integration();
    bool being_launched() const;

    void drift_correction_yaw();
    std::optional<YawError> yaw_from_compass();
    std::optional<YawError> yaw_from_course();
    float yaw_error_compass() const;
    void set_heading(float yaw_rad);
    float yaw_gain() const;

    float proportional_gain() const;
    bool have_gps() const;

    Matrix3f _dcm_matrix = Matrix3f::identity();  ///< from the board's axes to the earth's
    Matrix3f _body_matrix = Matrix3f::identity(); ///< from the vehicle's axes to the earth's
    Vector3f _rate_rads;
    Vector3f _tilt_correction_rads;
    Vector3f _yaw_correction_rads;
    Vector3f _drift_rads;
    Vector3f _drift_sum_rads; ///< learned, but not yet applied
    float _drift_sum_time_s = 0;
    float _error_rp = 1;
    float _error_yaw = 1;

    std::array<Vector3f, MAX_IMUS> _integrated_accel_ms{};
    std::array<Vector3f, MAX_IMUS> _delayed_up{};
    float _integration_time_s = 0;
    Reference _last_reference; ///< its time is 0 before the first interval
    bool _have_gps_lock = false;
    uint8_t _active_accel = 0;
    float _first_accel_weight = 0.5f;
    float _last_airspeed_ms = 0;

    uint32_t _compass_sample_us = 0;
    uint32_t _yaw_fix_time_ms = 0;
    mutable uint32_t _last_consistent_heading_ms = 0;

    Location _last_fix;
    uint32_t _last_fix_ms = 0;
    Vector2f _dead_reckoned_m; ///< from the last fix
    bool _have_position = false;
    Location _last_origin;

    std::optional<uint32_t> _last_failure_ms;
    std::optional<uint32_t> _last_startup_ms;
};
