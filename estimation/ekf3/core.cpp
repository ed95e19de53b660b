// A lane's life: setting up, starting, the step, and the choice of its sensors.

#include "estimation/ekf3/core.h"

#include "gcs/status_text.h"

#include <algorithm>

using namespace ekf3;

namespace {

/// The longest delay that is believed of a sensor that reports its own.
constexpr uint32_t LONGEST_REPORTED_DELAY_MS = 250;

/// One slot less than a buffer can have, since the beacons need one more than the IMU.
constexpr uint32_t LONGEST_HISTORY = 254;

// Counted from the first call of InitialiseFilterBootstrap() that gets past the GNSS check.
constexpr uint32_t BOOTSTRAP_WAIT_MS = 1000;
// The earth field check shares this interval, because run_step() keeps one timer for both.
constexpr uint32_t ORIGIN_MOVE_INTERVAL_MS = 1000;

constexpr LaneDesign DESIGN{.name = "EKF3",
                            .velocity = VELOCITY,
                            .position = POSITION,
                            .target_step_ms = TARGET_STEP_MS,
                            .target_step_s = TARGET_STEP_S,
                            .sensor_interval_ms = sensorIntervalMin_ms,
                            .accel_bias_axes = {1, 1, 1}};

} // namespace

NavEKF3_core::NavEKF3_core(Shared& shared)
    : Lane(DESIGN, shared, shared.params), _shared(shared), _params(shared.params), _sources(shared.sources)
{
}

// False when the loop rate is unknown, a needed GNSS lag is unknown or memory runs out.
// NavEKF3::set_up_lanes() keeps the lane marked as requiring setup until this returns true, so
// every step here has to bear repeating.
bool NavEKF3_core::setup_core(uint8_t imu, uint8_t core)
{
    bind(imu, core);
    const uint16_t loop_rate_hz = _dal.ins().get_loop_rate_hz();
    if (loop_rate_hz == 0) {
        return false;
    }
    // The step cannot be shorter than a loop. At 50 Hz a loop takes 20 ms, which is more than the
    // target of about 12 ms, so the average step is 20 ms. At 400 Hz the target stands.
    _imu.dtEkfAvg = std::fmax(1.0f / loop_rate_hz, TARGET_STEP_S);

    const std::optional<uint32_t> delay_ms = longest_sensor_delay_ms();
    if (!delay_ms) {
        report_waiting_for_gps();
        return false;
    }
    return allocate_buffers(*delay_ms) && create_yaw_estimator();
}

/// Empty while a receiver that is needed has not said how late it reports.
std::optional<uint32_t> NavEKF3_core::longest_sensor_delay_ms()
{
    // Compared as signed numbers, so that a negative delay parameter loses to TARGET_STEP_MS
    // instead of turning into a huge unsigned delay.
    auto delay_ms = uint32_t(std::max<int32_t>(
        {magDelay_ms, TARGET_STEP_MS, _params.beacon_delay_ms, _params.flow_delay_ms, _params.height_delay_ms}));
    const auto cover = [&](uint32_t reported_ms) {
        // Delays passed through here are capped, unlike the configured ones above. A report of 400
        // ms counts as 250 ms, and one of 120 ms raises the result only if nothing else is later.
        delay_ms = std::max(delay_ms, std::min(reported_ms, LONGEST_REPORTED_DELAY_MS));
    };
    if (_sources.usingGPS()) {
        float lag_s = 0;
        if (!_dal.gps().get_lag(_selection.selected_gps, lag_s)) {
            return std::nullopt;
        }
        cover(saturate_cast<uint32_t>(lag_s * 1000));
    }
    if (_dal.airspeed_sensor_enabled()) {
        cover(tasDelay_ms);
    }
    if (const QX_DAL_VisualOdom* visual_odom = _dal.visualodom(); visual_odom != nullptr && visual_odom->enabled()) {
        cover(visual_odom->get_delay_ms());
    }
    return delay_ms;
}

// Severity rises with the time since boot. Called steadily, it sends an INFO text just after 10 s,
// a WARNING just after 20 s and an ERROR just after 30 s.
void NavEKF3_core::report_waiting_for_gps()
{
    constexpr uint32_t REPORT_INTERVAL_MS = 10000;
    constexpr uint32_t WARNING_AFTER_MS = 15000;
    constexpr uint32_t ERROR_AFTER_MS = 30000;

    const uint32_t run_time_ms = _dal.millis();
    if (run_time_ms - _last_gps_wait_report_ms > REPORT_INTERVAL_MS) {
        _last_gps_wait_report_ms = run_time_ms;
        send_text(run_time_ms > ERROR_AFTER_MS     ? MAV_SEVERITY_ERROR
                  : run_time_ms > WARNING_AFTER_MS ? MAV_SEVERITY_WARNING
                                                   : MAV_SEVERITY_INFO,
                  "EKF3 waiting for GPS config data");
    }
}

// With a delay of 250 ms and steps of 12 ms, the IMU buffer gets 250 / 12 + 1 = 21 entries. A
// sensor that reports every 70 ms has to cover 250 + 125 = 375 ms and gets 375 / 70 + 1 = 6.
bool NavEKF3_core::allocate_buffers(uint32_t delay_ms)
{
    // The division rounds down, so the extra entry keeps the whole delay covered.
    const auto imu_buffer_length = uint8_t(std::min(delay_ms / TARGET_STEP_MS + 1, LONGEST_HISTORY));

    // An observation buffer covers half as much again as the delay, for jitter in the sensor's timing.
    const auto length_for = [&](uint32_t interval_ms) {
        const uint32_t covered_ms = delay_ms + (delay_ms + 1) / 2;
        return uint8_t(std::min<uint32_t>(covered_ms / interval_ms + 1, imu_buffer_length));
    };
    const uint8_t obs_buffer_length = length_for(sensorIntervalMin_ms);
    const uint8_t flow_length = length_for(flowIntervalMin_ms);
    const uint8_t ext_nav_length = length_for(extNavIntervalMin_ms);
    // Twice the entries of the other observations, 12 where they have 6, but still no more than
    // the IMU buffer.
    const auto range_length = uint8_t(std::min<uint32_t>(2 * obs_buffer_length, imu_buffer_length));

    bool allocated = true;
    // A buffer whose sensor is not needed counts as a success and is left without memory. After
    // the first failure no further init() is tried, and the failure stays in allocated.
    const auto allocate = [&](auto& buffer, uint8_t length, bool needed = true) {
        allocated = allocated && (!needed || buffer.init(length));
    };
    const bool ext_nav = _sources.ext_nav_enabled();
    allocate(_buffers.storedGPS, obs_buffer_length);
    allocate(_buffers.storedMag, obs_buffer_length);
    allocate(_buffers.storedBaro, obs_buffer_length);
    allocate(_buffers.storedTAS, obs_buffer_length, _dal.airspeed() != nullptr);
    allocate(_buffers.storedOF, flow_length, _dal.opticalflow_enabled());
    allocate(storedBodyOdm, obs_buffer_length, ext_nav);
    allocate(storedWheelOdm, imu_buffer_length, _sources.wheel_encoder_enabled());
    allocate(storedYawAng, obs_buffer_length, _sources.gps_yaw_enabled());
    allocate(_buffers.storedRange, range_length, _dal.rangefinder() != nullptr);
    // At the greatest IMU length of 254 this asks for 255, the most that the uint8_t parameter can
    // carry.
    allocate(_buffers.storedRangeBeacon, imu_buffer_length + 1, _dal.beacon() != nullptr);
    allocate(_buffers.storedExtNav, ext_nav_length, ext_nav);
    allocate(_buffers.storedExtNavVel, ext_nav_length, ext_nav);
    allocate(storedExtNavYawAng, ext_nav_length, ext_nav);
    allocate(_buffers.storedIMU, imu_buffer_length);
    allocate(_output, imu_buffer_length);
    allocate(storedDrag, obs_buffer_length);

    if (allocated) {
        send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u buffs IMU=%u OBS=%u OF=%u EN:%u dt=%.4f", imu_index, imu_buffer_length,
                  obs_buffer_length, flow_length, ext_nav_length, _imu.dtEkfAvg);
    }
    return allocated;
}

// Meant to be called again and again. The first call past the GNSS check starts the clock, a call
// at least a second later initialises the states, and only a later one can return true, once the
// IMU buffer is full.
bool NavEKF3_core::InitialiseFilterBootstrap()
{
    update_sensor_selection();
    if (lacks_gps_to_start()) {
        return false;
    }

    // These reads go on after initialisation too, since the IMU buffer still has to fill before
    // the lane counts as started.
    readIMUData();
    readMagData();
    readGpsData();
    readGpsYawData();
    readBaroData();
    if (statesInitialised) {
        return _buffers.storedIMU.is_filled();
    }

    if (!_first_bootstrap_ms) {
        _first_bootstrap_ms = now_ms();
    }
    if (age_ms(*_first_bootstrap_ms) >= BOOTSTRAP_WAIT_MS) {
        initialise();
    }
    return false;
}

// The order matters. InitialiseVariables() wipes the state, so it comes first. CovarianceInit()
// turns the attitude variances with the quaternion, so the tilt must be known by then. The output
// is stored last, from the finished solution.
void NavEKF3_core::initialise()
{
    InitialiseVariables();
    // Gravity gives roll and pitch but says nothing of yaw, which has to be aligned later from
    // another source.
    _states.quat = ekf::tilt_from_gravity(_dal.ins().get_accel(accel_index_active).to_double());
    ResetVelocity(resetDataSource::DEFAULT);
    ResetPosition(resetDataSource::DEFAULT);
    // From the depth sensor, which may be well below its reference after a restart under water. A lane that started
    // at zero could take the depth in only by a correction that large, and would not recover from it.
    _height.hgtMea = _dal.baro().get_altitude(_selection.selected_baro);
    ResetHeight();
    _source_change.posxy_source_last = _sources.posXYSource();
    _source_change.yaw_source_last = _sources.getYawSource();
    _strapdown.earthRateNED = ekf::calcEarthRateNED(_dal.get_home().lat);
    CovarianceInit();
    _output.StoreOutputReset(solution());
    // Lets UpdateFilter() past its early return and makes the bootstrap wait for the IMU buffer
    // only.
    statesInitialised = true;
    send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u initialised", imu_index);

    // Nobody may set a second origin, so without GNSS a restarted lane would never have one again.
    if (_shared.common_origin_valid && _sources.posXYSource() != SourceXY::GPS) {
        setOrigin(_shared.common_origin);
    }
}

void NavEKF3_core::InitialiseVariables()
{
    // Assigning through the base class puts every member of LaneState back to its default,
    // including any added there later. The buffers declared in NavEKF3_core lie outside it, which
    // is why those below are reset by name.
    static_cast<LaneState&>(*this) = LaneState();
    restart_common_state();
    storedBodyOdm.reset();
    storedWheelOdm.reset();
    InitialiseVariablesMag();
}

void NavEKF3_core::InitialiseVariablesMag()
{
    _mag.magSelectIndex = _dal.compass().get_first_usable();
    // Both timers start from now. Left at zero, they would make the whole time since boot look
    // like time without a compass.
    _mag.lastHealthyMagTime_ms = now_ms();
    _field.magYawResetTimer_ms = now_ms();
    _buffers.storedMag.reset();
    storedYawAng.reset();
    storedExtNavYawAng.reset();
}

// Runs on every frame, while the states and covariance advance only when a step is due. The output
// is calculated on every frame either way, so it stays current between steps.
void NavEKF3_core::UpdateFilter(bool predict)
{
    startPredictEnabled = predict;
    if (!statesInitialised) {
        return;
    }
    update_sensor_selection();
    controlFilterModes();
    readIMUData();
    if (_imu.runUpdates) {
        run_step();
    }
    calcOutputStates();
    detect_launch();
    restart_if_useless();
}

// Prediction comes before the fusions, so that each measurement corrects states already brought
// forward to this step. The status is updated after the last fusion, and the origin move below
// reads it.
void NavEKF3_core::run_step()
{
    predict_states();
    CovariancePrediction();
    runYawEstimatorPrediction();
    SelectMagFusion();
    SelectVelPosFusion();
    runYawEstimatorCorrection();
    SelectRngBcnFusion();
    SelectFlowFusion();
    SelectBodyOdomFusion();
    SelectTasFusion();
    SelectBetaDragFusion();
    updateFilterStatus();

    if (age_ms(last_origin_move_ms) >= ORIGIN_MOVE_INTERVAL_MS) {
        last_origin_move_ms = now_ms();
        // The timer has already been restarted, so a refused move is tried again a second later,
        // not on the next step.
        if (_shared.common_origin_valid && _origin.validOrigin && _health.filterStatus.gps_position_in_use) {
            moveEKFOrigin();
        }
        checkUpdateEarthField();
    }
}

// The comparison also keeps core_index within range for the calls that follow it. Lane 2 with two
// sensors gets false and shares the primary.
bool NavEKF3_core::prefers_own(Parameters::Affinity sensor, uint8_t sensor_count) const
{
    return _params.affinity.bit(sensor) && core_index < sensor_count;
}

// The preferred receiver stays the lane's own even without a 3D fix, while the selected one falls
// back to the primary. If lane 1 has affinity but receiver 1 has no fix and receiver 0 is primary,
// preferred is 1 and selected is 0.
void NavEKF3_core::update_sensor_selection()
{
    const QX_DAL_GPS& gps = _dal.gps();
    _selection.selected_gps = _selection.preferred_gps = gps.primary_sensor();
    if (prefers_own(Parameters::Affinity::GPS, gps.num_sensors())) {
        _selection.preferred_gps = core_index;
        if (gps.status(core_index) >= QX_DAL_GPS::FIX_3D) {
            _selection.selected_gps = core_index;
        }
    }

    const QX_DAL_Baro& baro = _dal.baro();
    const bool own_baro = prefers_own(Parameters::Affinity::BARO, baro.num_instances()) && baro.healthy(core_index);
    _selection.selected_baro = own_baro ? core_index : baro.get_primary();

    update_mag_selection();
    update_airspeed_selection();
}

// There is no fallback here: if the lane's own compass does not qualify, magSelectIndex stays as
// it was.
void NavEKF3_core::update_mag_selection()
{
    const QX_DAL_Compass* compass = _dal.get_compass();
    if (compass != nullptr && prefers_own(Parameters::Affinity::COMPASS, compass->get_count()) &&
        compass->healthy(core_index) && compass->use_for_yaw(core_index)) {
        _mag.magSelectIndex = core_index;
    }
}

void NavEKF3_core::update_airspeed_selection()
{
    if (const QX_DAL_Airspeed* airspeed = _dal.airspeed()) {
        const bool own = prefers_own(Parameters::Affinity::AIRSPEED, airspeed->get_num_sensors()) &&
                         airspeed->healthy(core_index) && airspeed->use(core_index);
        _selection.selected_airspeed = own ? core_index : airspeed->get_primary();
    }
}
