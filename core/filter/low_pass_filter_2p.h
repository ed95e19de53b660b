#pragma once

#include "core/filter/biquad.h"

/// Second-order Butterworth low-pass filter of a float or a vector, which starts settled on its first sample. Passes
/// samples through unless the cutoff lies between 0 and half the sample rate.
template <typename T>
class LowPassFilter2p {
public:
    LowPassFilter2p() = default;
    LowPassFilter2p(float sample_hz, float cutoff_hz) { set_cutoff_frequency(sample_hz, cutoff_hz); }

    void set_cutoff_frequency(float sample_hz, float cutoff_hz)
    {
        _sample_hz = sample_hz;
        _cutoff_hz = cutoff_hz;
        _active = _c.design_low_pass(sample_hz, cutoff_hz);
    }

    float get_cutoff_freq() const { return _cutoff_hz; }
    float get_sample_freq() const { return _sample_hz; }

    T apply(const T& sample)
    {
        if (!_active) {
            return sample;
        }
        if (!_initialised) {
            reset(sample);
        }
        const T delay0 = sample - _delay1 * _c.a1 - _delay2 * _c.a2;
        const T output = delay0 * _c.b0 + _delay1 * _c.b1 + _delay2 * _c.b2;
        _delay2 = _delay1;
        _delay1 = delay0;
        return output;
    }

    /// Settles on the next sample.
    void reset() { _initialised = false; }

    /// Settles on `value`.
    void reset(const T& value)
    {
        _delay1 = _delay2 = value / (1 + _c.a1 + _c.a2);
        _initialised = true;
    }

private:
    BiquadCoefficients _c;
    float _sample_hz = 0;
    float _cutoff_hz = 0;
    T _delay1{};
    T _delay2{};
    bool _active = false;
    bool _initialised = false;
};
