#pragma once

// The Kalman algebra of a 24-state filter, without any knowledge of what the states mean. Every routine works only on
// the states from 0 to `last_state`, the ones that the filter is estimating at the time.

#include "core/math/vector3.h"

#include <array>
#include <optional>
#include <span>

namespace ekf {

inline constexpr uint8_t STATE_COUNT = 24;
using StateVector = std::array<double, STATE_COUNT>;

/// A bit for each state.
using StateMask = uint32_t;

/// Consecutive states, both ends included.
struct StateRange {
    uint8_t first = 0;
    uint8_t last = 0;

    /// The state of one component.
    constexpr uint8_t operator[](unsigned axis) const { return uint8_t(first + axis); }
    constexpr StateRange only(unsigned axis) const { return {(*this)[axis], (*this)[axis]}; }
    constexpr StateRange horizontal() const { return {first, (*this)[1]}; }
    constexpr StateMask mask() const { return (StateMask{2} << last) - (StateMask{1} << first); }
};

inline constexpr StateMask ALL_STATES = StateRange{0, STATE_COUNT - 1}.mask();

/// The derivatives of one quantity by the states, of which few are not zero: a row of H or of F.
class Jacobian {
public:
    struct Term {
        uint8_t state = 0;
        double derivative = 0;
    };

    static constexpr uint8_t MAX_TERMS = 10;

    /// Each state may be added once, and MAX_TERMS states in all.
    Jacobian& add(uint8_t state, double derivative)
    {
        _terms[_count++] = {state, derivative};
        return *this;
    }
    Jacobian& add(StateRange states, const Vector2d& gradient)
    {
        return add(states[0], gradient.x).add(states[1], gradient.y);
    }
    Jacobian& add(StateRange states, const Vector3d& gradient)
    {
        return add(states, gradient.xy()).add(states[2], gradient.z);
    }

    std::span<const Term> terms() const { return {_terms.data(), _count}; }

    /// The row times a column.
    double operator*(const StateVector& column) const
    {
        double sum = 0;
        for (const Term& term : terms()) {
            sum += term.derivative * column[term.state];
        }
        return sum;
    }

private:
    std::array<Term, MAX_TERMS> _terms{};
    uint8_t _count = 0;
};

struct ScalarObservation;

/// The state covariance P. Whatever changes it keeps it exactly symmetric.
class Covariance {
public:
    const StateVector& operator[](uint8_t row) const { return _rows[row]; }

    double& variance(uint8_t state) { return _rows[state][state]; }
    double variance(uint8_t state) const { return _rows[state][state]; }

    /// The variances of a group of three states.
    Vector3d variances(StateRange states) const;

    /// Sets an element and its mirror image.
    void set(uint8_t row, uint8_t column, double value) { _rows[row][column] = _rows[column][row] = value; }

    /// These three leave the covariances alone. A NaN is constrained to the middle of the range.
    void set_variances(StateRange states, double value);
    void set_variances(StateRange states, const Vector3d& values);
    void constrain_variances(StateRange states, double low, double high);

    /// Zeroes the rows and columns of the states.
    void zero(StateRange states);

    /// Makes the states independent of each other and of the rest: with a new variance, or with the ones they have.
    void reset(StateRange states, double value);
    void decorrelate(StateRange states);

    /// H P Hᵀ: the variance of the predicted observation.
    double projected(const Jacobian& H) const;

private:
    friend std::optional<StateVector> scalar_update(Covariance&, const ScalarObservation&, uint8_t);

    std::array<StateVector, STATE_COUNT> _rows{};
};

/// Only the attitude, velocity and position states have dynamics; the rest are random walks.
inline constexpr uint8_t MAX_DYNAMIC_STATES = 10;

/// P = F P Fᵀ, where F is the identity but for its first rows, at most MAX_DYNAMIC_STATES of them.
void propagate(Covariance& P, std::span<const Jacobian> first_rows_of_F, uint8_t last_state);

/// P += G Q Gᵀ for three independent inputs with the variances Q that act on the states from `first_state` on.
void add_input_noise(Covariance& P, uint8_t first_state, std::span<const Vector3d> rows_of_G, const Vector3d& Q);

/// One measurement, linearised about the current states.
struct ScalarObservation {
    Jacobian H;
    double innovation = 0;            ///< predicted minus measured
    double innovation_variance = 0;   ///< H P Hᵀ + R
    StateMask corrected = ALL_STATES; ///< the other states get no gain
    bool guard_variances = true;      ///< refuse an update that would make a variance negative
};

/// The measurement update. With the gain K = P Hᵀ / innovation_variance, it takes the symmetric part of K H P off P and
/// returns what to add to the states. Empty, with P untouched, when the guard refuses.
std::optional<StateVector> scalar_update(Covariance& P, const ScalarObservation& observation, uint8_t last_state);

/// The squared width of an innovation gate that is set in percent of a standard deviation; never below one.
inline double gate_squared(double gate_percent)
{
    return sq(std::fmax(0.01 * gate_percent, 1.0));
}

/// Below 1 when the innovation is inside the gate.
inline double test_ratio(double innovation, double innovation_variance, double gate_percent)
{
    return sq(innovation) / (gate_squared(gate_percent) * innovation_variance);
}

/// The gate of the observations that have no parameter for it.
inline constexpr double FIVE_SIGMA_PERCENT = 500;

} // namespace ekf
