#pragma once

#include "core/location/location.h"
#include "core/math/vector3.h"

#include <optional>
#include <span>

struct QX_DAL_GPS;

namespace ekf {

/// The accuracy that a receiver reports, held at its recent worst. A figure that it does not report is 0.
struct GpsAccuracy {
    /// For every message, `interval_ms` after the one before. The two noise parameters are the best that is believed.
    void update(const QX_DAL_GPS& gps, uint8_t instance, uint32_t interval_ms, double velocity_noise_ms,
                double position_noise_m);

    double gpsSpdAccuracy = 0; ///< m/s
    double gpsPosAccuracy = 0; ///< m
    double gpsHgtAccuracy = 0; ///< m
};

/// Decides whether a receiver is good enough to set the origin and start navigating with.
class GpsAlignmentChecks {
public:
    /// The bit numbers of status().
    enum class Failure : uint8_t {
        SPEED_ACCURACY = 0,
        HORIZONTAL_ACCURACY = 1,
        VERTICAL_ACCURACY = 2,
        YAW = 3,
        SATELLITES = 4,
        HORIZONTAL_DRIFT = 6,
        HDOP = 7,
        VERTICAL_SPEED = 8,
        FIX = 9,
        HORIZONTAL_SPEED = 10,
    };

    /// What the checks need of the lane.
    struct Inputs {
        uint32_t now_ms = 0;
        uint32_t horizon_ms = 0;
        uint8_t instance = 0;
        uint8_t enabled_checks = 0; ///< the GPS_CHECK parameter
        double scale_percent = 0;   ///< the CHECK_SCALE parameter
        bool on_ground = false;
        std::optional<double> vertical_speed_ms;
        double horizontal_speed_ms = 0;
        double speed_accuracy_ms = 0;
        Vector2d mag_test_ratio; ///< of the X and Y axes
        bool yaw_inconsistent = false;
    };

    /// Starts the clock of the drift filter.
    void start(uint32_t now_ms) { _last_drift_update_ms = now_ms; }

    /// For every message with a 3D fix. The last check that fails leaves its reason in `text`.
    void calcGpsGoodToAlign(const QX_DAL_GPS& gps, const Inputs& inputs, std::span<char> text);

    /// For a lane that has no other way to find its heading, and so must use the receiver as it is.
    void waive() { _good = true; }

    void set_failed(Failure check, bool failed);
    bool failed(Failure check) const { return (_gpsCheckStatus >> unsigned(check)) & 1; }
    uint16_t status() const { return _gpsCheckStatus; }

    /// True after 10 s without a failure, until 5 s without a pass.
    bool gpsGoodToAlign() const { return _good; }

private:
    void filter_motion(const Location& location, const Inputs& inputs);
    bool run_checks(const QX_DAL_GPS& gps, const Inputs& inputs, std::span<char> text);

    Location _previous_location;
    uint32_t _last_drift_update_ms = 0;
    double _drift_m = 0;
    double _vertical_speed_ms = 0;
    double _horizontal_speed_ms = 0;
    uint32_t _last_fail_ms = 0;
    uint32_t _last_pass_ms = 0;
    uint16_t _gpsCheckStatus = 0;
    bool _good = false;
};

/// Watches a receiver that is in use for glitches.
class GpsFlightChecks {
public:
    /// For every message with a 3D fix, with the lane's latest test ratios.
    void calcGpsGoodForFlight(const QX_DAL_GPS& gps, uint8_t instance, uint32_t now_ms, double velocity_test_ratio,
                              double position_test_ratio);

    bool speed_accuracy_good() const { return _speed_accuracy_good; }
    bool gpsAccuracyGood() const { return _speed_accuracy_good && _innovations_good; }

private:
    void check_speed_accuracy(double reported_ms, double dt_s);
    void check_innovations(uint32_t now_ms, bool inside_gates);

    double _filtered_accuracy_ms = 0;
    double _peak_accuracy_ms = 0;
    uint32_t _last_check_ms = 0;
    uint32_t _last_innovation_pass_ms = 0;
    uint32_t _last_innovation_fail_ms = 0;
    bool _speed_accuracy_good = false;
    bool _innovations_good = false;
};

} // namespace ekf
