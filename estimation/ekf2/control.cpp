// What the lane may estimate at the moment, and what it says of its solution.

#include "estimation/ekf2/core.h"

#include "gcs/status_text.h"

using namespace ekf2;

// Works out on each update what the lane may estimate, and after each step what it reports. The
// order counts: flight detection comes first because wind learning depends on onGround, and the
// tilt is checked before the aiding mode, which needs it. Since setAidingMode() runs last, wind
// learning sees the mode of the previous call. updateFilterStatus() runs apart, at the end of
// run_step(), and turns flags and timeouts into the reported status.
void NavEKF2_core::controlFilterModes()
{
    _flight.motorsArmed = _dal.get_armed();
    detectFlight();
    setWindMagStateLearningMode();
    checkAttitudeAlignmentStatus();
    setAidingMode();
}

void NavEKF2_core::detectFlight()
{
    _flight.prevOnGround = _flight.onGround;
    if (assume_zero_sideslip()) {
        detect_forward_flight();
    } else {
        _flight.onGround = !_flight.motorsArmed;
        // Once in flight, the vehicle counts as flying until it is disarmed, even if it comes back
        // down to its take-off height.
        _flight.inFlight = _flight.motorsArmed && (_flight.inFlight || has_climbed_away());
    }
    control_yaw_estimator(_flight.inFlight);
    if (_flight.onGround) {
        note_the_ground();
    }
}

/// One sign says that the vehicle may have left the ground; it takes speed and a second sign to be sure.
void NavEKF2_core::detect_forward_flight()
{
    constexpr double SPEED_MS = 10;
    constexpr double SPEED_ACCURACY_MS = 1;
    constexpr double HEIGHT_M = 10;
    constexpr uint32_t LANDING_TIME_MS = 5000;

    const QX_DAL_Airspeed* airspeed = _dal.airspeed();
    const bool high_airspeed = useAirspeed() && airspeed != nullptr &&
                               airspeed->get_airspeed(_selection.selected_airspeed) * _dal.get_EAS2TAS() > SPEED_MS;
    const bool high_ground_speed =
        _gps.gpsDataDelayed.vel.xy().length() > SPEED_MS && _gps.accuracy.gpsSpdAccuracy < SPEED_ACCURACY_MS;
    const bool large_height_change = std::fabs(_height.hgtMea) > HEIGHT_M;

    if (_flight.motorsArmed && (high_ground_speed || high_airspeed || large_height_change)) {
        last_flight_sign_ms = now_ms();
        _flight.onGround = false;
        // With 12 m/s of accurate ground speed but only 4 m/s of airspeed and 3 m of height,
        // onGround is cleared and inFlight is not set. Once set, it outlasts the signs until the
        // branch below clears it.
        _flight.inFlight |= high_ground_speed && (high_airspeed || large_height_change);
    } else if (!_flight.motorsArmed || age_ms(last_flight_sign_ms) > LANDING_TIME_MS) {
        _flight.onGround = true;
        _flight.inFlight = false;
    }
}

void NavEKF2_core::setWindMagStateLearningMode()
{
    using MagCal = Parameters::MagCal;
    update_wind_learning();
    update_field_learning(_params.mag_mask.bit(core_index) ? MagCal::NEVER : _params.mag_cal.as<MagCal>());
    if (_flight.onGround) {
        _align.finalInflightYawInit = _field.finalInflightMagInit = false;
    }
    // The field states come before the wind states, so learning wind alone still puts the limit
    // behind the field; learned_states() then masks the field out.
    _learning.stateIndexLim = !_learning.inhibitWindStates  ? WIND.last
                              : !_learning.inhibitMagStates ? MAG_FIELDS.last
                                                            : ACCEL_Z_BIAS.last;
}

void NavEKF2_core::update_wind_learning()
{
    constexpr double UNKNOWN_WIND_MS = 5;

    const bool learns = (useAirspeed() || assume_zero_sideslip()) && !_flight.onGround && aiding_mode() != AID_NONE;
    // Must be worked out before the next line overwrites the flag, as a start is the change from
    // inhibited to learning.
    const bool starts = learns && _learning.inhibitWindStates;
    _learning.inhibitWindStates = !learns;
    if (starts && useAirspeed() && _align.yawAlignComplete) {
        start_wind_along_heading(airspeed_variance());
    } else if (starts) {
        // CovariancePrediction() zeroes the wind covariance while learning is inhibited, and with
        // zero variance the wind could not be corrected. 5 m/s gives 25 (m/s)^2.
        P.reset(WIND, sq(UNKNOWN_WIND_MS));
    }
}

void NavEKF2_core::checkAttitudeAlignmentStatus()
{
    constexpr double ALIGNED_RAD = 0.005;

    // Each call closes the share delAngDT of the gap. With 0.01 s and no further corrections, the
    // filter falls from its starting 1 to below 0.005 after about 530 calls.
    tiltErrFilt += (tiltErrVec.length() - tiltErrFilt) * _imu.imuDataDelayed.delAngDT;
    if (!_align.tiltAlignComplete && tiltErrFilt < ALIGNED_RAD) {
        _align.tiltAlignComplete = true;
        send_text(MAV_SEVERITY_INFO, "EKF2 IMU%u tilt alignment complete", imu_index);
    }
    if (_align.tiltAlignComplete && !_align.yawAlignComplete) {
        (use_compass() ? _field.magYawResetRequest : _yaw.gpsYawResetRequest) = true;
    }
}

void NavEKF2_core::updateFilterStatus()
{
    constexpr uint32_t POSITION_IN_USE_MS = 4000;

    const bool is_healthy = healthy();
    const bool absolute = aiding_mode() == AID_ABSOLUTE;
    nav_filter_status& status = _health.filterStatus;
    status = {
        .takeoff_seen = takeOffDetected(),
        .takeoff_expected = _dal.get_takeoff_expected(),
        .touchdown_expected = _dal.get_touchdown_expected(),
        .gps_position_in_use = absolute && age_ms(_aiding.lastPosPassTime_ms) < POSITION_IN_USE_MS,
        .gps_glitch = absolute && !gpsAccuracyGood() && !_pos_vel.extNavUsedForPos,
        .gps_quality_ok = gpsGoodToAlign(),
        .initialised = is_healthy,
    };

    const bool needs_yaw = use_compass() || aiding_mode() != AID_NONE;
    // Returning here leaves the validity flags below unset, as the assignment above has just
    // cleared them. A lane with neither compass nor aiding may report its attitude without an
    // aligned yaw.
    if (!is_healthy || !_align.tiltAlignComplete || (needs_yaw && !_align.yawAlignComplete)) {
        return;
    }
    const bool by_position = absolute && !_aiding.posTimeout;
    const bool by_airspeed = !_air.tasTimeout && assume_zero_sideslip();
    const bool flow_possible = _flow.flowDataValid && _align.delAngBiasLearned;
    const bool gps_possible = !_gps.gpsNotAvailable && gpsGoodToAlign() && _align.delAngBiasLearned;
    const bool height_lacks_datum = _params.alt_source_is(Parameters::AltSource::GPS) && !_origin.validOrigin;

    status.attitude = true;
    status.velocity_horiz = !(_aiding.velTimeout && _aiding.posTimeout && _air.tasTimeout) || navigates_by_flow();
    status.velocity_vert =
        (!_aiding.velTimeout && (_gps.useGpsVertVel || _ext_nav.useExtNavVel)) || !_height.hgtTimeout;
    status.pos_horiz_rel = (navigates_by_flow() && _terrain.gndOffsetValid) || by_airspeed || by_position;
    status.pos_horiz_abs = by_position;
    status.pos_vert_abs = !_height.hgtTimeout && !height_lacks_datum;
    status.pos_vert_agl = _terrain.gndOffsetValid;
    status.const_pos_mode = aiding_mode() == AID_NONE;
    // The predictions can be true before aiding starts. This one reads pos_horiz_rel, which must
    // therefore be set first.
    status.pred_pos_horiz_rel = flow_possible || gps_possible || status.pos_horiz_rel;
    status.pred_pos_horiz_abs = gps_possible || by_position;
}
