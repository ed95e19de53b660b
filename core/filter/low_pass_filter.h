#pragma once

#include "core/math/scalar.h"

/// First-order low-pass filter of a float or a vector. The first sample passes straight through, and so does every
/// sample while the cutoff is not positive.
template <typename T>
class LowPassFilter {
public:
    LowPassFilter() = default;
    explicit LowPassFilter(float cutoff_hz) : _cutoff_hz(cutoff_hz) {}
    LowPassFilter(float sample_hz, float cutoff_hz) { set_cutoff_frequency(sample_hz, cutoff_hz); }

    /// For samples that come with their own time step.
    void set_cutoff_frequency(float cutoff_hz) { _cutoff_hz = cutoff_hz; }
    T apply(const T& sample, float dt_s)
    {
        if (_cutoff_hz <= 0 || dt_s <= 0) {
            _output = sample;
            return _output;
        }
        _alpha = calc_lowpass_alpha_dt(dt_s, _cutoff_hz);
        return apply(sample);
    }

    /// For samples at a fixed rate.
    void set_cutoff_frequency(float sample_hz, float cutoff_hz)
    {
        _cutoff_hz = cutoff_hz;
        _alpha = sample_hz <= 0 ? 1 : calc_lowpass_alpha_dt(1 / sample_hz, cutoff_hz);
    }
    T apply(const T& sample)
    {
        reset(_initialised ? _output + (sample - _output) * _alpha : sample);
        return _output;
    }

    const T& get() const { return _output; }
    float get_cutoff_freq() const { return _cutoff_hz; }

    /// Carries on from `value`.
    void reset(const T& value)
    {
        _output = value;
        _initialised = true;
    }

private:
    float _cutoff_hz = 0;
    float _alpha = 1;
    T _output{};
    bool _initialised = false;
};
