#pragma once

#include "estimation/ekf_common/observations.h"

#include <optional>

namespace ekf {

/// How one range compared with its prediction.
struct RangeInnovation {
    double innovation_m = 0;
    double variance_m2 = 0;
    double test_ratio = 0;
};

/// Finds the receiver's position from beacon ranges alone, so that the main filter can start from it. It first averages
/// the beacons for a rough guess, and then refines that with a three-state filter.
class BeaconLocator {
public:
    /// Counts a sample. Returns whether the filter has started.
    bool count(const rng_bcn_elements& sample);

    /// Refines the position with a range from `beacon_m`. Empty when the receiver is too near it to tell a direction.
    std::optional<RangeInnovation> fuse(const Vector3d& beacon_m, double range_m, double variance, double gate_percent,
                                        bool ignore_gate);

    /// Keeps the receiver at least this far below the highest beacon.
    void keep_below_beacons(double distance_m)
    {
        receiverPos.z = std::fmax(receiverPos.z, _highest_down_m + distance_m);
    }

    bool started() const { return _started; }
    bool completed() const { return _completed; }
    Vector2d horizontal_variances() const { return {_covariance[0][0], _covariance[1][1]}; }

    /// The down position half way between the highest and the lowest beacon.
    double mid_plane_m() const { return (_lowest_down_m + _highest_down_m) / 2; }

    Vector3d receiverPos;

private:
    void add_to_guess(const rng_bcn_elements& sample);

    Matrix3d _covariance;
    Vector3d _position_sum_m;
    double _range_sum_m = 0;
    double _lowest_down_m = 0;
    double _highest_down_m = 0;
    uint8_t _last_summed = 0;
    uint8_t _sample_count = 0;
    bool _started = false;
    bool _completed = false;
};

/// Estimates what to add to the beacons' down positions to bring them to the lane's height datum. Beacons that lie in a
/// plane cannot tell above from below, so there is a hypothesis for each, and the better one is used.
class BeaconHeightOffset {
public:
    enum class Preference : uint8_t {
        STEADIER, ///< the one whose corrections are clearly smaller
        CLOSER,   ///< the one whose innovations are smaller
    };

    /// Starts the hypotheses from the receiver's down position in the beacons' frame and from its mirror image.
    void seed(double vehicle_down_m, double receiver_down_m, double mid_plane_m);

    /// Returns the offset after this range. While `aligning`, no range is rejected.
    double CalcRangeBeaconPosDownOffset(const rng_bcn_elements& sample, double variance, const Vector3d& vehicle_m,
                                        double mid_plane_m, bool aligning, Preference preference);

    double high_m() const { return _high.offset_m; }
    double low_m() const { return _low.offset_m; }

private:
    struct Hypothesis {
        void fuse(const Vector3d& to_beacon_m, double range_m, double range_variance, bool aligning);

        double offset_m = 0;
        double variance_m2 = 0;
        double unsteadiness_m = 0; ///< a low-pass of the corrections' size
        double misfit_m = 0;       ///< and one of the innovations'
    };

    Hypothesis _high;
    Hypothesis _low;
    bool _using_low = false;
};

} // namespace ekf
