/*
 * Sums the outer products of the gradients and their residual-weighted values sample by sample,
 * then solves for a step by inverting the damped matrix.
 */
#include "sensors/inertial/common/normal_equations.h"

#include "core/math/matrix_n.h"

void NormalEquations::add(std::span<const float> gradient, float residual)
{
    for (size_t i = 0; i < _size; i++) {
        for (size_t j = 0; j < _size; j++) {
            _jtj[i * _size + j] += gradient[i] * gradient[j];
        }
        _jtr[i] += gradient[i] * residual;
    }
}

std::optional<NormalEquations::Step> NormalEquations::solve(float damping) const
{
    // Damping goes into a copy, so the same sums can be solved again with another value.
    Matrix damped = _jtj;
    for (size_t i = 0; i < _size; i++) {
        damped[i * _size + i] += damping;
    }

    Matrix inverse{};
    if (!mat_inverse(damped.data(), inverse.data(), static_cast<uint16_t>(_size))) {
        return std::nullopt;
    }

    Step step{};
    for (size_t i = 0; i < _size; i++) {
        for (size_t j = 0; j < _size; j++) {
            step[i] += inverse[i * _size + j] * _jtr[j];
        }
    }
    return step;
}
