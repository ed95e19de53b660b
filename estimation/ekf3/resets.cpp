// Setting velocity and position outright. Each reset passes its jump on to the outputs and records it for the vehicle.

#include "estimation/ekf3/core.h"

using namespace ekf3;

bool NavEKF3_core::resets_to(resetDataSource candidate, resetDataSource asked, uint32_t last_data_ms) const
{
    constexpr uint32_t RECENT_MS = 250;
    return asked == candidate || (asked == resetDataSource::DEFAULT && age_ms(last_data_ms) < RECENT_MS);
}

gps_elements NavEKF3_core::newest_gps_at_imu() const
{
    gps_elements gps = _gps.gpsDataNew;
    CorrectGPSForAntennaOffset(gps);
    return gps;
}

void NavEKF3_core::ResetVelocity(resetDataSource source)
{
    constexpr double UNKNOWN_VELOCITY_MS = 25;

    Vector2d velocity;
    double error_ms = _params.vel_ne_noise_ms;
    if (aiding_mode() != AID_ABSOLUTE) {
        _states.velocity.z = 0;
    } else if (resets_to(resetDataSource::GPS, source, _gps.lastTimeGpsReceived_ms)) {
        velocity = newest_gps_at_imu().vel.xy();
        error_ms = std::fmax(_gps.accuracy.gpsSpdAccuracy, error_ms);
    } else if (resets_to(resetDataSource::EXTNAV, source, _ext_nav.extNavVelMeasTime_ms)) {
        velocity = _ext_nav.extNavVelDelayed.vel.xy();
        error_ms = _ext_nav.extNavVelDelayed.err;
    } else {
        error_ms = UNKNOWN_VELOCITY_MS;
    }
    if (aiding_mode() == AID_ABSOLUTE) {
        _aiding.velTimeout = false;
        _aiding.lastVelPassTime_ms = now_ms();
    }

    _resets.velResetNE = {velocity - _states.velocity.xy(), now_ms()};
    _states.velocity.set_xy(velocity);
    P.reset(VELOCITY_NE, sq(error_ms));
    _output.set_velocity_ne(velocity);
}

void NavEKF3_core::ResetPosition(resetDataSource source)
{
    Vector2d position = _states.position.xy();
    P.zero(POSITION_NE);
    if (aiding_mode() != AID_ABSOLUTE) {
        position = _aiding.lastKnownPositionNE;
        P.set_variances(POSITION_NE, sq(_params.pos_ne_noise_m));
    } else if (resets_to(resetDataSource::GPS, source, _gps.lastTimeGpsReceived_ms)) {
        const gps_elements gps = newest_gps_at_imu();
        _gps.last_gps_idx = gps.sensor_idx;
        position = position_of(gps) + gps.vel.xy() * (0.001 * int32_t(horizon_ms() - gps.stamp_ms));
        P.set_variances(POSITION_NE, sq(std::fmax(_gps.accuracy.gpsPosAccuracy, _params.pos_ne_noise_m.get())));
    } else if (resets_to(resetDataSource::RNGBCN, source, _beacons.rngBcnLast3DmeasTime_ms)) {
        position = _beacons.locator.receiverPos.xy();
        P.variance(POSITION_NE[0]) = _beacons.locator.horizontal_variances().x;
        P.variance(POSITION_NE[1]) = _beacons.locator.horizontal_variances().y;
    } else if (resets_to(resetDataSource::EXTNAV, source, _ext_nav.extNavDataDelayed.stamp_ms)) {
        position = _ext_nav.extNavDataDelayed.pos.xy();
        P.set_variances(POSITION_NE, sq(_ext_nav.extNavDataDelayed.posErr));
    }

    _resets.posResetNE = {position - _states.position.xy(), now_ms()};
    _states.position.set_xy(position);
    _output.set_position_ne(position);
    _aiding.posTimeout = false;
    _aiding.lastPosPassTime_ms = now_ms();
}

void NavEKF3_core::ResetPositionNE(const Vector2d& position_m)
{
    _resets.posResetNE = {position_m - _states.position.xy(), now_ms()};
    _states.position.set_xy(position_m);
    _output.shift_position_ne(_resets.posResetNE.change);
}

void NavEKF3_core::ResetPositionD(double down_m)
{
    _resets.posResetD = {down_m - _states.position.z, now_ms()};
    _states.position.z = down_m;
    _output.shift_position_down(_resets.posResetD.change);
}

void NavEKF3_core::ResetHeight()
{
    const double down_m = -_height.hgtMea;
    _resets.posResetD = {down_m - _states.position.z, now_ms()};
    _states.position.z = down_m;
    P.reset(POSITION_D, _height.posDownObsNoise);
    _output.set_position_down(down_m);
    _height.hgtTimeout = false;
    _height.lastHgtPassTime_ms = now_ms();

    if (_flight.onGround) {
        _terrain.estimator.terrainState = down_m + rngOnGnd();
        _states.velocity.z = 0;
    } else {
        _terrain.estimator.keep_below(down_m, rngOnGnd());
    }
    if (_flight.inFlight && !_gps.gpsNotAvailable && _sources.useVelZSource(SourceZ::GPS) && _gps.gpsDataNew.have_vz) {
        _states.velocity.z = _gps.gpsDataNew.vel.z;
    } else if (_flight.inFlight && _ext_nav.useExtNavVel && _height.activeHgtSource == SourceZ::EXTNAV) {
        _states.velocity.z = _ext_nav.extNavVelDelayed.vel.z;
    }
    reset_climb_variance();
    _output.set_velocity_down(_states.velocity.z);
}

bool NavEKF3_core::resetHeightDatum()
{
    if (_height.activeHgtSource == SourceZ::RANGEFINDER || !_flight.onGround) {
        return false;
    }
    _dal.baro().update_calibration();

    // The origin rises by as much as the height falls, so that the vehicle's altitude stays what it was.
    if (_origin.validOrigin) {
        int32_t& altitude_cm = _origin.EKF_origin.alt;
        altitude_cm = gpsGoodToAlign() ? _dal.gps().location(_dal.gps().primary_sensor()).alt
                                       : saturate_cast<int32_t>(altitude_cm + std::trunc(-100 * _states.position.z));
        _origin.ekfGpsRefHgt = 0.01 * altitude_cm;
    }
    _states.position.z = 0;
    _terrain.estimator.terrainState = 0;
    return true;
}
