#pragma once

#include "estimation/ahrs/ahrs_dcm.h"
#include "estimation/ahrs/external_unit.h"
#include "estimation/ekf2/ekf2.h"
#include "estimation/ekf3/ekf3.h"
#include "sensors/inertial/imu/imu.h"

#include <memory>

class QX_DAL_LiveFeed;

/// The vehicle's AHRS. It runs the direction-cosine estimator and the navigation filters side by side, and decides at
/// every query which of them answers. The *configured* estimator is the one that AHRS_EKF_TYPE names; the *active* one
/// is the same while it is usable, and the direction-cosine estimator otherwise.
class QX_AHRS_NavEKF final : public QX_AHRS_DCM {
public:
    QX_AHRS_NavEKF();
    ~QX_AHRS_NavEKF() override;

    /// Public for the vehicle's parameter table.
    NavEKF2 ekf2_filter;
    NavEKF3 ekf3_filter;

    /// Before the first update. The unit must outlive its use.
    void attach_external(QX_AHRS_ExternalUnit& unit) { _external = &unit; }

    void init() override;
    void update(bool skip_ins_update) override;
    void reset(bool recover_eulers) override;
    void reset_gyro_drift() override;
    bool resetHeightDatum() override;

    void check_lane_switch() override;
    void request_yaw_reset() override;
    void set_posvelyaw_source_set(uint8_t set) override;
    void set_terrain_hgt_stable(bool stable) override;
    void set_alt_measurement_noise(float noise_m) override;
    void writeExtNavData(const Vector3f& position_m, const Quaternion& attitude, float position_error_m,
                         float angle_error_rad, uint32_t time_ms, uint16_t delay_ms, uint32_t reset_time_ms) override;
    void writeExtNavVelData(const Vector3f& velocity_ms, float error_ms, uint32_t time_ms, uint16_t delay_ms) override;

    /// Motion over one interval in body axes, with a quality from 0 to 100.
    void writeBodyFrameOdom(float quality, const Vector3f& delta_position_m, const Vector3f& delta_angle_rad,
                            float delta_time_s, uint32_t time_ms, uint16_t delay_ms, const Vector3f& sensor_offset_m);

    /// These speak of the configured estimator, so that falling back shows as a fault.
    bool healthy() const override;
    bool initialised() const override;
    bool pre_arm_check(bool requires_position, char* failure, uint8_t failure_size) const override;
    bool get_filter_status(nav_filter_status& status) const;
    void send_ekf_status_report(mavlink_channel_t chan) const;

    bool attitudes_consistent(char* failure, uint8_t failure_size) const override;

    EstimatorType active_EKF_type() const;
    EstimatorType get_active_AHRS_type() const override { return active_EKF_type(); }
    bool have_inertial_nav() const override { return active_EKF_type() != EstimatorType::DCM; }
    int8_t get_primary_core_index() const override;
    uint8_t get_primary_accel_index() const override;
    uint8_t get_primary_gyro_index() const override;
    uint8_t get_active_airspeed_index() const;
    bool use_compass() const override;
    bool is_ext_nav_used_for_yaw() const override;

    const Matrix3f& get_rotation_body_to_ned() const override;
    bool get_quaternion(Quaternion& attitude) const override;
    const Vector3f& get_gyro() const override;
    const Vector3f& get_gyro_drift() const override;
    using QX_AHRS::get_accel_ef;
    const Vector3f& get_accel_ef(uint8_t imu) const override;
    const Vector3f& get_accel_ef_blended() const override;
    void getCorrectedDeltaVelocityNED(Vector3f& delta_ms, float& dt_s) const override;

    bool get_velocity_NED(Vector3f& velocity_ms) const override;
    Vector2f groundspeed_vector() const override;

    /// A down velocity that agrees with the change of the down position, which that of get_velocity_NED() need not.
    bool get_vert_pos_rate(float& down_ms) const;

    Vector3f wind_estimate() const override;
    bool airspeed_estimate(float& equivalent_ms) const override;
    bool airspeed_vector_true(Vector3f& body_velocity_ms) const override;

    /// An active filter that has no position answers false; it does not fall back.
    bool get_position(Location& location) const override;
    bool get_location(Location& location) const { return get_position(location); }
    bool get_hagl(float& height_m) const override;
    bool get_hgt_ctrl_limit(float& height_m) const override;
    bool get_relative_position_NED_origin(Vector3f& position_m) const override;
    bool get_relative_position_NE_origin(Vector2f& position_m) const override;
    bool get_relative_position_D_origin(float& down_m) const override;
    bool get_relative_position_NED_home(Vector3f& position_m) const override;
    bool get_relative_position_NE_home(Vector2f& position_m) const override;
    void get_relative_position_D_home(float& down_m) const override;

    /// Offered to every filter; true when the active one took it.
    bool set_origin(const Location& origin) override;
    bool get_origin(Location& origin) const override;

    bool get_secondary_attitude(Vector3f& eulers_rad) const override;
    bool get_secondary_quaternion(Quaternion& attitude) const override;
    bool get_secondary_position(Location& location) const override;

    /// The earth's field as the filter has learned it.
    bool get_mag_field_NED(Vector3f& field_mgauss) const;
    bool get_mag_field_correction(Vector3f& field_mgauss) const override;

    /// True when the filter has learned better offsets for the compass.
    bool getMagOffsets(uint8_t compass, Vector3f& offsets_mgauss) const;

    uint32_t getLastYawResetAngle(float& change_rad) override;
    uint32_t getLastPosNorthEastReset(Vector2f& change_m) override;
    uint32_t getLastVelNorthEastReset(Vector2f& change_ms) const override;
    uint32_t getLastPosDownReset(float& change_m) override;

    bool get_innovations(Vector3f& velocity, Vector3f& position, Vector3f& mag, float& airspeed,
                         float& yaw_rad) const override;
    bool get_variances(float& velocity, float& position, float& height, Vector3f& mag, float& airspeed) const override;
    bool get_vel_innovations_and_variances_for_source(uint8_t source, Vector3f& innovations,
                                                      Vector3f& variances) const override;

    /// How fast the active estimator lets the vehicle go, and what the position controller's horizontal and vertical
    /// gains are to be multiplied by.
    void getEkfControlLimits(float& ground_speed_limit_ms, float& velocity_gain_scale) const;
    float getEkfControlScaleZ() const;

    /// The filters' own records.
    void Log_Write();

private:
    /// What the active filter or the external unit made of the last step.
    struct Outputs {
        Matrix3f rotation = Matrix3f::identity();
        Vector3f gyro_drift;
        Vector3f gyro;
        std::array<Vector3f, MAX_IMUS> accel_ef{};
        Vector3f accel_ef_blended;
    };

    EstimatorType configured_EKF_type() const;
    bool is_running(EstimatorType filter) const;
    void set_running(EstimatorType filter, bool running);
    bool is_usable(EstimatorType type) const;
    bool needs_full_solution() const;
    bool has_full_solution() const;
    std::optional<uint8_t> imu_of(EstimatorType filter) const;
    bool external_position(Vector3f& from_origin_m) const;
    std::optional<Vector3f> home_from_origin_m() const;
    bool airspeed_from_ekf3_wind(float& equivalent_ms) const;

    void forget_old_calibration();
    void update_DCM(bool skip_ins_update);
    void update_external();
    void update_filters();
    bool may_start_filters();
    void announce_estimator();
    void set_attitude(const Matrix3f& body_to_ned, const Vector3f& eulers_rad);

    template <typename Filter>
    void update_filter(Filter& filter);
    template <typename Filter>
    void take_outputs(const Filter& filter);

    std::unique_ptr<QX_DAL_LiveFeed> _feed;
    QX_AHRS_ExternalUnit _no_external;
    QX_AHRS_ExternalUnit* _external = &_no_external;
    bool _ekf2_running = false;
    bool _ekf3_running = false;
    Outputs _ekf;
    Vector3f _dcm_euler;
    std::optional<uint32_t> _ekf_wait_start_ms;
    std::optional<bool> _terrain_stable_state;
    EstimatorType _last_reported_type = EstimatorType::DCM;
    /// The gyros' offsets that the drift in hand was learnt against; none before the first step.
    std::optional<std::array<QX_InertialSensor::Calibration, MAX_IMUS>> _calibrations_in_use;
};

namespace QX {
inline QX_AHRS_NavEKF& ahrs_navekf()
{
    return static_cast<QX_AHRS_NavEKF&>(ahrs());
}
} // namespace QX
