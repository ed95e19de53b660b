/*
 * Turns a stream of output samples into a gain multiplier. modifier() filters the rate of change,
 * notes where it passes the limit, and keeps a decaying peak for each direction. The mean of the
 * peaks, weighted by persistence(), decides how far the multiplier falls below 1. All of this
 * state carries over between calls, so each sample must be given once, in order, with its own time
 * step.
 */
#include "core/filter/slew_limiter.h"

#include "platform/hal/system.h"

namespace {

constexpr float RATE_CUTOFF_HZ = 25;

/// Half a cycle of the slowest oscillation of interest.
constexpr uint32_t WINDOW_MS = 300;
constexpr uint32_t HISTORY_MS = 3 * WINDOW_MS;

/// Caps the peaks, so that one spike does not take long to decay.
constexpr float MAX_PEAK_PER_LIMIT = 10;
constexpr float GAIN_REDUCTION = 1.5f;

/// Rises with a lag, and falls at once.
float follow(float state, float input, float attack)
{
    // With an attack of 0.1, a state of 0 and an input of 10 give 1, while a state of 10 and an
    // input of 2 give 2.
    return std::fmin((1 - attack) * state + attack * input, input);
}

} // namespace

SlewLimiter::SlewLimiter(const QX_ParamFloat& slew_rate_max, const float& time_constant_s)
    : _slew_rate_max(slew_rate_max), _time_constant_s(time_constant_s), _rate_filter(RATE_CUTOFF_HZ)
{
    // Settles the filter on 0. Otherwise it would take the first rate whole, and that is measured
    // from a _last_sample of 0.
    _rate_filter.reset(0);
}

float SlewLimiter::modifier(float sample, float dt_s)
{
    const float limit = _slew_rate_max;
    if (limit <= 0 || dt_s <= 0) {
        _output_slew_rate = 0;
        return 1;
    }
    const float rate = _rate_filter.apply((sample - _last_sample) / dt_s, dt_s);
    _last_sample = sample;

    const uint32_t now_ms = QX_HAL::millis();
    const float decay = std::fmin(dt_s / _time_constant_s, 1.0f);
    // Must come before persistence(), so that an exceedance in this sample already counts.
    note_exceedances(rate, limit, now_ms);
    _rising.track_peak(rate, MAX_PEAK_PER_LIMIT * limit, decay, now_ms);
    _falling.track_peak(-rate, MAX_PEAK_PER_LIMIT * limit, decay, now_ms);

    const float peak_rate = (_rising.peak + _falling.peak) / 2;
    const float attack = std::fmin(2 * decay, 1.0f);
    _modifier_slew_rate = follow(_modifier_slew_rate, peak_rate * persistence(now_ms), attack);
    _output_slew_rate = follow(_output_slew_rate, peak_rate, attack);

    // Starts from 1 at the limit, so there is no jump. A limit of 4 and a rate of 8 give 4 / (4 +
    // 1.5 * 4) = 0.4.
    return _modifier_slew_rate > limit ? limit / (limit + GAIN_REDUCTION * (_modifier_slew_rate - limit)) : 1;
}

void SlewLimiter::note_exceedances(float rate, float limit, uint32_t now_ms)
{
    // Only a change of direction counts, so a long ramp above the limit is a single exceedance.
    const int8_t sign = rate > 0 ? 1 : -1;
    if (std::fabs(rate) > limit && sign != _last_exceedance_sign) {
        (sign > 0 ? _rising : _falling).note_exceedance(now_ms);
        _last_exceedance_sign = sign;
    }
}

float SlewLimiter::persistence(uint32_t now_ms) const
{
    const uint32_t rising_ms = _rising.history_age_ms(now_ms);
    const uint32_t falling_ms = _falling.history_age_ms(now_ms);
    const uint32_t age_ms = rising_ms > falling_ms ? rising_ms : falling_ms;
    // Stays at 1 only while both directions have two exceedances within 900 ms. With a time
    // constant of 1 s, an age of 1900 ms gives exp(-1), about 0.37.
    return age_ms > HISTORY_MS ? std::exp(-0.001f * float(age_ms - HISTORY_MS) / _time_constant_s) : 1;
}

void SlewLimiter::Direction::note_exceedance(uint32_t now_ms)
{
    exceedance_ms = {exceedance_ms[1], now_ms};
}

void SlewLimiter::Direction::track_peak(float rate, float ceiling, float decay, uint32_t now_ms)
{
    if (rate > peak) {
        peak = std::fmin(rate, ceiling);
        peak_ms = now_ms;
    } else if (now_ms - peak_ms > WINDOW_MS) {
        peak *= 1 - decay;
    }
}
