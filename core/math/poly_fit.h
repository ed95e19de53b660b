#pragma once

#include "core/math/matrix_n.h"
#include "core/math/vector3.h"

#include <array>
#include <span>

/// Least-squares fit of a polynomial with TERMS coefficients to three-axis samples. Keeps only the sums of the normal
/// equations, so any number of samples can be added.
template <uint8_t TERMS = 4, typename Sum = double, typename Sample = Vector3f>
class PolyFit {
public:
    void update(Sum x, const Sample& y)
    {
        std::array<Sum, 2 * TERMS - 1> falling_powers{};
        Sum power = 1;
        for (size_t i = falling_powers.size(); i-- > 0; power *= x) {
            falling_powers[i] = power;
        }
        for (size_t row = 0; row < TERMS; row++) {
            for (size_t column = 0; column < TERMS; column++) {
                _normal[row * TERMS + column] += falling_powers[row + column];
            }
            _moments[row] += Vector3<Sum>(y) * falling_powers[row + TERMS - 1];
        }
    }

    /// Highest power first. False, with nothing written, if the samples do not determine the polynomial.
    bool get_polynomial(std::span<Sample, TERMS> coefficients) const
    {
        // With too few samples the equations are singular, but rounding can hide that from the inversion.
        const Sum num_samples = _normal.back();
        std::array<Sum, size_t{TERMS} * TERMS> inverse{};
        if (num_samples < TERMS || !mat_inverse(_normal.data(), inverse.data(), TERMS)) {
            return false;
        }
        for (size_t row = 0; row < TERMS; row++) {
            Vector3<Sum> coefficient;
            for (size_t column = 0; column < TERMS; column++) {
                coefficient += _moments[column] * inverse[row * TERMS + column];
            }
            coefficients[row] = Sample(coefficient);
        }
        return true;
    }

private:
    std::array<Sum, size_t{TERMS} * TERMS> _normal{};
    std::array<Vector3<Sum>, TERMS> _moments{};
};
