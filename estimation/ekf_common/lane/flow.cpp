// Optical flow, and the terrain estimate that gives it a scale.

#include "estimation/ekf_common/lane/lane.h"

namespace ekf {

namespace {

/// The cosine of the greatest tilt at which the sensors still look at the ground below.
constexpr double DCM33FlowMin = 0.71;

} // namespace

/// Returns whether the main filter accepted a flow in this step.
bool Lane::select_flow(bool for_navigation, StateMask corrected)
{
    constexpr uint32_t FLOW_LIFE_MS = 1000;
    constexpr uint32_t TERRAIN_LIFE_MS = 5000;
    constexpr double FOCUS_HEIGHT_M = 0.5;

    if (yields_to_magnetometer(_flow.optFlowFusionDelayed)) {
        return false;
    }
    of_elements flow;
    const bool recalled = _buffers.storedOF.recall(flow, horizon_ms());
    _flow.flowDataValid = age_ms(_flow.flowValidMeaTime_ms) < FLOW_LIFE_MS;
    _terrain.gndOffsetValid =
        age_ms(_terrain.gndHgtValidTime_ms) < TERRAIN_LIFE_MS || _height.activeHgtSource == SourceZ::RANGEFINDER;

    // On the ground the sensor is too low to focus, but the vehicle is known to be still.
    if (!takeOffDetected() && height_above_terrain_m() < FOCUS_HEIGHT_M) {
        flow.flowRadXY = flow.flowRadXYcomp = {};
        _flow.flowDataValid = true;
    }
    if (tilt_cosine() <= DCM33FlowMin) {
        return false;
    }

    const bool for_terrain =
        recalled && _params.flow_use.as<CommonParameters::FlowUse>() == CommonParameters::FlowUse::TERRAIN;
    if (for_terrain || _height.rangeDataToFuse) {
        EstimateTerrainOffset(for_terrain ? &flow : nullptr);
    }
    return recalled && for_navigation && FuseOptFlow(flow, corrected);
}

bool Lane::is_within_flow_limit(const of_elements& flow) const
{
    return std::fmax(flow.flowRadXY.x, flow.flowRadXY.y) < _params.max_flow_rads;
}

double Lane::flow_variance() const
{
    return sq(std::fmax(_params.flow_noise_rads.get(), 0.05));
}

/// Flow shows the height only when the speed is known from elsewhere, and is large. `flow` may be null.
void Lane::EstimateTerrainOffset(const of_elements* flow)
{
    constexpr double LEAST_SPEED_MS = 5;
    const bool uses_flow = flow != nullptr && !_gps.gpsNotAvailable && aiding_mode() != AID_RELATIVE &&
                           _states.velocity.xy().length() >= LEAST_SPEED_MS && is_within_flow_limit(*flow);
    _terrain.inhibitGndState =
        (!uses_flow && !_height.rangeDataToFuse) || _height.activeHgtSource == SourceZ::RANGEFINDER;
    if (_terrain.inhibitGndState) {
        return;
    }
    _terrain.gndHgtValidTime_ms = now_ms();

    TerrainEstimator& estimator = _terrain.estimator;
    const TerrainEstimator::Vehicle vehicle{solution(), _strapdown.prevTnb, rngOnGnd()};
    estimator.predict(_states.position, P.variance(_design.velocity[2]), _params.terrain_gradient, now_ms());
    if (_height.rangeDataToFuse) {
        // The terrain filter is tuned with the noise parameter itself as the variance.
        estimator.fuse_range(vehicle, _height.rangeDataDelayed.rng, _params.range_noise_m, _params.range_gate,
                             now_ms());
    }
    if (uses_flow) {
        estimator.fuse_flow(vehicle, flow->flowRadXYcomp, flow_variance(), _params.flow_gate);
    }
}

bool Lane::FuseOptFlow(const of_elements& flow, StateMask corrected)
{
    constexpr double LONGEST_RANGE_M = 1000;
    const double R_LOS = flow_variance();

    bool accepted = false;
    for (unsigned axis = 0; axis < 2; axis++) {
        const double imu_range_m = std::fmax(rngOnGnd(), height_above_terrain_m()) / tilt_cosine();
        const double range_m =
            constrain_value(imu_range_m, rngOnGnd(), LONGEST_RANGE_M) - range_to_imu_m(flow.body_offset);
        const Vector3d sensor_velocity =
            _strapdown.prevTnb * _states.velocity + flow.bodyRadXYZ % lever_arm(flow.body_offset);
        const double innovation = predicted_flow(sensor_velocity, range_m)[axis] - flow.flowRadXYcomp[axis];
        _flow.innovOptFlow[axis] = innovation;

        const Jacobian H = flow_rate_jacobian(axis, range_m);
        const double S = P.projected(H) + R_LOS;
        _health.set_fault(Health::FLOW_X + axis, !(S > R_LOS));
        if (!(S > R_LOS)) {
            break;
        }
        _flow.flowTestRatio[axis] = test_ratio(innovation, S, _params.flow_gate);
        if (_flow.flowTestRatio[axis] < 1 && is_within_flow_limit(flow)) {
            _flow.prevFlowFuseTime_ms = now_ms();
            accepted = true;
            _health.set_fault(Health::FLOW_X + axis, !fuse({H, innovation, S, corrected}));
        }
    }
    return accepted;
}

void Lane::flow_speed_limits(float& ground_speed_limit_ms, float& velocity_gain_scale) const
{
    constexpr double RATE_KEPT_FOR_TURNING_RADS = 1;
    constexpr double FULL_GAIN_HEIGHT_M = 4;
    const double height_m = std::fmax(rngOnGnd(), height_above_terrain_m());
    ground_speed_limit_ms = float(std::fmax(_params.max_flow_rads - RATE_KEPT_FOR_TURNING_RADS, 0) * height_m);
    velocity_gain_scale = float(FULL_GAIN_HEIGHT_M / std::fmax(height_m, FULL_GAIN_HEIGHT_M));
}

/// Flow needs the range, so the vehicle must stay well inside the rangefinder's reach.
bool Lane::flow_height_limit(bool height_is_from_rangefinder, float& height_m) const
{
    const QX_DAL_RangeFinder* rangefinder = _dal.rangefinder();
    if (rangefinder == nullptr || !navigates_by_flow()) {
        return false;
    }
    const double reach_m = 0.01 * rangefinder->max_distance_cm_orient(QX_DAL_RangeFinder::DOWNWARD);
    const double terrain_down_m = height_is_from_rangefinder ? 0 : terrainState();
    height_m = float(std::fmax(0.7 * reach_m - 1, 1) - terrain_down_m);
    return true;
}

} // namespace ekf
