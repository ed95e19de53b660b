// Each question put to the AHRS, passed on to the estimator whose turn it is.

#include "estimation/ahrs/ahrs_navekf.h"
#include "estimation/ahrs/filters.h"
#include "sensors/inertial/airspeed/airspeed.h"

using namespace ahrs_filters;
using enum QX_AHRS::EstimatorType;

// Only DCM is answered separately, so an active EXTERNAL reads _ekf here just as the filters do.
// The class-qualified call is needed: without it the name would find this method again and
// recurse. The same pattern holds in the four getters below.
const Matrix3f& QX_AHRS_NavEKF::get_rotation_body_to_ned() const
{
    return active_EKF_type() == DCM ? QX_AHRS_DCM::get_rotation_body_to_ned() : _ekf.rotation;
}

const Vector3f& QX_AHRS_NavEKF::get_gyro() const
{
    return active_EKF_type() == DCM ? QX_AHRS_DCM::get_gyro() : _ekf.gyro;
}

const Vector3f& QX_AHRS_NavEKF::get_gyro_drift() const
{
    return active_EKF_type() == DCM ? QX_AHRS_DCM::get_gyro_drift() : _ekf.gyro_drift;
}

// imu indexes _ekf.accel_ef directly, so the caller must pass a valid IMU number.
const Vector3f& QX_AHRS_NavEKF::get_accel_ef(uint8_t imu) const
{
    return active_EKF_type() == DCM ? QX_AHRS_DCM::get_accel_ef(imu) : _ekf.accel_ef[imu];
}

const Vector3f& QX_AHRS_NavEKF::get_accel_ef_blended() const
{
    return active_EKF_type() == DCM ? QX_AHRS_DCM::get_accel_ef_blended() : _ekf.accel_ef_blended;
}

// For a filter the result is that of with_filter(), which tells whether a filter was asked;
// whether the attitude is any good is for healthy() to say.
bool QX_AHRS_NavEKF::get_quaternion(Quaternion& attitude) const
{
    switch (const EstimatorType active = active_EKF_type()) {
    case DCM:
        return QX_AHRS_DCM::get_quaternion(attitude);
    case EXTERNAL:
        return _external->get_quaternion(attitude);
    default:
        return with_filter(*this, active, [&](auto& filter) { filter.getQuaternion(PRIMARY, attitude); });
    }
}

// Gives the velocity gained over an IMU interval, in earth axes and with gravity taken out. It
// works from the IMU behind the active filter's primary lane, and so needs an estimator with
// lanes; otherwise the base class answers.
void QX_AHRS_NavEKF::getCorrectedDeltaVelocityNED(Vector3f& delta_ms, float& dt_s) const
{
    const EstimatorType active = active_EKF_type();
    const std::optional<uint8_t> imu = imu_of(active);
    if (!imu) {
        QX_AHRS::getCorrectedDeltaVelocityNED(delta_ms, dt_s);
        return;
    }
    Vector3f measured_ms;
    QX::ins().get_delta_velocity(*imu, measured_ms, dt_s);
    const Vector3f bias_mss = ask_filter(*this, active, [](auto& filter) { return accel_bias(filter); });
    // The bias is an acceleration, so it is scaled by dt_s, and it comes off before the rotations
    // because it belongs to the IMU's axes. Then the board's mounting is undone, and last the
    // vehicle is turned to north-east-down.
    delta_ms = _ekf.rotation * (get_rotation_autopilot_body_to_vehicle_body() * (measured_ms - bias_mss * dt_s));
    // A level vehicle at rest measures -GRAVITY_MSS * dt_s on the down axis, about -0.098 m/s over
    // 10 ms, and this brings it to zero.
    delta_ms.z += GRAVITY_MSS * dt_s;
}

bool QX_AHRS_NavEKF::get_velocity_NED(Vector3f& velocity_ms) const
{
    switch (const EstimatorType active = active_EKF_type()) {
    case DCM:
        return QX_AHRS_DCM::get_velocity_NED(velocity_ms);
    case EXTERNAL:
        return _external->get_velocity_NED(velocity_ms);
    default:
        return with_filter(*this, active, [&](auto& filter) { filter.getVelNED(PRIMARY, velocity_ms); });
    }
}

Vector2f QX_AHRS_NavEKF::groundspeed_vector() const
{
    switch (active_EKF_type()) {
    case DCM:
        return QX_AHRS::groundspeed_vector();
    case EXTERNAL:
        return _external->get_groundspeed_vector();
    default:
        Vector3f velocity_ms;
        get_velocity_NED(velocity_ms);
        return velocity_ms.xy();
    }
}

// Positive is downward. A filter gives the rate at which its down position changes, which need not
// equal the vertical velocity from get_velocity_NED(); for DCM that velocity is used. When DCM has
// none, down_ms is not assigned.
bool QX_AHRS_NavEKF::get_vert_pos_rate(float& down_ms) const
{
    switch (const EstimatorType active = active_EKF_type()) {
    case DCM:
        if (Vector3f velocity_ms; QX_AHRS_DCM::get_velocity_NED(velocity_ms)) {
            down_ms = velocity_ms.z;
            return true;
        }
        return false;
    case EXTERNAL:
        return _external->get_speed_down(down_ms);
    default:
        return with_filter(*this, active, [&](auto& filter) { down_ms = filter.getPosDownDerivative(PRIMARY); });
    }
}

Vector3f QX_AHRS_NavEKF::wind_estimate() const
{
    Vector3f wind_ms;
    with_filter(*this, active_EKF_type(), [&](auto& filter) { filter.getWind(PRIMARY, wind_ms); });
    return wind_ms;
}

// Tries in turn a usable sensor, the wind known to EKF3, and DCM's own estimate. The last two need
// wind estimation enabled; a measured airspeed does not. EXTERNAL gets no estimate without a
// sensor, even with wind estimation enabled.
bool QX_AHRS_NavEKF::airspeed_estimate(float& equivalent_ms) const
{
    if (const QX_Airspeed* sensors = QX::airspeed(); sensors != nullptr && sensors->usable()) {
        equivalent_ms = limit_to_gps_ground_speed(sensors->get_airspeed(get_active_airspeed_index()));
        return true;
    }
    const EstimatorType active = active_EKF_type();
    if (!_state_flags.wind_estimate_enabled || active == EXTERNAL) {
        return false;
    }
    // The || lets DCM step in when EKF3 has no wind or velocity, besides serving EKF2 and DCM
    // itself.
    return (active == EKF3 && airspeed_from_ekf3_wind(equivalent_ms)) ||
           QX_AHRS_DCM::airspeed_estimate(get_active_airspeed_index(), equivalent_ms);
}

// Airspeed is the length of velocity minus wind. At 10 m/s north against a 5 m/s wind blowing
// south that is 15; a _wind_max_ms of 3 cuts it to 13, and with an EAS2TAS of 1.1 the result is
// about 11.8.
bool QX_AHRS_NavEKF::airspeed_from_ekf3_wind(float& equivalent_ms) const
{
    Vector3f wind_ms, velocity_ms;
    if (!ekf3_filter.getWind(PRIMARY, wind_ms) || !get_velocity_NED(velocity_ms)) {
        return false;
    }
    float true_ms = (velocity_ms - wind_ms).length();
    // Zero or less means no limit. The bounds apply before the division because ground speed
    // compares with true airspeed, not equivalent; a lower bound below zero has no effect, as a
    // length cannot be negative.
    if (const float margin_ms = _wind_max_ms; margin_ms > 0) {
        const float ground_ms = velocity_ms.length();
        true_ms = constrain_value(true_ms, ground_ms - margin_ms, ground_ms + margin_ms);
    }
    equivalent_ms = true_ms / get_EAS2TAS();
    return true;
}

bool QX_AHRS_NavEKF::airspeed_vector_true(Vector3f& body_velocity_ms) const
{
    return ask_filter(*this, active_EKF_type(),
                      [&](auto& filter) { return filter.getAirSpdVec(PRIMARY, body_velocity_ms); });
}

bool QX_AHRS_NavEKF::get_position(Location& location) const
{
    switch (const EstimatorType active = active_EKF_type()) {
    case DCM:
        return QX_AHRS_DCM::get_position(location);
    case EXTERNAL:
        return _external->get_location(location);
    default:
        return ask_filter(*this, active, [&](auto& filter) { return filter.getLLH(location); });
    }
}

bool QX_AHRS_NavEKF::get_hagl(float& height_m) const
{
    return ask_filter(*this, active_EKF_type(), [&](auto& filter) { return filter.getHAGL(height_m); });
}

// Asks the configured filter rather than the active one, so the limit is still the filter's while
// DCM stands in.
bool QX_AHRS_NavEKF::get_hgt_ctrl_limit(float& height_m) const
{
    return ask_filter(*this, configured_EKF_type(),
                      [&](auto& filter) { return filter.getHeightControlLimit(height_m); });
}

// Uses the configured estimator, so a fall back to DCM changes neither whose origin is given nor
// the one home_from_origin_m() measures from.
bool QX_AHRS_NavEKF::get_origin(Location& origin) const
{
    const EstimatorType configured = configured_EKF_type();
    if (configured == EXTERNAL) {
        return _external->get_origin(origin);
    }
    return ask_filter(*this, configured, [&](auto& filter) { return filter.getOriginLLH(PRIMARY, origin); });
}

bool QX_AHRS_NavEKF::external_position(Vector3f& from_origin_m) const
{
    Location origin, here;
    if (!_external->get_origin(origin) || !_external->get_location(here)) {
        return false;
    }
    from_origin_m = origin.get_distance_NED(here);
    return true;
}

bool QX_AHRS_NavEKF::get_relative_position_NED_origin(Vector3f& position_m) const
{
    switch (active_EKF_type()) {
    case DCM:
        return QX_AHRS_DCM::get_relative_position_NED_origin(position_m);
    case EXTERNAL:
        return external_position(position_m);
    // The two methods called here can come back through the base class when no filter is active,
    // but then the DCM or EXTERNAL case is taken, so they cannot chase each other. position_m is
    // set only once both parts are known.
    default:
        Vector2f north_east_m;
        float down_m = 0;
        if (!get_relative_position_NE_origin(north_east_m) || !get_relative_position_D_origin(down_m)) {
            return false;
        }
        position_m = {north_east_m, down_m};
        return true;
    }
}

// A filter may know its depth without its place, or the reverse; the other estimators know both or neither, and the
// base class takes what is asked for from get_relative_position_NED_origin().

bool QX_AHRS_NavEKF::get_relative_position_NE_origin(Vector2f& position_m) const
{
    // Two answers are kept apart: with_filter() tells whether a filter was asked, known whether it
    // had the position. A filter that does not know gives false, with no resort to DCM; the base
    // class is used only when there was no filter to ask.
    bool known = false;
    const auto query = [&](auto& filter) { known = filter.getPosNE(PRIMARY, position_m); };
    return with_filter(*this, active_EKF_type(), query) ? known
                                                        : QX_AHRS_DCM::get_relative_position_NE_origin(position_m);
}

bool QX_AHRS_NavEKF::get_relative_position_D_origin(float& down_m) const
{
    bool known = false;
    const auto query = [&](auto& filter) { known = filter.getPosD(PRIMARY, down_m); };
    return with_filter(*this, active_EKF_type(), query) ? known : QX_AHRS_DCM::get_relative_position_D_origin(down_m);
}

// The vector from origin to home, which the methods below subtract to turn an offset from the
// origin into one from home.
std::optional<Vector3f> QX_AHRS_NavEKF::home_from_origin_m() const
{
    Location origin;
    if (!home_is_set() || !get_origin(origin)) {
        return std::nullopt;
    }
    return origin.get_distance_NED(get_home());
}

bool QX_AHRS_NavEKF::get_relative_position_NED_home(Vector3f& position_m) const
{
    const std::optional<Vector3f> home_m = home_from_origin_m();
    Vector3f from_origin_m;
    if (!home_m || !get_relative_position_NED_origin(from_origin_m)) {
        return false;
    }
    // For example, 30 m north of the origin with home 10 m north of it is 20 m north of home; 5 m
    // down with home at -2 is 7 m below home.
    position_m = from_origin_m - *home_m;
    return true;
}

bool QX_AHRS_NavEKF::get_relative_position_NE_home(Vector2f& position_m) const
{
    const std::optional<Vector3f> home_m = home_from_origin_m();
    Vector2f from_origin_m;
    if (!home_m || !get_relative_position_NE_origin(from_origin_m)) {
        return false;
    }
    position_m = from_origin_m - home_m->xy();
    return true;
}

// There is no way to report failure, so DCM answers when home, origin or the depth below it is
// lacking.
void QX_AHRS_NavEKF::get_relative_position_D_home(float& down_m) const
{
    const std::optional<Vector3f> home_m = home_from_origin_m();
    if (home_m && get_relative_position_D_origin(down_m)) {
        down_m -= home_m->z;
    } else {
        QX_AHRS_DCM::get_relative_position_D_home(down_m);
    }
}

// While the direction-cosine estimator is the active one, the secondary is whatever AHRS_EKF_TYPE names outright.

bool QX_AHRS_NavEKF::get_secondary_attitude(Vector3f& eulers_rad) const
{
    if (active_EKF_type() != DCM) {
        eulers_rad = _dcm_euler;
        return true;
    }
    // Read straight from the parameter because configured_EKF_type() would turn a value such as
    // DCM into EKF2. Here such a value names no filter, is_running() is false for it, and the
    // caller learns that there is no secondary.
    const auto selected = _ekf_type.as<EstimatorType>();
    // If EXTERNAL has no attitude, control falls through to is_running(), which is false for it.
    if (Quaternion attitude; selected == EXTERNAL && _external->get_quaternion(attitude)) {
        attitude.to_euler(eulers_rad.x, eulers_rad.y, eulers_rad.z);
        return true;
    }
    with_filter(*this, selected, [&](auto& filter) { filter.getEulerAngles(PRIMARY, eulers_rad); });
    return is_running(selected);
}

bool QX_AHRS_NavEKF::get_secondary_quaternion(Quaternion& attitude) const
{
    if (active_EKF_type() != DCM) {
        return QX_AHRS_DCM::get_quaternion(attitude);
    }
    const auto selected = _ekf_type.as<EstimatorType>();
    if (selected == EXTERNAL) {
        return _external->get_quaternion(attitude);
    }
    with_filter(*this, selected, [&](auto& filter) { filter.getQuaternion(PRIMARY, attitude); });
    return is_running(selected);
}

bool QX_AHRS_NavEKF::get_secondary_position(Location& location) const
{
    if (active_EKF_type() != DCM) {
        QX_AHRS_DCM::get_position(location);
        return true;
    }
    const auto selected = _ekf_type.as<EstimatorType>();
    if (selected == EXTERNAL) {
        return _external->get_location(location);
    }
    with_filter(*this, selected, [&](auto& filter) { filter.getLLH(location); });
    return is_running(selected);
}

bool QX_AHRS_NavEKF::get_mag_field_NED(Vector3f& field_mgauss) const
{
    return with_filter(*this, active_EKF_type(), [&](auto& filter) { filter.getMagNED(PRIMARY, field_mgauss); });
}

bool QX_AHRS_NavEKF::get_mag_field_correction(Vector3f& field_mgauss) const
{
    return with_filter(*this, active_EKF_type(), [&](auto& filter) { filter.getMagXYZ(PRIMARY, field_mgauss); });
}

bool QX_AHRS_NavEKF::getMagOffsets(uint8_t compass, Vector3f& offsets_mgauss) const
{
    return ask_filter(*this, configured_EKF_type(),
                      [&](auto& filter) { return filter.getMagOffsets(compass, offsets_mgauss); });
}

uint32_t QX_AHRS_NavEKF::getLastYawResetAngle(float& change_rad)
{
    return ask_filter(*this, active_EKF_type(), [&](auto& filter) { return filter.getLastYawResetAngle(change_rad); });
}

uint32_t QX_AHRS_NavEKF::getLastPosNorthEastReset(Vector2f& change_m)
{
    return ask_filter(*this, active_EKF_type(),
                      [&](auto& filter) { return filter.getLastPosNorthEastReset(change_m); });
}

uint32_t QX_AHRS_NavEKF::getLastVelNorthEastReset(Vector2f& change_ms) const
{
    return ask_filter(*this, active_EKF_type(),
                      [&](auto& filter) { return filter.getLastVelNorthEastReset(change_ms); });
}

uint32_t QX_AHRS_NavEKF::getLastPosDownReset(float& change_m)
{
    return ask_filter(*this, active_EKF_type(), [&](auto& filter) { return filter.getLastPosDownReset(change_m); });
}

bool QX_AHRS_NavEKF::get_innovations(Vector3f& velocity, Vector3f& position, Vector3f& mag, float& airspeed,
                                     float& yaw_rad) const
{
    // Unlike get_variances(), nothing is cleared beforehand, so the outputs mean something only
    // when the result is true.
    return with_filter(*this, configured_EKF_type(), [&](auto& filter) {
        filter.getInnovations(PRIMARY, velocity, position, mag, airspeed, yaw_rad);
    });
}

bool QX_AHRS_NavEKF::get_variances(float& velocity, float& position, float& height, Vector3f& mag,
                                   float& airspeed) const
{
    // A filter without lanes writes nothing, and the caller goes on to compare these with its thresholds.
    velocity = position = height = airspeed = 0;
    mag.zero();
    return with_filter(*this, configured_EKF_type(), [&](auto& filter) {
        Vector2f last_reset_m;
        filter.getVariances(PRIMARY, velocity, position, height, mag, airspeed, last_reset_m);
    });
}

bool QX_AHRS_NavEKF::get_vel_innovations_and_variances_for_source(uint8_t source, Vector3f& innovations,
                                                                  Vector3f& variances) const
{
    // The && keeps EKF3 from being asked unless it is the configured one. source is cast
    // unchecked, so it must be a SourceXY value.
    return configured_EKF_type() == EKF3 && ekf3_filter.getVelInnovationsAndVariancesForSource(
                                                PRIMARY, QX_NavEKF_Source::SourceXY(source), innovations, variances);
}
