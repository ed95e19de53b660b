#include "core/filter/biquad.h"

#include "core/math/scalar.h"

bool BiquadCoefficients::design_low_pass(float sample_hz, float cutoff_hz)
{
    if (!(is_positive(cutoff_hz) && cutoff_hz < sample_hz / 2)) {
        return false;
    }
    constexpr float SQRT_2 = 1.4142135f;
    const auto ohm = float(std::tan(PI * cutoff_hz / sample_hz));
    const float a0 = 1 + SQRT_2 * ohm + ohm * ohm;
    a1 = 2 * (ohm * ohm - 1) / a0;
    a2 = (1 - SQRT_2 * ohm + ohm * ohm) / a0;

    // This is ohm² / a0, but taken from the rounded poles: at a low cutoff their rounding would otherwise change the
    // gain for a steady signal by up to a percent.
    b0 = (1 + a1 + a2) / 4;
    b1 = 2 * b0;
    b2 = b0;
    return true;
}

bool BiquadCoefficients::design_notch(float sample_hz, float centre_hz, float A, float Q)
{
    if (!(centre_hz > 0 && centre_hz < sample_hz / 2 && Q > 0)) {
        return false;
    }
    const double omega = TWO_PI * centre_hz / sample_hz;
    const double alpha = std::sin(omega) / (2 * Q);
    const double a0 = 1 + alpha;
    b0 = float((1 + alpha * sq(A)) / a0);
    b1 = float(-2 * std::cos(omega) / a0);
    b2 = float((1 - alpha * sq(A)) / a0);
    a1 = b1;
    a2 = float((1 - alpha) / a0);
    return true;
}
