/*
 * Locates a range-beacon receiver and estimates the height offset of the beacons, using small
 * Kalman filters separate from the main one. BeaconLocator averages samples passed to count()
 * until it has a starting position, and fuse() then corrects that position along the line to a
 * beacon. BeaconHeightOffset is seeded with two mirrored heights, runs both against every range,
 * and returns one of them.
 */
#include "estimation/ekf_common/beacon_locator.h"

#include "estimation/ekf_common/covariance.h"

namespace ekf {
namespace {

/// For the first guess, and again until the filter counts as settled.
constexpr uint8_t SAMPLES_NEEDED = 100;

constexpr double PROCESS_NOISE_M2 = 0.1;
constexpr double LEAST_RANGE_SQUARED_M2 = 0.1;

} // namespace

bool BeaconLocator::count(const rng_bcn_elements& sample)
{
    if (!_started) {
        add_to_guess(sample);
    } else if (!_completed) {
        _completed = ++_sample_count >= SAMPLES_NEEDED;
    }
    return _started;
}

void BeaconLocator::add_to_guess(const rng_bcn_elements& sample)
{
    // Repeats from one beacon in a row are skipped, so that it does not dominate the average:
    // beacons 1, 1, 2, 1 add three samples.
    if (sample.beacon_ID == _last_summed) {
        return;
    }
    _last_summed = sample.beacon_ID;
    _position_sum_m += sample.beacon_posNED;
    _range_sum_m += sample.rng;
    // Down is positive, so the largest z is the lowest beacon.
    _lowest_down_m = std::fmax(_lowest_down_m, sample.beacon_posNED.z);
    _highest_down_m = std::fmin(_highest_down_m, sample.beacon_posNED.z);

    if (++_sample_count >= SAMPLES_NEEDED) {
        receiverPos = {_position_sum_m.xy() / _sample_count, 0};
        _covariance = Matrix3d::identity() * (_range_sum_m / _sample_count);
        // The counter now serves the settling phase. Starting from 1, it reaches SAMPLES_NEEDED
        // after 99 further samples.
        _sample_count = 1;
        _started = true;
    }
}

std::optional<RangeInnovation> BeaconLocator::fuse(const Vector3d& beacon_m, double range_m, double variance,
                                                   double gate_percent, bool ignore_gate)
{
    // Added per range rather than per unit of time, and even when the range is then skipped. It
    // keeps the gain from fading to nothing.
    _covariance = _covariance + Matrix3d::identity() * PROCESS_NOISE_M2;
    const Vector3d from_beacon = receiverPos - beacon_m;
    // Within about 0.32 m the direction is poorly defined, and normalising would divide by nearly
    // zero.
    if (from_beacon.length_squared() < LEAST_RANGE_SQUARED_M2) {
        return std::nullopt;
    }

    const Vector3d H = from_beacon.normalized();
    const Vector3d HP = _covariance * H;
    RangeInnovation result{from_beacon.length() - range_m, H * HP + variance};
    result.test_ratio = test_ratio(result.innovation_m, result.variance_m2, gate_percent);
    // Until the filter has settled, a range outside the gate still corrects it, so a poor first
    // guess cannot lock it out. If 12 m is predicted, 10 m measured, and the variance is 4 of
    // which 3 comes from the position, the receiver moves 1.5 m towards the beacon.
    if (result.test_ratio < 1 || ignore_gate || !_completed) {
        receiverPos -= HP * (result.innovation_m / result.variance_m2);
        for (unsigned i = 0; i < 3; i++) {
            _covariance[i] -= HP * HP[i] / result.variance_m2;
            _covariance[i][i] = std::fmax(_covariance[i][i], 0);
        }
    }
    return result;
}

void BeaconHeightOffset::seed(double vehicle_down_m, double receiver_down_m, double mid_plane_m)
{
    // A receiver at 1 with the plane at -2 mirrors to -5. For a vehicle at 0 the high offset is
    // then 5 and the low one -1, putting the plane 3 m below or above it.
    const double mirrored_m = 2 * mid_plane_m - receiver_down_m;
    _high.offset_m = vehicle_down_m - std::fmin(receiver_down_m, mirrored_m);
    _low.offset_m = vehicle_down_m - std::fmax(receiver_down_m, mirrored_m);
}

double BeaconHeightOffset::CalcRangeBeaconPosDownOffset(const rng_bcn_elements& sample, double variance,
                                                        const Vector3d& vehicle_m, double mid_plane_m, bool aligning,
                                                        Preference preference)
{
    constexpr double LEAST_DISTANCE_FROM_PLANE_M = 0.5;
    constexpr double SWITCH_RATIO = 0.8;

    _high.fuse(sample.beacon_posNED - vehicle_m, sample.rng, variance, aligning);
    _low.fuse(sample.beacon_posNED - vehicle_m, sample.rng, variance, aligning);
    // Keeps the beacon plane at least 0.5 m below the vehicle in one hypothesis and above it in
    // the other, so that the two cannot merge.
    _high.offset_m = std::fmax(_high.offset_m, vehicle_m.z - mid_plane_m + LEAST_DISTANCE_FROM_PLANE_M);
    _low.offset_m = std::fmin(_low.offset_m, vehicle_m.z - mid_plane_m - LEAST_DISTANCE_FROM_PLANE_M);

    if (preference == Preference::CLOSER) {
        return _high.misfit_m <= _low.misfit_m ? _high.offset_m : _low.offset_m;
    }
    const Hypothesis& used = _using_low ? _low : _high;
    const Hypothesis& other = _using_low ? _high : _low;
    // The margin stops the choice from flickering: if the one in use stands at 0.5, the other must
    // fall below 0.4.
    if (other.unsteadiness_m < SWITCH_RATIO * used.unsteadiness_m) {
        _using_low = !_using_low;
        return other.offset_m;
    }
    return used.offset_m;
}

void BeaconHeightOffset::Hypothesis::fuse(const Vector3d& to_beacon_m, double range_m, double range_variance,
                                          bool aligning)
{
    const Vector3d line = to_beacon_m + Vector3d(0, 0, offset_m);
    if (line.length_squared() <= LEAST_RANGE_SQUARED_M2) {
        return;
    }
    variance_m2 += PROCESS_NOISE_M2;
    // Only height is unknown here, so a beacon level with the vehicle gives H = 0 and no
    // correction.
    const double H = line.z / line.length();
    const double S = sq(H) * variance_m2 + range_variance;
    const double K = variance_m2 * H / S;
    const double innovation = line.length() - range_m;
    // Both scores are updated before the gate, so a hypothesis that has its ranges rejected still
    // pays for them.
    unsteadiness_m = 0.9 * unsteadiness_m + std::fmin(0.1 * std::fabs(K * innovation), 1);
    misfit_m = 0.99 * misfit_m + 0.01 * std::fabs(innovation);
    if (aligning || test_ratio(innovation, S, FIVE_SIGMA_PERCENT) < 1) {
        offset_m -= K * innovation;
        variance_m2 = std::fmax(variance_m2 * (1 - K * H), 0);
    }
}

} // namespace ekf
