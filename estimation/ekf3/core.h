/*
 * Estimates the vehicle's motion from one IMU, correcting the prediction with whatever aiding
 * sensors the active sources name. The front end calls setup_core() until it succeeds, then
 * InitialiseFilterBootstrap() until it returns true, and UpdateFilter() on each frame. When a step
 * is due, run_step() predicts the states and the covariance, then lets the Select functions fuse
 * measurements one sensor after another. They all work on the same states and covariance, so their
 * order is part of the design. A restart replaces the LaneState base, while the members declared
 * at the end of the class stay.
 */
#pragma once

#include "estimation/ekf3/lane_state.h"
#include "estimation/ekf_common/lane/lane.h"

/// One lane of NavEKF3. The attitude quaternion is among its states, its steps are about 12 ms long, and it takes each
/// part of its solution from the sensor that the active source set names.
class NavEKF3_core final : public ekf::Lane, private ekf3::LaneState {
public:
    explicit NavEKF3_core(ekf3::Shared& shared);

    // Has to succeed before the bootstrap, because it binds the lane to its IMU and gives the
    // buffers their memory.
    bool setup_core(uint8_t imu, uint8_t core) override;

    /// Reads the sensors for a second first.
    bool InitialiseFilterBootstrap() override;
    // Until the bootstrap has initialised the states, this only records predict and returns.
    void UpdateFilter(bool predict) override;

    bool setOriginLLH(const Location& origin) override;
    void writeExtNavData(const QX_DAL::ExtNavPose& pose) override;
    // Not part of the ekf::Lane interface, so NavEKF3 casts its lanes to this class to reach it.
    // The same goes for using_external_yaw() and getVelInnovationsAndVariancesForSource().
    void writeBodyFrameOdom(const QX_DAL::BodyOdometry& odometry);

    // Lower is better. NavEKF3 sums up the differences between lanes, and a score above 1 on the
    // primary lets it switch to a lane with only a small lead.
    float errorScore() const override;
    bool use_compass() const override;
    bool using_external_yaw() const;
    bool getLLH(Location& location) const override;
    bool getVelInnovationsAndVariancesForSource(ekf3::SourceXY source, Vector3f& innovations,
                                                Vector3f& variances) const;
    void getEkfControlLimits(float& ground_speed_limit_ms, float& velocity_gain_scale) const override;
    bool getHeightControlLimit(float& height_m) const override;

    void send_status_report(mavlink_channel_t chan) const override;
    // The ranking comes from the front end, since a lane does not know how it compares with the
    // others.
    void Log_Write(uint64_t time_us, const Ranking& ranking) override;

private:
    /// Lets tests feed the wheel odometry, which no sensor of this vehicle does, and run the covariance's steps alone.
    friend struct CoreProbe;

    using Parameters = ekf3::Parameters;

    /// DEFAULT is the first of these that has recent data.
    enum class resetDataSource : uint8_t { DEFAULT = 0, GPS = 1, RNGBCN = 2, EXTNAV = 7 };

    // Tells fuseEulerYaw() and yaw_observation() where the yaw comes from, so that one fusion
    // serves every source.
    enum class yawFusionMethod : uint8_t {
        MAGNETOMETER = 0,
        GPS = 1,
        GSF = 2,
        STATIC = 3,    ///< the yaw at which the vehicle came to rest
        PREDICTED = 4, ///< the filter's own, which only keeps the variance from growing
        EXTNAV = 5,
    };

    // core.cpp
    std::optional<uint32_t> longest_sensor_delay_ms();
    void report_waiting_for_gps();
    bool allocate_buffers(uint32_t delay_ms);
    void initialise();
    void InitialiseVariables();
    void InitialiseVariablesMag();
    void run_step();
    void update_sensor_selection();
    void update_mag_selection();
    void update_airspeed_selection();
    bool prefers_own(Parameters::Affinity sensor, uint8_t sensor_count) const;

    // inertial.cpp
    void readIMUData();
    void advance_horizon();
    void predict_states();
    void updateMovementCheck();
    void detect_launch();

    // covariance.cpp
    void CovarianceInit() override;
    void CovariancePrediction();
    // Sets the bias to zero and shrinks its variance with it. A variance left large would let the
    // next measurements pull the bias away from the calibrated value.
    void zero_gyro_bias() override;
    void reset_attitude_covariance(const Vector3d& rotVarVec);
    void serve_field_variance_resets();
    void update_accel_bias_observability();
    void add_process_noise(double dt_s);
    // Runs after each prediction and again inside fuse(), so the limits hold before the next
    // measurement is weighed. The vertical velocity's collapse counter can therefore rise several
    // times within one step.
    void ConstrainVariances();
    void constrain_vertical_variances();
    // Expects no particular state beforehand, but while the bias is not being learned it
    // overwrites the variances with a tiny value instead of zero, unlike the other withheld
    // states.
    void constrain_accel_bias_variances();
    double initial_gyro_bias_variance() const;
    double initial_accel_bias_variance() const;
    void calcTiltErrorVariance();
    // The mask holds the states that a measurement may correct now. It changes with flight phase
    // and learning switches, so it has to be asked for anew, not kept.
    ekf::StateMask learned_states() const override;
    ekf::StateMask learned_states_unless_aliased() const;
    bool fuse(const ekf::ScalarObservation& observation) override;

    // control.cpp
    void controlFilterModes();
    void detectFlight();
    bool has_left_the_ground() const;
    void setWindMagStateLearningMode();
    void update_wind_learning();
    void start_wind_states();
    void update_bias_learning();
    // The limit is inclusive: CovariancePrediction() restores position covariances up to and
    // including that state, and fuse() passes the same limit to the scalar update.
    void updateStateIndexLim();
    Parameters::MagCal effective_magCal() const;
    void checkAttitudeAlignmentStatus();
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
    void readGpsYawData();
    void writeEulerYawAngle(double yaw_rad, double error_rad, uint32_t time_ms, rotationOrder order);
    void moveEKFOrigin();
    // The shared origin, not the lane's own in _origin, so that the answer does not depend on
    // which lane is primary.
    const Location& reported_origin() const override { return _shared.common_origin; }

    // compass.cpp
    void readMagData();
    void checkUpdateEarthField();
    void select_compass_fusion(ekf3::SourceHeading source);
    void fuse_compass_heading() override { fuseEulerYaw(yawFusionMethod::MAGNETOMETER); }
    ekf::Jacobian field_jacobian(unsigned axis) const override;
    bool can_fuse_declination(double innovation_variance, double variance) const override;
    void resetMagFieldStates();
    bool learnMagBiasFromGPS();

    // yaw_fusion.cpp
    void SelectMagFusion();
    void steer_without_yaw_sensor(ekf3::SourceHeading source);
    bool select_gps_yaw();
    bool falls_back_to_compass(bool gps_yaw_fused);
    void select_ext_nav_yaw(bool recalled);
    // True until the first alignment, and again while a change of yaw source still waits for its
    // reset.
    bool needs_yaw_alignment() const { return !_align.yawAlignComplete || _source_change.yaw_source_reset; }
    void hold_unaligned_yaw();
    std::optional<YawObservation> yaw_observation(yawFusionMethod method) const;
    bool fuseEulerYaw(yawFusionMethod method);

    // yaw_resets.cpp
    void controlMagYawReset();
    void setYawFromMag();
    void alignYawAngle(const ekf3::yaw_elements& yaw);
    void realignYawGPS();
    void resetQuatStateYawOnly(double yaw_rad, double yaw_variance, rotationOrder order);
    bool yaw_estimator_has_gps() const;
    void runYawEstimatorPrediction();
    // Comes after SelectVelPosFusion() within a step, while the estimator's prediction runs ahead
    // of all the fusions.
    void runYawEstimatorCorrection();
    bool EKFGSF_resetMainFilterYaw(bool emergency);

    // height.cpp
    void selectHeightForFusion();
    bool observe_height();
    void observe_ext_nav_height();

    // pos_vel_fusion.cpp
    void SelectVelPosFusion();
    void recall_velocity_and_position();
    ekf3::SourceInnovations CalculateVelInnovationsAndVariances(const Vector3d& velocity_ms, double noise_ms) const;
    void follow_position_source(bool from_gps);
    void observe_without_aiding();
    void FuseVelPosNED();
    void check_accel_aliasing(const VelPosNoise& noise);
    void test_position(const VelPosNoise& noise);
    void test_velocity(const VelPosNoise& noise);
    void reset_velocity_instead_of_fusing();
    void test_height(const VelPosNoise& noise);
    void fuse_vel_pos(unsigned observation, const VelPosNoise& noise);
    ekf::StateMask states_corrected_by(unsigned observation) const;

    // resets.cpp
    void ResetVelocity(resetDataSource source);
    void ResetPosition(resetDataSource source);
    void ResetHeight();
    bool resets_to(resetDataSource candidate, resetDataSource asked, uint32_t last_data_ms) const;

    // external_nav.cpp
    void SelectBodyOdomFusion();
    void FuseBodyVel();

    // flow.cpp
    void SelectFlowFusion();
    ekf::Jacobian flow_rate_jacobian(unsigned axis, double range_m) const override;
    bool flow_is_for_navigation() const;

    // beacons.cpp
    void SelectRngBcnFusion();
    void FuseRngBcn();
    void FuseRngBcnStatic();
    void update_beacon_height_offset(const Vector2d& position_m, bool aligning);

    // air_data.cpp
    void SelectTasFusion();
    void readAirSpdData();
    ekf::StateMask states_corrected_by_air_data() const;
    void SelectBetaDragFusion();
    void FuseSideslip();
    void SampleDragData(const imu_elements& imu);
    void FuseDragForces(const ekf3::drag_elements& sample);

    // log.cpp
    void log_environment(uint64_t time_us) const;
    void log_odometry(uint64_t time_us);
    void log_variances(uint64_t time_us);

    // What follows outlasts a restart of the lane. The first two are the base's, seen whole.
    ekf3::Shared& _shared;
    // Read through a reference, so a changed parameter counts from its next use. The delays are an
    // exception where buffer lengths are concerned: those stay as they are until setup_core() runs
    // again.
    const Parameters& _params;
    // A reference as well, so a switch of the active source set reaches the lane without any call
    // to it.
    const QX_NavEKF_Source& _sources;

    // These buffers get their length in allocate_buffers(). Inside LaneState they would lose it at
    // a restart, when that base is overwritten with a fresh one.
    ekf_ring_buffer<ekf3::drag_elements> storedDrag;
    // Has memory only if external navigation was enabled at setup, as has storedExtNavYawAng.
    // storedWheelOdm depends on the wheel encoder and storedYawAng on GNSS yaw in the same way.
    ekf_ring_buffer<ekf3::vel_odm_elements> storedBodyOdm;
    ekf_ring_buffer<ekf3::wheel_odm_elements> storedWheelOdm;
    ekf_ring_buffer<ekf3::yaw_elements> storedYawAng;
    ekf_ring_buffer<ekf3::yaw_elements> storedExtNavYawAng;

    // An optional, so that a start at 0 ms still counts as a start. InitialiseVariables() leaves
    // it alone, so a lane that has already waited its second does not wait again.
    std::optional<uint32_t> _first_bootstrap_ms;
    // Starting from zero holds back the first text until 10 s after boot.
    uint32_t _last_gps_wait_report_ms = 0;
    uint32_t _last_variance_log_ms = 0;
};
