/*
 * Carries the state covariance through prediction and measurement, using the sparse rows of F and
 * H to skip zero terms. A prediction is propagate() followed by add_input_noise(); scalar_update()
 * then takes in one measurement and returns the state correction for the caller to apply. The rest
 * read, bound or decouple variances. Symmetry must hold throughout, because rows of P are read in
 * place of columns.
 */
#include "estimation/ekf_common/covariance.h"

#include <algorithm>

namespace ekf {
namespace {

/// H P, which is also P Hᵀ.
StateVector row_times(const Jacobian& H, const Covariance& P)
{
    StateVector product{};
    for (const Jacobian::Term& term : H.terms()) {
        const StateVector& row = P[term.state];
#pragma GCC unroll 24
        for (size_t i = 0; i < STATE_COUNT; i++) {
            product[i] += term.derivative * row[i];
        }
    }
    return product;
}

} // namespace

Vector3d Covariance::variances(StateRange states) const
{
    return {variance(states[0]), variance(states[1]), variance(states[2])};
}

void Covariance::set_variances(StateRange states, double value)
{
    for (uint8_t i = states.first; i <= states.last; i++) {
        variance(i) = value;
    }
}

void Covariance::set_variances(StateRange states, const Vector3d& values)
{
    for (unsigned axis = 0; axis < 3; axis++) {
        variance(states[axis]) = values[axis];
    }
}

void Covariance::constrain_variances(StateRange states, double low, double high)
{
    for (uint8_t i = states.first; i <= states.last; i++) {
        variance(i) = constrain_value(variance(i), low, high);
    }
}

void Covariance::zero(StateRange states)
{
    for (size_t i = states.first; i <= states.last; i++) {
        _rows[i] = {};
#pragma GCC unroll 24
        for (StateVector& row : _rows) {
            row[i] = 0;
        }
    }
}

void Covariance::reset(StateRange states, double value)
{
    zero(states);
    // Must follow zero(), which wipes the diagonal too.
    set_variances(states, value);
}

void Covariance::decorrelate(StateRange states)
{
    for (uint8_t i = states.first; i <= states.last; i++) {
        // The variance is passed by value, so it is read before its row is cleared. Going one
        // state at a time also cuts the links inside the range.
        reset({i, i}, variance(i));
    }
}

double Covariance::projected(const Jacobian& H) const
{
    double sum = 0;
    for (const Jacobian::Term& term : H.terms()) {
        // Only states with a term in H contribute. Terms 2 and -1 on states with variances 1 and 4
        // and covariance 0.5 give 4 + 4 - 2 = 6. Measurement noise is not included.
        sum += term.derivative * (H * _rows[term.state]);
    }
    return sum;
}

void propagate(Covariance& P, std::span<const Jacobian> first_rows_of_F, uint8_t last_state)
{
    const auto dynamic = uint8_t(first_rows_of_F.size());
    // All of F P is formed before P is written, since each row may draw on rows that the second
    // loop overwrites.
    std::array<StateVector, MAX_DYNAMIC_STATES> FP;
    for (uint8_t row = 0; row < dynamic; row++) {
        FP[row] = row_times(first_rows_of_F[row], P);
    }
    for (uint8_t row = 0; row < dynamic; row++) {
        for (uint8_t column = row; column < dynamic; column++) {
            P.set(row, column, first_rows_of_F[column] * FP[row]);
        }
        // F is the identity for these columns, so F P is already the result. The block between the
        // remaining states does not change at all.
        for (uint8_t column = dynamic; column <= last_state; column++) {
            P.set(row, column, FP[row][column]);
        }
    }
}

void add_input_noise(Covariance& P, uint8_t first_state, std::span<const Vector3d> rows_of_G, const Vector3d& Q)
{
    for (size_t i = 0; i < rows_of_G.size(); i++) {
        const Vector3d GQ = rows_of_G[i].scaled_by(Q);
        // Only the upper triangle is computed; set() mirrors it. Starting at 0 would add the noise
        // off the diagonal twice.
        for (size_t j = i; j < rows_of_G.size(); j++) {
            const auto row = uint8_t(first_state + i), column = uint8_t(first_state + j);
            P.set(row, column, P[row][column] + GQ * rows_of_G[j]);
        }
    }
}

// An element of K H P is HP[i] HP[j] / S where state i has a gain, and zero elsewhere. In the symmetric part that
// weight is averaged over i and j. The order of the products makes both mirror images round alike.
std::optional<StateVector> scalar_update(Covariance& P, const ScalarObservation& observation, uint8_t last_state)
{
    StateVector HP = row_times(observation.H, P);
    // Clearing the tail makes the products below zero there, so the fixed-length inner loop leaves
    // the unused states' covariances alone.
    std::fill(HP.begin() + last_state + 1, HP.end(), 0);

    const double inverse_S = 1 / observation.innovation_variance;
    StateVector half_weight{}, correction{};
    for (uint8_t i = 0; i <= last_state; i++) {
        if ((observation.corrected >> i) & 1) {
            const double K = HP[i] * inverse_S;
            // K * HP[i] is exactly what this variance is about to lose. The test runs for the
            // states before P is touched, so a refusal needs no undoing.
            if (observation.guard_variances && K * HP[i] > P.variance(i)) {
                return std::nullopt;
            }
            // With HP = (2, 1), S = 8 and only the first state corrected, the first variance loses
            // 0.5, the covariance 0.125 and the second variance nothing.
            half_weight[i] = inverse_S / 2;
            // The innovation is predicted minus measured, hence the minus sign.
            correction[i] = -K * observation.innovation;
        }
    }

    for (uint8_t i = 0; i <= last_state; i++) {
        StateVector& row = P._rows[i];
#pragma GCC unroll 24
        for (size_t j = 0; j < STATE_COUNT; j++) {
            row[j] -= (HP[i] * HP[j]) * (half_weight[i] + half_weight[j]);
        }
    }
    return correction;
}

} // namespace ekf
