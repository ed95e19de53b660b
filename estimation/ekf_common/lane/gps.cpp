// The GNSS intake, and the origin.

#include "estimation/ekf_common/lane/lane.h"

#include "gcs/status_text.h"

namespace ekf {

/// True for a new message with a 3D fix, which it puts into gpsDataNew.
bool Lane::take_gps_message()
{
    const QX_DAL_GPS& gps = _dal.gps();
    const uint8_t instance = _selection.selected_gps;
    const uint32_t message_ms = gps.last_message_time_ms(instance);
    const uint32_t interval_ms = message_ms - _gps.lastTimeGpsReceived_ms;
    if (interval_ms <= _design.sensor_interval_ms) {
        return false;
    }
    const bool has_fix = gps.status(instance) >= QX_DAL_GPS::FIX_3D;
    _gps.alignment_checks.set_failed(GpsAlignmentChecks::Failure::FIX, !has_fix);
    if (!has_fix) {
        QX_DAL::snprintf(_health.prearm_fail_string, sizeof _health.prearm_fail_string, "Waiting for 3D fix");
        return false;
    }
    _gps.lastTimeGpsReceived_ms = message_ms;

    float lag_s = 0;
    gps.get_lag(instance, lag_s);
    const uint32_t valid_ms = stamp_ms(message_ms, saturate_cast<int32_t>(lag_s * 1000));
    gps_elements& sample = _gps.gpsDataNew;
    sample.stamp_ms = later(valid_ms, horizon_ms());
    sample.sensor_idx = instance;
    sample.vel = gps.velocity(instance).to_double();
    sample.have_vz = gps.have_vertical_velocity(instance);

    _gps.accuracy.update(gps, instance, interval_ms, _params.vel_ne_noise_ms, _params.pos_ne_noise_m);
    return true;
}

void Lane::check_gps_quality()
{
    const uint8_t instance = _selection.preferred_gps;
    _gps.flight_checks.calcGpsGoodForFlight(_dal.gps(), instance, now_ms(), _pos_vel.velTestRatio,
                                            _pos_vel.posTestRatio);
    if (_flight.inFlight && assume_zero_sideslip() && !use_compass()) {
        _gps.alignment_checks.waive();
        return;
    }

    const bool yaw_inconsistent = _mag.magTestRatio.x > 1 || _mag.magTestRatio.y > 1 || _yaw.yawTestRatio > 1;
    request_yaw_reset_if_anomalous(yaw_inconsistent);
    const gps_elements& newest = _gps.gpsDataNew;
    const GpsAlignmentChecks::Inputs inputs{
        .now_ms = now_ms(),
        .horizon_ms = horizon_ms(),
        .instance = instance,
        .enabled_checks = uint8_t(_params.gps_check.get()),
        .scale_percent = double(_params.gps_check_scale_percent.get()),
        .on_ground = _flight.onGround,
        .vertical_speed_ms = newest.have_vz ? std::optional(newest.vel.z) : std::nullopt,
        .horizontal_speed_ms = _gps.gpsDataDelayed.vel.xy().length(),
        .speed_accuracy_ms = _gps.accuracy.gpsSpdAccuracy,
        .mag_test_ratio = _mag.magTestRatio.xy(),
        .yaw_inconsistent = yaw_inconsistent,
    };
    _gps.alignment_checks.calcGpsGoodToAlign(_dal.gps(), inputs, _health.prearm_fail_string);
}

/// Compasses that agree with each other but not with the filter mean that the vehicle has been moved out of a magnetic
/// anomaly since the yaw was aligned.
void Lane::request_yaw_reset_if_anomalous(bool yaw_inconsistent)
{
    constexpr uint32_t PATIENCE_MS = 5000;
    if (!yaw_inconsistent || !_mag.consistentMagData) {
        _field.magYawResetTimer_ms = now_ms();
    } else if (age_ms(_field.magYawResetTimer_ms) > PATIENCE_MS && !_flight.motorsArmed) {
        _field.magYawResetRequest = true;
        _field.magYawResetTimer_ms = now_ms();
    }
}

/// A position means nothing until there is an origin, which the first good fix gives.
void Lane::store_gps_sample()
{
    gps_elements& sample = _gps.gpsDataNew;
    const Location location = _dal.gps().location(sample.sensor_idx);
    if (gpsGoodToAlign()) {
        align_to_gps(location);
    }
    if (_origin.validOrigin) {
        const bool fixed_datum = _params.origin_height_mask.bit(CommonParameters::OriginHeight::CORRECT_POSITION);
        sample.lat = location.lat;
        sample.lng = location.lng;
        sample.hgt = 0.01 * location.alt - (fixed_datum ? 0.01 * _origin.EKF_origin.alt : _origin.ekfGpsRefHgt);
        _buffers.storedGPS.push(sample);
        _gps.gpsNotAvailable = false;
    }
}

/// Takes from a good fix what the lane still lacks: its origin, and the magnetic field to expect.
void Lane::align_to_gps(const Location& location)
{
    if (!_origin.validOrigin) {
        Location origin = location;
        if (_flight.inFlight) {
            origin.alt = saturate_cast<int32_t>(origin.alt + std::trunc(100 * _states.position.z));
        }
        setOrigin(origin);
        alignMagStateDeclination();
        _origin.ekfGpsRefHgt = 0.01 * location.alt + _output.at_imu().position.z;
        _origin.ekfOriginHgtVar = sq(_gps.accuracy.gpsHgtAccuracy);
    }

    const QX_DAL_Compass* compass = _dal.get_compass();
    if (!_field.have_table_earth_field && compass != nullptr && compass->have_scale_factor(_mag.magSelectIndex) &&
        compass->auto_declination_enabled()) {
        getEarthFieldTable(location);
        if (uses_table_field()) {
            _states.earth_magfield = _field.table_earth_field_ga;
        }
    }
}

void Lane::recall_gps()
{
    _gps.gpsDataToFuse = _buffers.storedGPS.recall(_gps.gpsDataDelayed, horizon_ms());
    if (_gps.gpsDataToFuse) {
        CorrectGPSForAntennaOffset(_gps.gpsDataDelayed);
    }
}

void Lane::CorrectGPSForAntennaOffset(gps_elements& gps) const
{
    const Vector3d arm = lever_arm(_dal.gps().get_antenna_offset(gps.sensor_idx).to_double());
    if (!arm.is_zero()) {
        const Vector3d arm_in_earth = to_earth(arm);
        gps.vel -= to_earth(_imu.angular_rate % arm);
        Location::offset_latlng(gps.lat, gps.lng, -arm_in_earth.x, -arm_in_earth.y);
        gps.hgt += arm_in_earth.z;
    }
}

gps_elements Lane::newest_gps_at_imu() const
{
    gps_elements gps = _gps.gpsDataNew;
    CorrectGPSForAntennaOffset(gps);
    return gps;
}

Vector2d Lane::position_of(const gps_elements& gps) const
{
    return _origin.EKF_origin.get_distance_NE_ftype(Location(gps.lat, gps.lng, 0, Location::AltFrame::ABSOLUTE));
}

void Lane::setOrigin(const Location& origin)
{
    _origin.EKF_origin = origin;
    _origin.ekfGpsRefHgt = 0.01 * origin.alt;
    _origin.validOrigin = true;
    _strapdown.earthRateNED = calcEarthRateNED(origin.lat);
    send_text(MAV_SEVERITY_INFO, "%s IMU%u origin set", _design.name, imu_index);
    if (!_shared.common_origin_valid) {
        _shared.common_origin = origin;
        _shared.common_origin_valid = true;
    }
}

Location Lane::location_at(const Vector2d& position_m) const
{
    Location location = _origin.EKF_origin;
    location.offset(position_m.x, position_m.y);
    return location;
}

/// Where the lane's origin is, seen from the reported one.
Vector2d Lane::origin_offset_m() const
{
    return _origin.validOrigin ? reported_origin().get_distance_NE_ftype(_origin.EKF_origin) : Vector2d();
}

/// A one-state filter of the origin's altitude, which takes up the drift of a height source other than GNSS.
void Lane::correctEkfOriginHeight()
{
    constexpr double BARO_DRIFT_MS = 0.05;
    constexpr double TERRAIN_GRADIENT = 0.25;

    const double dt_s = std::fmin(0.001 * (horizon_ms() - _origin.lastOriginHgtTime_ms), 1);
    const double drift_ms =
        _height.activeHgtSource == SourceZ::BARO ? BARO_DRIFT_MS : TERRAIN_GRADIENT * _states.velocity.xy().length();
    _origin.ekfOriginHgtVar += sq(drift_ms * dt_s);
    _origin.lastOriginHgtTime_ms = horizon_ms();

    // A height taken from the fixed origin must still be compared with the datum as now estimated, or an offset that
    // has already been taken up would be taken up again at every sample.
    const bool fixed_datum = _params.origin_height_mask.bit(CommonParameters::OriginHeight::CORRECT_POSITION);
    const double datum_above_origin_m = fixed_datum ? _origin.ekfGpsRefHgt - 0.01 * _origin.EKF_origin.alt : 0;
    const double innovation = -_states.position.z - (_gps.gpsDataDelayed.hgt - datum_above_origin_m);
    const double S = _origin.ekfOriginHgtVar + sq(_gps.accuracy.gpsHgtAccuracy) + P.variance(_design.position[2]);
    if (test_ratio(innovation, S, FIVE_SIGMA_PERCENT) < 1 && gpsAccuracyGood()) {
        const double K = _origin.ekfOriginHgtVar / S;
        _origin.ekfGpsRefHgt -= K * innovation;
        _origin.ekfOriginHgtVar *= 1 - K;
    }
}

} // namespace ekf
