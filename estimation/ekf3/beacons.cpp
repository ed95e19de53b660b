// Ranges to beacons at surveyed positions.

#include "estimation/ekf3/core.h"

using namespace ekf3;

// Fuses a recalled range either into the navigation states or into the locator's separate estimate
// of the receiver position, depending on whether the lane navigates by beacons. Both routes bring
// the vertical beacon offset up to date before they ask for beacon_position(). The horizontal
// offset is fixed at the takeover and added to each recalled sample, so the shift has to be
// settled before the sample is moved.
void NavEKF3_core::SelectRngBcnFusion()
{
    if (!recall_beacon_range()) {
        return;
    }
    const bool navigates =
        aiding_mode() == AID_ABSOLUTE && _sources.posXYSource() == SourceXY::BEACON && _beacons.locator.completed();
    if (navigates && !bcnOriginEstInit) {
        // The beacons' frame is moved to where the lane believes itself to be, so that taking over makes no jump.
        const Vector3d shift(_states.position.xy() - _beacons.locator.receiverPos.xy(), 0);
        // With the lane at (12, 5) and the receiver at (10, 4), both the offset and the receiver
        // move by (2, 1).
        _beacons.bcnPosOffsetNED += shift;
        _beacons.locator.receiverPos += shift;
    }
    // Falls when beacons stop navigating, so that the next takeover works out a new shift; while
    // it stands, the shift is not repeated.
    bcnOriginEstInit = navigates;
    _beacons.rngBcnDataDelayed.beacon_posNED += Vector3d(_beacons.bcnPosOffsetNED.xy(), 0);
    if (navigates) {
        FuseRngBcn();
    } else {
        FuseRngBcnStatic();
    }
}

void NavEKF3_core::update_beacon_height_offset(const Vector2d& position_m, bool aligning)
{
    const BeaconLocator& locator = _beacons.locator;
    // When beacons supply the height, their own datum is the reference and no offset may stand
    // between them. Otherwise the offset is seeded until the locator has completed, and estimated
    // from then on.
    if (_height.activeHgtSource == SourceZ::BEACON) {
        _beacons.bcnPosOffsetNED.z = 0;
    } else if (!locator.completed()) {
        _beacons.height_offset.seed(_states.position.z, locator.receiverPos.z, locator.mid_plane_m());
    } else {
        _beacons.bcnPosOffsetNED.z = _beacons.height_offset.CalcRangeBeaconPosDownOffset(
            _beacons.rngBcnDataDelayed, beacon_variance(), {position_m, _states.position.z}, locator.mid_plane_m(),
            aligning, BeaconHeightOffset::Preference::STEADIER);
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
    // Straight above a beacon that does not give the height, the distance may be 3 m and yet the
    // flattened line is zero. Such a range has no horizontal direction to correct along and is
    // skipped.
    if (from_beacon.length() <= LEAST_RANGE_M || line.is_zero()) {
        return;
    }
    const ekf::StateMask spared = gives_height ? 0 : VELOCITY_D.mask() | POSITION_D.mask();
    fuse_beacon_range(line, from_beacon.length(), learned_states_unless_aliased() & ~spared);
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
