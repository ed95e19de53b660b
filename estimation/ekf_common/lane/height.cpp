// The height sources and their observations. On this vehicle the barometer is the depth sensor.

#include "estimation/ekf_common/lane/lane.h"

namespace ekf {

namespace {

/// How old a source's last measurement may be for it to be chosen, and for GNSS and beacons to be kept.
constexpr uint32_t FRESH_MS = 500;
constexpr uint32_t LOST_MS = 2000;

/// Beyond about 45 degrees of tilt, a range says little about the height.
constexpr double LEAST_TILT_COSINE = 0.7;

double height_variance(double noise_m)
{
    return sq(constrain_value(noise_m, 0.1, 10.0));
}

} // namespace

void Lane::recall_range()
{
    const QX_DAL_RangeFinder* sensors = _dal.rangefinder();
    if (sensors == nullptr) {
        return;
    }
    _height.range_intake.readRangeFinder(*sensors, now_ms(), takeOffDetected(), _buffers.storedRange);
    range_elements& sample = _height.rangeDataDelayed;
    _height.rangeDataToFuse = _buffers.storedRange.recall(sample, horizon_ms());
    if (const auto* sensor = _height.rangeDataToFuse ? sensors->get_backend(sample.sensor_idx) : nullptr) {
        sample.rng += range_to_imu_m(sensor->get_pos_offset().to_double());
    }
}

/// How much longer a range along the body's Z axis is from the IMU than from a sensor at this place.
double Lane::range_to_imu_m(const Vector3d& body_offset_m) const
{
    const Vector3d arm = lever_arm(body_offset_m);
    return arm.is_zero() ? 0 : to_earth(arm).z / tilt_cosine();
}

void Lane::readBaroData(double least_height_m)
{
    const QX_DAL_Baro& baro = _dal.baro();
    const uint32_t update_ms = baro.get_last_update(_selection.selected_baro);
    if (update_ms - _height.lastBaroReceived_ms > _design.sensor_interval_ms) {
        _height.lastBaroReceived_ms = update_ms;
        _buffers.storedBaro.push({later(stamp_ms(update_ms, _params.height_delay_ms), horizon_ms()),
                                  std::fmax(baro.get_altitude(_selection.selected_baro), least_height_m)});
    }
}

/// Makes the configured source the active one if it is ready, or lets the rangefinder stand in for it.
void Lane::prefer_height_source(SourceZ configured, bool trusts_unknown_speed)
{
    if (_params.range_use_percent > 0 && (configured == SourceZ::BARO || configured == SourceZ::GPS) &&
        height_source_is_ready(SourceZ::RANGEFINDER)) {
        switch_with_rangefinder(configured, trusts_unknown_speed);
    } else if (height_source_is_ready(configured)) {
        _height.activeHgtSource = configured;
    }
}

/// The rangefinder takes over low, slow and level above steady terrain, with hysteresis in the height and the speed.
void Lane::switch_with_rangefinder(SourceZ configured, bool trusts_unknown_speed)
{
    constexpr double TAKE_OVER_FRACTION = 0.7;
    const double max_range_m = 0.01 * _dal.rangefinder()->max_distance_cm_orient(QX_DAL_RangeFinder::DOWNWARD);
    const double ceiling_m = max_range_m * 0.01 * _params.range_use_percent;

    const bool knows_speed = _health.filterStatus.velocity_horiz;
    const double speed_ms = _states.velocity.xy().length();
    const double fast_ms = _params.range_use_speed_ms;
    const double slow_ms = std::fmax(fast_ms / 2, fast_ms - 1);

    const bool gives_up =
        !terrainHgtStable || height_above_terrain_m() > ceiling_m || (knows_speed && speed_ms > fast_ms);
    const bool takes_over = terrainHgtStable && height_above_terrain_m() < TAKE_OVER_FRACTION * ceiling_m &&
                            ((!knows_speed && trusts_unknown_speed) || speed_ms < slow_ms) &&
                            tilt_cosine() >= LEAST_TILT_COSINE;
    if (gives_up && _height.activeHgtSource == SourceZ::RANGEFINDER) {
        _height.activeHgtSource = configured;
    } else if (takes_over) {
        _height.activeHgtSource = SourceZ::RANGEFINDER;
    }
}

bool Lane::height_source_is_ready(SourceZ source) const
{
    switch (source) {
    case SourceZ::BARO:
        return true;
    case SourceZ::RANGEFINDER:
        return _dal.rangefinder() != nullptr && age_ms(_height.range_intake.rngValidMeaTime_ms()) < FRESH_MS;
    case SourceZ::GPS:
        return age_ms(_gps.lastTimeGpsReceived_ms) < FRESH_MS && _origin.validOrigin && gpsAccuracyGood();
    case SourceZ::BEACON:
        return _origin.validOrigin && _beacons.rngBcnGoodToAlign;
    case SourceZ::EXTNAV:
        return age_ms(_ext_nav.extNavMeasTime_ms) < FRESH_MS;
    default:
        return false;
    }
}

bool Lane::height_source_is_lost(SourceZ source) const
{
    switch (source) {
    case SourceZ::GPS:
        return age_ms(_gps.lastTimeGpsReceived_ms) > LOST_MS;
    case SourceZ::BEACON:
        return age_ms(_beacons.rngBcnDataDelayed.stamp_ms) > LOST_MS;
    default:
        return !height_source_is_ready(source);
    }
}

/// Keeps the barometer and the GNSS height in step with the height in use.
void Lane::follow_idle_height_sources()
{
    using enum CommonParameters::OriginHeight;
    const SourceZ active = _height.activeHgtSource;
    if (_height.baroDataToFuse && active != SourceZ::BARO) {
        calcFiltBaroOffset();
    }
    if (_gps.gpsDataToFuse &&
        ((active == SourceZ::BARO && _params.origin_height_mask.bit(CORRECT_ON_BARO)) ||
         (active == SourceZ::RANGEFINDER && _params.origin_height_mask.bit(CORRECT_ON_RANGEFINDER)))) {
        correctEkfOriginHeight();
    }
}

/// Lets the barometer follow the height in use, so that falling back to it makes no jump.
void Lane::calcFiltBaroOffset()
{
    const double offset_m = _height.baroDataDelayed.hgt + _states.position.z;
    _height.baroHgtOffset += 0.1 * constrain_value(offset_m - _height.baroHgtOffset, -5.0, 5.0);
}

/// Sets hgtMea and posDownObsNoise if the active source is one of the vehicle's own, and has a measurement for this
/// step.
bool Lane::observe_onboard_height()
{
    constexpr double GROUND_EFFECT_VARIANCE_SCALE = 4;
    const SourceZ active = _height.activeHgtSource;

    if (active == SourceZ::RANGEFINDER && _height.rangeDataToFuse && tilt_cosine() >= LEAST_TILT_COSINE) {
        const double range_m = _height.rangeDataDelayed.rng;
        const double slope_variance = std::fmax(1 - sq(tilt_cosine()), 0) * sq(range_m * _params.terrain_gradient);
        _height.hgtMea = std::fmax(range_m * tilt_cosine(), rngOnGnd()) - terrainState();
        _height.posDownObsNoise = height_variance(_params.range_noise_m) + slope_variance;
    } else if (active == SourceZ::GPS && _gps.gpsDataToFuse) {
        const double noise_m = 1.5 * _params.pos_ne_noise_m;
        const double reported_m = _gps.accuracy.gpsHgtAccuracy;
        _height.hgtMea = _gps.gpsDataDelayed.hgt;
        _height.posDownObsNoise =
            reported_m > 0 ? sq(constrain_value(reported_m, noise_m, 100.0)) : height_variance(noise_m);
    } else if (active == SourceZ::BARO && _height.baroDataToFuse) {
        _height.hgtMea = _height.baroDataDelayed.hgt - _height.baroHgtOffset;
        _height.posDownObsNoise =
            height_variance(_params.baro_noise_m) * (in_ground_effect() ? GROUND_EFFECT_VARIANCE_SCALE : 1);
    } else {
        return false;
    }
    return true;
}

bool Lane::height_has_timed_out() const
{
    constexpr uint32_t RETRY_WITH_CLIMB_RATE_MS = 10000;
    constexpr uint32_t RETRY_WITHOUT_CLIMB_RATE_MS = 5000;
    const bool has_climb_rate = (_gps.useGpsVertVel || _ext_nav.useExtNavVel) && !_aiding.velTimeout;
    const uint32_t hgtRetryTime_ms = has_climb_rate ? RETRY_WITH_CLIMB_RATE_MS : RETRY_WITHOUT_CLIMB_RATE_MS;
    return age_ms(_height.lastHgtPassTime_ms) > hgtRetryTime_ms;
}

} // namespace ekf
