#pragma once

/// Coefficients of a second-order section whose a0 is 1.
struct BiquadCoefficients {
    float b0 = 0;
    float b1 = 0;
    float b2 = 0;
    float a1 = 0;
    float a2 = 0;

    /// Makes this a Butterworth low-pass. False, changing nothing, unless the cutoff lies between 0 and half the
    /// sample rate: above that the section would be unstable.
    bool design_low_pass(float sample_hz, float cutoff_hz);

    /// Makes this a notch of quality `Q` whose gain at the centre is `A` squared. False, changing nothing, unless `Q`
    /// is positive and the centre lies between 0 and half the sample rate.
    bool design_notch(float sample_hz, float centre_hz, float A, float Q);
};
