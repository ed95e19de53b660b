#pragma once

#include "estimation/dal/dal.h"
#include "estimation/ekf3/lane_state.h"
#include "estimation/ekf_common/output_predictor.h"
#include "estimation/ekf_common/status_report.h"
#include "estimation/ekf_common/yaw_estimator.h"

/// One lane of NavEKF3: an extended Kalman filter of 24 states, bound to one IMU.
///
/// Sensors report late, each by its own delay, so the filter runs in the past, at the fusion time horizon. IMU samples
/// are joined into steps of about 12 ms and wait in a history as long as the longest delay; measurements wait in
/// buffers until the horizon reaches them, and are then fused one scalar at a time. An output predictor carries the
/// result to the present. Only the front end includes this header; it documents the queries. Main thread only.
class NavEKF3_core : private ekf3::LaneState {
public:
    /// How the front end rates the lane, for the log.
    struct Ranking {
        float relative_error = 0;
        float error_score = 0;
        uint8_t primary = 0;
    };

    explicit NavEKF3_core(ekf3::Shared& shared) : _shared(shared), _params(shared.params), _sources(shared.sources) {}

    /// Sizes and allocates the buffers. False means that it is to be tried again.
    bool setup_core(uint8_t imu, uint8_t core);

    /// Reads the sensors for a second, and then starts from the accelerometer's tilt. True once the lane can run.
    bool InitialiseFilterBootstrap();

    /// For every IMU sample. Without `predict` the lane puts off a step that is due for as long as it can.
    void UpdateFilter(bool predict);

    void resetGyroBias();
    bool resetHeightDatum();
    bool setOriginLLH(const Location& origin);
    void setTerrainHgtStable(bool stable) { terrainHgtStable = stable; }
    void EKFGSF_requestYawReset() { _gsf.EKFGSF_yaw_reset_request_ms = now_ms(); }

    void writeExtNavData(const QX_DAL::ExtNavPose& pose);
    void writeExtNavVelData(const QX_DAL::ExtNavVelocity& velocity);
    void writeBodyFrameOdom(const QX_DAL::BodyOdometry& odometry);

    bool healthy() const;

    /// Above 1 when the measurements disagree with the lane; 0 until it is aligned.
    float errorScore() const;
    bool have_aligned_tilt() const { return _align.tiltAlignComplete; }
    bool have_aligned_yaw() const { return _align.yawAlignComplete; }
    bool use_compass() const;
    bool using_external_yaw() const;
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
    bool getLLH(Location& location) const;
    bool getOriginLLH(Location& origin) const;
    bool getHAGL(float& height_m) const;
    Vector3f getGyroBias() const { return (_states.gyro_bias / _imu.dtEkfAvg).to_float(); }
    Vector3f getAccelBias() const { return (_states.accel_bias / _imu.dtEkfAvg).to_float(); }
    Vector3f getWind() const { return {_states.wind_vel.to_float(), 0}; }
    bool getAirSpdVec(Vector3f& velocity_ms) const;
    Vector3f getMagNED() const { return (_states.earth_magfield * MILLIGAUSS_PER_GAUSS).to_float(); }
    Vector3f getMagXYZ() const { return (_states.body_magfield * MILLIGAUSS_PER_GAUSS).to_float(); }
    bool getMagOffsets(uint8_t compass_index, Vector3f& offsets_mgauss) const;
    void getInnovations(Vector3f& velocity, Vector3f& position, Vector3f& mag, float& airspeed, float& yaw) const;
    ekf::InnovationLevels getVariances() const;
    bool getVelInnovationsAndVariancesForSource(ekf3::SourceXY source, Vector3f& innovations,
                                                Vector3f& variances) const;

    /// Writes the limits only while there are any.
    void getEkfControlLimits(float& ground_speed_limit_ms, float& velocity_gain_scale) const;
    bool getHeightControlLimit(float& height_m) const;
    const ekf3::Resets& resets() const { return _resets; }

    void send_status_report(mavlink_channel_t chan) const;
    void Log_Write(uint64_t time_us, const Ranking& ranking);

private:
    /// Lets tests see the covariance, and feed the buffers that no sensor of this vehicle fills.
    friend struct LaneProbe;

    using Parameters = ekf3::Parameters;

    static constexpr double MILLIGAUSS_PER_GAUSS = 1000;

    /// Degrees per second.
    static constexpr double InitialGyroBiasUncertainty = 2.5;

    /// DEFAULT is the first of these that has recent data.
    enum class resetDataSource : uint8_t { DEFAULT = 0, GPS = 1, RNGBCN = 2, EXTNAV = 7 };

    enum class yawFusionMethod : uint8_t {
        MAGNETOMETER = 0,
        GPS = 1,
        GSF = 2,
        STATIC = 3,    ///< the yaw at which the vehicle came to rest
        PREDICTED = 4, ///< the filter's own, which only keeps the variance from growing
        EXTNAV = 5,
    };

    struct YawObservation {
        double yaw_rad = 0;
        double variance = 0;
        rotationOrder order = rotationOrder::TAIT_BRYAN_321;
    };

    /// Each observation has a variance for its gain, and one for its consistency test.
    struct VelPosNoise {
        ekf3::VelPosVector gain{};
        ekf3::VelPosVector test{};
    };

    struct Buffers {
        ekf_imu_buffer<imu_elements> storedIMU;
        ekf_ring_buffer<ekf3::gps_elements> storedGPS;
        ekf_ring_buffer<ekf3::mag_elements> storedMag;
        ekf_ring_buffer<ekf3::baro_elements> storedBaro;
        ekf_ring_buffer<ekf3::drag_elements> storedDrag;
        ekf_ring_buffer<ekf3::tas_elements> storedTAS;
        ekf_ring_buffer<of_elements> storedOF;
        ekf_ring_buffer<ekf3::vel_odm_elements> storedBodyOdm;
        ekf_ring_buffer<ekf3::wheel_odm_elements> storedWheelOdm;
        ekf_ring_buffer<ekf3::yaw_elements> storedYawAng;
        ekf_ring_buffer<range_elements> storedRange;
        ekf_ring_buffer<ekf3::rng_bcn_elements> storedRangeBeacon;
        ekf_ring_buffer<ekf3::ext_nav_elements> storedExtNav;
        ekf_ring_buffer<ekf3::ext_nav_vel_elements> storedExtNavVel;
        ekf_ring_buffer<ekf3::yaw_elements> storedExtNavYawAng;
    };

    uint32_t now_ms() const { return _imu.imuSampleTime_ms; }
    uint32_t age_ms(uint32_t time_ms) const { return now_ms() - time_ms; }
    uint32_t horizon_ms() const { return _imu.imuDataDelayed.time_ms; }

    /// Half a step comes off as well as the delay, so that a measurement is fused in the step that is nearest to it.
    uint32_t stamp_ms(uint32_t time_ms, int32_t delay_ms) const
    {
        return time_ms - uint32_t(delay_ms) - _imu.localFilterTimeStep_ms / 2;
    }

    ekf3::AidingMode aiding_mode() const { return _aiding.PV_AidingMode; }
    bool gpsGoodToAlign() const { return _gps.alignment_checks.gpsGoodToAlign(); }
    bool gpsAccuracyGood() const { return _gps.flight_checks.gpsAccuracyGood(); }
    bool takeOffDetected() const { return _flight.inFlight; }
    double rngOnGnd() const { return _height.range_intake.rngOnGnd(); }
    double terrainState() const { return _terrain.estimator.terrainState; }
    double tilt_cosine() const { return _strapdown.prevTnb[2][2]; }
    output_elements solution() const { return {_states.quat, _states.velocity, _states.position}; }

    /// A sensor's place in the body as seen from the IMU.
    Vector3d lever_arm(const Vector3d& body_offset_m) const { return body_offset_m - _imu.accelPosOffset; }
    Vector3d to_earth(const Vector3d& body_vector) const { return _strapdown.prevTnb.mul_transpose(body_vector); }

    // core.cpp
    std::optional<uint32_t> longest_sensor_delay_ms();
    void report_waiting_for_gps();
    bool allocate_buffers(uint32_t delay_ms);
    bool create_yaw_estimator();
    void initialise();
    void InitialiseVariables();
    void InitialiseVariablesMag();
    void run_step();
    void restart_if_useless();
    void update_sensor_selection();
    void update_mag_selection();
    void update_airspeed_selection();
    bool prefers_own(Parameters::Affinity sensor, uint8_t sensor_count) const;

    // inertial.cpp
    void readIMUData();
    void select_imu();
    void read_imu_sample();
    void advance_horizon();
    void learnInactiveBiases();
    void updateMovementCheck();
    Vector3d correctDeltaAngle(const imu_elements& imu) const;
    Vector3d correctDeltaVelocity(const imu_elements& imu) const;
    void UpdateStrapdownEquationsNED();
    void ConstrainStates();
    void calcOutputStates();
    void detect_launch();

    // covariance.cpp
    void CovarianceInit();
    void CovariancePrediction();
    void reset_attitude_covariance(const Vector3d& rotVarVec);
    void serve_field_variance_resets();
    void update_accel_bias_observability();
    void add_process_noise(double dt_s);
    void ConstrainVariances();
    void constrain_vertical_variances();
    void constrain_accel_bias_variances();
    void reset_climb_variance();
    double initial_gyro_bias_variance() const;
    double initial_accel_bias_variance() const;
    void calcTiltErrorVariance();
    ekf::StateMask learned_states() const;
    ekf::StateMask learned_states_unless_aliased() const;
    bool fuse(const ekf::ScalarObservation& observation);
    bool yields_to_magnetometer(bool& delayed) const;

    // control.cpp
    void controlFilterModes();
    void detectFlight();
    bool has_left_the_ground() const;
    void setWindMagStateLearningMode();
    void update_wind_learning();
    void start_wind_states();
    void update_field_learning();
    void update_bias_learning();
    void updateStateIndexLim();
    Parameters::MagCal effective_magCal() const;
    void checkAttitudeAlignmentStatus();
    bool assume_zero_sideslip() const;
    bool useAirspeed() const { return _dal.airspeed_sensor_enabled(); }
    void updateFilterStatus();

    // aiding.cpp
    void setAidingMode();
    void checkGyroCalStatus();
    void drop_aiding_without_yaw();
    ekf3::AidingMode next_aiding_mode();
    bool absolute_aiding_is_lost();
    void stop_aiding();
    void start_relative_aiding();
    void start_absolute_aiding();
    void start_ext_nav_aiding();
    bool readyToUseGPS() const;
    bool readyToUseRangeBeacon() const;
    bool readyToUseExtNav() const;
    bool readyToUseOptFlow() const;
    bool readyToUseBodyOdm() const;

    // gps.cpp
    void readGpsData();
    void check_gps_quality();
    void request_yaw_reset_if_anomalous(bool yaw_inconsistent);
    void align_to_gps(const Location& location);
    void readGpsYawData();
    void writeEulerYawAngle(double yaw_rad, double error_rad, uint32_t time_ms, rotationOrder order);
    void CorrectGPSForAntennaOffset(ekf3::gps_elements& gps) const;
    Vector2d position_of(const ekf3::gps_elements& gps) const;
    void setOrigin(const Location& origin);
    void moveEKFOrigin();
    Location location_at(const Vector2d& position_m) const;
    Vector2d origin_offset_m() const;
    void correctEkfOriginHeight();

    // compass.cpp
    void readMagData();
    void tryChangeCompass();
    void forget_body_field();
    bool uses_table_field() const;
    double MagDeclination() const;
    void getEarthFieldTable(const Location& location);
    void checkUpdateEarthField();
    void MagTableConstrain();
    void select_compass_fusion(ekf3::SourceHeading source);
    void FuseMagnetometer();
    void FuseDeclination(double declErr);
    void record_learned_field();
    void resetMagFieldStates();
    void alignMagStateDeclination();
    void recordMagReset();
    bool learnMagBiasFromGPS();

    // yaw_fusion.cpp
    void SelectMagFusion();
    void steer_without_yaw_sensor(ekf3::SourceHeading source);
    bool select_gps_yaw();
    bool falls_back_to_compass(bool gps_yaw_fused);
    void select_ext_nav_yaw(bool recalled);
    bool needs_yaw_alignment() const { return !_align.yawAlignComplete || _yaw.yaw_source_reset; }
    void hold_unaligned_yaw();
    std::optional<YawObservation> yaw_observation(yawFusionMethod method) const;
    bool fuseEulerYaw(yawFusionMethod method);
    rotationOrder bestRotationOrder() const { return ekf::best_rotation_order(_strapdown.prevTnb.column(2)); }

    // yaw_resets.cpp
    void controlMagYawReset();
    bool is_turning_slowly();
    bool has_left_magnetic_anomaly() const;
    void setYawFromMag();
    void alignYawAngle(const ekf3::yaw_elements& yaw);
    void realignYawGPS();
    void resetQuatStateYawOnly(double yaw_rad, double yaw_variance, rotationOrder order);
    void recordYawReset();
    void control_yaw_estimator();
    bool yaw_estimator_has_gps() const;
    void runYawEstimatorPrediction();
    void runYawEstimatorCorrection();
    bool EKFGSF_getYaw(double& yaw_rad, double& yaw_variance) const;
    bool EKFGSF_resetMainFilterYaw(bool emergency);

    // height.cpp
    void selectHeightForFusion();
    void recall_range();
    double range_to_imu_m(const Vector3d& body_offset_m) const;
    void readBaroData();
    void choose_height_source();
    void switch_with_rangefinder(ekf3::SourceZ configured);
    bool height_source_is_ready(ekf3::SourceZ source) const;
    bool height_source_is_lost(ekf3::SourceZ source) const;
    void calcFiltBaroOffset();
    bool observe_height();
    void observe_ext_nav_height();
    bool in_ground_effect() const { return _dal.get_takeoff_expected() || _dal.get_touchdown_expected(); }

    // pos_vel_fusion.cpp
    void SelectVelPosFusion();
    void recall_velocity_and_position();
    ekf3::PosVelFusion::SourceInnovations CalculateVelInnovationsAndVariances(const Vector3d& velocity_ms,
                                                                              double noise_ms) const;
    void observe_velocity(const Vector3d& velocity_ms);
    void observe_position(const Vector2d& position_m);
    void follow_position_source(bool from_gps);
    void observe_without_aiding();
    void FuseVelPosNED();
    VelPosNoise vel_pos_noise() const;
    double vel_pos_innovation(unsigned observation) const;
    double vel_pos_test_ratio(unsigned first, unsigned last, const VelPosNoise& noise, double gate_percent) const;
    void check_accel_aliasing(const VelPosNoise& noise);
    void test_position(const VelPosNoise& noise);
    void test_velocity(const VelPosNoise& noise);
    void reset_velocity_instead_of_fusing();
    void test_height(const VelPosNoise& noise);
    void fuse_vel_pos(unsigned observation, double variance);
    ekf::StateMask states_corrected_by(unsigned observation) const;

    // resets.cpp
    void ResetVelocity(resetDataSource source);
    void ResetPosition(resetDataSource source);
    void ResetPositionNE(const Vector2d& position_m);
    void ResetPositionD(double down_m);
    void ResetHeight();
    bool resets_to(resetDataSource candidate, resetDataSource asked, uint32_t last_data_ms) const;
    ekf3::gps_elements newest_gps_at_imu() const;

    // external_nav.cpp
    void CorrectExtNavForSensorOffset(ekf3::ext_nav_elements& sample) const;
    void CorrectExtNavVelForSensorOffset(ekf3::ext_nav_vel_elements& sample) const;
    void SelectBodyOdomFusion();
    void FuseBodyVel();

    // flow.cpp
    void SelectFlowFusion();
    void EstimateTerrainOffset(const of_elements* flow);
    void FuseOptFlow(const of_elements& flow);
    bool flow_is_for_navigation() const;
    bool is_within_flow_limit(const of_elements& flow) const;
    double flow_variance() const;
    bool navigates_by_flow() const { return aiding_mode() == ekf3::AID_RELATIVE && _flow.flowDataValid; }
    double height_above_terrain_m() const { return terrainState() - _states.position.z; }

    // beacons.cpp
    void SelectRngBcnFusion();
    void readRngBcnData(const QX_DAL_Beacon& beacons);
    void check_beacon_alignment(const QX_DAL_Beacon& beacons);
    void FuseRngBcn();
    void FuseRngBcnStatic();
    void update_beacon_height_offset(const Vector2d& position_m, bool aligning);
    Vector3d beacon_position() const;
    double beacon_variance() const;
    void report_beacon(const ekf3::RangeInnovation& result);

    // air_data.cpp
    void SelectTasFusion();
    void readAirSpdData();
    void FuseAirspeed();
    void SelectBetaDragFusion();
    void FuseSideslip();
    void SampleDragData(const imu_elements& imu);
    void FuseDragForces(const ekf3::drag_elements& sample);
    std::optional<ekf::ScalarObservation> air_data_observation(const ekf::Jacobian& H, double innovation,
                                                               double variance, ekf3::Health::Fault fault);

    // outputs.cpp
    bool getGPSLLH(Location& location) const;
    double down_position_m() const;

    // log.cpp
    void log_solution(uint64_t time_us) const;
    void log_environment(uint64_t time_us) const;
    void log_innovations(uint64_t time_us, const Ranking& ranking) const;
    void log_health(uint64_t time_us, const Ranking& ranking) const;
    void log_terrain(uint64_t time_us) const;
    void log_beacon(uint64_t time_us);
    void log_odometry(uint64_t time_us);
    void log_variances(uint64_t time_us);
    void log_timing(uint64_t time_us);
    uint8_t logged_index() const { return _dal.logging_core(core_index); }

    // What follows outlasts a restart of the lane.
    ekf3::Shared& _shared;
    const Parameters& _params;
    const QX_NavEKF_Source& _sources;
    QX_DAL& _dal = QX::dal();

    uint8_t imu_index = 0;
    uint8_t core_index = 0;
    uint8_t gyro_index_active = 0;
    uint8_t accel_index_active = 0;
    bool statesInitialised = false;
    bool startPredictEnabled = false;
    bool terrainHgtStable = false;

    Buffers _buffers;
    ekf::OutputPredictor _output;
    std::unique_ptr<EKFGSF_yaw> yawEstimator;

    std::optional<uint32_t> _first_bootstrap_ms;
    uint32_t _last_gps_wait_report_ms = 0;
    uint32_t _last_variance_log_ms = 0;
};
