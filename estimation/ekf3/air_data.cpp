// What the motion through the surrounding fluid shows: airspeed, sideslip and drag. They observe the wind states.

#include "estimation/ekf3/core.h"

#include "estimation/ekf3/models.h"

using namespace ekf3;

namespace {

/// The specific force along one body axis: bluff-body drag, which goes with the square of the speed, and momentum drag,
/// which goes with the speed. A coefficient that is too small turns its term off.
class DragModel {
public:
    DragModel(const Parameters& params, unsigned axis, double eas2tas)
    {
        constexpr double SEA_LEVEL_DENSITY = 1.225; // kg/m³
        _density_ratio = std::sqrt(eas2tas);
        if (const double ballistic = params.ballistic_coefficient[axis]; ballistic > 1) {
            _bluff = std::fmax(SEA_LEVEL_DENSITY * _density_ratio, 0.1) / ballistic;
        }
        if (params.momentum_drag > 0.001f) {
            _momentum = params.momentum_drag;
        }
    }

    bool exists() const { return _bluff > 0 || _momentum > 0; }

    double force_at(double speed_ms) const
    {
        return -speed_ms * (_bluff * std::fabs(speed_ms) / 2 + _momentum * _density_ratio);
    }

    /// How fast the force grows with the speed, at the speed that the measured force implies.
    double slope_at(double force_mss) const
    {
        constexpr double LEAST_SLOPE = 0.1;
        const double bluff_slope = std::sqrt(sq(_momentum) + 2 * _bluff * std::fabs(force_mss)) - _momentum;
        return std::fmax(bluff_slope + _momentum * _density_ratio, LEAST_SLOPE);
    }

private:
    double _density_ratio = 0;
    double _bluff = 0;    ///< density over ballistic coefficient, 1/m
    double _momentum = 0; ///< 1/s
};

} // namespace

void NavEKF3_core::SelectTasFusion()
{
    if (yields_to_magnetometer(_air.airSpdFusionDelayed)) {
        return;
    }
    readAirSpdData();
    if (_air.tasDataToFuse && !_learning.inhibitWindStates) {
        FuseAirspeed(states_corrected_by_air_data());
    }
}

void NavEKF3_core::readAirSpdData()
{
    constexpr double LEAST_NOISE_MS = 0.5;
    const double noise_ms = double(_dal.get_EAS2TAS()) * _params.airspeed_noise_ms;
    read_airspeed(sensorIntervalMin_ms, tasDelay_ms, sq(std::fmax(noise_ms, LEAST_NOISE_MS)));
}

StateMask NavEKF3_core::states_corrected_by_air_data() const
{
    return airDataFusionWindOnly ? WIND.mask() : learned_states();
}

void NavEKF3_core::SelectBetaDragFusion()
{
    constexpr uint32_t SIDESLIP_INTERVAL_MS = 100;
    constexpr uint32_t DEAD_RECKONING_AFTER_MS = 1000;
    using enum Parameters::Sideslip;

    if (yields_to_magnetometer(_air.sideSlipFusionDelayed) || _learning.inhibitWindStates) {
        return;
    }

    // Zero sideslip is only an assumption, so it may correct the navigation only when there is nothing better.
    if (assume_zero_sideslip() && age_ms(_air.prevBetaDragStep_ms) >= SIDESLIP_INTERVAL_MS) {
        const bool dead_reckoning = age_ms(_aiding.lastPosPassTime_ms) > DEAD_RECKONING_AFTER_MS &&
                                    age_ms(_aiding.lastVelPassTime_ms) > DEAD_RECKONING_AFTER_MS;
        const bool gives_yaw =
            _params.sideslip_mask.bit(NEEDED_WITHOUT_YAW_SENSOR) && !use_compass() && !using_external_yaw();
        airDataFusionWindOnly = !dead_reckoning && !gives_yaw && !_params.sideslip_mask.bit(ALWAYS_CORRECTS_ALL);
        _air.prevBetaDragStep_ms = now_ms();
        FuseSideslip();
    }

    drag_elements dragSampleDelayed;
    if (storedDrag.recall(dragSampleDelayed, horizon_ms())) {
        FuseDragForces(dragSampleDelayed);
    }
}

void NavEKF3_core::FuseSideslip()
{
    constexpr double LEAST_FORWARD_SPEED_MS = 5;
    constexpr double VARIANCE_RAD2 = 0.03;
    constexpr double INNOVATION_LIMIT_RAD = 0.5;

    const Vector3d velocity = _strapdown.prevTnb * _states.relative_velocity();
    if (velocity.x <= LEAST_FORWARD_SPEED_MS) {
        return;
    }
    const std::optional<ekf::Jacobian> H = sideslip_jacobian(_states);
    if (!H) {
        _health.set_fault(Health::SIDESLIP, true);
        return;
    }
    _air.innovBeta = constrain_value(velocity.y / velocity.x, -INNOVATION_LIMIT_RAD, INNOVATION_LIMIT_RAD);
    if (const auto observation =
            air_data_observation(*H, _air.innovBeta, VARIANCE_RAD2, Health::SIDESLIP, states_corrected_by_air_data())) {
        fuse(*observation);
    }
}

/// Averages the specific force over about a fifth of a second.
void NavEKF3_core::SampleDragData(const imu_elements& imu)
{
    constexpr double AVERAGING_TIME_S = 0.194;
    _drag.dragFusionEnabled = DragModel(_params, 0, 1).exists() || DragModel(_params, 1, 1).exists();
    if (!_drag.dragFusionEnabled) {
        return;
    }
    Drag::Sum& sum = _drag.dragDownSampled;
    sum.delta_velocity_ms += imu.delVel.xy();
    sum.dt_s += imu.delVelDT;
    sum.time_ms += imu.time_ms;
    sum.count++;
    if (sum.dt_s > AVERAGING_TIME_S) {
        storedDrag.push({uint32_t(sum.time_ms / sum.count), (sum.delta_velocity_ms / sum.dt_s).to_float()});
        sum = {};
    }
}

/// The model is too rough to correct anything but the wind.
void NavEKF3_core::FuseDragForces(const drag_elements& sample)
{
    const double R = sq(std::fmax(_params.drag_noise_mss.get(), 0.5));
    const state_elements linearised = _states;
    const Vector3d velocity = _strapdown.prevTnb * linearised.relative_velocity();

    for (unsigned axis = 0; axis < 2; axis++) {
        const DragModel model(_params, axis, _dal.get_EAS2TAS());
        if (!model.exists()) {
            continue;
        }
        const double measured_mss = sample.accelXY[axis] - _states.accel_bias[axis] / _imu.dtEkfAvg;
        const ekf::Jacobian H = drag_jacobian(linearised, axis, model.slope_at(measured_mss));
        const double varInnovDrag = P.projected(H) + R;
        if (varInnovDrag < R) {
            return;
        }
        _drag.innovDrag[axis] = model.force_at(velocity[axis]) - measured_mss;
        const double dragTestRatio = ekf::test_ratio(_drag.innovDrag[axis], varInnovDrag, ekf::FIVE_SIGMA_PERCENT);
        if (!(dragTestRatio <= 1)) {
            return;
        }
        fuse({H, _drag.innovDrag[axis], varInnovDrag, WIND.mask(), false});
    }
}
