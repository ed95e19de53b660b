// A lane's life: setting up, starting, the step, and its intake from the IMU, GNSS and external navigation.

#include "estimation/ekf2/core.h"

using namespace ekf2;

namespace {

// Sets a lane up, starts it and advances it frame by frame. setup_core() has to succeed before
// InitialiseFilterBootstrap(), which reports false until the IMU history is full; UpdateFilter()
// does no filtering until the states are initialised. Each frame then selects sensors, updates the
// modes and sums IMU samples, and when enough time has gathered, run_step() predicts and fuses at
// a delayed horizon. calcOutputStates() also runs on frames without a step.
constexpr LaneDesign DESIGN{.name = "EKF2",
                            .velocity = VELOCITY,
                            .position = POSITION,
                            .target_step_ms = TARGET_STEP_MS,
                            .target_step_s = TARGET_STEP_S,
                            .sensor_interval_ms = 70,
                            .accel_bias_axes = {0, 0, 1}};

/// What the noise of GNSS measurements is multiplied by. It is also applied to the position that is held without
/// aiding.
double noise_scale(uint8_t fix_status, AidingMode mode)
{
    constexpr uint8_t RTK_FLOAT = 5;
    // In absolute aiding, status 3 gives 2, status 5 gives 1.4 and status 6 gives 1; in the other
    // modes even status 6 gives 2.
    if (mode != AID_ABSOLUTE || fix_status < RTK_FLOAT) {
        return 2;
    }
    return fix_status == RTK_FLOAT ? 1.4 : 1;
}

} // namespace

NavEKF2_core::NavEKF2_core(Shared& shared) : Lane(DESIGN, shared, shared.params), _params(shared.params) {}

bool NavEKF2_core::setup_core(uint8_t imu, uint8_t core)
{
    bind(imu, core);
    return allocate_buffers() && create_yaw_estimator();
}

bool NavEKF2_core::allocate_buffers()
{
    constexpr uint8_t SLOW_SENSOR_LENGTH = 5;
    constexpr uint8_t RANGE_LENGTH = 2 * SLOW_SENSOR_LENGTH;
    constexpr uint8_t FAST_SENSOR_LENGTH = 15;

    // A quarter of a second, in steps of 10 ms or, when the IMU is too slow for those, of 20 ms.
    const uint8_t history_length = _dal.ins().get_loop_rate_hz() < 100 ? 13 : 26;

    Buffers& b = _buffers;
    return b.storedGPS.init(SLOW_SENSOR_LENGTH) && b.storedMag.init(SLOW_SENSOR_LENGTH) &&
           b.storedBaro.init(SLOW_SENSOR_LENGTH) && b.storedTAS.init(SLOW_SENSOR_LENGTH) &&
           b.storedOF.init(FAST_SENSOR_LENGTH) && b.storedRange.init(RANGE_LENGTH) &&
           b.storedRangeBeacon.init(history_length) && b.storedExtNav.init(FAST_SENSOR_LENGTH) &&
           b.storedIMU.init(history_length) && _output.init(history_length) &&
           b.storedExtNavVel.init(FAST_SENSOR_LENGTH);
}

bool NavEKF2_core::InitialiseFilterBootstrap()
{
    start_frame();
    if (lacks_gps_to_start()) {
        return false;
    }
    // The first call past the GNSS check sets the states up; the following ones only gather
    // samples, without predicting or fusing, until the IMU history is full.
    if (!statesInitialised) {
        initialise();
        return false;
    }
    readIMUData();
    readMagData();
    readGpsData();
    read_barometer();
    return _buffers.storedIMU.is_filled();
}

void NavEKF2_core::initialise()
{
    InitialiseVariables();
    readIMUData();
    _buffers.storedIMU.reset_history(_imu.imuDataNew);
    _imu.imuDataDelayed = _imu.imuDataNew;
    readMagData();

    // Takes the accelerometer reading as gravity alone, so a vehicle that accelerates starts with
    // a tilt error. Gravity says nothing of yaw, which is aligned later.
    _states.quat = tilt_from_gravity(_dal.ins().get_accel(accel_index_active).to_double());
    _strapdown.prevTnb = _states.quat.inverse().rotation_matrix();
    readGpsData();
    ResetVelocity();
    ResetPosition();
    read_barometer();
    // The depth sensor may be well below its reference, as after a restart under water.
    _height.hgtMea = _dal.baro().get_altitude(_selection.selected_baro);
    ResetHeight();
    _strapdown.earthRateNED = calcEarthRateNED(_dal.get_home().lat);
    CovarianceInit();
    // Only now are attitude, velocity, position and height all set, so the output starts from the
    // finished solution.
    _output.StoreOutputReset(solution());
    statesInitialised = true;

    // Nobody may set a second origin, so without GNSS a restarted lane would never have one again.
    if (!_params.uses_gps()) {
        adopt_common_origin();
    }
}

void NavEKF2_core::InitialiseVariables()
{
    static_cast<LaneState&>(*this) = LaneState();
    restart_common_state();
    start_frame();
    _aiding.posTimeout = _aiding.velTimeout = _height.hgtTimeout = _air.tasTimeout = true;
    _height.range_intake.assume_valid(now_ms());
    InitialiseVariablesMag();
}

void NavEKF2_core::InitialiseVariablesMag()
{
    _mag.magSelectIndex = _dal.compass().get_first_usable();
    _mag.lastHealthyMagTime_ms = _field.magYawResetTimer_ms = now_ms();
    _mag.lastMagUpdate_us = 0;
    _mag.lastMagOffsets.reset();
    _mag.magTimeout = _mag.allMagSensorsFailed = false;
    _align.finalInflightYawInit = _field.finalInflightMagInit = _field.magFieldLearned = false;
    _learning.inhibitMagStates = true;
    _field.at_last_reset.down_m = _states.position.z;
    _field.at_last_reset.yaw_innovation_rad = 0;
    _buffers.storedMag.reset();
}

/// Apart from its IMU and its compass, a lane uses the primary sensors.
void NavEKF2_core::start_frame()
{
    read_clock();
    const uint8_t receiver = _dal.gps().primary_sensor();
    // Selected anew on each frame, so a change of primary sensor is followed at once. Without an
    // airspeed object the index is 0, and detect_forward_flight() checks the pointer before it
    // uses the index.
    _selection = {.selected_gps = receiver,
                  .preferred_gps = receiver,
                  .selected_baro = _dal.baro().get_primary(),
                  .selected_airspeed = _dal.airspeed() != nullptr ? _dal.airspeed()->get_primary() : uint8_t{0}};
}

void NavEKF2_core::UpdateFilter(bool predict)
{
    startPredictEnabled = predict;
    if (!statesInitialised) {
        return;
    }
    start_frame();
    controlFilterModes();
    readIMUData();
    if (_imu.runUpdates) {
        run_step();
    }
    calcOutputStates();
    restart_if_useless();
}

// The states move first, then the covariance is predicted for the same step, and the fusions
// correct the result. The status comes last so that it reports the timeouts as this step's fusions
// left them.
void NavEKF2_core::run_step()
{
    constexpr double ACCEL_BIAS_LIMIT_MSS = 1;
    UpdateStrapdownEquationsNED();
    ConstrainStates(ACCEL_BIAS_LIMIT_MSS);
    CovariancePrediction();
    runYawEstimatorPrediction();
    SelectMagFusion();
    SelectVelPosFusion();
    runYawEstimatorCorrection();
    SelectRngBcnFusion();
    SelectFlowFusion();
    SelectTasFusion();
    SelectBetaFusion();
    updateFilterStatus();
}

void NavEKF2_core::readIMUData()
{
    constexpr double LONGEST_INTERVAL_S = 0.1;

    _imu.dtIMUavg = _dal.ins().get_loop_delta_t();
    select_imu();
    learnInactiveBiases();
    read_imu_sample();
    _imu.imuDataNew.delAngDT = std::fmin(_imu.imuDataNew.delAngDT, LONGEST_INTERVAL_S);
    _imu.imuDataNew.delVelDT = std::fmin(_imu.imuDataNew.delVelDT, LONGEST_INTERVAL_S);
    _imu.imuDataDownSampledNew.add(_imu.imuDataNew);

    const double step_s = getFramesSincePredict() * _imu.dtIMUavg;
    // At 400 Hz, 2.5 ms a frame, a permitted step comes after 4 frames, since 3 give 7.5 ms
    // against a threshold of 8.75 ms. The half frame absorbs rounding. Without permission the step
    // is forced at 20 ms, after 8 frames, so the wait stays bounded.
    _imu.runUpdates =
        (startPredictEnabled && step_s >= TARGET_STEP_S - _imu.dtIMUavg / 2) || step_s >= 2 * TARGET_STEP_S;
    if (!_imu.runUpdates) {
        return;
    }
    const imu_elements step = store_step();
    // A slow average, which scales the bias limits: one step of 20 ms moves 10 ms to only 10.2 ms.
    _imu.dtEkfAvg = 0.98 * _imu.dtEkfAvg + 0.02 * std::fmin((step.delAngDT + step.delVelDT) / 2, LONGEST_INTERVAL_S);
    recall_step();
    // Must follow recall_step(), so that the rate belongs to the step at the delayed horizon and
    // not to the newest.
    _imu.angular_rate = correctDeltaAngle(_imu.imuDataDelayed) / _imu.imuDataDelayed.delAngDT;
}

void NavEKF2_core::readGpsData()
{
    if (!_params.uses_gps() || !take_gps_message()) {
        return;
    }
    const gps_elements& sample = _gps.gpsDataNew;
    _gps.gpsNoiseScaler = noise_scale(_dal.gps().status(sample.sensor_idx), aiding_mode());
    _gps.useGpsVertVel = sample.have_vz && _params.gps_type_is(Parameters::GpsType::VELOCITY_3D);
    check_gps_quality();
    adopt_common_origin();
    store_gps_sample();
}

/// All lanes count from the same origin, so that their positions can be compared.
void NavEKF2_core::adopt_common_origin()
{
    if (!_origin.validOrigin && _shared.common_origin_valid) {
        setOrigin(_shared.common_origin);
    }
}

bool NavEKF2_core::setOriginLLH(const Location& origin)
{
    // An origin already set is not replaced here. During absolute aiding, one is accepted only
    // while external navigation supplies the position.
    const bool accepted = !_origin.validOrigin && (aiding_mode() != AID_ABSOLUTE || _pos_vel.extNavUsedForPos);
    if (accepted) {
        setOrigin(origin);
    }
    return accepted;
}

void NavEKF2_core::writeExtNavData(const QX_DAL::ExtNavPose& pose)
{
    // One NaN or infinite component makes the length non-finite, so a single test covers the whole
    // quaternion. A rejected pose is dropped without notice.
    if (std::isfinite(pose.attitude.to_double().length()) && std::isfinite(pose.angle_error_rad)) {
        store_pose(pose);
    }
}
