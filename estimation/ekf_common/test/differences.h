/*
 * Checks a filter's hand-written derivatives and its covariance prediction against numbers got by
 * nudging the models themselves. `slope` differentiates one function of a step, `differences`
 * applies it to each state through `add`, and the two expectations compare the results with what
 * the filter supplies. Steps pass through `add`, so a derivative is taken by the filter's own
 * error state, not by raw members of the state.
 */
#pragma once

#include "estimation/ekf_common/inertial.h"
#include "estimation/ekf_common/states.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace test {

/// Holds a filter's derivatives against finite differences of its models. `add` is how that filter moves its states.
template <void (*add)(ekf::state_elements&, const ekf::StateVector&)>
struct Differences {
    using States = ekf::state_elements;
    using Model = std::function<double(const States&)>;

    /// One of the first states after a step.
    using Step = std::function<double(const States&, const imu_elements&, unsigned state)>;

    static constexpr uint8_t N = ekf::STATE_COUNT;
    static constexpr uint8_t INPUTS = 6;

    static double slope(const std::function<double(double)>& f)
    {
        // Stepping both ways cancels the second-order error of a one-sided difference, so a
        // squared term in the model does not disturb the slope at zero.
        constexpr double STEP = 1e-6;
        return (f(STEP) - f(-STEP)) / (2 * STEP);
    }

    static ekf::StateVector differences(const Model& model, const States& x)
    {
        ekf::StateVector row{};
        for (size_t state = 0; state < N; state++) {
            row[state] = slope([&](double step) {
                ekf::StateVector change{};
                change[state] = step;
                States moved = x;
                add(moved, change);
                return model(moved);
            });
        }
        return row;
    }

    static void expect_derivative(const char* name, const ekf::Jacobian& jacobian, const Model& model, const States& x)
    {
        ekf::StateVector row{};
        for (const auto& [state, derivative] : jacobian.terms()) {
            // Summed, not assigned, because the terms may name a state more than once.
            row[state] += derivative;
        }
        const ekf::StateVector expected = differences(model, x);
        for (size_t state = 0; state < N; state++) {
            // The tolerance is absolute near zero and relative for large values: for an expected 9
            // it is 1e-5.
            EXPECT_NEAR(row[state], expected[state], 1e-6 * (1 + std::fabs(expected[state])))
                << name << " by state " << state;
        }
    }

    /// `predict` must make F P Fᵀ + G Q Gᵀ of a full P, with both matrices from differences of `stepped`.
    static void expect_prediction(std::span<const ekf::Jacobian> rows_of_F, const Step& stepped, const States& x,
                                  const imu_elements& imu, const std::array<double, INPUTS>& Q,
                                  const std::function<void(ekf::Covariance&)>& predict)
    {
        std::array<ekf::StateVector, N> F{};
        std::array<std::array<double, INPUTS>, N> G{};
        for (unsigned state = 0; state < N; state++) {
            // States past the end of `rows_of_F` keep this identity row and a zero row in G, so
            // they are expected to stay constant without noise.
            F[state][state] = 1;
        }
        for (unsigned state = 0; state < rows_of_F.size(); state++) {
            const Model model = [&](const States& s) { return stepped(s, imu, state); };
            expect_derivative("F", rows_of_F[state], model, x);
            // F comes from differences and not from the Jacobian, so the covariance check does not
            // rest on the rows under test.
            F[state] = differences(model, x);
            for (unsigned input = 0; input < INPUTS; input++) {
                // Inputs 0 to 2 are the angle axes and 3 to 5 the velocity axes, so input 4 moves
                // `delVel[1]`. Q must have the same order.
                G[state][input] = slope([&](double step) {
                    imu_elements moved = imu;
                    (input < 3 ? moved.delAng : moved.delVel)[input % 3] += step;
                    return stepped(x, moved, state);
                });
            }
        }

        ekf::Covariance before;
        std::mt19937 random(1);
        for (uint8_t row = 0; row < N; row++) {
            for (uint8_t column = 0; column <= row; column++) {
                before.set(row, column, std::uniform_real_distribution(-1.0, 1.0)(random));
            }
        }
        ekf::Covariance P = before;
        predict(P);

        for (uint8_t row = 0; row < N; row++) {
            for (uint8_t column = 0; column < N; column++) {
                double dense = 0;
                for (uint8_t i = 0; i < N; i++) {
                    for (uint8_t j = 0; j < N; j++) {
                        dense += F[row][i] * before[i][j] * F[column][j];
                    }
                    // The loop over states also serves the six inputs; the condition keeps the
                    // index inside G and Q.
                    dense += i < INPUTS ? G[row][i] * Q[i] * G[column][i] : 0;
                }
                ASSERT_NEAR(P[row][column], dense, 1e-6) << int(row) << ", " << int(column);
            }
        }
    }
};

} // namespace test
