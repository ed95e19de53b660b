#pragma once

#include "core/location/location.h"
#include "core/math/quaternion.h"
#include "core/param/param.h"
#include "platform/hal/semaphore.h"

#include <array>

class Compass;
class QX_NMEA_Output;

/// The attitude and heading reference: where the rest of the system reads the vehicle's attitude, velocity and
/// position. This base holds what every estimator shares, and answers "not available" to what only some can tell.
///
/// Earth axes are north, east and down, body axes forward, right and down; units are SI unless stated. Outputs are not
/// to be used when a query answers false. Main thread; any other thread holds get_semaphore() while it reads.
class QX_AHRS : public Location::References {
public:
    QX_HAS_PARAMS(QX_AHRS);

    static constexpr uint8_t MAX_IMUS = 3;

    /// The values of AHRS_EKF_TYPE. Logged.
    enum class EstimatorType : uint8_t { DCM = 0, EKF2 = 2, EKF3 = 3, EXTERNAL = 11 };

    /// Logged. Ground vehicles and aeroplanes are stricter about when a filter may be used.
    enum class VehicleClass : uint8_t { UNKNOWN = 0, GROUND = 1, FIXED_WING = 3, UNDERWATER = 4 };

    /// What an ORGN record holds.
    enum class OriginType : uint8_t { EKF_ORIGIN = 0, HOME = 1 };

    /// The cosines and sines of an attitude's Euler angles.
    struct Trig {
        float cos_roll = 1;
        float cos_pitch = 1;
        float cos_yaw = 1;
        float sin_roll = 0;
        float sin_pitch = 0;
        float sin_yaw = 0;
    };

    /// Radians, with yaw within -pi to pi.
    float roll = 0;
    float pitch = 0;
    float yaw = 0;

    /// Centidegrees, with yaw from 0 to 35999.
    int32_t roll_cd = 0;
    int32_t pitch_cd = 0;
    int32_t yaw_cd = 0;

    virtual ~QX_AHRS();
    QX_AHRS(const QX_AHRS&) = delete;
    QX_AHRS& operator=(const QX_AHRS&) = delete;

    /// Null until an AHRS has been constructed.
    static QX_AHRS* get_singleton() { return _singleton; }
    HAL_Semaphore& get_semaphore() const { return _semaphore; }

    /// Once at start-up, after the parameters have been loaded.
    virtual void init();

    /// One estimator step. Unless `skip_ins_update`, it first waits for an inertial sample.
    virtual void update(bool skip_ins_update) = 0;

    /// Starts afresh: from the present Euler angles if `recover_eulers`, otherwise levelled by gravity.
    virtual void reset(bool recover_eulers) = 0;

    /// Forgets the learned gyro biases, after the gyros have been calibrated.
    virtual void reset_gyro_drift() = 0;

    /// Makes the present height zero; false when the estimator refuses.
    virtual bool resetHeightDatum() { return false; }

    /// Requests to the navigation filters.
    virtual void check_lane_switch() {}
    virtual void request_yaw_reset() {}
    virtual void set_posvelyaw_source_set(uint8_t /*set_0_to_2*/) {}
    virtual void set_terrain_hgt_stable(bool /*stable*/) {}
    virtual void set_alt_measurement_noise(float /*noise_m*/) {}

    /// Measurements from an external navigation system. A change of `reset_time_ms` says that its position has jumped.
    virtual void writeExtNavData(const Vector3f& /*position_m*/, const Quaternion& /*attitude*/,
                                 float /*position_error_m*/, float /*angle_error_rad*/, uint32_t /*time_ms*/,
                                 uint16_t /*delay_ms*/, uint32_t /*reset_time_ms*/)
    {
    }
    virtual void writeExtNavVelData(const Vector3f& /*velocity_ms*/, float /*error_ms*/, uint32_t /*time_ms*/,
                                    uint16_t /*delay_ms*/)
    {
    }

    /// Hands AHRS_ORIENTATION to the inertial sensor and the compass.
    void update_orientation();

    /// The compass hands itself over when it starts; null until then.
    void set_compass(Compass* compass) { _compass_source = compass; }
    const Compass* get_compass() const { return _compass_source; }

    void set_vehicle_class(VehicleClass vehicle_class) { _vehicle_class = vehicle_class; }
    VehicleClass get_vehicle_class() const { return _vehicle_class; }

    /// The roll (x) and pitch (y) of the autopilot board when the vehicle is level. Limited to 10 degrees, and saved.
    void set_trim(const Vector3f& trim_rad);
    Vector3f get_trim() const;
    const Matrix3f& get_rotation_autopilot_body_to_vehicle_body() const { return _trim_rotation; }
    const Matrix3f& get_rotation_vehicle_body_to_autopilot_body() const { return _trim_rotation_inverse; }

    /// Whether changes of the GNSS velocity are taken out of the measured direction of gravity. On while armed.
    void set_gps_accel_correction(bool enabled) { _state_flags.gps_accel_correction = enabled; }

    /// Says that the vehicle moves the way it points, so that its course can stand in for its heading.
    void set_fly_forward(bool enabled) { _state_flags.assume_forward_flight = enabled; }
    bool assume_forward_flight() const { return _state_flags.assume_forward_flight; }

    /// Allows an airspeed to be worked out when no sensor measures it.
    void set_wind_estimate_enabled(bool enabled) { _state_flags.wind_estimate_enabled = enabled; }

    /// Warnings to the filters that the barometer is about to be disturbed. Each lapses after a second.
    void set_takeoff_expected(bool expected);
    void set_touchdown_expected(bool expected);
    bool takeoff_expected() const { return _state_flags.takeoff_expected; }
    bool touchdown_expected() const { return _state_flags.touchdown_expected; }

    virtual bool healthy() const = 0;
    virtual bool initialised() const { return true; }
    bool yaw_initialised() const { return _state_flags.yaw_initialised; }

    /// These two answer false with the reason in `failure`.
    virtual bool pre_arm_check(bool requires_position, char* failure, uint8_t failure_size) const = 0;
    virtual bool attitudes_consistent(char* /*failure*/, uint8_t /*failure_size*/) const { return true; }

    virtual EstimatorType get_active_AHRS_type() const { return EstimatorType::DCM; }
    virtual bool have_inertial_nav() const { return false; }
    virtual int8_t get_primary_core_index() const { return -1; }
    virtual uint8_t get_primary_accel_index() const;
    virtual uint8_t get_primary_gyro_index() const;
    virtual bool use_compass() const;
    virtual bool is_ext_nav_used_for_yaw() const { return false; }

    float get_roll() const { return roll; }
    float get_pitch() const { return pitch; }
    float get_yaw() const { return yaw; }
    float cos_roll() const { return _trig.cos_roll; }
    float cos_pitch() const { return _trig.cos_pitch; }
    float cos_yaw() const { return _trig.cos_yaw; }
    float sin_roll() const { return _trig.sin_roll; }
    float sin_pitch() const { return _trig.sin_pitch; }
    float sin_yaw() const { return _trig.sin_yaw; }

    /// The vehicle's attitude, trimmed.
    virtual const Matrix3f& get_rotation_body_to_ned() const = 0;
    virtual const Matrix3f& get_DCM_rotation_body_to_ned() const = 0;

    /// The autopilot board's attitude.
    virtual bool get_quaternion(Quaternion& attitude) const = 0;

    Vector3f body_to_earth(const Vector3f& body) const { return get_rotation_body_to_ned() * body; }
    Vector3f earth_to_body(const Vector3f& earth) const { return get_rotation_body_to_ned().mul_transpose(earth); }

    /// Between north-east and forward-right, by the yaw alone.
    Vector2f body_to_earth2D(const Vector2f& body) const;
    Vector2f earth_to_body2D(const Vector2f& earth) const;

    /// The direction-cosine estimator's running errors: 0 when its attitude agrees with gravity, and with the compass.
    virtual float get_error_rp() const = 0;
    virtual float get_error_yaw() const = 0;

    /// Body rates with the bias removed, and what is added to a gyro's reading to remove it.
    virtual const Vector3f& get_gyro() const = 0;
    virtual const Vector3f& get_gyro_drift() const = 0;

    /// From the newest inertial sample, which the estimator may not have seen yet.
    Vector3f get_gyro_latest() const;

    /// The primary accelerometer's reading and vibration levels, in body axes.
    Vector3f get_accel() const;
    Vector3f get_vibration() const;

    /// Specific force in earth axes: z is about -9.81 at rest. `imu` is below MAX_IMUS.
    virtual const Vector3f& get_accel_ef(uint8_t imu) const { return _accel_ef_per_imu[imu]; }
    const Vector3f& get_accel_ef() const { return get_accel_ef(get_primary_accel_index()); }
    virtual const Vector3f& get_accel_ef_blended() const { return _accel_ef_blend; }

    /// The velocity gained over the last sample: in earth axes without bias and gravity when a navigation filter is
    /// active, otherwise as measured.
    virtual void getCorrectedDeltaVelocityNED(Vector3f& delta_ms, float& dt_s) const;

    virtual bool get_velocity_NED(Vector3f& /*velocity_ms*/) const { return false; }

    /// North and east. Without a navigation filter, each call steps a blend of GNSS and airspeed.
    virtual Vector2f groundspeed_vector() const;
    float groundspeed() const { return groundspeed_vector().length(); }

    /// Motion of, and through, the surrounding fluid: on this vehicle, the water.
    virtual Vector3f wind_estimate() const = 0;
    virtual bool airspeed_estimate(float& equivalent_ms) const = 0;
    virtual bool airspeed_vector_true(Vector3f& /*body_velocity_ms*/) const { return false; }
    virtual bool synthetic_airspeed(float& equivalent_ms) const = 0;
    float get_EAS2TAS() const;

    virtual bool get_position(Location& location) const = 0;

    /// Height above the ground, and how high optical flow allows the vehicle to go.
    virtual bool get_hagl(float& /*height_m*/) const { return false; }
    virtual bool get_hgt_ctrl_limit(float& /*height_m*/) const { return false; }

    virtual bool get_relative_position_NED_origin(Vector3f& /*position_m*/) const { return false; }
    virtual bool get_relative_position_NE_origin(Vector2f& /*position_m*/) const { return false; }
    virtual bool get_relative_position_D_origin(float& /*down_m*/) const { return false; }
    virtual bool get_relative_position_NED_home(Vector3f& /*position_m*/) const { return false; }
    virtual bool get_relative_position_NE_home(Vector2f& /*position_m*/) const { return false; }

    /// Always answers: from the barometer when nothing better is known.
    virtual void get_relative_position_D_home(float& down_m) const = 0;

    /// The point from which the navigation filters measure.
    virtual bool set_origin(const Location& /*origin*/) { return false; }
    bool get_origin(Location& /*origin*/) const override { return false; }

    /// Home has an absolute altitude, and once set it is never cleared. A location that cannot be home is refused.
    [[nodiscard]] virtual bool set_home(const Location& location) = 0;
    const Location& get_home() const { return _home_location; }
    bool home_is_set() const { return _home_set; }
    bool get_home_alt_cm(int32_t& alt_cm) const override;

    /// A note for the vehicle, which does not move a locked home by itself.
    void lock_home() { _home_locked = true; }
    bool home_is_locked() const { return _home_locked; }

    /// The estimate that is not in use, for comparison.
    virtual bool get_secondary_attitude(Vector3f& /*eulers_rad*/) const { return false; }
    virtual bool get_secondary_quaternion(Quaternion& /*attitude*/) const { return false; }
    virtual bool get_secondary_position(Location& /*location*/) const { return false; }

    /// The vehicle's own magnetic field in body axes, as the filter has learned it.
    virtual bool get_mag_field_correction(Vector3f& /*field_mgauss*/) const { return false; }

    /// No estimator offers this; see QX_AHRS_NavEKF::get_mag_field_NED().
    virtual bool get_expected_mag_field_NED(Vector3f& /*field_mgauss*/) const { return false; }

    /// The time in ms of the last jump in an output, 0 if there has been none, and its size.
    virtual uint32_t getLastYawResetAngle(float& /*change_rad*/) { return 0; }
    virtual uint32_t getLastPosNorthEastReset(Vector2f& /*change_m*/) { return 0; }
    virtual uint32_t getLastVelNorthEastReset(Vector2f& /*change_ms*/) const { return 0; }
    virtual uint32_t getLastPosDownReset(float& /*change_m*/) { return 0; }

    /// Predicted minus measured.
    virtual bool get_innovations(Vector3f& /*velocity*/, Vector3f& /*position*/, Vector3f& /*mag*/, float& /*airspeed*/,
                                 float& /*yaw*/) const
    {
        return false;
    }

    /// Each innovation as a fraction of its gate: above 1, the measurement is being rejected.
    virtual bool get_variances(float& /*velocity*/, float& /*position*/, float& /*height*/, Vector3f& /*mag*/,
                               float& /*airspeed*/) const
    {
        return false;
    }

    /// `source` is a QX_NavEKF_Source::SourceXY.
    virtual bool get_vel_innovations_and_variances_for_source(uint8_t /*source*/, Vector3f& /*innovations*/,
                                                              Vector3f& /*variances*/) const
    {
        return false;
    }

    /// The AHR2, ATT, POS and ORGN records. Each is left out when what it needs is not available.
    void Write_AHRS2() const;
    void Write_Attitude(const Vector3f& targets_cd) const;
    void Write_POS() const;
    void Write_Origin(OriginType type, const Location& location) const;
    void Log_Write_Home_And_Origin() const;

    /// Finite even for a degenerate matrix.
    static Trig calc_trig(const Matrix3f& body_to_ned);

    /// Truncated centidegrees; for a heading, from 0 to 35999.
    static int32_t angle_cd(float angle_rad);
    static int32_t heading_cd(float yaw_rad);

protected:
    struct StateFlags {
        bool yaw_initialised = false;
        bool assume_forward_flight = false;
        bool gps_accel_correction = true;
        bool wind_estimate_enabled = false;
        bool takeoff_expected = false;
        bool touchdown_expected = false;
    };

    QX_AHRS();

    /// These follow a change of attitude.
    void update_cd_values();
    void update_trig();

    /// Lets the take-off and touchdown warnings lapse.
    void update_flags();

    void update_nmea_out();

    bool compass_used_for_yaw() const;

    QX_ParamFloat _gps_gain;
    QX_ParamInt8 _gps_use;
    QX_ParamFloat _yaw_p;
    QX_ParamFloat _roll_pitch_p;
    QX_ParamInt8 _wind_max_ms;
    QX_ParamInt8 _gps_min_sats;
    QX_ParamInt8 _ekf_type;

    mutable HAL_Semaphore _semaphore;
    StateFlags _state_flags;
    Compass* _compass_source = nullptr;
    std::array<Vector3f, MAX_IMUS> _accel_ef_per_imu{};
    Vector3f _accel_ef_blend;
    Location _home_location;
    bool _home_set = false;

private:
    void forget_implausible_trim();
    /// GNSS velocity, low-passed, plus the velocity from airspeed and heading, high-passed.
    struct GroundSpeedBlend {
        Vector2f gs_lowpass;
        Vector2f gs_highpass;
        Vector2f last_air_ground_vel;
    };

    static inline QX_AHRS* _singleton = nullptr;

    QX_ParamVector3f _trim_rad;
    QX_ParamInt8 _orientation;
    QX_ParamFloat _blend_beta;
    QX_ParamFloat _custom_roll_deg;
    QX_ParamFloat _custom_pitch_deg;
    QX_ParamFloat _custom_yaw_deg;

    VehicleClass _vehicle_class = VehicleClass::UNKNOWN;
    Matrix3f _custom_board_rotation;
    Vector3f _last_trim_applied;
    Matrix3f _trim_rotation = Matrix3f::identity();
    Matrix3f _trim_rotation_inverse = Matrix3f::identity();
    Trig _trig;
    mutable GroundSpeedBlend _ground_speed; ///< under the semaphore, as the telemetry threads step it too
    QX_NMEA_Output* _nmea_output = nullptr;
    bool _home_locked = false;
    uint32_t _takeoff_expected_since_ms = 0;
    uint32_t _touchdown_expected_since_ms = 0;
};

namespace QX {
inline QX_AHRS& ahrs()
{
    return *QX_AHRS::get_singleton();
}
} // namespace QX
