// The speed through the surrounding fluid, which observes the wind states. On this vehicle the fluid is the water.

#include "estimation/ekf_common/lane/lane.h"

namespace ekf {

/// Stores a new sample, and recalls the one that the horizon has reached.
void Lane::read_airspeed(uint32_t least_interval_ms, uint32_t delay_ms, double variance)
{
    const QX_DAL_Airspeed* airspeed = _dal.airspeed();
    const uint8_t i = _selection.selected_airspeed;
    if (airspeed != nullptr && airspeed->healthy(i) && airspeed->use(i) &&
        airspeed->last_update_ms(i) - _air.timeTasReceived_ms > least_interval_ms) {
        _air.timeTasReceived_ms = airspeed->last_update_ms(i);
        _buffers.storedTAS.push({stamp_ms(_air.timeTasReceived_ms, int32_t(delay_ms)),
                                 double(_dal.get_EAS2TAS()) * airspeed->get_airspeed(i), variance});
    }
    _air.tasDataToFuse = _buffers.storedTAS.recall(_air.tasDataDelayed, horizon_ms());
}

/// Empty, with the covariance started afresh, when that has become ill-conditioned.
std::optional<ScalarObservation> Lane::air_data_observation(const Jacobian& H, double innovation, double variance,
                                                            Health::Fault fault, StateMask corrected)
{
    const double S = P.projected(H) + variance;
    _health.set_fault(fault, S < variance);
    if (S < variance) {
        CovarianceInit();
        return std::nullopt;
    }
    return ScalarObservation{H, innovation, S, corrected, false};
}

void Lane::FuseAirspeed(StateMask corrected)
{
    constexpr double LEAST_AIRSPEED_MS = 1;
    constexpr uint32_t RETRY_MS = 5000;

    const double predicted_ms = _states.relative_velocity().length();
    if (predicted_ms <= LEAST_AIRSPEED_MS) {
        return;
    }
    _air.innovVtas = predicted_ms - _air.tasDataDelayed.tas;
    const std::optional<ScalarObservation> observation =
        air_data_observation(airspeed_jacobian(_states, _design.velocity), _air.innovVtas,
                             _air.tasDataDelayed.tasVariance, Health::AIRSPEED, corrected);
    if (!observation) {
        return;
    }
    _air.tasTestRatio = test_ratio(_air.innovVtas, observation->innovation_variance, _params.airspeed_gate);
    _air.tasTimeout = age_ms(_air.lastTasPassTime_ms) > RETRY_MS;
    if (_air.tasTestRatio < 1 || _pos_vel.badIMUdata || (_air.tasTimeout && _aiding.posTimeout)) {
        _air.lastTasPassTime_ms = now_ms();
        fuse(*observation);
    }
}

/// For a vehicle that moves along its heading at a known airspeed.
void Lane::start_wind_along_heading(double variance)
{
    const double yaw_rad = _states.quat.get_euler_yaw();
    _states.wind_vel =
        Vector2d(std::cos(yaw_rad), std::sin(yaw_rad)) * (_states.velocity.xy().length() - _air.tasDataDelayed.tas);
    P.reset(WIND, variance);
}

} // namespace ekf
