#pragma once

#include "estimation/ekf2/models.h"
#include "estimation/ekf2/shared.h"
#include "estimation/ekf_common/lane/lane.h"

namespace ekf2 {

/// What a lane of this filter knows beside the common state. One assignment restarts it.
struct LaneState {
    /// The attitude corrections of the last velocity or position fusion, and a low-pass of their size. They die away as
    /// the tilt converges.
    Vector3d tiltErrVec;
    double tiltErrFilt = 1;

    uint32_t last_flight_sign_ms = 0;
    double takeoff_height_m = 0; ///< the barometer's, from before the downwash disturbed it

    uint32_t last_yaw_fusion_ms = 0;
    bool extNavYawResetRequest = false;
    bool extNavUsedForYaw = false;
    std::optional<uint32_t> last_compass_learning_ms;
};

} // namespace ekf2

/// One lane of NavEKF2. It estimates the error of its attitude as a rotation vector (see models.h), the gyros' scale
/// factors, and the bias of the Z accelerometer alone. Its steps are 10 ms long and its horizon lags by a fixed quarter
/// of a second. It navigates by whichever source of position turns up.
class NavEKF2_core final : public ekf::Lane, private ekf2::LaneState {
public:
    explicit NavEKF2_core(ekf2::Shared& shared);

    bool setup_core(uint8_t imu, uint8_t core) override;

    /// Starts at the first call, and is ready when the IMU history has filled.
    bool InitialiseFilterBootstrap() override;
    void UpdateFilter(bool predict) override;

    bool setOriginLLH(const Location& origin) override;
    void writeExtNavData(const QX_DAL::ExtNavPose& pose) override;

    float errorScore() const override;
    bool use_compass() const override { return has_usable_compass(); }
    bool isExtNavUsedForYaw() const { return extNavUsedForYaw; }
    bool getLLH(Location& location) const override;
    Vector3f getGyroScaleErrorPercentage() const;
    void getEkfControlLimits(float& ground_speed_limit_ms, float& velocity_gain_scale) const override;
    bool getHeightControlLimit(float& height_m) const override;

    /// The GNSS checks that fail, as they are logged.
    uint16_t getFilterGpsStatus() const;

    void send_status_report(mavlink_channel_t chan) const override;
    void Log_Write(uint64_t time_us, const Ranking& ranking) override;

private:
    using Parameters = ekf2::Parameters;

    // core.cpp
    bool allocate_buffers();
    void initialise();
    void InitialiseVariables();
    void InitialiseVariablesMag();
    void start_frame();
    void run_step();
    void readIMUData();
    void readGpsData();
    void adopt_common_origin();
    const Location& reported_origin() const override { return _origin.EKF_origin; }

    // covariance.cpp
    void CovarianceInit() override;
    void CovariancePrediction();
    void zero_gyro_bias() override;
    void ConstrainVariances();
    void set_yaw_variance(double variance);
    ekf::StateMask learned_states() const override;
    bool fuse(const ekf::ScalarObservation& observation) override { return correct(observation).has_value(); }
    std::optional<Vector3d> correct(const ekf::ScalarObservation& observation);

    // control.cpp
    void controlFilterModes();
    void detectFlight();
    void detect_forward_flight();
    void setWindMagStateLearningMode();
    void update_wind_learning();
    void checkAttitudeAlignmentStatus();
    void updateFilterStatus();

    // aiding.cpp
    void setAidingMode();
    ekf::AidingMode next_aiding_mode();
    bool checkGyroCalStatus();
    bool is_stable();
    bool readyToUseGPS() const;
    bool readyToUseRangeBeacon() const { return _beacons.rngBcnGoodToAlign && _beacons.rngBcnDataToFuse; }
    bool readyToUseExtNav() const { return _align.tiltAlignComplete && _ext_nav.extNavDataToFuse; }
    bool flow_is_for_navigation() const;
    bool readyToUseOptFlow() const;
    bool absolute_aiding_is_lost();
    void start_absolute_aiding();

    // height.cpp
    void selectHeightForFusion();
    void read_barometer();
    bool lifts_off_vertically() const { return _dal.get_takeoff_expected() && !assume_zero_sideslip(); }
    void choose_height_source();
    bool observe_height();
    void observe_ext_nav_height(double least_error_m);
    void ResetHeight();

    // pos_vel_fusion.cpp
    void SelectVelPosFusion();
    void request_observations(bool gps_due, bool ext_nav_due);
    void FuseVelPosNED();
    void check_accel_aliasing(const VelPosNoise& noise);
    void test_position(const VelPosNoise& noise);
    void test_velocity(const VelPosNoise& noise);
    void test_height(const VelPosNoise& noise);
    void fuse_vel_pos(unsigned observation, const VelPosNoise& noise);
    void ResetVelocity();
    void ResetPosition();

    // yaw.cpp
    void SelectMagFusion();
    void steer_without_compass();
    void readMagData();
    void wait_out_compass_learning();
    void use_ext_nav_yaw();
    YawObservation yaw_observation() const;
    void fuseEulerYaw();
    void fuse_compass_heading() override { fuseEulerYaw(); }
    ekf::Jacobian field_jacobian(unsigned axis) const override { return ekf2::magnetometer_jacobian(_states, axis); }
    bool can_fuse_declination(double innovation_variance, double variance) const override
    {
        return innovation_variance >= variance;
    }
    void controlMagYawReset();
    void align_yaw_to_ext_nav();
    void calcQuatAndFieldStates(bool turns);
    void realignYawGPS();
    void resetQuatStateYawOnly(double yaw_rad, rotationOrder order);
    bool runs_yaw_estimator() const { return yawEstimator && _params.uses_gps_velocity(); }
    void runYawEstimatorPrediction();
    void runYawEstimatorCorrection();
    bool EKFGSF_resetMainFilterYaw();

    // other_fusions.cpp
    void SelectRngBcnFusion();
    void FuseRngBcn();
    void FuseRngBcnStatic();
    void update_beacon_height_offset(const Vector2d& position_m, bool aligning);
    void SelectFlowFusion() { select_flow(flow_is_for_navigation(), learned_states()); }
    ekf::Jacobian flow_rate_jacobian(unsigned axis, double range_m) const override
    {
        return ekf2::flow_jacobian(_states, axis, range_m);
    }
    void SelectTasFusion();
    double airspeed_variance() const;
    void SelectBetaFusion();
    void FuseSideslip();

    /// The base's, seen whole.
    const Parameters& _params;
};
