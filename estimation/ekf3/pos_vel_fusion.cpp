// The fusion of velocity, horizontal position and height: six direct observations of one state each.

#include "estimation/ekf3/core.h"

#include "platform/hal/system.h"

using namespace ekf3;

namespace {

/// In a manoeuvre, errors of timing show as noise in proportion to the acceleration.
constexpr double HORIZONTAL_NOISE_PER_ACCEL = 0.05;
constexpr double VERTICAL_NOISE_PER_ACCEL = 0.07;

double velocity_variance(double noise_ms)
{
    return sq(constrain_value(noise_ms, 0.05, 5.0));
}

constexpr uint8_t state_of(unsigned observation)
{
    return VELOCITY[observation];
}

} // namespace

void NavEKF3_core::SelectVelPosFusion()
{
    _gps.gpsDataToFuse = _ext_nav.extNavDataToFuse = _ext_nav.extNavVelToFuse = _height.rangeDataToFuse = false;
    if (yields_to_magnetometer(_pos_vel.posVelFusionDelayed)) {
        return;
    }
    recall_velocity_and_position();

    const SourceXY source = _sources.posXYSource();
    if (source != _aiding.posxy_source_last) {
        _aiding.posxy_source_last = source;
        _aiding.posxy_source_reset = source != SourceXY::NONE;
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
    _ext_nav.extNavDataToFuse = _buffers.storedExtNav.recall(_ext_nav.extNavDataDelayed, horizon_ms());
    if (_ext_nav.extNavDataToFuse) {
        CorrectExtNavForSensorOffset(_ext_nav.extNavDataDelayed);
    }

    ext_nav_vel_elements& velocity = _ext_nav.extNavVelDelayed;
    _ext_nav.extNavVelToFuse = _buffers.storedExtNavVel.recall(velocity, horizon_ms());
    if (_ext_nav.extNavVelToFuse) {
        CorrectExtNavVelForSensorOffset(velocity);
        _pos_vel.ext_nav_velocity = CalculateVelInnovationsAndVariances(velocity.vel, velocity.err);
    }

    readGpsData();
    readGpsYawData();
    _gps.gpsDataToFuse = _buffers.storedGPS.recall(_gps.gpsDataDelayed, horizon_ms());
    if (_gps.gpsDataToFuse) {
        CorrectGPSForAntennaOffset(_gps.gpsDataDelayed);
        _pos_vel.gps_velocity = CalculateVelInnovationsAndVariances(_gps.gpsDataDelayed.vel, _params.vel_ne_noise_ms);
    }
}

PosVelFusion::SourceInnovations NavEKF3_core::CalculateVelInnovationsAndVariances(const Vector3d& velocity_ms,
                                                                                  double noise_ms) const
{
    const double R = velocity_variance(noise_ms) + sq(HORIZONTAL_NOISE_PER_ACCEL * _strapdown.accNavMag);
    return {_states.velocity - velocity_ms, P.variances(VELOCITY) + Vector3d(R, R, R), QX_HAL::millis()};
}

void NavEKF3_core::observe_velocity(const Vector3d& velocity_ms)
{
    _pos_vel.fuseVelData = true;
    _pos_vel.velPosObs[VEL_N] = velocity_ms.x;
    _pos_vel.velPosObs[VEL_E] = velocity_ms.y;
    _pos_vel.velPosObs[VEL_D] = velocity_ms.z;
}

void NavEKF3_core::observe_position(const Vector2d& position_m)
{
    _pos_vel.fusePosData = true;
    _pos_vel.velPosObs[POS_N] = position_m.x;
    _pos_vel.velPosObs[POS_E] = position_m.y;
}

/// Another source, another receiver or a jump in the external system moves the position to the observation at once.
void NavEKF3_core::follow_position_source(bool from_gps)
{
    const bool has_jumped =
        from_gps ? _gps.gpsDataDelayed.sensor_idx != _gps.last_gps_idx : _ext_nav.extNavDataDelayed.posReset;
    if (!has_jumped && !_aiding.posxy_source_reset) {
        return;
    }
    _aiding.posxy_source_reset = false;
    if (from_gps) {
        _gps.last_gps_idx = _gps.gpsDataDelayed.sensor_idx;
    }
    ResetPositionNE({_pos_vel.velPosObs[POS_N], _pos_vel.velPosObs[POS_E]});
    if (_height.activeHgtSource == (from_gps ? SourceZ::GPS : SourceZ::EXTNAV)) {
        ResetPositionD(-_height.hgtMea);
    }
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
        _flight.lastLaunchAccelTime_ms = now_ms();
    }
    const bool launching =
        _flight.lastLaunchAccelTime_ms != 0 && age_ms(_flight.lastLaunchAccelTime_ms) < LAUNCH_TIME_MS;
    observe_velocity({0, 0, _states.velocity.z});
    _pos_vel.fuseVelData = !launching;
    if (launching || !_flight.prevMotorsArmed) {
        _states.velocity.set_xy({});
    }
}

void NavEKF3_core::FuseVelPosNED()
{
    const VelPosNoise noise = vel_pos_noise();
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

    const bool has_climb_rate = _gps.useGpsVertVel || _ext_nav.useExtNavVel;
    const bool passed[] = {_pos_vel.fuseVelData, _pos_vel.fuseVelData, _pos_vel.fuseVelData && has_climb_rate,
                           _pos_vel.fusePosData, _pos_vel.fusePosData, _pos_vel.fuseHgtData};
    for (unsigned observation = VEL_N; observation <= POS_D; observation++) {
        if (passed[observation]) {
            fuse_vel_pos(observation, noise.gain[observation] * (observation == POS_D ? 1 : sq(_gps.gpsNoiseScaler)));
        }
    }
}

NavEKF3_core::VelPosNoise NavEKF3_core::vel_pos_noise() const
{
    const double height = _height.posDownObsNoise;
    if (aiding_mode() == AID_NONE) {
        constexpr double AT_REST_NOISE = 0.5;
        const bool may_move = _align.tiltAlignComplete && _flight.motorsArmed;
        const double R = sq(may_move ? constrain_value(_params.no_aid_noise_m, AT_REST_NOISE, 50.0) : AT_REST_NOISE);
        return {.gain = {R, R, R, R, R, height}, .test = {R, R, R, R, R, height}};
    }

    const ekf::GpsAccuracy& reported = _gps.accuracy;
    const double manoeuvre = sq(HORIZONTAL_NOISE_PER_ACCEL * _strapdown.accNavMag);
    const double ext_nav_velocity = velocity_variance(_ext_nav.extNavVelDelayed.err);
    double horizontal = velocity_variance(_params.vel_ne_noise_ms) + manoeuvre;
    double vertical = velocity_variance(_params.vel_d_noise_ms) + sq(VERTICAL_NOISE_PER_ACCEL * _strapdown.accNavMag);

    // A receiver that admits to a poor velocity must not thereby get a wider gate.
    const double tested = _pos_vel.extNavUsedForVel ? ext_nav_velocity + manoeuvre : horizontal;
    if (reported.gpsSpdAccuracy > 0) {
        horizontal = sq(constrain_value(reported.gpsSpdAccuracy, _params.vel_ne_noise_ms, 50.0));
        vertical = sq(constrain_value(reported.gpsSpdAccuracy, _params.vel_d_noise_ms, 50.0));
    } else if (_pos_vel.extNavUsedForVel) {
        horizontal = vertical = ext_nav_velocity;
    }

    double position = sq(constrain_value(_params.pos_ne_noise_m, 0.1, 10.0)) + manoeuvre;
    if (reported.gpsPosAccuracy > 0) {
        position = sq(constrain_value(reported.gpsPosAccuracy, _params.pos_ne_noise_m, 100.0));
    } else if (_pos_vel.extNavUsedForPos) {
        position = sq(constrain_value(_ext_nav.extNavDataDelayed.posErr, 0.01, 10.0));
    }
    return {.gain = {horizontal, horizontal, vertical, position, position, height},
            .test = {tested, tested, tested, position, position, height}};
}

double NavEKF3_core::vel_pos_innovation(unsigned observation) const
{
    const double state = observation < POS_N ? _states.velocity[observation] : _states.position[observation - POS_N];
    return state - _pos_vel.velPosObs[observation];
}

/// The innovations of consecutive observations, tested together.
double NavEKF3_core::vel_pos_test_ratio(unsigned first, unsigned last, const VelPosNoise& noise,
                                        double gate_percent) const
{
    double squared_innovations = 0, variances = 0;
    for (unsigned observation = first; observation <= last; observation++) {
        squared_innovations += sq(vel_pos_innovation(observation));
        variances += P.variance(state_of(observation)) + noise.test[observation];
    }
    return squared_innovations / (variances * ekf::gate_squared(gate_percent));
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
        _pos_vel.badIMUdata_ms = now_ms();
        _pos_vel.badIMUdata = true;
    } else {
        _pos_vel.goodIMUdata_ms = now_ms();
        _pos_vel.badIMUdata = _pos_vel.badIMUdata && age_ms(_pos_vel.badIMUdata_ms) < HOLD_MS;
    }
}

void NavEKF3_core::test_position(const VelPosNoise& noise)
{
    _pos_vel.innovVelPos[POS_N] = vel_pos_innovation(POS_N);
    _pos_vel.innovVelPos[POS_E] = vel_pos_innovation(POS_E);
    _pos_vel.posTestRatio = vel_pos_test_ratio(POS_N, POS_E, noise, _params.pos_gate);

    const bool passes = _pos_vel.posTestRatio < 1 || aiding_mode() == AID_NONE;
    if (passes) {
        _aiding.lastPosPassTime_ms = now_ms();
    }
    _pos_vel.fusePosData = passes || _pos_vel.badIMUdata;

    const double glitch_radius_m = _params.glitch_radius_m;
    const bool is_too_uncertain = P.variance(POSITION_NE[0]) + P.variance(POSITION_NE[1]) > sq(glitch_radius_m);
    if (_aiding.posTimeout || (_pos_vel.fusePosData && is_too_uncertain)) {
        ResetPosition(resetDataSource::DEFAULT);
        P.reset(POSITION_NE, sq(glitch_radius_m / 2));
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
    constexpr double INNOVATION_FILTER_S = 2;

    // The wider gate lets a lane that has only just started learn a large accelerometer bias.
    const double limit = aiding_mode() == AID_NONE && _flight.onGround ? 3 : 1;
    const double innovation = _pos_vel.innovVelPos[POS_D] = vel_pos_innovation(POS_D);
    _pos_vel.hgtTestRatio = vel_pos_test_ratio(POS_D, POS_D, noise, _params.height_gate);
    const bool passes = _pos_vel.hgtTestRatio < limit;
    _pos_vel.fuseHgtData = passes || _height.hgtTimeout || _pos_vel.badIMUdata;
    if (!_pos_vel.fuseHgtData) {
        return;
    }

    const double dt_s = 0.001 * age_ms(_height.lastHgtPassTime_ms);
    double& filtered = _height.hgtInnovFiltState;
    filtered = _flight.onGround ? filtered + (innovation - filtered) * dt_s / (dt_s + INNOVATION_FILTER_S) : 0;
    if (passes) {
        _height.lastHgtPassTime_ms = now_ms();
    }
    if (_height.hgtTimeout) {
        ResetHeight();
        _pos_vel.fuseHgtData = false;
    }
}

void NavEKF3_core::fuse_vel_pos(unsigned observation, double variance)
{
    double innovation = vel_pos_innovation(observation);

    // Near the ground the downwash makes a barometer read low, so within a dead zone such readings count for little.
    if (observation == POS_D && _height.activeHgtSource == SourceZ::BARO && in_ground_effect()) {
        constexpr double BELIEVED_M = 0.5;
        const double dead_zone_m = std::fmax(_params.ground_effect_dead_zone_m - BELIEVED_M, 0);
        innovation += constrain_value(-innovation - BELIEVED_M, 0.0, dead_zone_m);
    }
    _pos_vel.innovVelPos[observation] = innovation;

    const uint8_t state = state_of(observation);
    const bool fused = fuse(
        {ekf::Jacobian().add(state, 1), innovation, P.variance(state) + variance, states_corrected_by(observation)});
    _health.set_fault(Health::VEL_POS + observation, !fused);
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
