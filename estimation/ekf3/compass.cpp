// The compass intake, and the magnetic field states.

#include "estimation/ekf3/core.h"

#include "core/declination/declination.h"
#include "estimation/ekf3/models.h"
#include "gcs/status_text.h"

using namespace ekf3;

bool NavEKF3_core::use_compass() const
{
    const QX_DAL_Compass* compass = _dal.get_compass();
    return involves_compass(_sources.getYawSource()) && compass != nullptr &&
           compass->use_for_yaw(_mag.magSelectIndex) && !_mag.allMagSensorsFailed;
}

void NavEKF3_core::readMagData()
{
    constexpr uint32_t SETTLING_TIME_MS = 30000;

    // A vehicle that can take its heading from its course gives up when its last compass fails.
    const QX_DAL_Compass* compass = _dal.get_compass();
    if (compass == nullptr || _mag.allMagSensorsFailed ||
        (_mag.magTimeout && assume_zero_sideslip() && _flight.inFlight &&
         _mag.magSelectIndex + 1 >= compass->get_count())) {
        _mag.allMagSensorsFailed = true;
        return;
    }

    const bool disagrees = _mag.magTimeout && !_flight.onGround && age_ms(_health.ekfStartTime_ms) > SETTLING_TIME_MS &&
                           !_params.affinity.bit(Parameters::Affinity::COMPASS);
    const bool is_silent = !compass->healthy(_mag.magSelectIndex) && age_ms(_mag.lastMagRead_ms) > magFailTimeLimit_ms;
    if (disagrees || is_silent) {
        tryChangeCompass();
    }

    const uint8_t i = _mag.magSelectIndex;
    if (!use_compass() || !compass->healthy(i) ||
        compass->last_update_usec(i) - _mag.lastMagUpdate_us <= 1000 * sensorIntervalMin_ms) {
        return;
    }
    if (_mag.lastMagOffsets && *_mag.lastMagOffsets != compass->get_offsets(i)) {
        forget_body_field();
    }
    _mag.lastMagOffsets = compass->get_offsets(i);
    _mag.lastMagUpdate_us = compass->last_update_usec(i);
    _mag.lastMagRead_ms = now_ms();
    _mag.consistentMagData = compass->consistent();
    _buffers.storedMag.push(
        {stamp_ms(now_ms(), magDelay_ms), compass->get_field(i).to_double() / MILLIGAUSS_PER_GAUSS});
}

void NavEKF3_core::tryChangeCompass()
{
    const QX_DAL_Compass& compass = _dal.compass();
    for (uint8_t step = 1; step < compass.get_count(); step++) {
        const auto candidate = uint8_t((_mag.magSelectIndex + step) % compass.get_count());
        if (compass.healthy(candidate) && compass.use_for_yaw(candidate)) {
            send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u switching to compass %u", imu_index, candidate);
            _mag.magSelectIndex = candidate;
            _mag.magTimeout = false;
            _mag.lastHealthyMagTime_ms = now_ms();
            _mag.magDataToFuse = false;
            _field.magFieldLearned = false;
            _field.magStateResetRequest = true;
            forget_body_field();
            return;
        }
    }
}

void NavEKF3_core::forget_body_field()
{
    _states.body_magfield = {};
    _buffers.storedMag.reset();
    _learning.needMagBodyVarReset = true;
}

bool NavEKF3_core::uses_table_field() const
{
    return _field.have_table_earth_field && _params.earth_field_limit_mgauss > 0;
}

double NavEKF3_core::MagDeclination() const
{
    if (uses_table_field()) {
        return _field.table_declination;
    }
    return use_compass() ? _dal.compass().get_declination() : 0;
}

void NavEKF3_core::getEarthFieldTable(const Location& location)
{
    _field.table_earth_field_ga = QX_Declination::get_earth_field_ga(location).to_double();
    _field.table_declination =
        radians(QX_Declination::get_declination(float(location.lat * 1e-7), float(location.lng * 1e-7)));
    _field.have_table_earth_field = true;
}

void NavEKF3_core::checkUpdateEarthField()
{
    if (_field.have_table_earth_field && _health.filterStatus.gps_position_in_use) {
        getEarthFieldTable(location_at(_states.position.xy()));
    }
}

void NavEKF3_core::MagTableConstrain()
{
    const Vector3d& table = _field.table_earth_field_ga;
    _states.earth_magfield =
        table + ekf::limited(_states.earth_magfield - table, _params.earth_field_limit_mgauss / MILLIGAUSS_PER_GAUSS);
}

/// The compass gives only a heading until the field states are being learned, and then all three of its axes.
void NavEKF3_core::select_compass_fusion(SourceHeading source)
{
    constexpr double DECLINATION_ERROR_RAD = 0.34;

    if (_mag.magHealth) {
        _mag.lastHealthyMagTime_ms = now_ms();
        _mag.magTimeout = false;
    } else if (age_ms(_mag.lastHealthyMagTime_ms) > magFailTimeLimit_ms && use_compass()) {
        _mag.magTimeout = true;
    }
    if (source != SourceHeading::GPS_COMPASS_FALLBACK) {
        readMagData();
    }
    _mag.magDataToFuse = _buffers.storedMag.recall(_mag.magDataDelayed, horizon_ms());
    if (!_mag.magDataToFuse) {
        return;
    }

    if (_yaw.yaw_source_reset && involves_compass(source)) {
        _yaw.yaw_source_reset = false;
        _field.magYawResetRequest = true;
    }
    controlMagYawReset();
    if (!use_compass() || !_align.yawAlignComplete) {
        return;
    }

    if (_learning.inhibitMagStates || _field.magStateResetRequest || !_field.magStateInitComplete) {
        fuseEulerYaw(yawFusionMethod::MAGNETOMETER);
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

void NavEKF3_core::FuseMagnetometer()
{
    // An error in the sample's timing shows as noise in proportion to the rate of turn.
    constexpr double NOISE_PER_RATE = 0.005;
    const double R = sq(constrain_value(_params.mag_noise_gauss, 0.01, 0.5)) +
                     sq(NOISE_PER_RATE) * _imu.imuDataDelayed.angular_rate().length_squared();
    _mag.innovMag = _states.quat.inverse() * _states.earth_magfield + _states.body_magfield - _mag.magDataDelayed.mag;

    std::array<ekf::ScalarObservation, 3> observations;
    Vector3d varInnovMag;
    for (unsigned axis = 0; axis < 3; axis++) {
        const ekf::Jacobian H = magnetometer_jacobian(_states, axis);
        varInnovMag[axis] = P.projected(H) + R;
        _health.set_fault(Health::MAG_X + axis, varInnovMag[axis] < R);
        if (varInnovMag[axis] < R) {
            CovarianceInit();
            return;
        }
        observations[axis] = {H, _mag.innovMag[axis], varInnovMag[axis], learned_states()};
    }

    _mag.magHealth = true;
    for (unsigned axis = 0; axis < 3; axis++) {
        _mag.magTestRatio[axis] = ekf::test_ratio(_mag.innovMag[axis], varInnovMag[axis], _params.mag_gate);
        _mag.magHealth &= _mag.magTestRatio[axis] < 1;
    }
    for (unsigned axis = 0; axis < 3 && _mag.magHealth; axis++) {
        _mag.magFusePerformed = true;
        if (!fuse(observations[axis])) {
            _health.set_fault(Health::MAG_X + axis, true);
            CovarianceInit();
            return;
        }
        if (uses_table_field()) {
            MagTableConstrain();
        }
    }
}

void NavEKF3_core::FuseDeclination(double declErr)
{
    constexpr double LEAST_NORTH_GAUSS = 0.001;
    constexpr double LEAST_HORIZONTAL_GAUSS = 0.01;
    constexpr double LEAST_SCALED_VARIANCE = 1e-6;
    constexpr double INNOVATION_LIMIT_RAD = 0.5;

    const Vector2d field = _states.earth_magfield.xy();
    if (field.x < LEAST_NORTH_GAUSS || field.length() < LEAST_HORIZONTAL_GAUSS) {
        return;
    }
    const ekf::Jacobian H = declination_jacobian(_states);
    const double S = P.projected(H) + sq(declErr);
    if (std::fabs(sq(field.length_squared()) * S) > LEAST_SCALED_VARIANCE) {
        const double innovation = constrain_value(std::atan2(field.y, field.x) - MagDeclination(),
                                                  -INNOVATION_LIMIT_RAD, INNOVATION_LIMIT_RAD);
        _health.set_fault(Health::DECLINATION, !fuse({H, innovation, S, learned_states()}));
    }
}

/// Once the field is learned, resets leave it alone, and a pause in the learning resumes from these variances.
void NavEKF3_core::record_learned_field()
{
    constexpr double LEARNED_VARIANCE = sq(0.01);
    const Vector3d earth = P.variances(EARTH_FIELD);
    _field.magFieldLearned |= _field.finalInflightMagInit && earth.x < LEARNED_VARIANCE && earth.y < LEARNED_VARIANCE &&
                              earth.z < LEARNED_VARIANCE;
    if (_field.magFieldLearned && !_learning.inhibitMagStates) {
        _field.earthMagFieldVar = earth;
        _field.bodyMagFieldVar = P.variances(BODY_FIELD);
    }
}

void NavEKF3_core::resetMagFieldStates()
{
    _strapdown.prevTnb = _states.quat.inverse().rotation_matrix();
    _states.earth_magfield = uses_table_field() ? _field.table_earth_field_ga : to_earth(_mag.magDataDelayed.mag);
    alignMagStateDeclination();
    P.reset({EARTH_FIELD[2], BODY_FIELD.last}, sq(_params.mag_noise_gauss));
    recordMagReset();
}

/// Turns the earth field's horizontal part onto the declination, and shapes its covariance to keep it there.
void NavEKF3_core::alignMagStateDeclination()
{
    constexpr double DECLINATION_ERROR_RAD = 0.1;
    if (_field.magFieldLearned) {
        return;
    }
    const double declination = MagDeclination();
    const double strength = _states.earth_magfield.xy().length();
    _states.earth_magfield.set_xy(Vector2d(std::cos(declination), std::sin(declination)) * strength);
    if (!_learning.inhibitMagStates) {
        P.decorrelate({EARTH_FIELD[0], EARTH_FIELD[1]});
        FuseDeclination(DECLINATION_ERROR_RAD);
    }
}

void NavEKF3_core::recordMagReset()
{
    _field.magStateResetRequest = false;
    _field.magStateInitComplete = true;
    _field.finalInflightMagInit |= _flight.inFlight;
    _field.at_last_reset = {_states.position.z, _yaw.innovYaw, _states.quat};
}

/// Learns the body field from the GNSS yaw and the table. True once the compass has agreed with them for long enough to
/// stand in for that yaw.
bool NavEKF3_core::learnMagBiasFromGPS()
{
    constexpr double GAIN = 0.005;
    constexpr double AGREEMENT_GAUSS = 0.02;
    constexpr uint8_t AGREEMENTS_NEEDED = 50;

    mag_elements sample;
    if (!_buffers.storedMag.recall(sample, horizon_ms())) {
        return false;
    }
    const yaw_elements& yaw = _gps_yaw.yawAngDataDelayed;
    const Vector3d expected =
        ekf::with_yaw(_states.quat, yaw.yawAng, yaw.order).inverse() * _field.table_earth_field_ga;
    const Vector3d error = expected + _states.body_magfield - sample.mag;
    _states.body_magfield -= error * GAIN;

    uint8_t& agreements = _gps_yaw.gps_yaw_fallback_good_counter;
    if (error.length() > AGREEMENT_GAUSS) {
        agreements = 0;
    } else if (agreements < AGREEMENTS_NEEDED) {
        agreements++;
    }
    if (agreements < AGREEMENTS_NEEDED) {
        return false;
    }
    _mag.lastHealthyMagTime_ms = now_ms();
    return true;
}
