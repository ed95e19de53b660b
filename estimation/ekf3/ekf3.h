#pragma once

#include "core/math/quaternion.h"
#include "estimation/ekf3/shared.h"
#include "estimation/ekf_common/nav_filter_status.h"
#include "estimation/ekf_common/resets.h"

class NavEKF3_core;
enum mavlink_channel_t : uint8_t;

/// The third-generation navigation filter. It runs one 24-state lane for each selected IMU, keeps the best of them
/// primary, and answers from that one. It sees the vehicle only through QX::dal(). Main thread, or under the AHRS's
/// lock.
///
/// Earth axes are north, east and down from the origin; units are SI unless stated. A query's `instance` names a lane,
/// and any number that names none (-1 by convention) means the primary. While there are no lanes, queries answer false
/// or 0 and leave their outputs alone.
class NavEKF3 {
public:
    QX_HAS_PARAMS(NavEKF3);
    static const QX_Param::GroupInfo var_info2[];

    static constexpr uint8_t MAX_LANES = 3;

    NavEKF3();
    ~NavEKF3();
    NavEKF3(const NavEKF3&) = delete;
    NavEKF3& operator=(const NavEKF3&) = delete;

    /// Creates and starts the lanes. Call it for every inertial sample until it is true, which takes a second or more.
    bool InitialiseFilter();

    /// Runs the lanes and chooses the primary. For every inertial sample, once started.
    void UpdateFilter();

    /// Switches to a better lane now if there is one, at most every five seconds.
    void checkLaneSwitch();

    /// Asks the lanes to take their yaw from the Gaussian-sum estimator.
    void requestYawReset();

    /// Forgets the gyro biases, after the gyros have been calibrated.
    void resetGyroBias();

    /// Makes the present height zero. False when a lane refuses: off the ground, or on rangefinder height.
    bool resetHeightDatum();

    /// Says whether the ground below is level enough to take the height from the rangefinder.
    void setTerrainHgtStable(bool stable);

    /// Makes source set 0, 1 or 2 the active one.
    void setPosVelYawSourceSet(uint8_t set) { _shared.sources.setPosVelYawSourceSet(set); }

    /// Sets and saves EK3_ALT_M_NSE.
    void set_baro_alt_noise(float noise_m) { _shared.params.baro_noise_m.set_and_save(noise_m); }

    /// Refused when GNSS is the position source, and when there is an origin already.
    bool setOriginLLH(const Location& origin);

    /// False, with the reason in `failure`, when the filter is not fit to arm with.
    bool pre_arm_check(bool requires_position, char* failure, uint8_t failure_size) const;

    /// Measurements from an external navigation system, in earth axes from the origin. A change of `reset_time_ms` says
    /// that its position has jumped. What is not finite is dropped.
    void writeExtNavData(const Vector3f& position_m, const Quaternion& attitude, float position_error_m,
                         float angle_error_rad, uint32_t time_ms, uint16_t delay_ms, uint32_t reset_time_ms);
    void writeExtNavVelData(const Vector3f& velocity_ms, float error_ms, uint32_t time_ms, uint16_t delay_ms);

    /// Motion over one interval in body axes, with a quality from 0 to 100.
    void writeBodyFrameOdom(float quality, const Vector3f& delta_position_m, const Vector3f& delta_angle_rad,
                            float delta_time_s, uint32_t time_ms, uint16_t delay_ms, const Vector3f& sensor_offset_m);

    /// Derives the source sets from the parameters that they replaced, unless they have been stored.
    void convert_parameters();

    /// Writes the lanes' records, at most once per inertial sample.
    void Log_Write();

    /// Sends EKF_STATUS_REPORT.
    void send_status_report(mavlink_channel_t chan) const;

    uint8_t activeCores() const { return _lane_count; }

    /// Null while there are no lanes.
    const NavEKF3_core* lane(int8_t instance) const;

    /// The primary lane and the gyro that it uses; -1 while there are no lanes.
    int8_t getPrimaryCoreIndex() const;
    int8_t getPrimaryCoreIMUIndex() const;

    bool healthy() const;
    bool use_compass() const;
    bool using_external_yaw() const;
    bool configuredToUseGPSForPosXY() const;

    /// Both are cleared while there are no lanes. Any bit in `faults` makes the solution unusable.
    void getFilterFaults(int8_t instance, uint16_t& faults) const;
    void getFilterStatus(int8_t instance, nav_filter_status& status) const;

    /// The vehicle's attitude: that of the autopilot, less the trim.
    void getEulerAngles(int8_t instance, Vector3f& eulers_rad) const;
    void getRotationBodyToNED(Matrix3f& rotation) const;
    void getQuaternionBodyToNED(int8_t instance, Quaternion& attitude) const;

    /// The autopilot's attitude.
    void getQuaternion(int8_t instance, Quaternion& attitude) const;

    void getVelNED(int8_t instance, Vector3f& velocity_ms) const;

    /// A down velocity that agrees with the change of getPosD(), which that of getVelNED() need not.
    float getPosDownDerivative(int8_t instance) const;

    /// These four write their best guess even when they answer false.
    bool getPosNE(int8_t instance, Vector2f& position_m) const;
    bool getPosD(int8_t instance, float& down_m) const;
    bool getLLH(Location& location) const;
    bool getHAGL(float& height_above_terrain_m) const;

    bool getOriginLLH(int8_t instance, Location& origin) const;

    /// Measurement minus truth.
    void getGyroBias(int8_t instance, Vector3f& bias_rads) const;
    void getAccelBias(int8_t instance, Vector3f& bias_mss) const;

    /// The motion of the surrounding fluid; zero until it has been estimated.
    bool getWind(int8_t instance, Vector3f& wind_ms) const;

    /// The velocity through the fluid in body axes; false unless the wind is being estimated.
    bool getAirSpdVec(int8_t instance, Vector3f& velocity_ms) const;

    /// The airspeed sensor in use; 255 while there are no lanes.
    uint8_t getActiveAirspeed(int8_t instance) const;

    /// The earth's field, and the vehicle's own in body axes.
    void getMagNED(int8_t instance, Vector3f& field_mgauss) const;
    void getMagXYZ(int8_t instance, Vector3f& field_mgauss) const;

    /// True when some lane has learned better offsets for the compass.
    bool getMagOffsets(uint8_t compass, Vector3f& offsets_mgauss) const;

    /// Predicted minus measured; the magnetic ones are in milligauss.
    bool getInnovations(int8_t instance, Vector3f& velocity, Vector3f& position, Vector3f& mag, float& airspeed,
                        float& yaw) const;

    /// Each innovation as a fraction of its gate, and in `offset_m` the last horizontal position reset.
    bool getVariances(int8_t instance, float& velocity, float& position, float& height, Vector3f& mag, float& airspeed,
                      Vector2f& offset_m) const;

    /// How well the velocity from GNSS or external navigation agrees with the filter, whether or not it is being fused.
    /// False without a measurement in the last half second.
    bool getVelInnovationsAndVariancesForSource(int8_t instance, QX_NavEKF_Source::SourceXY source,
                                                Vector3f& innovations, Vector3f& variances) const;

    /// What navigating by optical flow allows; otherwise 400 m/s and a gain of 1, and no height limit.
    void getEkfControlLimits(float& ground_speed_limit_ms, float& velocity_gain_scale) const;
    bool getHeightControlLimit(float& height_m) const;

    /// The time in ms of the last jump in an output, 0 if there has been none, and its size. For all but the velocity,
    /// a lane switch counts as a jump, whose size is reported during one inertial sample only.
    uint32_t getLastYawResetAngle(float& change_rad);
    uint32_t getLastPosNorthEastReset(Vector2f& change_m);
    uint32_t getLastPosDownReset(float& change_m);
    uint32_t getLastVelNorthEastReset(Vector2f& change_ms) const;

private:
    struct LaneRecord {
        uint8_t imu_index = 0;
        bool setup_required = false;
        float error_score = 0;
        float relative_error = 0; ///< the sum of its leads and lags against the primary, within -1 to 1
        uint64_t last_primary_us = 0;
    };

    struct SwitchResets {
        ekf::LaneSwitchReset<double> yaw;
        ekf::LaneSwitchReset<Vector2d> position_ne;
        ekf::LaneSwitchReset<double> position_down;
    };

    bool create_lanes();
    bool set_up_lanes();
    void run_lanes();
    bool selection_has_started();
    void select_primary();
    void update_relative_errors();
    bool coreBetterScore(uint8_t candidate, uint8_t current) const;
    void switch_primary(uint8_t new_primary);
    uint8_t configured_primary() const;
    uint32_t now_ms() const { return uint32_t(_shared.imuSampleTime_us / 1000); }

    template <typename Action>
    void for_each_lane(Action action);

    ekf3::Shared _shared;
    NavEKF3_core* _lanes = nullptr;
    uint8_t _lane_count = 0;
    uint8_t _primary = 0;
    uint8_t _frames_per_prediction = 0;
    std::array<LaneRecord, MAX_LANES> _records{};
    SwitchResets _switch_resets;
    bool _selection_started = false;
    uint64_t _last_unhealthy_us = 0;
    uint32_t _last_switch_ms = 0;
    uint64_t _last_logged_us = 0;
};
