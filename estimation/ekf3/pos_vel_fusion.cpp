// The fusion of velocity, horizontal position and height: six direct observations of one state each.

#include "estimation/ekf3/core.h"

#include "platform/hal/system.h"

using namespace ekf3;

void NavEKF3_core::SelectVelPosFusion()
{
    if (postpones_vel_pos_fusion()) {
        return;
    }
    recall_velocity_and_position();

    const SourceXY source = _sources.posXYSource();
    if (source != _source_change.posxy_source_last) {
        _source_change.posxy_source_last = source;
        _source_change.posxy_source_reset = source != SourceXY::NONE;
    }

    const bool absolute = aiding_mode() == AID_ABSOLUTE;
    const bool gps_due = absolute && source == SourceXY::GPS && _gps.gpsDataToFuse;
    const bool ext_nav_due = absolute && source == SourceXY::EXTNAV && _ext_nav.extNavDataToFuse;
    _pos_vel.fuseVelData = _pos_vel.fusePosData = false;
    if (gps_due || ext_nav_due) {
        _pos_vel.extNavUsedForPos = ext_nav_due;
        observe_position(gps_due ? position_of(_gps.gpsDataDelayed) : _ext_nav.extNavDataDelayed.pos.xy());
    }
    _pos_vel.extNavUsedForVel = _ext_nav.extNavVelToFuse && _sources.useVelXYSource(SourceXY::EXTNAV);
    if (_pos_vel.extNavUsedForVel) {
        observe_velocity(_ext_nav.extNavVelDelayed.vel);
    } else if (gps_due && _sources.useVelXYSource(SourceXY::GPS)) {
        observe_velocity(_gps.gpsDataDelayed.vel);
    }

    if (_yaw.gpsYawResetRequest) {
        realignYawGPS();
    }
    selectHeightForFusion();
    if (gps_due || ext_nav_due) {
        follow_position_source(gps_due);
    }
    if (_pos_vel.fuseHgtData && aiding_mode() == AID_NONE) {
        observe_without_aiding();
    }
    if (_pos_vel.fuseVelData || _pos_vel.fusePosData || _pos_vel.fuseHgtData) {
        FuseVelPosNED();
    }
}

void NavEKF3_core::recall_velocity_and_position()
{
    recall_ext_nav();
    if (_ext_nav.extNavVelToFuse) {
        _ext_nav_velocity =
            CalculateVelInnovationsAndVariances(_ext_nav.extNavVelDelayed.vel, _ext_nav.extNavVelDelayed.err);
    }
    readGpsData();
    readGpsYawData();
    recall_gps();
    if (_gps.gpsDataToFuse) {
        _gps_velocity = CalculateVelInnovationsAndVariances(_gps.gpsDataDelayed.vel, _params.vel_ne_noise_ms);
    }
}

SourceInnovations NavEKF3_core::CalculateVelInnovationsAndVariances(const Vector3d& velocity_ms, double noise_ms) const
{
    const double R = velocity_variance(noise_ms) + sq(HORIZONTAL_NOISE_PER_ACCEL * _strapdown.accNavMag);
    return {_states.velocity - velocity_ms, P.variances(VELOCITY) + Vector3d(R, R, R), QX_HAL::millis()};
}

/// Another source, another receiver or a jump in the external system moves the position to the observation at once.
void NavEKF3_core::follow_position_source(bool from_gps)
{
    const bool has_jumped =
        from_gps ? _gps.gpsDataDelayed.sensor_idx != _gps.last_gps_idx : _ext_nav.extNavDataDelayed.posReset;
    if (!has_jumped && !_source_change.posxy_source_reset) {
        return;
    }
    _source_change.posxy_source_reset = false;
    jump_to_observed_position(from_gps);
}

/// With nothing to measure horizontal motion, the vehicle is taken to stay where it is, which keeps the tilt from
/// drifting. One that flies forward is taken to be at rest instead, except during its launch.
void NavEKF3_core::observe_without_aiding()
{
    constexpr double LAUNCH_ACCEL_MSS = 1.1 * GRAVITY_MSS;
    constexpr uint32_t LAUNCH_TIME_MS = 10000;

    if (!assume_zero_sideslip() || !_align.tiltAlignComplete || !_flight.motorsArmed) {
        observe_position(_aiding.lastKnownPositionNE);
        _pos_vel.fuseVelData = false;
        return;
    }

    if (_imu.imuDataDelayed.delVel.x > LAUNCH_ACCEL_MSS * _imu.imuDataDelayed.delVelDT) {
        lastLaunchAccelTime_ms = now_ms();
    }
    const bool launching = lastLaunchAccelTime_ms != 0 && age_ms(lastLaunchAccelTime_ms) < LAUNCH_TIME_MS;
    observe_velocity({0, 0, _states.velocity.z});
    _pos_vel.fuseVelData = !launching;
    if (launching || !_flight.prevMotorsArmed) {
        _states.velocity.set_xy({});
    }
}

void NavEKF3_core::FuseVelPosNED()
{
    const VelPosNoise noise = vel_pos_noise(_strapdown.accNavMag);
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

    for (unsigned observation = VEL_N; observation <= POS_D; observation++) {
        if (is_to_be_fused(observation)) {
            fuse_vel_pos(observation, noise);
        }
    }
}

/// When two independent sensors both say that the height and the climb rate are off in the same direction, it is the
/// accelerometer that is wrong.
void NavEKF3_core::check_accel_aliasing(const VelPosNoise& noise)
{
    constexpr double SIGMAS = 3;
    constexpr uint32_t HOLD_MS = 10000;
    if (!_gps.gpsDataDelayed.have_vz || !_pos_vel.fuseVelData || _sources.posZSource() == SourceZ::GPS) {
        return;
    }
    const double height_error = vel_pos_innovation(POS_D);
    const double climb_error = vel_pos_innovation(VEL_D);
    if (height_error * climb_error > 0 && sq(height_error / SIGMAS) > noise.gain[POS_D] &&
        sq(climb_error / SIGMAS) > noise.gain[VEL_D]) {
        _aliasing.badIMUdata_ms = now_ms();
        _pos_vel.badIMUdata = true;
    } else {
        _aliasing.goodIMUdata_ms = now_ms();
        _pos_vel.badIMUdata = _pos_vel.badIMUdata && age_ms(_aliasing.badIMUdata_ms) < HOLD_MS;
    }
}

void NavEKF3_core::test_position(const VelPosNoise& noise)
{
    const bool passes = position_passes(noise);
    if (passes) {
        _aiding.lastPosPassTime_ms = now_ms();
    }
    _pos_vel.fusePosData = passes || _pos_vel.badIMUdata;

    // The glitch radius is a receiver's, and the held position of unaided running keeps it too. An external system may
    // give no velocity: then the unknown velocity takes the position past the radius between two slow samples, and a
    // reset at each would cut the position loose from the velocity, which would never again be corrected.
    const bool from_external_navigation = aiding_mode() == AID_ABSOLUTE && _pos_vel.extNavUsedForPos;
    const bool is_too_uncertain = position_is_too_uncertain() && !from_external_navigation;
    if (_aiding.posTimeout || (_pos_vel.fusePosData && is_too_uncertain)) {
        ResetPosition(resetDataSource::DEFAULT);
        P.reset(POSITION_NE, sq(0.5 * _params.glitch_radius_m));
        _pos_vel.fusePosData = false;
        _pos_vel.posTestRatio = 0;
        if (_aiding.velTimeout) {
            reset_velocity_instead_of_fusing();
        }
    }
}

void NavEKF3_core::test_velocity(const VelPosNoise& noise)
{
    const bool absolute = aiding_mode() == AID_ABSOLUTE;
    const bool has_climb_rate =
        (_sources.haveVelZSource() && absolute && _gps.gpsDataDelayed.have_vz) || _ext_nav.useExtNavVel;
    _pos_vel.velTestRatio = vel_pos_test_ratio(VEL_N, has_climb_rate ? VEL_D : VEL_E, noise, _params.vel_gate);

    const bool passes = _pos_vel.velTestRatio < 1;
    if (passes) {
        _aiding.lastVelPassTime_ms = now_ms();
    }
    _pos_vel.fuseVelData = passes || _aiding.velTimeout || _pos_vel.badIMUdata;
    if (_aiding.velTimeout && absolute) {
        reset_velocity_instead_of_fusing();
    }
}

void NavEKF3_core::reset_velocity_instead_of_fusing()
{
    ResetVelocity(resetDataSource::DEFAULT);
    _pos_vel.fuseVelData = false;
    _pos_vel.velTestRatio = 0;
}

void NavEKF3_core::test_height(const VelPosNoise& noise)
{
    if (height_passes(noise)) {
        _height.lastHgtPassTime_ms = now_ms();
    }
    if (_height.hgtTimeout) {
        ResetHeight();
        _pos_vel.fuseHgtData = false;
    }
}

void NavEKF3_core::fuse_vel_pos(unsigned observation, const VelPosNoise& noise)
{
    ScalarObservation measured =
        vel_pos_observation(observation, noise, in_ground_effect() ? _params.ground_effect_dead_zone_m.get() : 0);
    measured.corrected = states_corrected_by(observation);
    _health.set_fault(Health::VEL_POS + observation, !fuse(measured));
}

/// The made-up observations that stand in for aiding must not teach the biases that they cannot observe.
ekf::StateMask NavEKF3_core::states_corrected_by(unsigned observation) const
{
    ekf::StateMask mask = learned_states_unless_aliased();
    if (aiding_mode() != AID_NONE) {
        return mask;
    }
    for (unsigned axis = 0; axis < 3; axis++) {
        const bool is_nearly_vertical = sq(_strapdown.prevTnb[axis][2]) > 0.5;
        mask &= is_nearly_vertical ? ~GYRO_BIAS.only(axis).mask() : ekf::ALL_STATES;
    }
    return observation == VEL_D || observation == POS_D ? mask : mask & ~ACCEL_BIAS.mask();
}
