#pragma once

#include "core/filter/biquad.h"
#include "core/math/scalar.h"

/// Takes one band of frequencies out of a float or a vector. With a band that does not fit between 0 and half the
/// sample rate it passes samples through, still keeping their history, so that it can be enabled without a jolt.
template <typename T>
class NotchFilter {
public:
    void init(float sample_hz, float centre_hz, float bandwidth_hz, float attenuation_db)
    {
        float A = 0;
        float Q = 0;
        calculate_A_and_Q(centre_hz, bandwidth_hz, attenuation_db, A, Q);
        init_with_A_and_Q(sample_hz, centre_hz, A, Q);
    }

    /// Cheaper than init(), for moving a notch of the same shape.
    void init_with_A_and_Q(float sample_hz, float centre_hz, float A, float Q)
    {
        _initialised = _c.design_notch(sample_hz, centre_hz, A, Q);
    }

    /// The shape of a notch: `A` is the root of its gain at the centre, and `Q` its quality, 0 if it has no width or
    /// would reach down to 0 Hz.
    static void calculate_A_and_Q(float centre_hz, float bandwidth_hz, float attenuation_db, float& A, float& Q)
    {
        A = std::pow(10.0f, -attenuation_db / 40);
        Q = 0;
        if (bandwidth_hz > 0 && centre_hz > bandwidth_hz / 2) {
            const double edge_ratio = centre_hz / (centre_hz - bandwidth_hz / 2.0); // half of the width in octaves
            Q = float(edge_ratio / (sq(edge_ratio) - 1));
        }
    }

    T apply(const T& sample)
    {
        _x2 = _x1;
        _x1 = _x0;
        _x0 = sample;
        const T output = _initialised ? _x0 * _c.b0 + _x1 * _c.b1 + _x2 * _c.b2 - _y1 * _c.a1 - _y2 * _c.a2 : sample;
        _y2 = _y1;
        _y1 = output;
        return output;
    }

    /// Forgets all but the newest input, and that too if it is not a number.
    void reset()
    {
        _x1 = _x2 = _y1 = _y2 = T{};
        if (!(_x0 == _x0)) {
            _x0 = T{};
        }
    }

private:
    BiquadCoefficients _c;
    T _x0{}, _x1{}, _x2{};
    T _y1{}, _y2{};
    bool _initialised = false;
};
