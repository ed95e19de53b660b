// Ranges to beacons at surveyed positions.

#include "estimation/ekf3/core.h"

#include <algorithm>

using namespace ekf3;

void NavEKF3_core::SelectRngBcnFusion()
{
    const QX_DAL_Beacon* beacons = _dal.beacon();
    if (beacons == nullptr) {
        return;
    }
    readRngBcnData(*beacons);
    check_beacon_alignment(*beacons);
    _beacons.rngBcnDataToFuse = _buffers.storedRangeBeacon.recall(_beacons.rngBcnDataDelayed, horizon_ms());
    if (!_beacons.rngBcnDataToFuse) {
        return;
    }

    const bool navigates =
        aiding_mode() == AID_ABSOLUTE && _sources.posXYSource() == SourceXY::BEACON && _beacons.locator.completed();
    if (navigates && !_beacons.bcnOriginEstInit) {
        // The beacons' frame is moved to where the lane believes itself to be, so that taking over makes no jump.
        const Vector3d shift(_states.position.xy() - _beacons.locator.receiverPos.xy(), 0);
        _beacons.bcnPosOffsetNED += shift;
        _beacons.locator.receiverPos += shift;
    }
    _beacons.bcnOriginEstInit = navigates;
    _beacons.rngBcnDataDelayed.beacon_posNED += Vector3d(_beacons.bcnPosOffsetNED.xy(), 0);
    if (navigates) {
        FuseRngBcn();
    } else {
        FuseRngBcnStatic();
    }
}

/// Stores at most one new range, taking the beacons in turn.
void NavEKF3_core::readRngBcnData(const QX_DAL_Beacon& beacons)
{
    _beacons.N_beacons = std::min(beacons.count(), Beacons::MAX_COUNT);
    for (uint8_t step = 1; step <= _beacons.N_beacons; step++) {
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
            return;
        }
    }
}

/// The beacons are believed, and may give the origin, when their own system and the locator agree on the position.
void NavEKF3_core::check_beacon_alignment(const QX_DAL_Beacon& beacons)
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
Vector3d NavEKF3_core::beacon_position() const
{
    return _beacons.rngBcnDataDelayed.beacon_posNED + Vector3d(0, 0, _beacons.bcnPosOffsetNED.z);
}

double NavEKF3_core::beacon_variance() const
{
    return sq(std::fmax(_beacons.rngBcnDataDelayed.rngErr, 0.1));
}

void NavEKF3_core::update_beacon_height_offset(const Vector2d& position_m, bool aligning)
{
    const BeaconLocator& locator = _beacons.locator;
    if (_height.activeHgtSource == SourceZ::BEACON) {
        _beacons.bcnPosOffsetNED.z = 0;
    } else if (!locator.completed()) {
        _beacons.height_offset.seed(_states.position.z, locator.receiverPos.z, locator.mid_plane_m());
    } else {
        _beacons.bcnPosOffsetNED.z = _beacons.height_offset.CalcRangeBeaconPosDownOffset(
            _beacons.rngBcnDataDelayed, beacon_variance(), {position_m, _states.position.z}, locator.mid_plane_m(),
            aligning);
    }
}

void NavEKF3_core::FuseRngBcn()
{
    constexpr double LEAST_RANGE_M = 0.1;
    update_beacon_height_offset(_states.position.xy(), false);

    // Unless the beacons give the height they count as level with the vehicle, so that they cannot disturb it.
    const bool gives_height = _height.activeHgtSource == SourceZ::BEACON;
    const Vector3d from_beacon = _states.position - beacon_position();
    const Vector3d line(from_beacon.xy(), gives_height ? from_beacon.z : 0);
    if (from_beacon.length() <= LEAST_RANGE_M || line.is_zero()) {
        return;
    }

    const ekf::Jacobian H = ekf::Jacobian().add(POSITION, line.normalized());
    const double R = beacon_variance();
    RangeInnovation result{from_beacon.length() - _beacons.rngBcnDataDelayed.rng, P.projected(H) + R};
    _health.set_fault(Health::BEACON, result.variance_m2 < R);
    if (result.variance_m2 < R) {
        CovarianceInit();
        return;
    }

    result.test_ratio = ekf::test_ratio(result.innovation_m, result.variance_m2, _params.beacon_gate);
    if (result.test_ratio < 1 || _pos_vel.badIMUdata) {
        _beacons.lastRngBcnPassTime_ms = now_ms();
        const ekf::StateMask spared = gives_height ? 0 : VELOCITY_D.mask() | POSITION_D.mask();
        _health.set_fault(Health::BEACON, !fuse({H, result.innovation_m, result.variance_m2,
                                                 learned_states_unless_aliased() & ~spared}));
    }
    report_beacon(result);
}

void NavEKF3_core::FuseRngBcnStatic()
{
    BeaconLocator& locator = _beacons.locator;
    if (!locator.count(_beacons.rngBcnDataDelayed)) {
        return;
    }
    update_beacon_height_offset(locator.receiverPos.xy(), true);
    if (const std::optional<RangeInnovation> result =
            locator.fuse(beacon_position(), _beacons.rngBcnDataDelayed.rng, beacon_variance(), _params.beacon_gate,
                         _pos_vel.badIMUdata)) {
        report_beacon(*result);
    }
}

void NavEKF3_core::report_beacon(const RangeInnovation& result)
{
    const rng_bcn_elements& sample = _beacons.rngBcnDataDelayed;
    _beacons.reports[sample.beacon_ID] = {sample.rng, result, beacon_position()};
}
