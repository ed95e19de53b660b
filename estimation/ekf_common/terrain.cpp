#include "estimation/ekf_common/terrain.h"

#include "estimation/dal/sensors.h"
#include "estimation/ekf_common/covariance.h"

namespace ekf {
namespace {

constexpr uint32_t READ_INTERVAL_MS = 50;
constexpr uint32_t RANGE_DELAY_MS = 25;
constexpr uint32_t RANGE_LIFE_MS = 500;
constexpr uint32_t GROUND_RANGE_INTERVAL_MS = 200;

} // namespace

void RangeIntake::readRangeFinder(const QX_DAL_RangeFinder& sensors, uint32_t now_ms, bool takeoff_detected,
                                  ekf_ring_buffer<range_elements>& store)
{
    constexpr Rotation DOWNWARD = QX_DAL_RangeFinder::DOWNWARD;
    _range_on_ground_m = std::fmax(0.01 * sensors.ground_clearance_cm_orient(DOWNWARD), LEAST_GROUND_RANGE_M);
    if (now_ms - _last_read_ms <= READ_INTERVAL_MS) {
        return;
    }
    _last_read_ms = now_ms;

    for (size_t i = 0; i < _histories.size(); i++) {
        const QX_DAL_RangeFinder::Instance* sensor = sensors.get_backend(i);
        if (sensor == nullptr || sensor->orientation() != DOWNWARD ||
            sensor->status() != QX_DAL_RangeFinder::STATUS_GOOD) {
            continue;
        }
        History& history = _histories[i];
        history.add({now_ms - RANGE_DELAY_MS, 0.01 * sensor->distance_cm()});
        if (history.is_recent(now_ms)) {
            const range_elements& median = history.median();
            _newest = {later(median.stamp_ms, _newest.stamp_ms), std::fmax(median.rng, _range_on_ground_m),
                       static_cast<uint8_t>(i)};
        } else if (!takeoff_detected && now_ms - _last_valid_ms > GROUND_RANGE_INTERVAL_MS) {
            _newest = {now_ms, _range_on_ground_m, static_cast<uint8_t>(i)};
        } else {
            continue;
        }
        store.push(_newest);
        _last_valid_ms = now_ms;
    }
}

void RangeIntake::History::add(const range_elements& sample)
{
    newest = uint8_t((newest + 1) % samples.size());
    samples[newest] = sample;
}

bool RangeIntake::History::is_recent(uint32_t now_ms) const
{
    const range_elements& oldest = samples[(newest + 1) % samples.size()];
    return now_ms - oldest.stamp_ms < RANGE_LIFE_MS;
}

const range_elements& RangeIntake::History::median() const
{
    const bool first_is_larger = samples[0].rng > samples[1].rng;
    const range_elements& larger = samples[first_is_larger ? 0 : 1];
    const range_elements& smaller = samples[first_is_larger ? 1 : 0];
    return samples[2].rng > larger.rng ? larger : samples[2].rng < smaller.rng ? smaller : samples[2];
}

void TerrainEstimator::predict(const Vector3d& position_m, double down_velocity_variance, double gradient,
                               uint32_t now_ms)
{
    constexpr double LONGEST_STEP_M = 10;
    constexpr double LONGEST_STEP_S = 1;
    const double distance_m = std::fmin((position_m.xy() - last_position_m).length(), LONGEST_STEP_M);
    const double dt_s = std::fmin(0.001 * (now_ms - last_predict_ms), LONGEST_STEP_S);
    variance_m2 += sq(gradient * distance_m) + sq(dt_s) * down_velocity_variance;
    last_position_m = position_m.xy();
    last_predict_ms = now_ms;
}

void TerrainEstimator::fuse_range(const Vehicle& vehicle, double range_m, double variance, double gate_percent,
                                  uint32_t now_ms)
{
    constexpr uint32_t REJECTION_TIMEOUT_MS = 5000;
    const double down_m = vehicle.states.position.z;
    keep_below(down_m, vehicle.range_on_ground_m);

    const double H = 1 / vehicle.states.quat.rotation_matrix()[2][2];
    const double S = sq(H) * variance_m2 + variance;
    range_innovation_m = predicted_range(vehicle) - range_m;
    auxRngTestRatio = test_ratio(range_innovation_m, S, gate_percent);
    if (auxRngTestRatio < 1) {
        const double K = variance_m2 * H / S;
        terrainState -= K * range_innovation_m;
        variance_m2 = std::fmax(variance_m2 * (1 - K * H), 0);
    } else if (!last_range_pass_ms || now_ms - *last_range_pass_ms > REJECTION_TIMEOUT_MS) {
        terrainState = down_m + range_m / H;
        variance_m2 = variance;
    } else {
        return;
    }
    last_range_pass_ms = now_ms;
    keep_below(down_m, vehicle.range_on_ground_m);
}

void TerrainEstimator::fuse_flow(const Vehicle& vehicle, const Vector2d& compensated_flow_rads, double variance,
                                 double gate_percent)
{
    constexpr double LEAST_VARIANCE_M2 = 1e-6;
    const double down_m = vehicle.states.position.z;
    keep_below(down_m, vehicle.range_on_ground_m);
    variance_m2 = std::fmax(variance_m2, LEAST_VARIANCE_M2);
    flow_innovation_rads =
        predicted_flow(vehicle.Tnb * vehicle.states.velocity, predicted_range(vehicle)) - compensated_flow_rads;

    const Matrix3d Tbn = vehicle.states.quat.rotation_matrix();
    for (const unsigned axis : {1, 0}) {
        // The flow is inversely proportional to the height above the terrain.
        const double height_m = terrainState - down_m;
        const double H =
            -predicted_flow(Tbn.mul_transpose(vehicle.states.velocity), height_m / Tbn[2][2])[axis] / height_m;
        const double S = sq(H) * variance_m2 + variance;
        if (test_ratio(flow_innovation_rads[axis], S, gate_percent) < 1) {
            const double K = variance_m2 * H / S;
            terrainState -= K * flow_innovation_rads[axis];
            variance_m2 = std::fmax(variance_m2 * (1 - K * H), LEAST_VARIANCE_M2);
            keep_below(down_m, vehicle.range_on_ground_m);
        }
    }
}

} // namespace ekf
