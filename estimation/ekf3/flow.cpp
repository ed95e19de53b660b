// Optical flow, and the terrain estimate that gives it a scale.

#include "estimation/ekf3/core.h"

#include "estimation/ekf3/models.h"
#include "gcs/status_text.h"

using namespace ekf3;

namespace {

/// The cosine of the greatest tilt at which the sensors still look at the ground below.
constexpr double DCM33FlowMin = 0.71;

} // namespace

void NavEKF3_core::SelectFlowFusion()
{
    constexpr uint32_t FLOW_LIFE_MS = 1000;
    constexpr uint32_t TERRAIN_LIFE_MS = 5000;
    constexpr double FOCUS_HEIGHT_M = 0.5;

    if (yields_to_magnetometer(_flow.optFlowFusionDelayed)) {
        return;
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
        return;
    }

    const bool for_terrain = recalled && _params.flow_use.as<Parameters::FlowUse>() == Parameters::FlowUse::TERRAIN;
    if (for_terrain || _height.rangeDataToFuse) {
        EstimateTerrainOffset(for_terrain ? &flow : nullptr);
    }
    if (recalled && flow_is_for_navigation()) {
        FuseOptFlow(flow);
    }
}

bool NavEKF3_core::flow_is_for_navigation() const
{
    return _params.flow_use.as<Parameters::FlowUse>() == Parameters::FlowUse::NAVIGATION &&
           _sources.useVelXYSource(SourceXY::OPTFLOW);
}

bool NavEKF3_core::is_within_flow_limit(const of_elements& flow) const
{
    return std::fmax(flow.flowRadXY.x, flow.flowRadXY.y) < _params.max_flow_rads;
}

double NavEKF3_core::flow_variance() const
{
    return sq(std::fmax(_params.flow_noise_rads.get(), 0.05));
}

/// Flow shows the height only when the speed is known from elsewhere, and is large. `flow` may be null.
void NavEKF3_core::EstimateTerrainOffset(const of_elements* flow)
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

    ekf::TerrainEstimator& estimator = _terrain.estimator;
    const ekf::TerrainEstimator::Vehicle vehicle{solution(), _strapdown.prevTnb, rngOnGnd()};
    estimator.predict(_states.position, P.variance(VELOCITY_D.first), _params.terrain_gradient, now_ms());
    if (_height.rangeDataToFuse) {
        // The terrain filter is tuned with the noise parameter itself as the variance.
        estimator.fuse_range(vehicle, _height.rangeDataDelayed.rng, _params.range_noise_m, _params.range_gate);
    }
    if (uses_flow) {
        estimator.fuse_flow(vehicle, flow->flowRadXYcomp, flow_variance(), _params.flow_gate);
    }
}

void NavEKF3_core::FuseOptFlow(const of_elements& flow)
{
    constexpr double LONGEST_RANGE_M = 1000;
    const double R_LOS = flow_variance();

    for (unsigned axis = 0; axis < 2; axis++) {
        const double imu_range_m = std::fmax(rngOnGnd(), height_above_terrain_m()) / tilt_cosine();
        const double range_m =
            constrain_value(imu_range_m, rngOnGnd(), LONGEST_RANGE_M) - range_to_imu_m(flow.body_offset);
        const Vector3d sensor_velocity =
            _strapdown.prevTnb * _states.velocity + flow.bodyRadXYZ % lever_arm(flow.body_offset);
        const double innovation = ekf::predicted_flow(sensor_velocity, range_m)[axis] - flow.flowRadXYcomp[axis];
        _flow.innovOptFlow[axis] = innovation;

        const ekf::Jacobian H = flow_jacobian(_states, axis, range_m);
        const double S = P.projected(H) + R_LOS;
        _health.set_fault(Health::FLOW_X + axis, !(S > R_LOS));
        if (!(S > R_LOS)) {
            return;
        }
        _flow.flowTestRatio[axis] = ekf::test_ratio(innovation, S, _params.flow_gate);
        if (_flow.flowTestRatio[axis] < 1 && is_within_flow_limit(flow)) {
            _flow.prevFlowFuseTime_ms = now_ms();
            if (!_flow.flowFusionActive) {
                _flow.flowFusionActive = true;
                send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u fusing optical flow", imu_index);
            }
            _health.set_fault(Health::FLOW_X + axis, !fuse({H, innovation, S, learned_states_unless_aliased()}));
        }
    }
}
