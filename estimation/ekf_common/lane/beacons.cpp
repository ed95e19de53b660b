// Ranges to beacons at surveyed positions.

#include "estimation/ekf_common/lane/lane.h"

#include "gcs/status_text.h"
#include <algorithm>

namespace ekf {

/// Returns whether a range has reached the horizon.
bool Lane::recall_beacon_range()
{
    const QX_DAL_Beacon* beacons = _dal.beacon();
    if (beacons == nullptr) {
        return false;
    }
    // New ranges are stored before the recall, so one that the horizon has already reached need
    // not wait for the next call.
    readRngBcnData(*beacons);
    check_beacon_alignment(*beacons);
    _beacons.rngBcnDataToFuse = _buffers.storedRangeBeacon.recall(_beacons.rngBcnDataDelayed, horizon_ms());
    return _beacons.rngBcnDataToFuse;
}

/// Stores at most one new range, taking the beacons in turn.
void Lane::readRngBcnData(const QX_DAL_Beacon& beacons)
{
    // Capped so that no index reaches MAX_COUNT. With no beacons the loop does not run, and the
    // modulo below never divides by zero.
    _beacons.N_beacons = std::min(beacons.count(), Beacons::MAX_COUNT);
    for (uint8_t step = 1; step <= _beacons.N_beacons; step++) {
        // The search starts after the beacon last used and ends with that one, so a fast beacon
        // cannot crowd out the others. With 4 beacons and beacon 2 used last, the order is 3, 0,
        // 1, 2.
        const auto i = uint8_t((_beacons.lastRngBcnChecked + step) % _beacons.N_beacons);
        const uint32_t update_ms = beacons.beacon_last_update_ms(i);
        if (beacons.beacon_healthy(i) && update_ms != _beacons.lastTimeRngBcn_ms[i]) {
            _beacons.lastTimeRngBcn_ms[i] = update_ms;
            _beacons.lastRngBcnChecked = i;
            _buffers.storedRangeBeacon.push({.stamp_ms = stamp_ms(update_ms, _params.beacon_delay_ms),
                                             .rng = beacons.beacon_distance(i),
                                             .beacon_posNED = beacons.beacon_position(i).to_double(),
                                             .rngErr = _params.beacon_noise_m,
                                             .beacon_ID = i});
            // Any other new ranges keep their old recorded times, so later calls still see them as
            // new.
            return;
        }
    }
}

/// The beacons are believed, and may give the origin, when their own system and the locator agree on the position.
void Lane::check_beacon_alignment(const QX_DAL_Beacon& beacons)
{
    constexpr uint32_t FIX_LIFE_MS = 250;
    constexpr float GREATEST_ERROR_M = 1;
    constexpr double SIGMAS = 3;

    Vector3f beaconVehiclePosNED;
    float beaconVehiclePosErr = 0;
    if (beacons.get_vehicle_position_ned(beaconVehiclePosNED, beaconVehiclePosErr)) {
        _beacons.rngBcnLast3DmeasTime_ms = now_ms();
    }
    const BeaconLocator& locator = _beacons.locator;
    const Vector2d difference = (locator.receiverPos - _beacons.bcnPosOffsetNED - beaconVehiclePosNED.to_double()).xy();
    const double variance =
        sq(beaconVehiclePosErr) + locator.horizontal_variances().x + locator.horizontal_variances().y;
    // The squared distance is compared with the squared limit. With a reported error of 0.5 m and
    // locator variances of 0.5 and 0.25, the variance is 1, so the two positions must lie less
    // than 3 m apart horizontally.
    _beacons.rngBcnGoodToAlign = age_ms(_beacons.rngBcnLast3DmeasTime_ms) < FIX_LIFE_MS &&
                                 beaconVehiclePosErr < GREATEST_ERROR_M && locator.completed() &&
                                 difference.length_squared() < sq(SIGMAS) * variance;

    Location origin;
    if (_beacons.rngBcnGoodToAlign && !_origin.validOrigin && aiding_mode() != AID_ABSOLUTE &&
        beacons.get_origin(origin)) {
        setOrigin(origin);
        alignMagStateDeclination();
        _origin.ekfOriginHgtVar = sq(beaconVehiclePosErr);
    }
}

/// Of the sample being fused, in the lane's frame.
Vector3d Lane::beacon_position() const
{
    // Only the down component is shifted; north and east stay as the beacon system gave them.
    return _beacons.rngBcnDataDelayed.beacon_posNED + Vector3d(0, 0, _beacons.bcnPosOffsetNED.z);
}

double Lane::beacon_variance() const
{
    // The floor of 0.1 m keeps the variance at 0.01 or more, so a reported error of zero cannot
    // claim a perfect range.
    return sq(std::fmax(_beacons.rngBcnDataDelayed.rngErr, 0.1));
}

/// The range observes the position along `from_beacon_m`, which must not be zero.
void Lane::fuse_beacon_range(const Vector3d& from_beacon_m, double predicted_m, StateMask corrected)
{
    // Moving one metre directly away from the beacon lengthens the range by one metre, so the unit
    // vector is the whole derivative.
    const Jacobian H = Jacobian().add(_design.position, from_beacon_m.normalized());
    const double R = beacon_variance();
    RangeInnovation result{predicted_m - _beacons.rngBcnDataDelayed.rng, P.projected(H) + R};
    _health.set_fault(Health::BEACON, result.variance_m2 < R);
    // The sum can fall below R only when the projected covariance is negative, which no valid
    // covariance gives. The covariance is then started afresh and the range is dropped without a
    // report.
    if (result.variance_m2 < R) {
        CovarianceInit();
        return;
    }

    result.test_ratio = test_ratio(result.innovation_m, result.variance_m2, _params.beacon_gate);
    // With bad IMU data the gate is bypassed, so that ranges can still pull the states back.
    if (result.test_ratio < 1 || _pos_vel.badIMUdata) {
        _beacons.lastRngBcnPassTime_ms = now_ms();
        _health.set_fault(Health::BEACON, !fuse({H, result.innovation_m, result.variance_m2, corrected}));
    }
    // Ranges that the gate turned down are reported too, with their test ratio.
    report_beacon(result);
}

void Lane::report_beacon(const RangeInnovation& result)
{
    const rng_bcn_elements& sample = _beacons.rngBcnDataDelayed;
    // The ID was the index of a beacon below N_beacons, so it stays below MAX_COUNT.
    _beacons.reports[sample.beacon_ID] = {sample.rng, result, beacon_position()};
}

void Lane::announce_beacon_aiding() const
{
    // This is the locator's own estimate, not the position in the lane's states.
    const Vector3d& position = _beacons.locator.receiverPos;
    send_text(MAV_SEVERITY_INFO, "%s IMU%u is using range beacons", _design.name, imu_index);
    send_text(MAV_SEVERITY_INFO, "%s IMU%u initial pos NE = %3.1f,%3.1f (m)", _design.name, imu_index, position.x,
              position.y);
    send_text(MAV_SEVERITY_INFO, "%s IMU%u initial beacon pos D offset = %3.1f (m)", _design.name, imu_index,
              _beacons.bcnPosOffsetNED.z);
}

} // namespace ekf
