// The front end's answers: those of a lane, or the ones for a filter that has none.

#include "estimation/ekf3/core.h"
#include "estimation/ekf3/ekf3.h"

namespace {

// Being negative, this falls outside the range that lane() accepts, which makes lane() choose the
// primary. getMagOffsets also relies on it being one less than the first lane's index.
constexpr int8_t PRIMARY = -1;

// Copies the answer of a query without arguments. With no lane it returns false and leaves the
// value as the caller had it, so callers of the getters that drop this result must initialise
// their variable.
template <typename Value>
bool fetch(const NavEKF3_core* lane, Value (NavEKF3_core::*query)() const, Value& value)
{
    if (lane != nullptr) {
        value = (lane->*query)();
    }
    return lane != nullptr;
}

} // namespace

// Null is returned only when there are no lanes; an instance out of range gives the primary
// instead of an error. With two lanes, 1 is the second lane, while -1 and 2 both mean the primary.
// The methods that use the result directly therefore check _lanes first.
const NavEKF3_core* NavEKF3::lane(int8_t instance) const
{
    return _lanes == nullptr ? nullptr : &_lanes[instance >= 0 && instance < _lane_count ? instance : _primary];
}

int8_t NavEKF3::getPrimaryCoreIndex() const
{
    // Here -1 says that there are no lanes, whereas as an argument to lane() it asks for the
    // primary.
    return _lanes != nullptr ? int8_t(_primary) : -1;
}

int8_t NavEKF3::getPrimaryCoreIMUIndex() const
{
    return _lanes != nullptr ? int8_t(lane(PRIMARY)->getIMUIndex()) : -1;
}

bool NavEKF3::healthy() const
{
    return _lanes != nullptr && lane(PRIMARY)->healthy();
}

bool NavEKF3::use_compass() const
{
    return _lanes != nullptr && lane(PRIMARY)->use_compass();
}

bool NavEKF3::using_external_yaw() const
{
    return _lanes != nullptr && lane(PRIMARY)->using_external_yaw();
}

bool NavEKF3::configuredToUseGPSForPosXY() const
{
    // This reads the configured source and asks no lane, so it has an answer even before there are
    // lanes.
    return _shared.sources.posXYSource() == ekf3::SourceXY::GPS;
}

void NavEKF3::getFilterFaults(int8_t instance, uint16_t& faults) const
{
    // Zero also stands for a filter without lanes, so it does not by itself show that a filter is
    // running.
    faults = _lanes != nullptr ? lane(instance)->getFilterFaults() : 0;
}

void NavEKF3::getFilterStatus(int8_t instance, nav_filter_status& status) const
{
    status = _lanes != nullptr ? lane(instance)->getFilterStatus() : nav_filter_status();
}

void NavEKF3::getEulerAngles(int8_t instance, Vector3f& eulers_rad) const
{
    fetch(lane(instance), &NavEKF3_core::getEulerAngles, eulers_rad);
}

void NavEKF3::getRotationBodyToNED(Matrix3f& rotation) const
{
    fetch(lane(PRIMARY), &NavEKF3_core::getRotationBodyToNED, rotation);
}

void NavEKF3::getQuaternionBodyToNED(int8_t instance, Quaternion& attitude) const
{
    if (_lanes != nullptr) {
        // This goes through the rotation matrix, unlike getQuaternion, which takes the lane's own
        // quaternion. A quaternion and its negative give the same matrix, so the two answers can
        // differ in sign for one attitude.
        attitude.from_rotation_matrix(lane(instance)->getRotationBodyToNED());
    }
}

void NavEKF3::getQuaternion(int8_t instance, Quaternion& attitude) const
{
    fetch(lane(instance), &NavEKF3_core::getQuaternion, attitude);
}

void NavEKF3::getVelNED(int8_t instance, Vector3f& velocity_ms) const
{
    fetch(lane(instance), &NavEKF3_core::getVelNED, velocity_ms);
}

float NavEKF3::getPosDownDerivative(int8_t instance) const
{
    // A caller cannot tell this 0 for a missing lane from a real climb rate of zero.
    return _lanes != nullptr ? lane(instance)->getPosDownDerivative() : 0;
}

bool NavEKF3::getPosNE(int8_t instance, Vector2f& position_m) const
{
    return _lanes != nullptr && lane(instance)->getPosNE(position_m);
}

bool NavEKF3::getPosD(int8_t instance, float& down_m) const
{
    return _lanes != nullptr && lane(instance)->getPosD(down_m);
}

bool NavEKF3::getLLH(Location& location) const
{
    return _lanes != nullptr && lane(PRIMARY)->getLLH(location);
}

bool NavEKF3::getHAGL(float& height_above_terrain_m) const
{
    return _lanes != nullptr && lane(PRIMARY)->getHAGL(height_above_terrain_m);
}

bool NavEKF3::getOriginLLH(int8_t instance, Location& origin) const
{
    return _lanes != nullptr && lane(instance)->getOriginLLH(origin);
}

void NavEKF3::getGyroBias(int8_t instance, Vector3f& bias_rads) const
{
    fetch(lane(instance), &NavEKF3_core::getGyroBias, bias_rads);
}

void NavEKF3::getAccelBias(int8_t instance, Vector3f& bias_mss) const
{
    fetch(lane(instance), &NavEKF3_core::getAccelBias, bias_mss);
}

bool NavEKF3::getWind(int8_t instance, Vector3f& wind_ms) const
{
    // True means that a lane answered; it says nothing about how good the wind estimate is.
    return fetch(lane(instance), &NavEKF3_core::getWind, wind_ms);
}

bool NavEKF3::getAirSpdVec(int8_t instance, Vector3f& velocity_ms) const
{
    return _lanes != nullptr && lane(instance)->getAirSpdVec(velocity_ms);
}

uint8_t NavEKF3::getActiveAirspeed(int8_t instance) const
{
    return _lanes != nullptr ? lane(instance)->getActiveAirspeed() : UINT8_MAX;
}

void NavEKF3::getMagNED(int8_t instance, Vector3f& field_mgauss) const
{
    fetch(lane(instance), &NavEKF3_core::getMagNED, field_mgauss);
}

void NavEKF3::getMagXYZ(int8_t instance, Vector3f& field_mgauss) const
{
    fetch(lane(instance), &NavEKF3_core::getMagXYZ, field_mgauss);
}

bool NavEKF3::getMagOffsets(uint8_t compass, Vector3f& offsets_mgauss) const
{
    // The primary is asked first, then the lanes in order, until one has offsets for this compass.
    // With two lanes and lane 1 as the primary, the order is 1, 0, 1: the primary comes round
    // again, which costs a call but changes nothing.
    for (int8_t instance = PRIMARY; _lanes != nullptr && instance < _lane_count; instance++) {
        if (lane(instance)->getMagOffsets(compass, offsets_mgauss)) {
            return true;
        }
    }
    return false;
}

bool NavEKF3::getInnovations(int8_t instance, Vector3f& velocity, Vector3f& position, Vector3f& mag, float& airspeed,
                             float& yaw) const
{
    if (_lanes != nullptr) {
        lane(instance)->getInnovations(velocity, position, mag, airspeed, yaw);
    }
    // As with the wind, the result tells whether there was a lane to ask, not whether the
    // innovations are small.
    return _lanes != nullptr;
}

bool NavEKF3::getVariances(int8_t instance, float& velocity, float& position, float& height, Vector3f& mag,
                           float& airspeed, Vector2f& offset_m) const
{
    if (_lanes == nullptr) {
        return false;
    }
    const ekf::InnovationLevels levels = lane(instance)->getVariances();
    velocity = levels.velocity;
    position = levels.position;
    height = levels.height;
    mag = levels.mag;
    airspeed = levels.airspeed;
    // Despite the method's name this is no variance, but the change made by the lane's last reset
    // of its horizontal position.
    offset_m = lane(instance)->resets().posResetNE.change.to_float();
    return true;
}

bool NavEKF3::getVelInnovationsAndVariancesForSource(int8_t instance, QX_NavEKF_Source::SourceXY source,
                                                     Vector3f& innovations, Vector3f& variances) const
{
    return _lanes != nullptr && lane(instance)->getVelInnovationsAndVariancesForSource(source, innovations, variances);
}

void NavEKF3::getEkfControlLimits(float& ground_speed_limit_ms, float& velocity_gain_scale) const
{
    constexpr float UNLIMITED_SPEED_MS = 400;
    // The defaults are written before the lane is asked, because the lane changes them only while
    // it depends on optical flow.
    ground_speed_limit_ms = UNLIMITED_SPEED_MS;
    velocity_gain_scale = 1;
    if (_lanes != nullptr) {
        lane(PRIMARY)->getEkfControlLimits(ground_speed_limit_ms, velocity_gain_scale);
    }
}

bool NavEKF3::getHeightControlLimit(float& height_m) const
{
    return _lanes != nullptr && lane(PRIMARY)->getHeightControlLimit(height_m);
}

void NavEKF3::send_status_report(mavlink_channel_t chan) const
{
    if (_lanes != nullptr) {
        lane(PRIMARY)->send_status_report(chan);
    }
}

// The primary's own reset is passed with the current time through _switch_resets, as for the two
// position resets below. Without lanes the returned time is 0 and the change is not written, so a
// caller must look at the time first.
uint32_t NavEKF3::getLastYawResetAngle(float& change_rad)
{
    if (_lanes == nullptr) {
        return 0;
    }
    const auto reset = _switch_resets.yaw.read(lane(PRIMARY)->resets().yawResetAngle, now_ms());
    // The change is brought into the range of ±π, so that 3.5 rad is reported as about -2.78 rad,
    // the shorter way round.
    change_rad = float(wrap_PI(reset.change));
    return reset.time_ms;
}

uint32_t NavEKF3::getLastPosNorthEastReset(Vector2f& change_m)
{
    if (_lanes == nullptr) {
        return 0;
    }
    const auto reset = _switch_resets.position_ne.read(lane(PRIMARY)->resets().posResetNE, now_ms());
    change_m = reset.change.to_float();
    return reset.time_ms;
}

uint32_t NavEKF3::getLastPosDownReset(float& change_m)
{
    if (_lanes == nullptr) {
        return 0;
    }
    const auto reset = _switch_resets.position_down.read(lane(PRIMARY)->resets().posResetD, now_ms());
    change_m = float(reset.change);
    return reset.time_ms;
}

uint32_t NavEKF3::getLastVelNorthEastReset(Vector2f& change_ms) const
{
    if (_lanes == nullptr) {
        return 0;
    }
    // Unlike the yaw and position resets, this is read straight from the primary lane and does not
    // pass through _switch_resets.
    const auto& reset = lane(PRIMARY)->resets().velResetNE;
    change_ms = reset.change.to_float();
    return reset.time_ms;
}
