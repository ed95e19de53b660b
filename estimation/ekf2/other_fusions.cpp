// Ranges to beacons, the speed through the fluid, and the assumption of zero sideslip.

#include "estimation/ekf2/core.h"

using namespace ekf2;

// With absolute aiding a recalled range corrects the navigation states. Otherwise it only helps
// the locator to find the receiver.
void NavEKF2_core::SelectRngBcnFusion()
{
    if (!recall_beacon_range()) {
        return;
    }
    if (aiding_mode() == AID_ABSOLUTE) {
        FuseRngBcn();
    } else {
        FuseRngBcnStatic();
    }
}

// Both callers run this before they take beacon_position() for the fusion.
void NavEKF2_core::update_beacon_height_offset(const Vector2d& position_m, bool aligning)
{
    const BeaconLocator& locator = _beacons.locator;
    if (_height.activeHgtSource == SourceZ::BEACON) {
        _beacons.bcnPosOffsetNED.z = 0;
    } else if (aligning && !locator.completed()) {
        // Until the locator has completed, the offset's filter is only seeded, and this branch
        // leaves bcnPosOffsetNED.z as it was.
        _beacons.height_offset.seed(_states.position.z, locator.receiverPos.z, locator.mid_plane_m());
    } else {
        _beacons.bcnPosOffsetNED.z = _beacons.height_offset.CalcRangeBeaconPosDownOffset(
            _beacons.rngBcnDataDelayed, beacon_variance(), {position_m, _states.position.z}, locator.mid_plane_m(),
            aligning, BeaconHeightOffset::Preference::CLOSER);
    }
}

/// The height offset sets the direction in which the range acts, but is no part of the range that is predicted.
void NavEKF2_core::FuseRngBcn()
{
    constexpr double LEAST_RANGE_M = 0.1;
    update_beacon_height_offset(_states.position.xy(), false);

    const double predicted_m = (_states.position - _beacons.rngBcnDataDelayed.beacon_posNED).length();
    const Vector3d from_beacon = _states.position - beacon_position();
    // At the beacon itself a range has no direction to act in, so nothing is fused within 0.1 m.
    if (predicted_m > LEAST_RANGE_M && !from_beacon.is_zero()) {
        fuse_beacon_range(from_beacon, predicted_m, learned_states());
    }
}

/// No range is rejected, and the receiver is taken to be below the highest beacon.
void NavEKF2_core::FuseRngBcnStatic()
{
    constexpr double BELOW_BEACONS_M = 1.2;
    BeaconLocator& locator = _beacons.locator;
    if (!locator.count(_beacons.rngBcnDataDelayed)) {
        return;
    }
    update_beacon_height_offset(locator.receiverPos.xy(), true);
    if (locator.fuse(beacon_position(), _beacons.rngBcnDataDelayed.rng, beacon_variance(), _params.beacon_gate, true)) {
        locator.keep_below_beacons(BELOW_BEACONS_M);
    }
}

void NavEKF2_core::SelectTasFusion()
{
    constexpr uint32_t DELAY_MS = 240;
    constexpr uint32_t TIMEOUT_MS = 5000;
    if (yields_to_magnetometer(_air.airSpdFusionDelayed)) {
        return;
    }
    read_airspeed(0, DELAY_MS, airspeed_variance());
    _air.tasTimeout |= age_ms(stamp_ms(_air.timeTasReceived_ms, DELAY_MS)) > TIMEOUT_MS;
    // Airspeed depends on velocity less wind. While the wind is not being estimated, its error
    // would go into the velocity, so the sample is read but not fused.
    if (_air.tasDataToFuse && !_learning.inhibitWindStates) {
        FuseAirspeed(learned_states());
    }
}

double NavEKF2_core::airspeed_variance() const
{
    // The noise is set for equivalent airspeed and scaled to true airspeed: 2 m/s at a ratio of
    // 1.5 gives 3², or 9 m²/s². The lower limits keep a parameter of zero from claiming a perfect
    // sensor.
    return sq(constrain_value(_params.airspeed_noise_ms, 0.5, 5.0) * constrain_value(_dal.get_EAS2TAS(), 0.9, 10.0));
}

/// Zero sideslip is only an assumption, so it is used only when a measurement is missing.
void NavEKF2_core::SelectBetaFusion()
{
    constexpr uint32_t INTERVAL_MS = 100;
    if (yields_to_magnetometer(_air.sideSlipFusionDelayed) || !assume_zero_sideslip() || _learning.inhibitWindStates) {
        return;
    }
    const bool has_everything =
        use_compass() && useAirspeed() && age_ms(_aiding.lastPosPassTime_ms) < posRetryTimeNoVel_ms;
    if (!has_everything && age_ms(_air.prevBetaDragStep_ms) >= INTERVAL_MS) {
        // Stamped before the attempt, so a step that FuseSideslip turns down for low speed still
        // uses up its 100 ms.
        _air.prevBetaDragStep_ms = now_ms();
        FuseSideslip();
    }
}

void NavEKF2_core::FuseSideslip()
{
    constexpr double LEAST_FORWARD_SPEED_MS = 5;
    constexpr double VARIANCE_RAD2 = 0.03;
    constexpr double GREATEST_INNOVATION_RAD = 0.5;

    const Vector3d velocity = _strapdown.prevTnb * _states.relative_velocity();
    // At low speed a slight sideways drift would look like a large angle. This also keeps the
    // division below away from zero and leaves out backward motion.
    if (velocity.x <= LEAST_FORWARD_SPEED_MS) {
        return;
    }
    const std::optional<Jacobian> H = sideslip_jacobian(_states);
    _health.set_fault(Health::SIDESLIP, !H);
    _air.innovBeta = velocity.y / velocity.x;
    const std::optional<ScalarObservation> observation =
        H ? air_data_observation(*H, _air.innovBeta, VARIANCE_RAD2, Health::SIDESLIP, learned_states()) : std::nullopt;
    if (observation && _air.innovBeta <= GREATEST_INNOVATION_RAD) {
        fuse(*observation);
    }
}
