// Setting velocity and position outright.

#include "estimation/ekf3/core.h"

using namespace ekf3;

// An explicitly requested source is taken however old its data is. Under DEFAULT its data must be
// less than 250 ms old, so 249 ms passes and 250 ms does not. Both callers try GPS first, so it
// wins when several sources are fresh.
bool NavEKF3_core::resets_to(resetDataSource candidate, resetDataSource asked, uint32_t last_data_ms) const
{
    constexpr uint32_t RECENT_MS = 250;
    return asked == candidate || (asked == resetDataSource::DEFAULT && age_ms(last_data_ms) < RECENT_MS);
}

void NavEKF3_core::ResetVelocity(resetDataSource source)
{
    constexpr double UNKNOWN_VELOCITY_MS = 25;

    Vector2d velocity;
    double error_ms = _params.vel_ne_noise_ms;
    if (aiding_mode() != AID_ABSOLUTE) {
        // Only this branch touches the vertical velocity; the others set north and east alone.
        _states.velocity.z = 0;
    } else if (resets_to(resetDataSource::GPS, source, _gps.lastTimeGpsReceived_ms)) {
        velocity = newest_gps_at_imu().vel.xy();
        // The receiver's own figure can only raise the error: 0.2 m/s reported against a parameter
        // of 0.3 stays 0.3.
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
    set_velocity_ne(velocity, error_ms);
}

void NavEKF3_core::ResetPosition(resetDataSource source)
{
    // This has to come before the branches, since clearing afterwards would wipe the variances
    // that they set.
    P.zero(POSITION_NE);
    if (aiding_mode() != AID_ABSOLUTE) {
        set_position_ne(_aiding.lastKnownPositionNE);
        P.set_variances(POSITION_NE, sq(_params.pos_ne_noise_m));
    } else if (resets_to(resetDataSource::GPS, source, _gps.lastTimeGpsReceived_ms)) {
        reset_position_to_gps();
    } else if (resets_to(resetDataSource::RNGBCN, source, _beacons.rngBcnLast3DmeasTime_ms)) {
        reset_position_to_beacons();
    } else if (resets_to(resetDataSource::EXTNAV, source, _ext_nav.extNavDataDelayed.stamp_ms)) {
        reset_position_to_ext_nav();
    } else {
        // With no source to use, the position keeps its value and only the uncertainty and timers
        // start afresh.
        set_position_ne(_states.position.xy());
    }
    _aiding.posTimeout = false;
    _aiding.lastPosPassTime_ms = now_ms();
}

void NavEKF3_core::ResetHeight()
{
    reset_height(_sources.useVelZSource(SourceZ::GPS), _height.activeHgtSource == SourceZ::EXTNAV);
    vertVelVarClipCounter = 0;
}
