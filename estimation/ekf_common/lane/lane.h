#pragma once

#include "estimation/dal/dal.h"
#include "estimation/ekf_common/lane/state.h"
#include "estimation/ekf_common/output_predictor.h"
#include "estimation/ekf_common/status_report.h"
#include "estimation/ekf_common/yaw_estimator.h"

struct LaneProbe;

namespace ekf {

/// The constants in which the lanes of the two filters differ.
struct LaneDesign {
    const char* name = "";         ///< opens the status texts
    StateRange velocity, position; ///< in the state vector
    uint32_t target_step_ms = 0;   ///< at which a lane predicts and fuses, whatever the IMU's rate
    double target_step_s = 0;
    uint32_t sensor_interval_ms = 0; ///< compass, GNSS and barometer samples must be further apart than this
    Vector3d accel_bias_axes;        ///< 1 on each axis whose bias is estimated
};

/// One lane of a navigation filter: an extended Kalman filter of 24 states, bound to one IMU.
///
/// Sensors report late, each by its own delay, so the filter runs in the past, at the fusion time horizon. IMU samples
/// are joined into steps and wait in a history as long as the longest delay; measurements wait in buffers until the
/// horizon reaches them, and are then fused one scalar at a time. An output predictor carries the result to the
/// present.
///
/// This base has the steps that do not depend on how a filter models the attitude or chooses its sensors; NavEKF2_core
/// and NavEKF3_core put them in order and add their own. Only the front ends use a lane, and they document the queries.
/// Main thread only.
class Lane : protected CommonState {
public:
    /// How the front end rates the lane, for the log.
    struct Ranking {
        float relative_error = 0;
        float error_score = 0;
        uint8_t primary = 0;
    };

    virtual ~Lane() = default;

    /// Allocates the buffers. False means that it is to be tried again.
    virtual bool setup_core(uint8_t imu, uint8_t core) = 0;

    /// Starts from the accelerometer's tilt. For every IMU sample until it is true, and the lane can run.
    virtual bool InitialiseFilterBootstrap() = 0;

    /// For every IMU sample. Without `predict` the lane puts off a step that is due for as long as it can.
    virtual void UpdateFilter(bool predict) = 0;

    /// After the gyros' offsets have changed: what was learnt of their bias was learnt against the old ones. The
    /// samples in the history still carry those, so the bias is zeroed when the horizon reaches the first that does
    /// not, and the heading that drifted while the wrong bias was being learnt is taken from the compass again.
    void resetGyroBias() { _imu.gyro_bias_reset_ms = now_ms(); }
    bool resetHeightDatum();
    virtual bool setOriginLLH(const Location& origin) = 0;
    void setTerrainHgtStable(bool stable) { terrainHgtStable = stable; }
    void EKFGSF_requestYawReset() { _gsf.EKFGSF_yaw_reset_request_ms = now_ms(); }

    virtual void writeExtNavData(const QX_DAL::ExtNavPose& pose) = 0;
    void writeExtNavVelData(const QX_DAL::ExtNavVelocity& velocity);

    bool healthy() const;

    /// Above 1 when the measurements disagree with the lane; 0 until it is aligned.
    virtual float errorScore() const = 0;
    bool have_aligned_tilt() const { return _align.tiltAlignComplete; }
    bool have_aligned_yaw() const { return _align.yawAlignComplete; }
    virtual bool use_compass() const = 0;
    nav_filter_status getFilterStatus() const { return _health.filterStatus; }
    uint16_t getFilterFaults() const;

    /// Why GNSS cannot be used yet, or null.
    const char* prearm_failure_reason() const { return gpsGoodToAlign() ? nullptr : _health.prearm_fail_string; }

    uint8_t getIMUIndex() const { return gyro_index_active; }
    uint8_t getActiveAirspeed() const { return _selection.selected_airspeed; }
    uint32_t getFramesSincePredict() const { return _imu.imuDataDownSampledNew.sample_count(); }

    Vector3f getEulerAngles() const;
    Quaternion getQuaternion() const { return _output.at_imu().quat.to_float(); }
    Matrix3f getRotationBodyToNED() const;
    Vector3f getVelNED() const { return _output.velocity_ms().to_float(); }
    float getPosDownDerivative() const { return float(_output.down_rate_ms()); }
    bool getPosNE(Vector2f& position_m) const;
    bool getPosD(float& down_m) const;
    virtual bool getLLH(Location& location) const = 0;
    bool getOriginLLH(Location& origin) const;
    bool getHAGL(float& height_m) const;
    /// What corrects the newest samples: none while a reset waits for the horizon.
    Vector3f getGyroBias() const
    {
        return _imu.gyro_bias_reset_ms ? Vector3f() : (_states.gyro_bias / _imu.dtEkfAvg).to_float();
    }
    Vector3f getAccelBias() const { return (_states.accel_bias / _imu.dtEkfAvg).to_float(); }
    Vector3f getWind() const { return {_states.wind_vel.to_float(), 0}; }
    bool getAirSpdVec(Vector3f& velocity_ms) const;
    Vector3f getMagNED() const { return (_states.earth_magfield * MILLIGAUSS_PER_GAUSS).to_float(); }
    Vector3f getMagXYZ() const { return (_states.body_magfield * MILLIGAUSS_PER_GAUSS).to_float(); }
    bool getMagOffsets(uint8_t compass_index, Vector3f& offsets_mgauss) const;
    void getInnovations(Vector3f& velocity, Vector3f& position, Vector3f& mag, float& airspeed, float& yaw) const;
    InnovationLevels getVariances() const;

    /// Writes the limits only while there are any.
    virtual void getEkfControlLimits(float& ground_speed_limit_ms, float& velocity_gain_scale) const = 0;
    virtual bool getHeightControlLimit(float& height_m) const = 0;
    const Resets& resets() const { return _resets; }

    virtual void send_status_report(mavlink_channel_t chan) const = 0;
    virtual void Log_Write(uint64_t time_us, const Ranking& ranking) = 0;

protected:
    static constexpr double MILLIGAUSS_PER_GAUSS = 1000;

    /// Degrees per second.
    static constexpr double InitialGyroBiasUncertainty = 2.5;

    /// How far the yaw of a vehicle that points where it goes may be from its course.
    static constexpr double COURSE_ERROR_RAD = radians(45.0);

    /// In a manoeuvre, errors of timing show as noise in proportion to the acceleration.
    static constexpr double HORIZONTAL_NOISE_PER_ACCEL = 0.05;
    static constexpr double VERTICAL_NOISE_PER_ACCEL = 0.07;

    struct YawObservation {
        double yaw_rad = 0;
        double variance = 0;
        rotationOrder order = rotationOrder::TAIT_BRYAN_321;
    };

    /// Why the yaw is taken from the compass again, off the ground.
    enum class Realignment : uint8_t {
        NONE,
        INTERIM, ///< the vehicle is leaving a magnetic anomaly
        FINAL,   ///< it has risen clear of the ground
    };

    /// Each observation has a variance for its gain, and one for its consistency test.
    struct VelPosNoise {
        VelPosVector gain{};
        VelPosVector test{};
    };

    struct Buffers {
        ekf_imu_buffer<imu_elements> storedIMU;
        ekf_ring_buffer<gps_elements> storedGPS;
        ekf_ring_buffer<mag_elements> storedMag;
        ekf_ring_buffer<baro_elements> storedBaro;
        ekf_ring_buffer<tas_elements> storedTAS;
        ekf_ring_buffer<of_elements> storedOF;
        ekf_ring_buffer<range_elements> storedRange;
        ekf_ring_buffer<rng_bcn_elements> storedRangeBeacon;
        ekf_ring_buffer<ext_nav_elements> storedExtNav;
        ekf_ring_buffer<ext_nav_vel_elements> storedExtNavVel;
    };

    Lane(const LaneDesign& design, SharedState& shared, const CommonParameters& params);

    virtual void CovarianceInit() = 0;

    /// The states that a measurement may correct.
    virtual StateMask learned_states() const = 0;

    /// The measurement update. False, changing nothing, when it would make a variance negative.
    virtual bool fuse(const ScalarObservation& observation) = 0;

    virtual Jacobian field_jacobian(unsigned axis) const = 0;
    virtual Jacobian flow_rate_jacobian(unsigned axis, double range_m) const = 0;
    virtual bool can_fuse_declination(double innovation_variance, double variance) const = 0;
    virtual void fuse_compass_heading() = 0;

    /// The place from which positions are reported.
    virtual const Location& reported_origin() const = 0;

    uint32_t now_ms() const { return _imu.imuSampleTime_ms; }
    uint32_t age_ms(uint32_t time_ms) const { return now_ms() - time_ms; }
    uint32_t horizon_ms() const { return _imu.imuDataDelayed.time_ms; }
    void read_clock() { _imu.imuSampleTime_ms = uint32_t(_shared.imuSampleTime_us / 1000); }

    /// Half a step comes off as well as the delay, so that a measurement is fused in the step that is nearest to it.
    uint32_t stamp_ms(uint32_t time_ms, int32_t delay_ms) const
    {
        return time_ms - uint32_t(delay_ms) - _imu.localFilterTimeStep_ms / 2;
    }

    AidingMode aiding_mode() const { return _aiding.PV_AidingMode; }
    bool gpsGoodToAlign() const { return _gps.alignment_checks.gpsGoodToAlign(); }
    bool gpsAccuracyGood() const { return _gps.flight_checks.gpsAccuracyGood(); }
    bool useAirspeed() const { return _dal.airspeed_sensor_enabled(); }
    bool takeOffDetected() const { return _flight.inFlight; }
    double rngOnGnd() const { return _height.range_intake.rngOnGnd(); }
    double terrainState() const { return _terrain.estimator.terrainState; }
    double height_above_terrain_m() const { return terrainState() - _states.position.z; }
    double tilt_cosine() const { return _strapdown.prevTnb[2][2]; }
    output_elements solution() const { return {_states.quat, _states.velocity, _states.position}; }

    /// A sensor's place in the body as seen from the IMU.
    Vector3d lever_arm(const Vector3d& body_offset_m) const { return body_offset_m - _imu.accelPosOffset; }
    Vector3d to_earth(const Vector3d& body_vector) const { return _strapdown.prevTnb.mul_transpose(body_vector); }

    // lane.cpp
    void bind(uint8_t imu, uint8_t core);
    bool create_yaw_estimator();
    bool lacks_gps_to_start();
    void restart_common_state();
    void restart_if_useless();
    bool assume_zero_sideslip() const;
    bool has_climbed_away() const;
    void note_the_ground();
    bool yields_to_magnetometer(bool& delayed) const;

    // inertial.cpp
    void select_imu();
    void learnInactiveBiases();
    void read_imu_sample();
    imu_elements store_step();
    void recall_step();
    /// Whether a sample of this time was taken after a reset of the gyro bias that waits for the horizon.
    bool is_after_gyro_bias_reset(uint32_t time_ms) const;
    void reset_gyro_bias_when_due();
    /// Zeroes the gyro bias states, and leaves them uncorrelated and nearly certain.
    virtual void zero_gyro_bias() = 0;
    Vector3d correctDeltaAngle(const imu_elements& imu) const;
    Vector3d correctDeltaVelocity(const imu_elements& imu) const;
    Vector3d UpdateStrapdownEquationsNED();
    void ConstrainStates(double accel_bias_limit_mss);
    void add_random_walk(StateRange states, double dt, float noise);
    void add_field_and_wind_noise(double dt_s);
    void calcOutputStates();

    // compass.cpp
    bool has_usable_compass() const;
    bool gives_up_on_compasses();
    void read_compass(bool may_leave_a_disagreeing_one);
    void tryChangeCompass();
    void forget_body_field();
    bool uses_table_field() const;
    double MagDeclination() const;
    void getEarthFieldTable(const Location& location);
    void MagTableConstrain();
    void update_field_learning(CommonParameters::MagCal mode);
    bool serve_body_field_reset();
    void update_compass_timeout();
    void fuse_compass_sample();
    void FuseMagnetometer();
    void FuseDeclination(double declErr);
    void record_learned_field();
    void reset_field_states(const Vector3d& measured_in_earth_axes);
    void alignMagStateDeclination();
    void recordMagReset();

    // yaw.cpp
    rotationOrder bestRotationOrder() const { return best_rotation_order(_strapdown.prevTnb.column(2)); }
    bool fuse_yaw(const Jacobian& H, const YawObservation& measured);
    Realignment request_due_yaw_reset(bool may_start);
    bool is_turning_slowly();
    bool has_left_magnetic_anomaly() const;
    void conclude_compass_alignment(bool was_aligned, Realignment realignment);
    std::optional<double> course_to_align_to() const;
    double turn_to(double yaw_rad, rotationOrder order);
    void recordYawReset();
    void control_yaw_estimator(bool may_start);
    bool EKFGSF_getYaw(double& yaw_rad, double& yaw_variance) const;
    void feed_yaw_estimator();
    bool yaw_reset_is_requested() const;
    void record_yaw_estimator_reset(bool overrules_compass);

    // gps.cpp
    bool take_gps_message();
    void check_gps_quality();
    void request_yaw_reset_if_anomalous(bool yaw_inconsistent);
    void store_gps_sample();
    void align_to_gps(const Location& location);
    void recall_gps();
    void CorrectGPSForAntennaOffset(gps_elements& gps) const;
    gps_elements newest_gps_at_imu() const;
    Vector2d position_of(const gps_elements& gps) const;
    void setOrigin(const Location& origin);
    Location location_at(const Vector2d& position_m) const;
    Vector2d origin_offset_m() const;
    void correctEkfOriginHeight();

    // external_nav.cpp
    std::optional<uint32_t> store_pose(const QX_DAL::ExtNavPose& pose);
    void recall_ext_nav();
    void CorrectExtNavForSensorOffset(ext_nav_elements& sample) const;
    void CorrectExtNavVelForSensorOffset(ext_nav_vel_elements& sample) const;
    void announce_ext_nav_aiding() const;

    // height.cpp
    void recall_range();
    double range_to_imu_m(const Vector3d& body_offset_m) const;
    void readBaroData(double least_height_m = -HUGE_VAL);
    void prefer_height_source(SourceZ configured, bool trusts_unknown_speed);
    void switch_with_rangefinder(SourceZ configured, bool trusts_unknown_speed);
    bool height_source_is_ready(SourceZ source) const;
    bool height_source_is_lost(SourceZ source) const;
    void follow_idle_height_sources();
    void calcFiltBaroOffset();
    bool observe_onboard_height();
    bool height_has_timed_out() const;
    bool in_ground_effect() const { return _dal.get_takeoff_expected() || _dal.get_touchdown_expected(); }

    // pos_vel.cpp
    static double velocity_variance(double noise_ms) { return sq(constrain_value(noise_ms, 0.05, 5.0)); }
    bool postpones_vel_pos_fusion();
    void observe_velocity(const Vector3d& velocity_ms);
    void observe_position(const Vector2d& position_m);
    void jump_to_observed_position(bool from_gps);
    VelPosNoise vel_pos_noise(double accel_mss) const;
    double vel_pos_innovation(unsigned observation) const;
    double vel_pos_test_ratio(unsigned first, unsigned last, const VelPosNoise& noise, double gate_percent) const;
    bool position_passes(const VelPosNoise& noise);
    bool position_is_too_uncertain() const;
    bool height_passes(const VelPosNoise& noise);
    bool is_to_be_fused(unsigned observation) const;
    ScalarObservation vel_pos_observation(unsigned observation, const VelPosNoise& noise, double dead_zone_m);
    void hold_position();
    void set_velocity_ne(const Vector2d& velocity_ms, double error_ms);
    void set_position_ne(const Vector2d& position_m);
    void reset_position_to_gps();
    void reset_position_to_beacons();
    void reset_position_to_ext_nav();
    void ResetPositionNE(const Vector2d& position_m);
    void ResetPositionD(double down_m);
    void reset_height(bool gps_gives_climb, bool ext_nav_gives_climb);
    void reset_climb_variance();

    // flow.cpp
    bool select_flow(bool for_navigation, StateMask corrected);
    void EstimateTerrainOffset(const of_elements* flow);
    bool FuseOptFlow(const of_elements& flow, StateMask corrected);
    bool is_within_flow_limit(const of_elements& flow) const;
    double flow_variance() const;
    bool navigates_by_flow() const { return aiding_mode() == AID_RELATIVE && _flow.flowDataValid; }
    void flow_speed_limits(float& ground_speed_limit_ms, float& velocity_gain_scale) const;
    bool flow_height_limit(bool height_is_from_rangefinder, float& height_m) const;

    // beacons.cpp
    bool recall_beacon_range();
    void readRngBcnData(const QX_DAL_Beacon& beacons);
    void check_beacon_alignment(const QX_DAL_Beacon& beacons);
    Vector3d beacon_position() const;
    double beacon_variance() const;
    void fuse_beacon_range(const Vector3d& from_beacon_m, double predicted_m, StateMask corrected);
    void report_beacon(const RangeInnovation& result);
    void announce_beacon_aiding() const;

    // air_data.cpp
    void read_airspeed(uint32_t least_interval_ms, uint32_t delay_ms, double variance);
    void FuseAirspeed(StateMask corrected);
    std::optional<ScalarObservation> air_data_observation(const Jacobian& H, double innovation, double variance,
                                                          Health::Fault fault, StateMask corrected);
    void start_wind_along_heading(double variance);

    // outputs.cpp
    bool getGPSLLH(Location& location) const;
    double down_position_m() const;
    double navigation_error_score() const;
    float terrain_level() const;

    // log.cpp
    void log_solution(uint64_t time_us, LogMessages id) const;
    void log_innovations(uint64_t time_us, LogMessages id, const Ranking& ranking) const;
    void log_health(uint64_t time_us, LogMessages id, uint8_t primary, double tilt_error_rad,
                    uint16_t gps_checks) const;
    void log_terrain(uint64_t time_us, LogMessages id) const;
    void log_quaternion(uint64_t time_us, LogMessages id) const;
    void log_beacon(uint64_t time_us, LogMessages id, const Vector3d& receiver_m);
    void log_timing(uint64_t time_us, LogMessages id);
    uint8_t logged_index() const { return _dal.logging_core(core_index); }

    // What follows outlasts a restart of the lane.
    const LaneDesign& _design;
    SharedState& _shared;
    const CommonParameters& _params;
    QX_DAL& _dal = QX::dal();

    uint8_t imu_index = 0;
    uint8_t core_index = 0;
    uint8_t gyro_index_active = 0;
    uint8_t accel_index_active = 0;
    bool statesInitialised = false;
    bool startPredictEnabled = false;
    bool terrainHgtStable = false;

    Buffers _buffers;
    OutputPredictor _output;
    std::unique_ptr<EKFGSF_yaw> yawEstimator;

private:
    /// Lets tests see the covariance, and feed the flow buffer, which no sensor of this vehicle fills.
    friend struct ::LaneProbe;

    void forget_everything();
};

} // namespace ekf
