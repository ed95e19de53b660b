// Which observations of velocity and position are fused, and when the states are set to them outright.

#include "estimation/ekf2/core.h"

using namespace ekf2;

namespace {

/// How old a source's last measurement may be for the states to be set to it. An external one that the horizon has
/// just reached will do at any age, since a slow system has none newer.
constexpr uint32_t RECENT_MS = 250;

} // namespace

void NavEKF2_core::SelectVelPosFusion()
{
    if (postpones_vel_pos_fusion()) {
        return;
    }
    recall_ext_nav();
    readGpsData();
    recall_gps();

    const bool absolute = aiding_mode() == AID_ABSOLUTE;
    const bool gps_due = absolute && _gps.gpsDataToFuse;
    const bool ext_nav_due = absolute && !gps_due && _ext_nav.extNavDataToFuse;
    request_observations(gps_due, ext_nav_due);
    if (ext_nav_due) {
        use_ext_nav_yaw();
    }
    if (_yaw.gpsYawResetRequest) {
        realignYawGPS();
    }
    selectHeightForFusion();

    const bool receiver_changed = gps_due && _gps.gpsDataDelayed.sensor_idx != _gps.last_gps_idx;
    const bool ext_nav_jumped = ext_nav_due && !_params.uses_gps() && _ext_nav.extNavDataDelayed.posReset;
    if (receiver_changed || ext_nav_jumped) {
        jump_to_observed_position(gps_due);
    }

    // With nothing to measure horizontal motion, the vehicle is taken to stay where it is, which keeps the tilt from
    // drifting.
    if (_pos_vel.fuseHgtData && aiding_mode() == AID_NONE) {
        observe_position(_aiding.lastKnownPositionNE);
        _pos_vel.fuseVelData = false;
    }
    if (_pos_vel.fuseVelData || _pos_vel.fusePosData || _pos_vel.fuseHgtData) {
        FuseVelPosNED();
    }
}

void NavEKF2_core::request_observations(bool gps_due, bool ext_nav_due)
{
    _pos_vel.fuseVelData = _pos_vel.fusePosData = false;
    if (gps_due) {
        _pos_vel.extNavUsedForPos = false;
        observe_position(position_of(_gps.gpsDataDelayed));
    } else if (ext_nav_due) {
        _pos_vel.extNavUsedForPos = true;
        observe_position(_ext_nav.extNavDataDelayed.pos.xy());
    }

    _pos_vel.extNavUsedForVel = _ext_nav.extNavVelToFuse;
    if (gps_due && _params.uses_gps_velocity()) {
        observe_velocity(_gps.gpsDataDelayed.vel);
    } else if (_ext_nav.extNavVelToFuse && !_params.uses_gps()) {
        observe_velocity(_ext_nav.extNavVelDelayed.vel);
    }
}

void NavEKF2_core::FuseVelPosNED()
{
    const VelPosNoise noise = vel_pos_noise(_strapdown.accNavMagHoriz);
    check_accel_aliasing(noise);
    if (_pos_vel.fusePosData) {
        test_position(noise);
    }
    if (_pos_vel.fuseVelData) {
        test_velocity(noise);
    }
    if (_pos_vel.fuseHgtData) {
        test_height(noise);
    }

    if (_pos_vel.fuseVelData || _pos_vel.fusePosData) {
        tiltErrVec = {};
    }
    for (unsigned observation = VEL_N; observation <= POS_D; observation++) {
        if (is_to_be_fused(observation)) {
            fuse_vel_pos(observation, noise);
        }
    }
}

/// When two independent sensors both say that the height and the climb rate are off in the same direction, it is the
/// accelerometer that is wrong.
void NavEKF2_core::check_accel_aliasing(const VelPosNoise& noise)
{
    constexpr double THREE_SIGMA_PERCENT = 300;
    if (_gps.useGpsVertVel && _pos_vel.fuseVelData && !_params.alt_source_is(Parameters::AltSource::GPS)) {
        _pos_vel.badIMUdata = vel_pos_innovation(POS_D) * vel_pos_innovation(VEL_D) > 0 &&
                              vel_pos_test_ratio(POS_D, POS_D, noise, THREE_SIGMA_PERCENT) > 1 &&
                              vel_pos_test_ratio(VEL_D, VEL_D, noise, THREE_SIGMA_PERCENT) > 1;
    }
}

void NavEKF2_core::test_position(const VelPosNoise& noise)
{
    _pos_vel.fusePosData = position_passes(noise) || _pos_vel.badIMUdata || _aiding.posTimeout;
    if (!_pos_vel.fusePosData) {
        return;
    }
    _aiding.lastPosPassTime_ms = now_ms();

    // The glitch radius is that of a receiver, whose velocity is reset with its position. An external system may give
    // no velocity: reset for its uncertainty alone, the velocity would be thrown away with every slow sample, and the
    // position would never again become certain enough to be fused.
    const bool is_too_uncertain = position_is_too_uncertain() && !_pos_vel.extNavUsedForPos;
    if (aiding_mode() != AID_NONE && (_aiding.posTimeout || is_too_uncertain)) {
        ResetPosition();
        ResetVelocity();
        P.reset(POSITION.horizontal(), sq(0.5 * _params.glitch_radius_m));
        _pos_vel.fusePosData = _pos_vel.fuseVelData = false;
        _pos_vel.posTestRatio = _pos_vel.velTestRatio = 0;
    }
}

void NavEKF2_core::test_velocity(const VelPosNoise& noise)
{
    const bool absolute = aiding_mode() == AID_ABSOLUTE;
    const unsigned last = _ext_nav.useExtNavVel || (absolute && _gps.useGpsVertVel) ? VEL_D : VEL_E;
    for (unsigned observation = VEL_N; observation <= last; observation++) {
        _pos_vel.innovVelPos[observation] = vel_pos_innovation(observation);
    }
    _pos_vel.velTestRatio = vel_pos_test_ratio(VEL_N, last, noise, _params.vel_gate);

    _pos_vel.fuseVelData = _pos_vel.velTestRatio < 1 || _pos_vel.badIMUdata || _aiding.velTimeout;
    if (_pos_vel.fuseVelData) {
        _aiding.lastVelPassTime_ms = now_ms();
    }
    if (_aiding.velTimeout && absolute) {
        ResetVelocity();
        _pos_vel.fuseVelData = false;
        _pos_vel.velTestRatio = 0;
    }
}

void NavEKF2_core::test_height(const VelPosNoise& noise)
{
    height_passes(noise);
    if (_pos_vel.fuseHgtData) {
        _height.lastHgtPassTime_ms = now_ms();
    }
    if (_height.hgtTimeout) {
        ResetHeight();
    }
}

void NavEKF2_core::fuse_vel_pos(unsigned observation, const VelPosNoise& noise)
{
    constexpr double GROUND_EFFECT_DEAD_ZONE_M = 4;
    const double dead_zone_m = _dal.get_touchdown_expected() ? GROUND_EFFECT_DEAD_ZONE_M : 0;
    const std::optional<Vector3d> turn = correct(vel_pos_observation(observation, noise, dead_zone_m));
    _health.set_fault(Health::VEL_POS + observation, !turn);
    if (turn && observation != POS_D) {
        tiltErrVec += *turn;
    }
}

void NavEKF2_core::ResetVelocity()
{
    constexpr double UNKNOWN_VELOCITY_MS = 25;

    if (aiding_mode() != AID_ABSOLUTE) {
        _states.velocity.z = 0;
        set_velocity_ne({}, _params.vel_ne_noise_ms);
        return;
    }
    if (age_ms(_gps.lastTimeGpsReceived_ms) < RECENT_MS) {
        set_velocity_ne(newest_gps_at_imu().vel.xy(),
                        std::fmax(_gps.accuracy.gpsSpdAccuracy, _params.vel_ne_noise_ms.get()));
    } else if (_ext_nav.extNavVelToFuse || age_ms(_ext_nav.extNavVelMeasTime_ms) < RECENT_MS) {
        ext_nav_vel_elements newest = _ext_nav.extNavVelNew;
        CorrectExtNavVelForSensorOffset(newest);
        set_velocity_ne(newest.vel.xy(), newest.err);
        _states.velocity.z = newest.vel.z;
        P.reset(VELOCITY.only(2), sq(newest.err));
    } else {
        set_velocity_ne({}, UNKNOWN_VELOCITY_MS);
    }
    _aiding.velTimeout = false;
    _aiding.lastVelPassTime_ms = now_ms();
}

void NavEKF2_core::ResetPosition()
{
    const auto note_pass = [this] {
        _aiding.posTimeout = false;
        _aiding.lastPosPassTime_ms = now_ms();
    };

    P.zero(POSITION.horizontal());
    if (aiding_mode() != AID_ABSOLUTE) {
        set_position_ne(_aiding.lastKnownPositionNE);
        P.set_variances(POSITION.horizontal(), sq(_params.pos_ne_noise_m));
    } else if (age_ms(_gps.lastTimeGpsReceived_ms) < RECENT_MS) {
        reset_position_to_gps();
        note_pass();
    } else if (age_ms(_beacons.rngBcnLast3DmeasTime_ms) < RECENT_MS) {
        reset_position_to_beacons();
        _beacons.lastRngBcnPassTime_ms = now_ms();
    } else if (_ext_nav.extNavDataToFuse || age_ms(_ext_nav.extNavMeasTime_ms) < RECENT_MS) {
        reset_position_to_ext_nav();
        note_pass();
    } else {
        set_position_ne(_states.position.xy());
    }
}
