/*
 * Judges a GNSS receiver from its own reported figures and from how its fixes behave, both before
 * it is used and while it is in use. Before use, each message first updates the drift and speed
 * filters, then goes through a set of limits, and the outcome moves two timestamps that decide the
 * verdict. That verdict feeds back into the limits, which widen once the receiver is accepted. In
 * use, a peak-holding filter on speed accuracy and a timed test of the innovations must both
 * agree. The state carries over from message to message, so results depend on the calls coming in
 * time order.
 */
#include "estimation/ekf_common/gps_checks.h"

#include "estimation/dal/dal.h"

namespace ekf {
namespace {

/// The bit numbers of the GPS_CHECK parameter.
enum class Check : uint8_t {
    // These numbers are not those of Failure: satellites are bit 0 here but bit 4 in status().
    SATELLITES = 0,
    HDOP = 1,
    SPEED_ACCURACY = 2,
    // One bit enables both the horizontal and the vertical accuracy check.
    POSITION_ACCURACY = 3,
    YAW = 4,
    DRIFT = 5,
    VERTICAL_SPEED = 6,
    HORIZONTAL_SPEED = 7,
};

// The limits down to the speed accuracy apply at a CHECK_SCALE of 100 and are multiplied by the
// scale. Those for HDOP and satellites are fixed.
constexpr double DRIFT_LIMIT_M = 3;
constexpr double SPEED_LIMIT_MS = 0.3;
constexpr double HORIZONTAL_ACCURACY_LIMIT_M = 5;
constexpr double VERTICAL_ACCURACY_LIMIT_M = 7.5;
constexpr double SPEED_ACCURACY_LIMIT_MS = 1;
// In hundredths, so 250 is an HDOP of 2.5.
constexpr uint16_t HDOP_LIMIT = 250;
constexpr unsigned LEAST_SATELLITES = 6;

/// A receiver that has passed needs a clearly larger error to fail again.
constexpr double HYSTERESIS = 1.3;
constexpr uint32_t PASS_TIME_MS = 10000;
constexpr uint32_t FAIL_TIME_MS = 5000;

// Each message carries a weight of 0.1, whatever the time between messages. A steady 1 m/s
// starting from 0 reads 0.1, then 0.19.
double filtered_speed(double previous_ms, double speed_ms)
{
    return constrain_value(0.1 * speed_ms + 0.9 * previous_ms, -10.0, 10.0);
}

} // namespace

void GpsAccuracy::update(const QX_DAL_GPS& gps, uint8_t instance, uint32_t interval_ms, double velocity_noise_ms,
                         double position_noise_m)
{
    constexpr double DECAY_TIME_MS = 5000;
    // An interval of 200 ms leaves 0.96 of the old value; 5 s or more leaves nothing of it.
    const double decay = 1 - std::fmin(interval_ms / DECAY_TIME_MS, 1);
    // A worse report is taken at once and a better one only as the old value decays: with 2 held
    // and 1 reported after 200 ms, the result is 1.92. The floor is applied last, so it wins over
    // the ceiling.
    const auto held = [decay](double previous, double reported, double best, double worst) {
        return std::fmax(std::fmin(std::fmax(decay * previous, reported), worst), best);
    };

    float speed = 0, horizontal = 0, vertical = 0;
    // A missing figure gives 0 at once, without decay or floor, and the next report starts afresh
    // from there.
    gpsSpdAccuracy = gps.speed_accuracy(instance, speed) ? held(gpsSpdAccuracy, speed, velocity_noise_ms, 50) : 0;
    gpsPosAccuracy =
        gps.horizontal_accuracy(instance, horizontal) ? held(gpsPosAccuracy, horizontal, position_noise_m, 100) : 0;
    gpsHgtAccuracy =
        gps.vertical_accuracy(instance, vertical) ? held(gpsHgtAccuracy, vertical, 1.5 * position_noise_m, 100) : 0;
}

// Clears the bit as well as setting it. run_checks() does so for each failure except FIX, and
// changing a bit does not by itself change the verdict.
void GpsAlignmentChecks::set_failed(Failure check, bool failed)
{
    const unsigned bit = 1U << unsigned(check);
    _gpsCheckStatus = uint16_t(failed ? _gpsCheckStatus | bit : _gpsCheckStatus & ~bit);
}

void GpsAlignmentChecks::calcGpsGoodToAlign(const QX_DAL_GPS& gps, const Inputs& inputs, std::span<char> text)
{
    // The first call counts as a failure. Otherwise the time since 0 could already exceed 10 s,
    // and a single pass would be enough.
    if (_last_fail_ms == 0) {
        QX_DAL::snprintf(text.data(), text.size(), "EKF starting GPS checks");
        _last_fail_ms = inputs.now_ms;
    }
    // Comes first because run_checks() reads the filtered drift and speeds.
    filter_motion(gps.location(inputs.instance), inputs);
    if (run_checks(gps, inputs, text)) {
        _last_pass_ms = inputs.now_ms;
        _good = _good || inputs.now_ms - _last_fail_ms > PASS_TIME_MS;
    } else {
        _last_fail_ms = inputs.now_ms;
        // A single failure does not withdraw the verdict, but it does restart the 10 s that a
        // receiver not yet accepted must wait. If the last pass was at 20000 ms, failures up to
        // 25000 ms are tolerated.
        _good = _good && inputs.now_ms - _last_pass_ms <= FAIL_TIME_MS;
    }
}

void GpsAlignmentChecks::filter_motion(const Location& location, const Inputs& inputs)
{
    constexpr double DRIFT_DECAY_TIME_S = 10;
    constexpr double GREATEST_DRIFT_M = 10;
    // The upper bound equals the decay time, so the factor below cannot go negative after a long
    // gap.
    const double dt_s = constrain_value(0.001 * (inputs.horizon_ms - _last_drift_update_ms), 0.01, DRIFT_DECAY_TIME_S);
    // A leaky sum of the distances between fixes: 1 m held plus 0.1 m moved over 0.2 s gives 1.1 *
    // 0.98 = 1.078 m.
    _drift_m = (_drift_m + _previous_location.get_distance(location)) * (1 - dt_s / DRIFT_DECAY_TIME_S);
    // Bounds how long one large jump is remembered. From 10 m, a receiver that then stands still
    // is back under 3 m in about 12 s.
    _drift_m = std::fmin(_drift_m, GREATEST_DRIFT_M);
    _previous_location = location;
    _last_drift_update_ms = inputs.horizon_ms;

    if (inputs.on_ground) {
        _horizontal_speed_ms = filtered_speed(_horizontal_speed_ms, inputs.horizontal_speed_ms);
        if (inputs.vertical_speed_ms) {
            _vertical_speed_ms = filtered_speed(_vertical_speed_ms, *inputs.vertical_speed_ms);
        }
    }
}

bool GpsAlignmentChecks::run_checks(const QX_DAL_GPS& gps, const Inputs& inputs, std::span<char> text)
{
    bool passed = true;
    // A check that is disabled or does not apply clears its bit, so no old failure lingers.
    // Nothing returns early, so status() covers every check made here.
    const auto fails = [&](Check check, Failure failure, bool exceeded) {
        const bool failed = exceeded && ((inputs.enabled_checks >> unsigned(check)) & 1) != 0;
        set_failed(failure, failed);
        passed &= !failed;
        return failed;
    };

    float horizontal_accuracy_m = 0, vertical_accuracy_m = 0;
    const bool has_horizontal_accuracy = gps.horizontal_accuracy(inputs.instance, horizontal_accuracy_m);
    const bool has_vertical_accuracy = gps.vertical_accuracy(inputs.instance, vertical_accuracy_m);
    // Each format must take exactly two doubles, the value and the scaled limit, since one
    // snprintf() call serves all the rows.
    const struct {
        Check check;
        Failure failure;
        bool applies;
        double value, limit;
        const char* format;
    } scaled_checks[] = {
        {Check::DRIFT, Failure::HORIZONTAL_DRIFT, inputs.on_ground, _drift_m, DRIFT_LIMIT_M,
         "GPS drift %.1fm (needs %.1f)"},
        {Check::VERTICAL_SPEED, Failure::VERTICAL_SPEED, inputs.on_ground && inputs.vertical_speed_ms,
         std::fabs(_vertical_speed_ms), SPEED_LIMIT_MS, "GPS vertical speed %.2fm/s (needs %.2f)"},
        {Check::HORIZONTAL_SPEED, Failure::HORIZONTAL_SPEED, inputs.on_ground, _horizontal_speed_ms, SPEED_LIMIT_MS,
         "GPS horizontal speed %.2fm/s (needs %.2f)"},
        {Check::POSITION_ACCURACY, Failure::HORIZONTAL_ACCURACY, has_horizontal_accuracy, horizontal_accuracy_m,
         HORIZONTAL_ACCURACY_LIMIT_M, "GPS horiz error %.1fm (needs %.1f)"},
        {Check::POSITION_ACCURACY, Failure::VERTICAL_ACCURACY, has_vertical_accuracy, vertical_accuracy_m,
         VERTICAL_ACCURACY_LIMIT_M, "GPS vert error %.1fm (needs < %.1f)"},
        {Check::SPEED_ACCURACY, Failure::SPEED_ACCURACY, true, inputs.speed_accuracy_ms, SPEED_ACCURACY_LIMIT_MS,
         "GPS speed error %.1f (needs < %.1f)"},
    };
    // At 100 percent the horizontal accuracy limit is 5 m for a receiver not yet accepted and 6.5
    // m for one that is.
    const double scale = 0.01 * inputs.scale_percent * (_good ? HYSTERESIS : 1);
    for (const auto& row : scaled_checks) {
        if (fails(row.check, row.failure, row.applies && row.value > row.limit * scale)) {
            QX_DAL::snprintf(text.data(), text.size(), row.format, row.value, row.limit * scale);
        }
    }

    const uint16_t hdop = gps.get_hdop(inputs.instance);
    if (fails(Check::HDOP, Failure::HDOP, hdop > HDOP_LIMIT)) {
        QX_DAL::snprintf(text.data(), text.size(), "GPS HDOP %.1f (needs 2.5)", 0.01 * hdop);
    }
    const unsigned satellites = gps.num_sats(inputs.instance);
    if (fails(Check::SATELLITES, Failure::SATELLITES, satellites < LEAST_SATELLITES)) {
        QX_DAL::snprintf(text.data(), text.size(), "GPS numsats %u (needs 6)", satellites);
    }
    if (fails(Check::YAW, Failure::YAW, inputs.yaw_inconsistent)) {
        QX_DAL::snprintf(text.data(), text.size(), "Mag yaw error x=%.1f y=%.1f", inputs.mag_test_ratio.x,
                         inputs.mag_test_ratio.y);
    }
    return passed;
}

void GpsFlightChecks::calcGpsGoodForFlight(const QX_DAL_GPS& gps, uint8_t instance, uint32_t now_ms,
                                           double velocity_test_ratio, double position_test_ratio)
{
    // Starts all three clocks together, so that the first call measures no time since 0.
    if (_last_check_ms == 0) {
        _last_check_ms = _last_innovation_pass_ms = _last_innovation_fail_ms = now_ms;
    }
    float reported_ms = 0;
    // A receiver that reports no speed accuracy enters as 0, which lets the filter fall and this
    // part of the verdict turn good.
    check_speed_accuracy(gps.speed_accuracy(instance, reported_ms) ? reported_ms : 0,
                         0.001 * (now_ms - _last_check_ms));
    check_innovations(now_ms, velocity_test_ratio < 1 && position_test_ratio < 1);
    _last_check_ms = now_ms;
}

void GpsFlightChecks::check_speed_accuracy(double reported_ms, double dt_s)
{
    constexpr double PEAK_DECAY_TIME_S = 10;
    constexpr double BAD_ABOVE_MS = 1.5;
    constexpr double GOOD_BELOW_MS = 1.0;
    _filtered_accuracy_ms = constrain_value(0.2 * reported_ms + 0.8 * _filtered_accuracy_ms, 0.0, 10.0);
    // Rises at once with the filtered value but sinks slowly: after 0.2 s a peak of 2.0 has come
    // down only to 1.96.
    _peak_accuracy_ms =
        std::fmax(_filtered_accuracy_ms, (1 - std::fmin(dt_s / PEAK_DECAY_TIME_S, 1)) * _peak_accuracy_ms);
    // Between the two limits the verdict stays as it was, so a peak of 1.2 m/s neither fails a
    // good receiver nor clears a bad one.
    _speed_accuracy_good = _speed_accuracy_good ? _peak_accuracy_ms <= BAD_ABOVE_MS : _peak_accuracy_ms < GOOD_BELOW_MS;
}

void GpsFlightChecks::check_innovations(uint32_t now_ms, bool inside_gates)
{
    constexpr uint32_t BAD_AFTER_MS = 1000;
    constexpr uint32_t GOOD_AFTER_MS = 10000;
    (inside_gates ? _last_innovation_pass_ms : _last_innovation_fail_ms) = now_ms;
    // Bad after more than 1 s without a pass, good after more than 10 s without a failure. In
    // between the last verdict stands, so an occasional outlier does not change it.
    if (now_ms - _last_innovation_pass_ms > BAD_AFTER_MS) {
        _innovations_good = false;
    } else if (now_ms - _last_innovation_fail_ms > GOOD_AFTER_MS) {
        _innovations_good = true;
    }
}

} // namespace ekf
