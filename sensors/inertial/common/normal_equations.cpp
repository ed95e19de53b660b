#include "sensors/inertial/common/normal_equations.h"

#include "core/math/matrix_n.h"

void NormalEquations::add(std::span<const float> gradient, float residual)
{
    for (size_t i = 0; i < _size; i++) {
        for (size_t j = 0; j < _size; j++) {
            _JtJ[i * _size + j] += gradient[i] * gradient[j];
        }
        _Jtr[i] += gradient[i] * residual;
    }
}

std::optional<NormalEquations::Step> NormalEquations::solve(float damping) const
{
    Matrix damped = _JtJ;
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
            step[i] += inverse[i * _size + j] * _Jtr[j];
        }
    }
    return step;
}
