// The front end's answers: those of a lane, or the ones for a filter that has none.

#include "estimation/ekf_common/front_end.h"
#include "estimation/ekf_common/lane/lane.h"

namespace ekf {
namespace {

// Runs a query that returns its answer by value. Without a lane it leaves `value` as it was, so
// callers of the void getters below must initialise what they pass in.
template <typename Value>
bool fetch(const Lane* lane, Value (Lane::*query)() const, Value& value)
{
    if (lane != nullptr) {
        value = (lane->*query)();
    }
    return lane != nullptr;
}

} // namespace

// An instance outside 0 to _lane_count - 1 selects the primary lane: with two lanes, 2 gives the
// same lane as PRIMARY. With no lanes every instance ends at the _primary entry, which is why
// callers test has_lanes() or go through fetch() before using the pointer.
const Lane* FrontEnd::lane(int8_t instance) const
{
    return _lanes[instance >= 0 && instance < _lane_count ? instance : _primary];
}

int8_t FrontEnd::getPrimaryCoreIndex() const
{
    return has_lanes() ? int8_t(_primary) : int8_t{-1};
}

// The IMU that the primary lane runs on, which need not equal the lane's own index.
int8_t FrontEnd::getPrimaryCoreIMUIndex() const
{
    return has_lanes() ? int8_t(lane(PRIMARY)->getIMUIndex()) : int8_t{-1};
}

bool FrontEnd::healthy() const
{
    return has_lanes() && lane(PRIMARY)->healthy();
}

bool FrontEnd::use_compass() const
{
    return has_lanes() && lane(PRIMARY)->use_compass();
}

// No lanes reads as 0, the same as a lane without faults; healthy() tells the two apart, as it is
// false without lanes.
void FrontEnd::getFilterFaults(int8_t instance, uint16_t& faults) const
{
    faults = has_lanes() ? lane(instance)->getFilterFaults() : 0;
}

void FrontEnd::getFilterStatus(int8_t instance, nav_filter_status& status) const
{
    // A default status has every flag clear, `initialised` among them.
    status = has_lanes() ? lane(instance)->getFilterStatus() : nav_filter_status();
}

void FrontEnd::getEulerAngles(int8_t instance, Vector3f& eulers_rad) const
{
    fetch(lane(instance), &Lane::getEulerAngles, eulers_rad);
}

void FrontEnd::getRotationBodyToNED(Matrix3f& rotation) const
{
    fetch(lane(PRIMARY), &Lane::getRotationBodyToNED, rotation);
}

void FrontEnd::getQuaternionBodyToNED(int8_t instance, Quaternion& attitude) const
{
    if (has_lanes()) {
        // Converts the rotation matrix that getRotationBodyToNED() reports, whereas
        // getQuaternion() passes on the lane's own quaternion. The conversion is why fetch() does
        // not fit here.
        attitude.from_rotation_matrix(lane(instance)->getRotationBodyToNED());
    }
}

void FrontEnd::getQuaternion(int8_t instance, Quaternion& attitude) const
{
    fetch(lane(instance), &Lane::getQuaternion, attitude);
}

void FrontEnd::getVelNED(int8_t instance, Vector3f& velocity_ms) const
{
    fetch(lane(instance), &Lane::getVelNED, velocity_ms);
}

// The 0 for a filter without lanes cannot be told from a true rate of zero.
float FrontEnd::getPosDownDerivative(int8_t instance) const
{
    return has_lanes() ? lane(instance)->getPosDownDerivative() : 0;
}

bool FrontEnd::getPosNE(int8_t instance, Vector2f& position_m) const
{
    return has_lanes() && lane(instance)->getPosNE(position_m);
}

bool FrontEnd::getPosD(int8_t instance, float& down_m) const
{
    return has_lanes() && lane(instance)->getPosD(down_m);
}

bool FrontEnd::getLLH(Location& location) const
{
    return has_lanes() && lane(PRIMARY)->getLLH(location);
}

bool FrontEnd::getHAGL(float& height_above_terrain_m) const
{
    return has_lanes() && lane(PRIMARY)->getHAGL(height_above_terrain_m);
}

bool FrontEnd::getOriginLLH(int8_t instance, Location& origin) const
{
    return has_lanes() && lane(instance)->getOriginLLH(origin);
}

void FrontEnd::getGyroBias(int8_t instance, Vector3f& bias_rads) const
{
    fetch(lane(instance), &Lane::getGyroBias, bias_rads);
}

// True whenever there is a lane. In getAirSpdVec(), by contrast, the lane itself decides whether
// it has an answer.
bool FrontEnd::getWind(int8_t instance, Vector3f& wind_ms) const
{
    return fetch(lane(instance), &Lane::getWind, wind_ms);
}

bool FrontEnd::getAirSpdVec(int8_t instance, Vector3f& velocity_ms) const
{
    return has_lanes() && lane(instance)->getAirSpdVec(velocity_ms);
}

void FrontEnd::getMagNED(int8_t instance, Vector3f& field_mgauss) const
{
    fetch(lane(instance), &Lane::getMagNED, field_mgauss);
}

void FrontEnd::getMagXYZ(int8_t instance, Vector3f& field_mgauss) const
{
    fetch(lane(instance), &Lane::getMagXYZ, field_mgauss);
}

bool FrontEnd::getMagOffsets(uint8_t compass, Vector3f& offsets_mgauss) const
{
    // Lanes are asked in turn from PRIMARY upwards, and the first that has offsets for this
    // compass wins. A lane that declines only passes the question on.
    for (int8_t instance = PRIMARY; has_lanes() && instance < _lane_count; instance++) {
        if (lane(instance)->getMagOffsets(compass, offsets_mgauss)) {
            return true;
        }
    }
    return false;
}

bool FrontEnd::getInnovations(int8_t instance, Vector3f& velocity, Vector3f& position, Vector3f& mag, float& airspeed,
                              float& yaw) const
{
    if (has_lanes()) {
        lane(instance)->getInnovations(velocity, position, mag, airspeed, yaw);
    }
    return has_lanes();
}

bool FrontEnd::getVariances(int8_t instance, float& velocity, float& position, float& height, Vector3f& mag,
                            float& airspeed, Vector2f& offset_m) const
{
    if (!has_lanes()) {
        return false;
    }
    const InnovationLevels levels = lane(instance)->getVariances();
    velocity = levels.velocity;
    position = levels.position;
    height = levels.height;
    mag = levels.mag;
    airspeed = levels.airspeed;
    // Not a variance: this is the last north-east position jump of the lane itself, without the
    // lane switches that getLastPosNorthEastReset() adds.
    offset_m = lane(instance)->resets().posResetNE.change.to_float();
    return true;
}

void FrontEnd::getEkfControlLimits(float& ground_speed_limit_ms, float& velocity_gain_scale) const
{
    constexpr float UNLIMITED_SPEED_MS = 400;
    // Set before the lane is asked, so that a filter without lanes still gives defined values that
    // restrict nothing.
    ground_speed_limit_ms = UNLIMITED_SPEED_MS;
    velocity_gain_scale = 1;
    if (has_lanes()) {
        lane(PRIMARY)->getEkfControlLimits(ground_speed_limit_ms, velocity_gain_scale);
    }
}

bool FrontEnd::getHeightControlLimit(float& height_m) const
{
    return has_lanes() && lane(PRIMARY)->getHeightControlLimit(height_m);
}

void FrontEnd::send_status_report(mavlink_channel_t chan) const
{
    if (has_lanes()) {
        lane(PRIMARY)->send_status_report(chan);
    }
}

// Not const, because read() uses up a pending lane switch. A switch of 0.2 rad at 5000 ms and a
// lane reset of 0.1 rad at 5200 ms read as 0.3 rad at 5200 ms; a read in a later millisecond gives
// 0.1 rad with the same time. Callers should therefore act only when the returned time changes.
uint32_t FrontEnd::getLastYawResetAngle(float& change_rad)
{
    if (!has_lanes()) {
        return 0;
    }
    const auto reset = _switch_resets.yaw.read(lane(PRIMARY)->resets().yawResetAngle, now_ms());
    // The sum of a switch and a reset can leave the range of an angle: 3.0 + 0.5 rad becomes about
    // -2.78.
    change_rad = float(wrap_PI(reset.change));
    return reset.time_ms;
}

uint32_t FrontEnd::getLastPosNorthEastReset(Vector2f& change_m)
{
    if (!has_lanes()) {
        return 0;
    }
    // Yaw, north-east and down each have their own record, so reading one does not use up the
    // switch in the others.
    const auto reset = _switch_resets.position_ne.read(lane(PRIMARY)->resets().posResetNE, now_ms());
    change_m = reset.change.to_float();
    return reset.time_ms;
}

uint32_t FrontEnd::getLastPosDownReset(float& change_m)
{
    if (!has_lanes()) {
        return 0;
    }
    const auto reset = _switch_resets.position_down.read(lane(PRIMARY)->resets().posResetD, now_ms());
    change_m = float(reset.change);
    return reset.time_ms;
}

// Reports the primary lane's own resets only. No switch record is involved, so this one can be
// const.
uint32_t FrontEnd::getLastVelNorthEastReset(Vector2f& change_ms) const
{
    if (!has_lanes()) {
        return 0;
    }
    const auto& reset = lane(PRIMARY)->resets().velResetNE;
    change_ms = reset.change.to_float();
    return reset.time_ms;
}

} // namespace ekf
