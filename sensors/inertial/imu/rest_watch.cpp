/*
 * Sums the raw readings over a window of a quarter of a second and, when it closes, compares its
 * averages with those of the last still window. Where the two agree, their mean becomes the
 * sensor's resting value, which stays until a later pair agrees.
 */
#include "sensors/inertial/imu/rest_watch.h"

void ImuRestWatch::add(std::span<const Vector3f> uncorrected_rates_rads,
                       std::span<const Vector3f> uncorrected_accels_mss, const Vector3f& accel_mss, uint32_t now_ms)
{
    const size_t gyros = std::min(uncorrected_rates_rads.size(), _sums.size());
    const size_t accels = std::min(uncorrected_accels_mss.size(), _accel_sums.size());
    // A count of zero opens a new window, whether the last one ran out or was interrupted.
    if (_readings == 0) {
        _sums = {};
        _accel_sums = {};
        _accel_at_start = accel_mss;
        _start_ms = now_ms;
    }
    for (size_t i = 0; i < gyros; i++) {
        _sums[i] += uncorrected_rates_rads[i];
    }
    for (size_t i = 0; i < accels; i++) {
        _accel_sums[i] += uncorrected_accels_mss[i];
    }
    _readings++;
    // Unsigned subtraction keeps this right when the clock wraps: from 0xFFFFFFF0 to 0xEA is 250
    // ms.
    if (now_ms - _start_ms < ImuRest::AVERAGE_TIME_MS) {
        return;
    }

    // As in the calibration, an average over which the hull moved is passed over.
    if (ImuRest::accel_held_still(_accel_at_start, accel_mss)) {
        for (size_t i = 0; i < gyros; i++) {
            const Vector3f average = _sums[i] / float(_readings);
            // Averages of 0.010 and 0.011 rad/s differ by less than 0.1 °/s (about 0.00175 rad/s),
            // so 0.0105 is kept.
            if (_last_averages[i] && ImuRest::averages_agree(*_last_averages[i], average)) {
                _resting[i] = (average + *_last_averages[i]) * 0.5f;
            }
            _last_averages[i] = average;
        }
        for (size_t i = 0; i < accels; i++) {
            const Vector3f average = _accel_sums[i] / float(_readings);
            if (_last_accel_averages[i] && ImuRest::accel_held_still(*_last_accel_averages[i], average)) {
                _resting_accels[i] = (average + *_last_accel_averages[i]) * 0.5f;
            }
            _last_accel_averages[i] = average;
        }
    }
    _readings = 0;
}

std::optional<Vector3f> ImuRestWatch::resting_rate_rads(uint8_t instance, const Vector3f& offsets_rads) const
{
    if (instance >= _resting.size() || !_resting[instance]) {
        return std::nullopt;
    }
    return *_resting[instance] - offsets_rads;
}

std::optional<Vector3f> ImuRestWatch::resting_accel_mss(uint8_t instance) const
{
    return instance < _resting_accels.size() ? _resting_accels[instance] : std::nullopt;
}
