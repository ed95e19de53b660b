#include "control/pid/p.h"
#include "control/pid/pid.h"
#include "core/internal_error/internal_error.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"

#include <gtest/gtest.h>

namespace {

constexpr float DT = 0.01f;

/// The cutoff at which a filter moves half of the way in each step.
constexpr float HALFWAY_HZ = 1 / (TWO_PI * DT);

TEST(Pid, ConstructorGainsSurviveLoadingUnderTheirNames)
{
    // Each value is the place of its parameter in the list below, counted from 1, so swapped
    // constructor arguments or table entries show. The 14 given third to the second block is its
    // D, listed after IMAX and FLTE.
    JQ_PID rate(1, 2, 3, 4, 5, 6, 7, 8, DT, 9);
    JQ_PID_2D velocity(10, 11, 14, 16, 12, 13, 15, DT);
    JQ_P_1D position(17, DT);
    test::Params params("R_", rate);
    params.add("V_", velocity);
    params.add("P_", position);
    params.load();

    const std::vector<std::string> names = {"R_P",    "R_I",    "R_D",    "R_FF", "R_IMAX", "R_FLTT",
                                            "R_FLTE", "R_FLTD", "R_SMAX", "V_P",  "V_I",    "V_IMAX",
                                            "V_FLTE", "V_D",    "V_FLTD", "V_FF", "P_P"};
    ASSERT_EQ(params.names(), names);
    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(params.get(names[i]), i + 1) << names[i];
    }
}

TEST(Pid, FiltersStartOnTheFirstInputAndThenRunInSeries)
{
    JQ_PID pid(2, 0, 0.1f, 3, 0, HALFWAY_HZ, HALFWAY_HZ, HALFWAY_HZ, 0.0025f);
    pid.set_dt(DT);
    // The first pass takes the target as it is: an error of 3 with a P of 2 gives 6, and no
    // derivative.
    EXPECT_FLOAT_EQ(pid.update_all(4, 1), 6);

    // The target moves to 8, the error from 3 toward 7, the derivative toward 200.
    EXPECT_NEAR(pid.update_all(12, 1), 2 * 5 + 0.1 * 100, 1e-4);
    EXPECT_FLOAT_EQ(pid.get_ff(), 24);
    EXPECT_FLOAT_EQ(pid.get_pid_info().error, 5);

    // Refused inputs leave the filtered target at 8, so the feed-forward is still 3 * 8 = 24.
    EXPECT_EQ(pid.update_all(NAN, 1), 0);
    EXPECT_EQ(pid.update_all(1, INFINITY), 0);
    EXPECT_FLOAT_EQ(pid.get_ff(), 24);

    // Without the reset the target would only move from 8 to 3.5; with it the error is -2 at once.
    pid.reset_filter();
    EXPECT_FLOAT_EQ(pid.update_all(-1, 1), -4);
    EXPECT_EQ(QX::internalerror().count(), 0U);
}

TEST(Pid, LimitedIntegratorOnlyShrinks)
{
    // The last two rows meet IMAX, given as -5 and used as 5: 4 + 3 is cut to 5, and -99 is cut to
    // -5 before 1 is added.
    const struct {
        float integrator, error;
        bool limit;
        float expected;
    } cases[] = {
        {2, 1, false, 3},  {2, 1, true, 2}, {2, -1, true, 1}, {-2, -1, true, -2},
        {-2, 1, true, -1}, {0, 1, true, 0}, {4, 3, false, 5}, {-99, 1, false, -4},
    };
    JQ_PID pid(0, 1 / DT, 0, 0, -5, 0, 0, 0, DT);
    for (const auto& [integrator, error, limit, expected] : cases) {
        pid.set_integrator(integrator);
        EXPECT_FLOAT_EQ(pid.update_all(error, 0, limit), expected);
        EXPECT_EQ(pid.get_pid_info().limit, limit);
    }
    pid.kI().set(0);
    EXPECT_EQ(pid.update_all(1, 0), 0);
}

TEST(Pid, SlewLimitTurnsAnOscillatingOutputDown)
{
    JQ_PID pid(1, 0, 0, 0, 0, 0, 0, 0, DT, 5);
    float error = 0, output = 0;
    test::run_for(10s, 10ms, [&] {
        error = std::cos(TWO_PI * 3 * test::now().count() * 1e-6);
        output = pid.update_all(error, 0);
    });
    // Unchecked, the output would slew at 19 a second.
    EXPECT_LT(pid.get_pid_info().slew_rate, 10);
    EXPECT_LT(pid.get_pid_info().Dmod, 0.6);
    // With a P of 1 and no other gain, the output shows the modifier directly.
    EXPECT_FLOAT_EQ(output, error * pid.get_pid_info().Dmod);
}

TEST(PidBasic, HoldsTheIntegratorOnlyInTheLimitedDirection)
{
    JQ_PID_Basic pid(2, 1 / DT, 0.01f, 10, 5, 0, 0, DT);
    // A negative limit leaves a positive error free to integrate. The terms are P, I, D and
    // feed-forward in turn, with D 0 on the first pass.
    EXPECT_FLOAT_EQ(pid.update_all(3, 2, true, false), 2 + 1 + 0 + 30);
    EXPECT_FLOAT_EQ(pid.update_all(3, 1, false, true), 4 + 1 + 1 + 30);
    pid.update_all(0, 9, true, false);
    EXPECT_FLOAT_EQ(pid.get_i(), 1);
    pid.update_all(0, 9, false, true);
    EXPECT_FLOAT_EQ(pid.get_i(), -5);

    EXPECT_EQ(pid.update_all(NAN, 0), 0);
    EXPECT_TRUE(QX::internalerror().has(QX_InternalError::error_t::invalid_arguments));
    EXPECT_EQ(pid.get_error(), -9);
}

TEST(Pid2D, IntegratesExceptTowardTheLimit)
{
    JQ_PID_2D pid(2, 1 / DT, 0, 10, 5, 0, 0, DT);
    const Vector2f north(7, 0);
    // The error (1, 0) points at the limit and adds no integral: P gives (2, 0) and feed-forward
    // (10, 10).
    EXPECT_EQ(pid.update_all({1, 1}, {0, 1}, north), Vector2f(12, 10));
    // At right angles to the limit the error does integrate, so y is 2 + 1 + 10.
    EXPECT_EQ(pid.update_all({0, 1}, {}, north), Vector2f(0, 13));
    // Away from the limit the integrator reaches (-6, 8), whose length of 10 is shortened to 5.
    pid.update_all({-6, 7}, {}, north);
    EXPECT_EQ(pid.get_i(), Vector2f(-3, 4));
    EXPECT_EQ(pid.get_pid_info_y().I, 4);

    EXPECT_EQ(pid.update_all({0, INFINITY}, {}), Vector2f());
    EXPECT_EQ(pid.get_i(), Vector2f(-3, 4));

    pid.kI().set(0);
    EXPECT_EQ(pid.update_all({}, {}), Vector2f());
}

TEST(P1D, PullsTheTargetAlongToKeepTheOutputInLimits)
{
    JQ_P_1D stage(3, DT);
    stage.set_limits(-150, 250, 250);
    // With a gain of 3, the greatest error is 250 / (2 * 3²) + output² / (2 * 250): 13.9 + 125
    // above the measurement and 13.9 + 45 below it.
    const struct {
        float target, moved_target, output;
        bool limit_min, limit_max;
    } cases[] = {
        {110, 110, 30, false, false},
        {9000, 100 + 250 / 18.0f + 125, 250, false, true},
        {-9000, 100 - 250 / 18.0f - 45, -150, true, false},
    };
    // Copied, because update_all() moves the target in place.
    for (auto expected : cases) {
        bool limit_min = true, limit_max = true;
        EXPECT_NEAR(stage.update_all(expected.target, 100, limit_min, limit_max), expected.output, 1e-3);
        EXPECT_NEAR(expected.target, expected.moved_target, 1e-3);
        EXPECT_EQ(limit_min, expected.limit_min);
        EXPECT_EQ(limit_max, expected.limit_max);
    }

    // 375 / 3 = 125 is now tighter than 250, and a least output of 0 removes the lower bound.
    stage.set_limits(0, 250, 250, 375);
    EXPECT_NEAR(stage.get_error_max(), 125 / 18.0 + 250, 1e-3);
    EXPECT_EQ(stage.get_error_min(), 0);
}

TEST(P, AsksForNothingOnAnErrorThatIsNotANumber)
{
    // A target or a measurement lost to NaN gives no error to act on, not the largest one, which would drive the hull
    // one way at its full rate.
    const JQ_P angle(4.5f);
    EXPECT_EQ(angle.get_p(NAN), 0);

    JQ_P_1D depth(3, DT);
    depth.set_limits(-150, 250, 250);
    float target = 100;
    bool limit_min = true, limit_max = true;
    EXPECT_EQ(depth.update_all(target, NAN, limit_min, limit_max), 0);
    EXPECT_FALSE(limit_min || limit_max);
    EXPECT_EQ(target, 100);

    JQ_P_2D place(2, DT);
    place.set_limits(200);
    double x = 1300, y = 400;
    bool limit = true;
    EXPECT_EQ(place.update_all(x, y, {NAN, 400}, limit), Vector2f());
    EXPECT_FALSE(limit);
}

TEST(P2D, BoundsTheLengthOfTheError)
{
    JQ_P_2D stage(2, DT);
    stage.set_limits(200);
    // Neither this call nor the next changes the bound of 200 / 2 = 100: 0 is ignored and 500 is
    // looser.
    stage.set_error_max(0);
    stage.set_error_max(500);
    EXPECT_EQ(stage.get_error_max(), 100);
    stage.set_error_max(50);

    double x = 1300, y = 400;
    bool limit = false;
    // The error (300, 400), of length 500, shrinks to (30, 40), and the target follows to that
    // distance from the measurement.
    EXPECT_LT((stage.update_all(x, y, {1000, 0}, limit) - Vector2f(60, 80)).length(), 1e-4);
    EXPECT_TRUE(limit);
    EXPECT_NEAR(x, 1030, 1e-4);
    EXPECT_NEAR(y, 40, 1e-4);
}

/// The three blocks that carry gains, fed the same inputs, with every gain and limit of theirs set alike.
struct Blocks {
    JQ_PID pid{0, 0, 0, 0, 0, 0, 0, 0, DT, 0};
    JQ_PID_Basic basic{0, 0, 0, 0, 0, 0, 0, DT};
    JQ_PID_2D plane{0, 0, 0, 0, 0, 0, 0, DT};
    JQ_P_1D position{0, DT};

    // The cutoffs stay 0, so the filters pass their input straight through.
    void set_all(float value)
    {
        for (JQ_PID_Gains* block : std::initializer_list<JQ_PID_Gains*>{&pid, &basic, &plane}) {
            for (QX_ParamFloat* gain : {&block->kP(), &block->kI(), &block->kD(), &block->ff(), &block->imax()}) {
                gain->set(value);
            }
        }
        position.kP().set(value);
    }

    /// Runs a few passes of a swinging error, and gives the outputs of the last.
    std::array<float, 5> run()
    {
        std::array<float, 5> outputs{};
        for (int pass = 0; pass < 20; pass++) {
            // On even passes the position error, 3.0e38 + 3.0e38, overflows a float to infinity
            // and is cut to TERM_LIMIT.
            const float target = pass % 2 == 0 ? 3.0e38f : -2.0f;
            float position_target = target;
            bool low = false, high = false;
            const Vector2f plane_output = plane.update_all({target, -target}, {1, 1});
            outputs = {pid.update_all(target, 1) + pid.get_ff(), basic.update_all(target, 1), plane_output.x,
                       plane_output.y, position.update_all(position_target, -3.0e38f, low, high)};
        }
        return outputs;
    }
};

TEST(Pid, GainsOfEitherSignAndAnySizeGiveTheSameFiniteOutputsAndLeaveNothingBehind)
{
    Blocks forward, backward;
    forward.set_all(0.5f);
    backward.set_all(-0.5f);
    EXPECT_EQ(forward.run(), backward.run()) << "a gain is its magnitude";

    // So close to the largest float that even doubling one would overflow.
    for (const float extreme : {3.4e38f, -3.4e38f}) {
        Blocks blocks;
        blocks.set_all(extreme);
        for (const float output : blocks.run()) {
            EXPECT_TRUE(std::isfinite(output)) << extreme;
        }
        const PID_Info& info = blocks.pid.get_pid_info();
        for (const float term : {info.target, info.error, info.P, info.I, info.D, info.FF}) {
            EXPECT_TRUE(std::isfinite(term)) << extreme;
        }

        // Set back, the blocks answer as ones that never had the extreme, once their integrators, which may rest at
        // any finite value within IMAX, are emptied.
        Blocks fresh;
        for (Blocks* pair : {&blocks, &fresh}) {
            pair->set_all(0.5f);
            pair->pid.reset_I();
            pair->basic.reset_I();
            pair->plane.reset_I();
        }
        EXPECT_EQ(blocks.run(), fresh.run()) << extreme;
    }
    EXPECT_EQ(QX::internalerror().count(), 0U);
}

} // namespace
