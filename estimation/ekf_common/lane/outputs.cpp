// A lane's answers. Positions and velocities are those of the body's origin at the present time.

#include "estimation/ekf_common/lane/lane.h"

namespace ekf {

namespace {

// Answers questions about a lane from its output solution, filter states and latest test ratios,
// changing none of them. Many answers come as a filled argument with a bool that says whether to
// rely on it; some methods fill the argument even when they return false, others leave it
// untouched, so callers must check which. Test ratios are squared quantities, and the square root
// taken here makes them proportional to the innovation: 0.25 becomes 0.5, while 1 stays the edge
// of the gate. The fault bits feed healthy(), which in turn decides whether a height above ground
// is valid.
float level(double test_ratio)
{
    return float(std::sqrt(test_ratio));
}

} // namespace

uint16_t Lane::getFilterFaults() const
{
    constexpr unsigned REPORTED_FUSIONS = (1U << Health::VEL_POS) - 1;
    // Bits 0 and 1 report states that are not numbers, the masked fusion faults start at bit 2,
    // and bit 7 stays set until the states are initialised. Fusion fault bit 0 alone thus gives 4.
    // Since healthy() demands zero, a lane that is not initialised is never healthy.
    return uint16_t(_states.quat.is_nan() << 0 | _states.velocity.is_nan() << 1 |
                    (_health.faultStatus & REPORTED_FUSIONS) << 2 | !statesInitialised << 7);
}

bool Lane::healthy() const
{
    constexpr uint32_t SETTLING_TIME_MS = 1000;
    constexpr double GREATEST_ERROR_AT_REST_M = 1;

    // One or two failing tests are tolerated; velocity, position and height must all be beyond
    // their gates to count against the lane.
    const bool all_disagree = _pos_vel.velTestRatio > 1 && _pos_vel.posTestRatio > 1 && _pos_vel.hgtTestRatio > 1;
    const bool should_be_still = _flight.onGround && aiding_mode() == AID_NONE;
    // At rest without aiding, an innovation of more than a metre means the solution is drifting.
    // The height part is filtered, so a single noisy reading does not trip it, and height_passes
    // holds it at zero off the ground.
    const bool seems_to_move =
        norm(_pos_vel.innovVelPos[POS_N], _pos_vel.innovVelPos[POS_E]) > GREATEST_ERROR_AT_REST_M ||
        std::fabs(_height.hgtInnovFiltState) > GREATEST_ERROR_AT_REST_M;
    return getFilterFaults() == 0 && !all_disagree && age_ms(_health.ekfStartTime_ms) >= SETTLING_TIME_MS &&
           !(should_be_still && seems_to_move);
}

double Lane::navigation_error_score() const
{
    // Velocity and position are averaged, but height counts alone if it is worse: ratios of 0.4,
    // 0.8 and 0.5 give 0.6, and a height ratio of 0.9 would give 0.9.
    return std::fmax((_pos_vel.velTestRatio + _pos_vel.posTestRatio) / 2, _pos_vel.hgtTestRatio);
}

Vector3f Lane::getEulerAngles() const
{
    Vector3f eulers;
    _output.at_imu().quat.to_euler(eulers.x, eulers.y, eulers.z);
    return eulers - _dal.get_trim();
}

Matrix3f Lane::getRotationBodyToNED() const
{
    // The right-hand matrix acts first, taking a vector from the vehicle's body to the
    // autopilot's, and the attitude then takes it to north, east and down.
    return _output.at_imu().quat.rotation_matrix().to_float() * _dal.get_rotation_vehicle_body_to_autopilot_body();
}

bool Lane::getPosNE(Vector2f& position_m) const
{
    // From here to the end position_m is filled on every path; true is returned only for the aided
    // solution.
    if (aiding_mode() != AID_NONE) {
        position_m = (_output.position_m().xy() + origin_offset_m()).to_float();
        return true;
    }
    if (!_origin.validOrigin) {
        position_m = {};
    } else if (_dal.gps().status(_selection.selected_gps) >= QX_DAL_GPS::FIX_2D) {
        // This distance is measured from reported_origin() itself, so it needs no
        // origin_offset_m(), unlike the filter's own positions.
        position_m = reported_origin().get_distance_NE(_dal.gps().location(_selection.selected_gps));
    } else {
        const Vector3d& guess = _beacons.locator.started() ? _beacons.locator.receiverPos : _output.at_imu().position;
        position_m = (guess.xy() + origin_offset_m()).to_float();
    }
    return false;
}

double Lane::down_position_m() const
{
    // With this bit set the position absorbs the difference between the origin's altitude and the
    // reference height; without it getOriginLLH reports the reference height instead. The two must
    // change together. For an origin at 10000 cm and a reference of 98 m, 2 m is added, so a down
    // position of -10 m becomes -8 m.
    const bool fixed_datum = _params.origin_height_mask.bit(CommonParameters::OriginHeight::CORRECT_POSITION);
    return _output.position_m().z + (fixed_datum ? 0.01 * _origin.EKF_origin.alt - _origin.ekfGpsRefHgt : 0);
}

bool Lane::getPosD(float& down_m) const
{
    down_m = float(down_position_m());
    return _health.filterStatus.pos_vert_abs;
}

bool Lane::getHAGL(float& height_m) const
{
    // Both terms point down: terrain at 2 m and a vehicle at -10 m give a height of 12 m. The
    // datum correction of down_position_m() is left out, as it would shift only one of them.
    height_m = float(terrainState() - _output.position_m().z);
    return !_height.hgtTimeout && _terrain.gndOffsetValid && healthy();
}

bool Lane::getOriginLLH(Location& origin) const
{
    if (_origin.validOrigin) {
        origin = reported_origin();
        if (!_params.origin_height_mask.bit(CommonParameters::OriginHeight::CORRECT_POSITION)) {
            // The margin keeps a whole number of centimetres whole on its way through metres.
            origin.alt = saturate_cast<int32_t>(100 * _origin.ekfGpsRefHgt * (1 + 1e-12));
        }
    }
    return _origin.validOrigin;
}

bool Lane::getGPSLLH(Location& location) const
{
    // A 3D fix is required because the location carries an altitude; getPosNE makes do with 2D for
    // its horizontal distance. On failure the argument is untouched.
    if (_dal.gps().status(_selection.selected_gps) < QX_DAL_GPS::FIX_3D) {
        return false;
    }
    location = _dal.gps().location(_selection.selected_gps);
    return true;
}

bool Lane::getAirSpdVec(Vector3f& velocity_ms) const
{
    if (_learning.inhibitWindStates || aiding_mode() == AID_NONE) {
        return false;
    }
    // The wind is horizontal, so its down part is zero. The inverse attitude turns the result into
    // body axes: level and facing north at 20 m/s, with the air itself moving north at 5, gives 15
    // forward.
    velocity_ms =
        (_output.at_imu().quat.inverse() * (_output.velocity_ms() - Vector3d(_states.wind_vel, 0))).to_float();
    return true;
}

bool Lane::getMagOffsets(uint8_t compass_index, Vector3f& offsets_mgauss) const
{
    constexpr double LEARNED_VARIANCE = 5e-6;
    const QX_DAL_Compass* compass = _dal.get_compass();
    if (compass == nullptr) {
        return false;
    }
    const Vector3d variances = P.variances(BODY_FIELD);
    // The learned field belongs to the compass in use, so no other index qualifies. All three axes
    // must have settled, hence the test on the greatest variance.
    const bool learned = compass_index == _mag.magSelectIndex && _field.finalInflightMagInit &&
                         !_learning.inhibitMagStates && compass->healthy(compass_index) &&
                         std::fmax(std::fmax(variances.x, variances.y), variances.z) < LEARNED_VARIANCE;
    offsets_mgauss = compass->get_offsets(_mag.magSelectIndex) - (learned ? getMagXYZ() : Vector3f());
    return learned;
}

void Lane::getInnovations(Vector3f& velocity, Vector3f& position, Vector3f& mag, float& airspeed, float& yaw) const
{
    const VelPosVector& innovations = _pos_vel.innovVelPos;
    velocity = Vector3d(innovations[VEL_N], innovations[VEL_E], innovations[VEL_D]).to_float();
    position = Vector3d(innovations[POS_N], innovations[POS_E], innovations[POS_D]).to_float();
    mag = (_mag.innovMag * MILLIGAUSS_PER_GAUSS).to_float();
    airspeed = float(_air.innovVtas);
    yaw = float(_yaw.innovYaw);
}

InnovationLevels Lane::getVariances() const
{
    // A failing yaw test shows on every axis: with a yaw ratio of 0.25, an axis at 0.09 reports
    // 0.5 and not 0.3.
    const auto mag_level = [this](double axis_ratio) { return level(std::fmax(axis_ratio, _yaw.yawTestRatio)); };
    return {.velocity = level(_pos_vel.velTestRatio),
            .position = level(_pos_vel.posTestRatio),
            .height = level(_pos_vel.hgtTestRatio),
            .mag = {mag_level(_mag.magTestRatio.x), mag_level(_mag.magTestRatio.y), mag_level(_mag.magTestRatio.z)},
            .airspeed = level(_air.tasTestRatio)};
}

/// The range's innovation as a fraction of its gate, while the solution relies on the terrain.
float Lane::terrain_level() const
{
    // Zero is returned when neither the range finder's height nor flow navigation is in use, so a
    // poor range then does not count against the lane.
    const bool relies_on_terrain =
        (_params.range_use_percent > 0 && _height.activeHgtSource == SourceZ::RANGEFINDER) || navigates_by_flow();
    return relies_on_terrain ? level(_terrain.estimator.auxRngTestRatio) : 0;
}

} // namespace ekf
