// A lane's answers. Positions and velocities are those of the body's origin at the present time.

#include "estimation/ekf3/core.h"

#include "platform/hal/system.h"

using namespace ekf3;

namespace {

float level(double test_ratio)
{
    return float(std::sqrt(test_ratio));
}

} // namespace

uint16_t NavEKF3_core::getFilterFaults() const
{
    constexpr unsigned REPORTED_FUSIONS = (1U << Health::VEL_POS) - 1;
    return uint16_t(_states.quat.is_nan() << 0 | _states.velocity.is_nan() << 1 |
                    (_health.faultStatus & REPORTED_FUSIONS) << 2 | !statesInitialised << 7);
}

bool NavEKF3_core::healthy() const
{
    constexpr uint32_t SETTLING_TIME_MS = 1000;
    constexpr double GREATEST_ERROR_AT_REST_M = 1;

    const bool all_disagree = _pos_vel.velTestRatio > 1 && _pos_vel.posTestRatio > 1 && _pos_vel.hgtTestRatio > 1;
    const bool should_be_still = _flight.onGround && aiding_mode() == AID_NONE;
    const bool seems_to_move =
        norm(_pos_vel.innovVelPos[POS_N], _pos_vel.innovVelPos[POS_E]) > GREATEST_ERROR_AT_REST_M ||
        std::fabs(_height.hgtInnovFiltState) > GREATEST_ERROR_AT_REST_M;
    return getFilterFaults() == 0 && !all_disagree && age_ms(_health.ekfStartTime_ms) >= SETTLING_TIME_MS &&
           !(should_be_still && seems_to_move);
}

float NavEKF3_core::errorScore() const
{
    // These two count only when the lanes have different sensors for them, and then for less.
    constexpr double MINOR_WEIGHT = 0.3;
    if (!_align.tiltAlignComplete || !_align.yawAlignComplete) {
        return 0;
    }
    double score = std::fmax((_pos_vel.velTestRatio + _pos_vel.posTestRatio) / 2, _pos_vel.hgtTestRatio);
    const QX_DAL_Airspeed* airspeed = _dal.airspeed();
    if (_params.affinity.bit(Parameters::Affinity::AIRSPEED) && assume_zero_sideslip() && airspeed != nullptr &&
        airspeed->get_num_sensors() > 1) {
        score = std::fmax(score, MINOR_WEIGHT * _air.tasTestRatio);
    }
    if (_params.affinity.bit(Parameters::Affinity::COMPASS)) {
        score = std::fmax(score, MINOR_WEIGHT * (_mag.magTestRatio.x + _mag.magTestRatio.y + _mag.magTestRatio.z));
    }
    return float(score);
}

Vector3f NavEKF3_core::getEulerAngles() const
{
    Vector3f eulers;
    _output.at_imu().quat.to_euler(eulers.x, eulers.y, eulers.z);
    return eulers - _dal.get_trim();
}

Matrix3f NavEKF3_core::getRotationBodyToNED() const
{
    return _output.at_imu().quat.rotation_matrix().to_float() * _dal.get_rotation_vehicle_body_to_autopilot_body();
}

bool NavEKF3_core::getPosNE(Vector2f& position_m) const
{
    if (aiding_mode() != AID_NONE) {
        position_m = (_output.position_m().xy() + origin_offset_m()).to_float();
        return true;
    }
    if (!_origin.validOrigin) {
        position_m = {};
    } else if (_dal.gps().status(_selection.selected_gps) >= QX_DAL_GPS::FIX_2D) {
        position_m = _shared.common_origin.get_distance_NE(_dal.gps().location(_selection.selected_gps));
    } else {
        const Vector3d& guess = _beacons.locator.started() ? _beacons.locator.receiverPos : _output.at_imu().position;
        position_m = (guess.xy() + origin_offset_m()).to_float();
    }
    return false;
}

double NavEKF3_core::down_position_m() const
{
    const bool fixed_datum = _params.origin_height_mask.bit(Parameters::OriginHeight::CORRECT_POSITION);
    return _output.position_m().z + (fixed_datum ? 0.01 * _origin.EKF_origin.alt - _origin.ekfGpsRefHgt : 0);
}

bool NavEKF3_core::getPosD(float& down_m) const
{
    down_m = float(down_position_m());
    return _health.filterStatus.pos_vert_abs;
}

bool NavEKF3_core::getHAGL(float& height_m) const
{
    height_m = float(terrainState() - _output.position_m().z);
    return !_height.hgtTimeout && _terrain.gndOffsetValid && healthy();
}

bool NavEKF3_core::getOriginLLH(Location& origin) const
{
    if (_origin.validOrigin) {
        origin = _shared.common_origin;
        if (!_params.origin_height_mask.bit(Parameters::OriginHeight::CORRECT_POSITION)) {
            // The margin keeps a whole number of centimetres whole on its way through metres.
            origin.alt = saturate_cast<int32_t>(100 * _origin.ekfGpsRefHgt * (1 + 1e-12));
        }
    }
    return _origin.validOrigin;
}

bool NavEKF3_core::getGPSLLH(Location& location) const
{
    if (_dal.gps().status(_selection.selected_gps) < QX_DAL_GPS::FIX_3D) {
        return false;
    }
    location = _dal.gps().location(_selection.selected_gps);
    return true;
}

bool NavEKF3_core::getLLH(Location& location) const
{
    Location origin;
    if (!getOriginLLH(origin)) {
        return getGPSLLH(location);
    }
    const nav_filter_status status = _health.filterStatus;
    const bool navigates = status.pos_vert_abs && aiding_mode() != AID_NONE;
    const bool has_position = navigates && (status.pos_horiz_abs || status.pos_horiz_rel);
    if (!has_position && getGPSLLH(location)) {
        return true;
    }

    const Location estimate = location_at(navigates ? _output.position_m().xy()
                                                    : _aiding.lastKnownPositionNE + _output.position_offset_m().xy());
    location.lat = estimate.lat;
    location.lng = estimate.lng;
    if (navigates) {
        location.set_alt_cm(saturate_cast<int32_t>(origin.alt - 100 * down_position_m()), Location::AltFrame::ABSOLUTE);
    }
    return has_position;
}

bool NavEKF3_core::getAirSpdVec(Vector3f& velocity_ms) const
{
    if (_learning.inhibitWindStates || aiding_mode() == AID_NONE) {
        return false;
    }
    velocity_ms =
        (_output.at_imu().quat.inverse() * (_output.velocity_ms() - Vector3d(_states.wind_vel, 0))).to_float();
    return true;
}

bool NavEKF3_core::getMagOffsets(uint8_t compass_index, Vector3f& offsets_mgauss) const
{
    constexpr double LEARNED_VARIANCE = 5e-6;
    const QX_DAL_Compass* compass = _dal.get_compass();
    if (compass == nullptr) {
        return false;
    }
    const Vector3d variances = P.variances(BODY_FIELD);
    const bool learned = compass_index == _mag.magSelectIndex && _field.finalInflightMagInit &&
                         !_learning.inhibitMagStates && compass->healthy(compass_index) &&
                         std::fmax(std::fmax(variances.x, variances.y), variances.z) < LEARNED_VARIANCE;
    offsets_mgauss = compass->get_offsets(_mag.magSelectIndex) - (learned ? getMagXYZ() : Vector3f());
    return learned;
}

void NavEKF3_core::getInnovations(Vector3f& velocity, Vector3f& position, Vector3f& mag, float& airspeed,
                                  float& yaw) const
{
    const VelPosVector& innovations = _pos_vel.innovVelPos;
    velocity = Vector3d(innovations[VEL_N], innovations[VEL_E], innovations[VEL_D]).to_float();
    position = Vector3d(innovations[POS_N], innovations[POS_E], innovations[POS_D]).to_float();
    mag = (_mag.innovMag * MILLIGAUSS_PER_GAUSS).to_float();
    airspeed = float(_air.innovVtas);
    yaw = float(_yaw.innovYaw);
}

ekf::InnovationLevels NavEKF3_core::getVariances() const
{
    const auto mag_level = [this](double axis_ratio) { return level(std::fmax(axis_ratio, _yaw.yawTestRatio)); };
    return {.velocity = level(_pos_vel.velTestRatio),
            .position = level(_pos_vel.posTestRatio),
            .height = level(_pos_vel.hgtTestRatio),
            .mag = {mag_level(_mag.magTestRatio.x), mag_level(_mag.magTestRatio.y), mag_level(_mag.magTestRatio.z)},
            .airspeed = level(_air.tasTestRatio)};
}

bool NavEKF3_core::getVelInnovationsAndVariancesForSource(SourceXY source, Vector3f& innovations,
                                                          Vector3f& variances) const
{
    constexpr uint32_t LIFE_MS = 500;
    if (source != SourceXY::GPS && source != SourceXY::EXTNAV) {
        return false;
    }
    const auto& last = source == SourceXY::GPS ? _pos_vel.gps_velocity : _pos_vel.ext_nav_velocity;
    if (!last.time_ms || QX_HAL::millis() - *last.time_ms > LIFE_MS) {
        return false;
    }
    innovations = last.innovations.to_float();
    variances = last.variances.to_float();
    return true;
}

void NavEKF3_core::getEkfControlLimits(float& ground_speed_limit_ms, float& velocity_gain_scale) const
{
    constexpr uint32_t ODOMETRY_LIFE_MS = 1000;
    constexpr uint32_t FLOW_LIFE_MS = 10000;
    constexpr double RATE_KEPT_FOR_TURNING_RADS = 1;
    constexpr double FULL_GAIN_HEIGHT_M = 4;

    if (aiding_mode() == AID_RELATIVE && age_ms(_odometry.prevBodyVelFuseTime_ms) > ODOMETRY_LIFE_MS &&
        age_ms(_flow.flowValidMeaTime_ms) <= FLOW_LIFE_MS) {
        const double height_m = std::fmax(rngOnGnd(), height_above_terrain_m());
        ground_speed_limit_ms = float(std::fmax(_params.max_flow_rads - RATE_KEPT_FOR_TURNING_RADS, 0) * height_m);
        velocity_gain_scale = float(FULL_GAIN_HEIGHT_M / std::fmax(height_m, FULL_GAIN_HEIGHT_M));
    }
}

/// Flow needs the range, so the vehicle must stay well inside the rangefinder's reach.
bool NavEKF3_core::getHeightControlLimit(float& height_m) const
{
    const QX_DAL_RangeFinder* rangefinder = _dal.rangefinder();
    if (rangefinder == nullptr || !navigates_by_flow() || !_sources.useVelXYSource(SourceXY::OPTFLOW)) {
        return false;
    }
    const double reach_m = 0.01 * rangefinder->max_distance_cm_orient(QX_DAL_RangeFinder::DOWNWARD);
    const double terrain_down_m = _sources.posZSource() == SourceZ::RANGEFINDER ? 0 : terrainState();
    height_m = float(std::fmax(0.7 * reach_m - 1, 1) - terrain_down_m);
    return true;
}

void NavEKF3_core::send_status_report(mavlink_channel_t chan) const
{
    const bool relies_on_terrain =
        (_params.range_use_percent > 0 && _height.activeHgtSource == SourceZ::RANGEFINDER) || navigates_by_flow();
    ekf::send_status_report(chan, _health.filterStatus, getVariances(),
                            relies_on_terrain ? level(_terrain.estimator.auxRngTestRatio) : 0);
}
