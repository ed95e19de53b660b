#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

/// The sums JᵀJ and Jᵀr of one iteration of a least-squares fit.
class NormalEquations {
public:
    static constexpr size_t MAX_PARAMETERS = 9;

    /// What to subtract from the parameters; entries beyond their number are zero.
    using Step = std::array<float, MAX_PARAMETERS>;

    explicit NormalEquations(size_t num_parameters) : _size(num_parameters) {}

    /// Adds one sample. `gradient` has at least one entry for each parameter.
    void add(std::span<const float> gradient, float residual);

    /// (JᵀJ + damping I)⁻¹ Jᵀr, or nothing when that matrix is singular.
    std::optional<Step> solve(float damping = 0.0f) const;

private:
    using Matrix = std::array<float, MAX_PARAMETERS * MAX_PARAMETERS>;

    size_t _size = 0;
    Matrix _jtj{}; ///< Row-major, `_size` entries to a row.
    Step _jtr{};
};
