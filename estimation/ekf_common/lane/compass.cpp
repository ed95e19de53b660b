// The compass intake, and the magnetic field states.

#include "estimation/ekf_common/lane/lane.h"

#include "core/declination/declination.h"
#include "gcs/status_text.h"
#include <algorithm>

namespace ekf {

bool Lane::has_usable_compass() const
{
    const QX_DAL_Compass* compass = _dal.get_compass();
    return compass != nullptr && compass->use_for_yaw(_mag.magSelectIndex) && !_mag.allMagSensorsFailed;
}

/// For good, when there is none, or when the last one fails on a vehicle that can take its heading from its course.
bool Lane::gives_up_on_compasses()
{
    const QX_DAL_Compass* compass = _dal.get_compass();
    // The flag is only ever added to here, so a compass that recovers does not clear it. With 3
    // compasses, a timeout on index 1 leaves one to try, while on index 2 it counts as the last.
    // The null test comes first, so get_count() is not reached without a compass.
    _mag.allMagSensorsFailed |= compass == nullptr || (_mag.magTimeout && assume_zero_sideslip() && _flight.inFlight &&
                                                       _mag.magSelectIndex + 1 >= compass->get_count());
    return _mag.allMagSensorsFailed;
}

void Lane::read_compass(bool may_leave_a_disagreeing_one)
{
    constexpr uint32_t SETTLING_TIME_MS = 30000;
    // Taken by reference, so the caller must first rule out a missing compass, for which
    // gives_up_on_compasses() returns true.
    const QX_DAL_Compass& compass = _dal.compass();
    const bool disagrees = _mag.magTimeout && !_flight.onGround && age_ms(_health.ekfStartTime_ms) > SETTLING_TIME_MS &&
                           may_leave_a_disagreeing_one;
    // Silence justifies a change even on the ground and without the caller's leave, unlike
    // disagreement.
    const bool is_silent = !compass.healthy(_mag.magSelectIndex) && age_ms(_mag.lastMagRead_ms) > magFailTimeLimit_ms;
    if (disagrees || is_silent) {
        tryChangeCompass();
    }

    // Read after the possible change, so that the sample below comes from the compass now
    // selected.
    const uint8_t i = _mag.magSelectIndex;
    // The compass time is in microseconds and the interval in milliseconds: an interval of 50 ms
    // needs a gap of more than 50000.
    if (!use_compass() || !compass.healthy(i) ||
        compass.last_update_usec(i) - _mag.lastMagUpdate_us <= 1000 * _design.sensor_interval_ms) {
        return;
    }
    // New offsets shift the readings, so the body field learned with the old ones no longer fits.
    // The first sample has nothing to compare with and resets nothing.
    if (_mag.lastMagOffsets && *_mag.lastMagOffsets != compass.get_offsets(i)) {
        forget_body_field();
    }
    _mag.lastMagOffsets = compass.get_offsets(i);
    _mag.lastMagUpdate_us = compass.last_update_usec(i);
    _mag.lastMagRead_ms = now_ms();
    _mag.consistentMagData = compass.consistent();
    // Stamped from the time of reading less the assumed delay, not from the compass's own update
    // time.
    _mag.magDataNew = {stamp_ms(now_ms(), magDelay_ms), compass.get_field(i).to_double() / MILLIGAUSS_PER_GAUSS};
    _buffers.storedMag.push(_mag.magDataNew);
}

void Lane::tryChangeCompass()
{
    const QX_DAL_Compass& compass = _dal.compass();
    // Starts one past the current compass and stops before coming back to it: with 3 compasses and
    // index 1 selected, it tries 2 and then 0. With a single compass it tries none, and the
    // selection stays.
    for (uint8_t step = 1; step < compass.get_count(); step++) {
        const auto candidate = uint8_t((_mag.magSelectIndex + step) % compass.get_count());
        if (compass.healthy(candidate) && compass.use_for_yaw(candidate)) {
            send_text(MAV_SEVERITY_INFO, "%s IMU%u switching to compass %u", _design.name, imu_index, candidate);
            _mag.magSelectIndex = candidate;
            _mag.magTimeout = false;
            // Restarting the clock gives the new compass the full time limit before it can time
            // out.
            _mag.lastHealthyMagTime_ms = now_ms();
            _mag.magDataToFuse = false;
            // What was learned belongs to the old compass. While this flag is set,
            // alignMagStateDeclination() does nothing, so it must be cleared for the new field to
            // be aligned.
            _field.magFieldLearned = false;
            _field.magStateResetRequest = true;
            forget_body_field();
            return;
        }
    }
}

void Lane::forget_body_field()
{
    _states.body_magfield = {};
    _buffers.storedMag.reset();
    // The covariance is not touched here; serve_body_field_reset() does that at the next
    // prediction.
    _learning.needMagBodyVarReset = true;
}

bool Lane::uses_table_field() const
{
    // A limit of zero or less turns the table off, even when its values have been loaded.
    return _field.have_table_earth_field && _params.earth_field_limit_mgauss > 0;
}

double Lane::MagDeclination() const
{
    if (uses_table_field()) {
        return _field.table_declination;
    }
    return use_compass() ? _dal.compass().get_declination() : 0;
}

void Lane::getEarthFieldTable(const Location& location)
{
    _field.table_earth_field_ga = QX_Declination::get_earth_field_ga(location).to_double();
    // The coordinates are integers in units of 1e-7 degree: 475000000 becomes 47.5.
    _field.table_declination =
        radians(QX_Declination::get_declination(float(location.lat * 1e-7), float(location.lng * 1e-7)));
    _field.have_table_earth_field = true;
}

void Lane::MagTableConstrain()
{
    // Limits the departure from the table, not the field itself, so the estimate can still absorb
    // small local differences.
    const Vector3d& table = _field.table_earth_field_ga;
    _states.earth_magfield =
        table + limited(_states.earth_magfield - table, _params.earth_field_limit_mgauss / MILLIGAUSS_PER_GAUSS);
}

void Lane::update_field_learning(CommonParameters::MagCal mode)
{
    using enum CommonParameters::MagCal;
    constexpr double MANOEUVRE_ACCEL_MSS = 0.5;

    const bool manoeuvring = _strapdown.accNavMagHoriz > MANOEUVRE_ACCEL_MSS;
    // These modes also need the vehicle off the ground, while ALWAYS learns there too.
    const bool wanted_off_ground =
        (mode == WHEN_FLYING && _flight.inFlight) || (mode == WHEN_MANOEUVRING && manoeuvring) ||
        (mode == AFTER_FIRST_CLIMB && _align.finalInflightYawInit && _field.finalInflightMagInit);
    const bool learns = use_compass() && (mode == ALWAYS || (wanted_off_ground && !_flight.onGround));

    // Compared before the flag is overwritten, so the setup below runs only on the change from
    // inhibited to learning.
    const bool starts = learns && _learning.inhibitMagStates;
    _learning.inhibitMagStates = !learns;
    if (!starts) {
        return;
    }
    // The limit only grows here, so states already in use stay in use.
    _learning.stateIndexLim = std::max(_learning.stateIndexLim, MAG_FIELDS.last);
    if (_field.magFieldLearned) {
        P.set_variances(EARTH_FIELD, _field.earthMagFieldVar);
        P.set_variances(BODY_FIELD, _field.bodyMagFieldVar);
    } else {
        P.set_variances(MAG_FIELDS, sq(_params.mag_noise_gauss));
        // Relies on inhibitMagStates having been cleared above; otherwise it would turn the field
        // but leave the covariance alone.
        alignMagStateDeclination();
    }
    if (!_field.magStateInitComplete || (!_field.finalInflightMagInit && _flight.inFlight)) {
        _field.magYawResetRequest = true;
    }
}

/// For every prediction. Returns whether the learning of the field starts with this one.
bool Lane::serve_body_field_reset()
{
    // The start is found by comparison with the previous prediction, so the flag must be saved
    // only after this line.
    const bool learning_starts = _learning.lastInhibitMagStates && !_learning.inhibitMagStates;
    _learning.lastInhibitMagStates = _learning.inhibitMagStates;
    if (learning_starts || _learning.needMagBodyVarReset) {
        _learning.needMagBodyVarReset = false;
        P.reset(BODY_FIELD, sq(_params.mag_noise_gauss));
    }
    return learning_starts;
}

void Lane::update_compass_timeout()
{
    if (_mag.magHealth) {
        _mag.lastHealthyMagTime_ms = now_ms();
        // One healthy sample ends a timeout, whereas setting it takes failures lasting longer than
        // the limit.
        _mag.magTimeout = false;
    } else if (age_ms(_mag.lastHealthyMagTime_ms) > magFailTimeLimit_ms && use_compass()) {
        _mag.magTimeout = true;
    }
}

/// The compass gives only a heading until the field states are being learned, and then all three of its axes.
void Lane::fuse_compass_sample()
{
    constexpr double DECLINATION_ERROR_RAD = 0.34;
    if (!use_compass() || !_align.yawAlignComplete) {
        return;
    }

    if (_learning.inhibitMagStates || _field.magStateResetRequest || !_field.magStateInitComplete) {
        fuse_compass_heading();
        // Only one kind of fusion is current, so the test ratios of the other are cleared, here
        // and after FuseMagnetometer().
        _mag.magTestRatio = {};
        return;
    }
    // Without a measured course, nothing else stops the field and the yaw from turning together.
    if (aiding_mode() != AID_ABSOLUTE || uses_table_field()) {
        FuseDeclination(DECLINATION_ERROR_RAD);
    }
    FuseMagnetometer();
    _yaw.yawTestRatio = 0;
}

void Lane::FuseMagnetometer()
{
    // An error in the sample's timing shows as noise in proportion to the rate of turn.
    constexpr double NOISE_PER_RATE = 0.005;
    // For a noise of 0.05 gauss and a turn of 2 rad/s, this gives 0.0025 + 0.0001 = 0.0026.
    const double R = sq(constrain_value(_params.mag_noise_gauss, 0.01, 0.5)) +
                     sq(NOISE_PER_RATE) * _imu.angular_rate.length_squared();
    // Predicted minus measured: the earth field is turned into body axes, and the vehicle's own
    // field is added.
    _mag.innovMag = _states.quat.inverse() * _states.earth_magfield + _states.body_magfield - _mag.magDataDelayed.mag;

    std::array<ScalarObservation, 3> observations;
    Vector3d varInnovMag;
    // All three variances are checked before the first fusion, so a bad one on the last axis stops
    // the whole sample.
    for (unsigned axis = 0; axis < 3; axis++) {
        const Jacobian H = field_jacobian(axis);
        varInnovMag[axis] = P.projected(H) + R;
        _health.set_fault(Health::MAG_X + axis, varInnovMag[axis] < R);
        if (varInnovMag[axis] < R) {
            CovarianceInit();
            return;
        }
        observations[axis] = {H, _mag.innovMag[axis], varInnovMag[axis], learned_states()};
    }

    _mag.magHealth = true;
    // One axis outside its gate rejects all three: ratios of 0.4, 0.6 and 1.2 fuse nothing. The
    // loop still runs to the end, so each ratio is up to date.
    for (unsigned axis = 0; axis < 3; axis++) {
        _mag.magTestRatio[axis] = test_ratio(_mag.innovMag[axis], varInnovMag[axis], _params.mag_gate);
        _mag.magHealth &= _mag.magTestRatio[axis] < 1;
    }
    for (unsigned axis = 0; axis < 3 && _mag.magHealth; axis++) {
        _mag.magFusePerformed = true;
        if (!fuse(observations[axis])) {
            _health.set_fault(Health::MAG_X + axis, true);
            CovarianceInit();
            return;
        }
        // Repeated after each axis, since each fusion may move the earth field away from the
        // table.
        if (uses_table_field()) {
            MagTableConstrain();
        }
    }
}

void Lane::FuseDeclination(double declErr)
{
    constexpr double LEAST_NORTH_GAUSS = 0.001;
    constexpr double INNOVATION_LIMIT_RAD = 0.5;

    const Vector2d field = _states.earth_magfield.xy();
    // With a positive north part, the angle from atan2 stays within 90 degrees of north. A weaker
    // or southward field is left alone.
    if (field.x < LEAST_NORTH_GAUSS) {
        return;
    }
    const Jacobian H = declination_jacobian(_states);
    const double S = P.projected(H) + sq(declErr);
    if (can_fuse_declination(S, sq(declErr))) {
        // For a field of (0.2, 0.2) the angle is 0.785 rad; against a declination of 0.1 the
        // difference of 0.685 is cut to 0.5.
        const double innovation = constrain_value(std::atan2(field.y, field.x) - MagDeclination(),
                                                  -INNOVATION_LIMIT_RAD, INNOVATION_LIMIT_RAD);
        _health.set_fault(Health::DECLINATION, !fuse({H, innovation, S, learned_states()}));
    }
}

/// Once the field is learned, resets leave it alone, and a pause in the learning resumes from these variances.
void Lane::record_learned_field()
{
    constexpr double LEARNED_VARIANCE = sq(0.01);
    const Vector3d earth = P.variances(EARTH_FIELD);
    _field.magFieldLearned |= _field.finalInflightMagInit && earth.x < LEARNED_VARIANCE && earth.y < LEARNED_VARIANCE &&
                              earth.z < LEARNED_VARIANCE;
    // Skipped while learning is paused, so the saved variances remain those of the last learning.
    if (_field.magFieldLearned && !_learning.inhibitMagStates) {
        _field.earthMagFieldVar = earth;
        _field.bodyMagFieldVar = P.variances(BODY_FIELD);
    }
}

void Lane::reset_field_states(const Vector3d& measured_in_earth_axes)
{
    _states.earth_magfield = uses_table_field() ? _field.table_earth_field_ga : measured_in_earth_axes;
    alignMagStateDeclination();
    // The range begins at the down component. The north and east parts are left to
    // alignMagStateDeclination(), whose covariance this would otherwise wipe out.
    P.reset({EARTH_FIELD[2], BODY_FIELD.last}, sq(_params.mag_noise_gauss));
}

/// Turns the earth field's horizontal part onto the declination, and shapes its covariance to keep it there.
void Lane::alignMagStateDeclination()
{
    constexpr double DECLINATION_ERROR_RAD = 0.1;
    if (_field.magFieldLearned) {
        return;
    }
    const double declination = MagDeclination();
    const double strength = _states.earth_magfield.xy().length();
    // Only the direction changes: with a declination of 0, a field of (0.3, 0.4) becomes (0.5, 0).
    _states.earth_magfield.set_xy(Vector2d(std::cos(declination), std::sin(declination)) * strength);
    if (!_learning.inhibitMagStates) {
        // Old correlations are dropped first, so that the fusion builds the link between north and
        // east from the declination alone.
        P.decorrelate({EARTH_FIELD[0], EARTH_FIELD[1]});
        FuseDeclination(DECLINATION_ERROR_RAD);
    }
}

void Lane::recordMagReset()
{
    // With the request cleared and the initialisation marked complete, fuse_compass_sample() may
    // move on from heading to three-axis fusion.
    _field.magStateResetRequest = false;
    _field.magStateInitComplete = true;
    _field.finalInflightMagInit |= _flight.inFlight;
    _field.at_last_reset = {_states.position.z, _yaw.innovYaw, _states.quat};
}

} // namespace ekf
