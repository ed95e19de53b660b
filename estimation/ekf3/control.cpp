// What the lane may estimate at the moment, and what it says of its solution.

#include "estimation/ekf3/core.h"

#include "gcs/status_text.h"

using namespace ekf3;

// Runs the mode logic in a fixed order: arming, flight detection, choice of learned states,
// alignment, aiding. Later stages read the flags of earlier ones, so the order matters. Learning
// comes before alignment and aiding, so a tilt that has just aligned can open aiding in the same
// call but releases the bias states at the next one, and wind learning sees the aiding mode of the
// previous call. updateFilterStatus turns the resulting flags into the reported status.
void NavEKF3_core::controlFilterModes()
{
    _flight.prevMotorsArmed = _flight.motorsArmed;
    _flight.motorsArmed = _dal.get_armed();
    detectFlight();
    setWindMagStateLearningMode();
    checkAttitudeAlignmentStatus();
    setAidingMode();
}

void NavEKF3_core::detectFlight()
{
    _flight.prevOnGround = _flight.onGround;
    _flight.onGround = !_flight.motorsArmed;
    // Latched until the motors are disarmed, so a later slow or low phase does not end the flight.
    // An armed vehicle that has not yet left is neither onGround nor inFlight.
    _flight.inFlight = _flight.motorsArmed && (_flight.inFlight || has_left_the_ground());

    if (_flight.onGround) {
        note_the_ground();
    }
    control_yaw_estimator(_flight.inFlight || _dal.get_takeoff_expected());
}

bool NavEKF3_core::has_left_the_ground() const
{
    if (!assume_zero_sideslip()) {
        return has_climbed_away();
    }

    constexpr double GROUND_SPEED_MS = 5;
    constexpr double AIRSPEED_MS = 10;
    constexpr double HEIGHT_M = 10;
    const QX_DAL_Airspeed* airspeed = _dal.airspeed();
    const uint8_t sensor = _selection.selected_airspeed;
    const bool high_airspeed = airspeed != nullptr && airspeed->healthy(sensor) && airspeed->use(sensor) &&
                               airspeed->get_airspeed(sensor) * _dal.get_EAS2TAS() > AIRSPEED_MS;
    // The speed threshold widens with the reported GPS error: at an accuracy of 2 m/s it is the
    // root of 25 + 4, about 5.4 m/s. Speed alone is not enough; an expected takeoff, airspeed or
    // height has to back it up.
    return _gps.gpsDataNew.vel.xy().length_squared() > sq(GROUND_SPEED_MS) + sq(_gps.accuracy.gpsSpdAccuracy) &&
           (_dal.get_takeoff_expected() || high_airspeed || std::fabs(_height.hgtMea) > HEIGHT_M);
}

void NavEKF3_core::setWindMagStateLearningMode()
{
    update_wind_learning();
    update_field_learning(effective_magCal());
    update_bias_learning();
    // Cleared on the ground so that the next flight aligns its yaw and field in the air again.
    if (_flight.onGround) {
        _align.finalInflightYawInit = false;
        _field.finalInflightMagInit = false;
        _field.magFieldLearned = false;
    }
    // Comes last because it reads the inhibit flags that the updates above have just settled.
    updateStateIndexLim();
}

void NavEKF3_core::update_wind_learning()
{
    constexpr double LEAST_SPEED_MS = 5;
    // Wind needs something that ties it to the motion: drag, once the in-flight yaw alignment is
    // done, or the zero-sideslip assumption.
    const bool has_model = (_align.finalInflightYawInit && _drag.dragFusionEnabled) || assume_zero_sideslip();
    if (!has_model || _flight.onGround || aiding_mode() == AID_NONE) {
        _learning.inhibitWindStates = true;
    } else if (_learning.inhibitWindStates &&
               (_states.velocity.xy().length() > LEAST_SPEED_MS || _drag.dragFusionEnabled)) {
        // Reached on the step that lifts the inhibition, so start_wind_states does not overwrite a
        // wind that is already being learned.
        _learning.inhibitWindStates = false;
        start_wind_states();
    }
}

/// A vehicle that moves along its heading at a known airspeed can start from the wind along that heading.
void NavEKF3_core::start_wind_states()
{
    constexpr double UNKNOWN_WIND_MS = 400;
    constexpr uint32_t AIRSPEED_LIFE_MS = 500;

    const tas_elements& airspeed = _air.tasDataDelayed;
    if (_align.yawAlignComplete && assume_zero_sideslip() && useAirspeed() &&
        horizon_ms() - airspeed.stamp_ms < AIRSPEED_LIFE_MS) {
        // The clamp keeps the airspeed variance between 0.25 and 400, so that neither a tiny nor a
        // huge reported value sets the starting uncertainty.
        start_wind_along_heading(constrain_value(airspeed.tasVariance, sq(0.5), sq(20)));
    } else {
        P.reset(WIND, sq(UNKNOWN_WIND_MS));
    }
}

/// The biases wait for the tilt, whose first corrections would otherwise be taken for them.
void NavEKF3_core::update_bias_learning()
{
    // Each bias group gets its starting variance once, as its flag falls. Doing this at every call
    // would throw away the confidence gained since.
    if (_align.tiltAlignComplete && _bias_learning.inhibitDelVelBiasStates) {
        _bias_learning.inhibitDelVelBiasStates = false;
        P.set_variances(ACCEL_BIAS, initial_accel_bias_variance());
    }
    if (_align.tiltAlignComplete && _bias_learning.inhibitDelAngBiasStates) {
        _bias_learning.inhibitDelAngBiasStates = false;
        P.set_variances(GYRO_BIAS, initial_gyro_bias_variance());
    }
}

void NavEKF3_core::updateStateIndexLim()
{
    // The highest group being learned sets the limit. A lower group can still be inhibited inside
    // that range, for example the field states while wind is learned, so the limit does not
    // replace the separate flags.
    _learning.stateIndexLim = !_learning.inhibitWindStates              ? WIND.last
                              : !_learning.inhibitMagStates             ? MAG_FIELDS.last
                              : !_bias_learning.inhibitDelVelBiasStates ? ACCEL_BIAS.last
                              : !_bias_learning.inhibitDelAngBiasStates ? GYRO_BIAS.last
                                                                        : KINEMATICS.last;
}

Parameters::MagCal NavEKF3_core::effective_magCal() const
{
    using enum Parameters::MagCal;
    const auto mode = _params.mag_cal.as<Parameters::MagCal>();
    // The per-core mask is tested first and overrides whatever mode is configured. The two retired
    // modes are mapped here, so callers do not receive them.
    if (_params.mag_mask.bit(core_index) || mode == RETIRED_GPS_YAW) {
        return NEVER;
    }
    return mode == RETIRED_GPS_YAW_FALLBACK ? WHEN_FLYING : mode;
}

void NavEKF3_core::checkAttitudeAlignmentStatus()
{
    // The limit is 5 degrees squared, about 0.0076 rad². Nothing in this method lowers the flag
    // again if the variance later grows.
    if (!_align.tiltAlignComplete && tiltErrorVariance < sq(radians(5.0))) {
        _align.tiltAlignComplete = true;
        send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u tilt alignment complete", imu_index);
    }
    // Raised anew at each call until the yaw is aligned, so the request outlasts steps on which no
    // compass sample arrives.
    if (_align.tiltAlignComplete && !_align.yawAlignComplete && use_compass()) {
        _field.magYawResetRequest = true;
    }
}

void NavEKF3_core::updateFilterStatus()
{
    constexpr uint32_t ODOMETRY_LIFE_MS = 5000;
    constexpr uint32_t POSITION_IN_USE_MS = 4000;

    const bool aided = aiding_mode() != AID_NONE;
    const bool absolute = aiding_mode() == AID_ABSOLUTE;
    const bool by_odometry = aided && age_ms(_odometry.prevBodyVelFuseTime_ms) < ODOMETRY_LIFE_MS;
    const bool by_flow = aided && _flow.flowDataValid;
    const bool by_airspeed = !_air.tasTimeout && assume_zero_sideslip();
    const bool by_position = absolute && !_aiding.posTimeout;
    // A live height source is enough by itself. Velocity counts when it has not timed out and the
    // GPS or external velocity in use has a vertical part.
    const bool vertical_reference =
        (!_aiding.velTimeout && (_gps.useGpsVertVel || _ext_nav.useExtNavVel)) || !_height.hgtTimeout;
    // The horizontal reference is gone when velocity, position and airspeed have all timed out and
    // neither flow nor odometry stands in.
    const bool horizontal_reference =
        !(_aiding.velTimeout && _aiding.posTimeout && _air.tasTimeout) || by_flow || by_odometry;
    const bool height_lacks_datum = _sources.posZSource() == SourceZ::GPS && !_origin.validOrigin;

    const bool is_healthy = healthy();
    // A lane without an aligned yaw is usable only if it neither relies on the compass nor aids
    // absolutely, as with optical flow alone; its position is then relative, and the heading need
    // not be true.
    const bool usable =
        is_healthy && _align.tiltAlignComplete && (_align.yawAlignComplete || (!use_compass() && !absolute));
    const bool relative_position =
        usable && ((by_flow && _terrain.gndOffsetValid) || by_airspeed || by_position || by_odometry);

    // The whole status is replaced at once, so no flag survives from an earlier step. Most
    // estimates depend on `usable`, but gps_position_in_use does not: it needs absolute aiding and
    // a position accepted within 4 s, and checkUpdateEarthField relies on it.
    _health.filterStatus = {
        .attitude = usable,
        .velocity_horiz = usable && horizontal_reference,
        .velocity_vert = usable && vertical_reference,
        .pos_horiz_rel = relative_position,
        .pos_horiz_abs = usable && by_position,
        .pos_vert_abs = usable && !_height.hgtTimeout && !height_lacks_datum,
        .pos_vert_agl = usable && _terrain.gndOffsetValid,
        .const_pos_mode = usable && !aided,
        .pred_pos_horiz_rel = relative_position,
        .pred_pos_horiz_abs = usable && by_position,
        .takeoff_seen = takeOffDetected(),
        .takeoff_expected = _dal.get_takeoff_expected(),
        .touchdown_expected = _dal.get_touchdown_expected(),
        .gps_position_in_use = absolute && age_ms(_aiding.lastPosPassTime_ms) < POSITION_IN_USE_MS,
        .gps_glitch = absolute && !gpsAccuracyGood() && _sources.posXYSource() == SourceXY::GPS,
        .gps_quality_ok = gpsGoodToAlign(),
        .initialised = is_healthy,
    };
}
