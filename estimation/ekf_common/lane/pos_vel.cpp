// Velocity, horizontal position and height: six direct observations of one state each, and the resets that set them
// outright. Each reset passes its jump on to the outputs and records it for the vehicle.

#include "estimation/ekf_common/lane/lane.h"

namespace ekf {

/// What was recalled in the step before must not be used again, even when this one is put off.
bool Lane::postpones_vel_pos_fusion()
{
    _gps.gpsDataToFuse = _ext_nav.extNavDataToFuse = _ext_nav.extNavVelToFuse = _height.rangeDataToFuse = false;
    return yields_to_magnetometer(_pos_vel.posVelFusionDelayed);
}

void Lane::observe_velocity(const Vector3d& velocity_ms)
{
    _pos_vel.fuseVelData = true;
    _pos_vel.velPosObs[VEL_N] = velocity_ms.x;
    _pos_vel.velPosObs[VEL_E] = velocity_ms.y;
    _pos_vel.velPosObs[VEL_D] = velocity_ms.z;
}

void Lane::observe_position(const Vector2d& position_m)
{
    _pos_vel.fusePosData = true;
    _pos_vel.velPosObs[POS_N] = position_m.x;
    _pos_vel.velPosObs[POS_E] = position_m.y;
}

void Lane::jump_to_observed_position(bool from_gps)
{
    if (from_gps) {
        _gps.last_gps_idx = _gps.gpsDataDelayed.sensor_idx;
    }
    ResetPositionNE({_pos_vel.velPosObs[POS_N], _pos_vel.velPosObs[POS_E]});
    if (_height.activeHgtSource == (from_gps ? SourceZ::GPS : SourceZ::EXTNAV)) {
        ResetPositionD(-_height.hgtMea);
    }
}

/// `accel_mss` says how hard the vehicle is manoeuvring.
Lane::VelPosNoise Lane::vel_pos_noise(double accel_mss) const
{
    const double height = _height.posDownObsNoise;
    if (aiding_mode() == AID_NONE) {
        constexpr double AT_REST_NOISE = 0.5;
        const bool may_move = _align.tiltAlignComplete && _flight.motorsArmed;
        const double R = sq(may_move ? constrain_value(_params.no_aid_noise_m, AT_REST_NOISE, 50.0) : AT_REST_NOISE);
        return {.gain = {R, R, R, R, R, height}, .test = {R, R, R, R, R, height}};
    }

    const GpsAccuracy& reported = _gps.accuracy;
    const double manoeuvre = sq(HORIZONTAL_NOISE_PER_ACCEL * accel_mss);
    const double ext_nav_velocity = velocity_variance(_ext_nav.extNavVelDelayed.err);
    double horizontal = velocity_variance(_params.vel_ne_noise_ms) + manoeuvre;
    double vertical = velocity_variance(_params.vel_d_noise_ms) + sq(VERTICAL_NOISE_PER_ACCEL * accel_mss);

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

double Lane::vel_pos_innovation(unsigned observation) const
{
    const double state = observation < POS_N ? _states.velocity[observation] : _states.position[observation - POS_N];
    return state - _pos_vel.velPosObs[observation];
}

/// The innovations of consecutive observations, tested together.
double Lane::vel_pos_test_ratio(unsigned first, unsigned last, const VelPosNoise& noise, double gate_percent) const
{
    double squared_innovations = 0, variances = 0;
    for (unsigned observation = first; observation <= last; observation++) {
        squared_innovations += sq(vel_pos_innovation(observation));
        variances += P.variance(_design.velocity[observation]) + noise.test[observation];
    }
    return squared_innovations / (variances * gate_squared(gate_percent));
}

/// The position that is held without aiding always passes.
bool Lane::position_passes(const VelPosNoise& noise)
{
    _pos_vel.innovVelPos[POS_N] = vel_pos_innovation(POS_N);
    _pos_vel.innovVelPos[POS_E] = vel_pos_innovation(POS_E);
    _pos_vel.posTestRatio = vel_pos_test_ratio(POS_N, POS_E, noise, _params.pos_gate);
    return _pos_vel.posTestRatio < 1 || aiding_mode() == AID_NONE;
}

bool Lane::position_is_too_uncertain() const
{
    return P.variance(_design.position[0]) + P.variance(_design.position[1]) > sq(double(_params.glitch_radius_m));
}

/// Also withdraws the request for a height that fails, unless it has timed out or the IMU is at fault.
bool Lane::height_passes(const VelPosNoise& noise)
{
    constexpr double INNOVATION_FILTER_S = 2;

    // The wider gate lets a lane that has only just started learn a large accelerometer bias.
    const double limit = aiding_mode() == AID_NONE && _flight.onGround ? 3 : 1;
    const double innovation = _pos_vel.innovVelPos[POS_D] = vel_pos_innovation(POS_D);
    _pos_vel.hgtTestRatio = vel_pos_test_ratio(POS_D, POS_D, noise, _params.height_gate);
    const bool passes = _pos_vel.hgtTestRatio < limit;
    _pos_vel.fuseHgtData = passes || _height.hgtTimeout || _pos_vel.badIMUdata;
    if (!_pos_vel.fuseHgtData) {
        return false;
    }

    const double dt_s = 0.001 * age_ms(_height.lastHgtPassTime_ms);
    double& filtered = _height.hgtInnovFiltState;
    filtered = _flight.onGround ? filtered + (innovation - filtered) * dt_s / (dt_s + INNOVATION_FILTER_S) : 0;
    return passes;
}

bool Lane::is_to_be_fused(unsigned observation) const
{
    if (observation < POS_N) {
        return _pos_vel.fuseVelData && (observation != VEL_D || _gps.useGpsVertVel || _ext_nav.useExtNavVel);
    }
    return observation == POS_D ? _pos_vel.fuseHgtData : _pos_vel.fusePosData;
}

/// Near the ground the downwash makes a barometer read low, so within `dead_zone_m` such readings count for little.
ScalarObservation Lane::vel_pos_observation(unsigned observation, const VelPosNoise& noise, double dead_zone_m)
{
    constexpr double BELIEVED_M = 0.5;
    double innovation = vel_pos_innovation(observation);
    if (observation == POS_D && _height.activeHgtSource == SourceZ::BARO && dead_zone_m > BELIEVED_M) {
        innovation += constrain_value(-innovation - BELIEVED_M, 0.0, dead_zone_m - BELIEVED_M);
    }
    _pos_vel.innovVelPos[observation] = innovation;

    const uint8_t state = _design.velocity[observation];
    const double R = noise.gain[observation] * (observation == POS_D ? 1 : sq(_gps.gpsNoiseScaler));
    return {Jacobian().add(state, 1), innovation, P.variance(state) + R, learned_states()};
}

/// When aiding stops, the vehicle is taken to stay where it is. The barometer's height keeps the datum in use.
void Lane::hold_position()
{
    _aiding.posTimeout = _aiding.velTimeout = true;
    _pos_vel.velTestRatio = _pos_vel.posTestRatio = 0;
    _aiding.lastKnownPositionNE = _states.position.xy();
    _states.position.z = _height.baroHgtOffset - _height.baroDataDelayed.hgt;
}

void Lane::set_velocity_ne(const Vector2d& velocity_ms, double error_ms)
{
    _resets.velResetNE = {velocity_ms - _states.velocity.xy(), now_ms()};
    _states.velocity.set_xy(velocity_ms);
    P.reset(_design.velocity.horizontal(), sq(error_ms));
    _output.set_velocity_ne(velocity_ms);
}

/// Leaves the covariance to the caller.
void Lane::set_position_ne(const Vector2d& position_m)
{
    _resets.posResetNE = {position_m - _states.position.xy(), now_ms()};
    _states.position.set_xy(position_m);
    _output.set_position_ne(position_m);
}

void Lane::reset_position_to_gps()
{
    const gps_elements gps = newest_gps_at_imu();
    _gps.last_gps_idx = gps.sensor_idx;
    set_position_ne(position_of(gps) + gps.vel.xy() * (0.001 * int32_t(horizon_ms() - gps.stamp_ms)));
    P.set_variances(_design.position.horizontal(),
                    sq(std::fmax(_gps.accuracy.gpsPosAccuracy, _params.pos_ne_noise_m.get())));
}

void Lane::reset_position_to_beacons()
{
    set_position_ne(_beacons.locator.receiverPos.xy());
    P.variance(_design.position[0]) = _beacons.locator.horizontal_variances().x;
    P.variance(_design.position[1]) = _beacons.locator.horizontal_variances().y;
}

void Lane::reset_position_to_ext_nav()
{
    set_position_ne(_ext_nav.extNavDataDelayed.pos.xy());
    P.set_variances(_design.position.horizontal(), sq(_ext_nav.extNavDataDelayed.posErr));
}

void Lane::ResetPositionNE(const Vector2d& position_m)
{
    _resets.posResetNE = {position_m - _states.position.xy(), now_ms()};
    _states.position.set_xy(position_m);
    _output.shift_position_ne(_resets.posResetNE.change);
}

void Lane::ResetPositionD(double down_m)
{
    _resets.posResetD = {down_m - _states.position.z, now_ms()};
    _states.position.z = down_m;
    _output.shift_position_down(_resets.posResetD.change);
}

/// To hgtMea. Off the ground the climb rate is taken from a source that may give it, if there is one.
void Lane::reset_height(bool gps_gives_climb, bool ext_nav_gives_climb)
{
    const double down_m = -_height.hgtMea;
    _resets.posResetD = {down_m - _states.position.z, now_ms()};
    _states.position.z = down_m;
    P.reset(_design.position.only(2), _height.posDownObsNoise);
    _output.set_position_down(down_m);
    _height.hgtTimeout = false;
    _height.lastHgtPassTime_ms = now_ms();

    if (_flight.onGround) {
        _terrain.estimator.assume_standing_on_it(down_m, rngOnGnd());
        _states.velocity.z = 0;
    } else {
        _terrain.estimator.keep_below(down_m, rngOnGnd());
    }
    if (_flight.inFlight && !_gps.gpsNotAvailable && gps_gives_climb && _gps.gpsDataNew.have_vz) {
        _states.velocity.z = _gps.gpsDataNew.vel.z;
    } else if (_flight.inFlight && _ext_nav.useExtNavVel && ext_nav_gives_climb) {
        _states.velocity.z = _ext_nav.extNavVelDelayed.vel.z;
    }
    reset_climb_variance();
    _output.set_velocity_down(_states.velocity.z);
}

void Lane::reset_climb_variance()
{
    P.reset(_design.velocity.only(2),
            sq(_ext_nav.useExtNavVel ? _ext_nav.extNavVelDelayed.err : _params.vel_d_noise_ms.get()));
}

bool Lane::resetHeightDatum()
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
    _terrain.estimator.assume_standing_on_it(0, 0);
    return true;
}

} // namespace ekf
