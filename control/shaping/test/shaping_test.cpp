/*
 * Checks the controllers, the limited integration and both kinds of path, partly against values
 * worked out by hand and partly by flying them in small steps. Two helpers build legs and splines
 * that start at the origin, and a third flies a leg and compares each state with the one before,
 * so a jump or a broken limit shows at the step where it happens. Many tests also compare the
 * count of internal errors, which shows that bad input is reported and that sound input is not.
 */
#include "control/shaping/kinematics.h"
#include "control/shaping/scurve.h"
#include "control/shaping/spline_curve.h"
#include "core/internal_error/internal_error.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr float DT = 0.01f;

// Tests compare this with absolute numbers, so the counter has to stand at zero when each of them
// starts.
uint32_t errors()
{
    return QX::internalerror().count();
}

TEST(SqrtController, IsLinearNearbyAndBrakesFartherOut)
{
    const struct {
        float error, p, limit, dt, output;
    } cases[] = {
        {10, 1, 0, 0.1f, 10}, {8, 0, 4, 0, 8}, {10, 1, 2, 0, 6}, {1, 1, 2, 0, 1}, {0.001f, 0, 100, 0.01f, 0.1f},
    };
    // With p = 1 and limit = 2 the output is linear up to an error of 2 / 1^2 = 2. An error of 10
    // lies beyond that and gives sqrt(2 * 2 * (10 - 1)) = 6. In the last row sqrt(2 * 100 * 0.001)
    // would be 0.45, but covering the error within one step allows only 0.001 / 0.01 = 0.1.
    for (const auto& [error, p, limit, dt, output] : cases) {
        EXPECT_FLOAT_EQ(sqrt_controller(error, p, limit, dt), output);
        EXPECT_FLOAT_EQ(sqrt_controller(-error, p, limit, dt), -output);
        // The inverse takes no dt, so it can only undo outputs that were worked out without one.
        if (dt == 0) {
            EXPECT_FLOAT_EQ(inv_sqrt_controller(output, p, limit), error);
        }
    }
    EXPECT_FLOAT_EQ(stopping_distance(-6, 1, 2), -10);
    // The vector has length 10, so its output has length 6, as in the third row, and keeps the
    // direction (0.6, -0.8).
    EXPECT_LT((sqrt_controller(Vector2f(6, -8), 1, 2, 0) - Vector2f(3.6f, -4.8f)).length(), 1e-5);
    EXPECT_EQ(sqrt_controller(Vector2f(), 1, 2, 0), Vector2f());
}

TEST(Kinematics, NothingMovesTowardALimit)
{
    for (const float limit : {1.0f, 0.0f, -1.0f}) {
        double pos = 0;
        float vel = 3;
        update_pos_vel_accel(pos, vel, -2, 0.5f, limit);
        // Only the sign of the limit counts. Unlimited, the step moves by 3 * 0.5 - 0.25 = 1.25
        // and slows from 3 to 2. A positive limit blocks the move but not the slowing, and a
        // negative one blocks the slowing but not the move.
        EXPECT_EQ(pos, limit > 0 ? 0 : 1.25);
        EXPECT_EQ(vel, limit < 0 ? 3 : 2);

        Vector2d pos_xy;
        Vector2f vel_xy(0, 3);
        update_pos_vel_accel_xy(pos_xy, vel_xy, {0, -2}, 0.5f, {5, limit});
        EXPECT_EQ(pos_xy.y, pos);
        EXPECT_EQ(vel_xy.y, vel);
    }
}

TEST(Kinematics, PositionStepIsFollowedWithinAllLimits)
{
    double pos = 0;
    float vel = 0, accel = 0, top_speed = 0;
    Vector2d pos_xy;
    Vector2f vel_xy, accel_xy;
    for (int step = 0; step < 3000; step++) {
        const float last_accel = accel;
        shape_pos_vel_accel(-1000, 0, 0, pos, vel, accel, -80, 500, -100, 100, 200, DT, true);
        update_pos_vel_accel(pos, vel, accel, DT, 0);
        // The jerk limit of 200 allows the acceleration to change by 2 in each step of 0.01 s.
        ASSERT_LE(std::fabs(accel - last_accel), 200 * DT + 1e-4);
        ASSERT_LE(std::fabs(accel), 100);
        ASSERT_GE(pos, -1001);
        top_speed = std::max(top_speed, -vel);

        // In the plane the same happens along the line to the target.
        shape_pos_vel_accel_xy({600, 800}, {}, {}, pos_xy, vel_xy, accel_xy, 80, 100, 200, DT, true);
        update_pos_vel_accel_xy(pos_xy, vel_xy, accel_xy, DT, {});
        // The target (600, 800) is 1000 away along (0.6, 0.8). `pos` runs negative, hence the
        // minus signs.
        ASSERT_LT((pos_xy - Vector2d(-0.6, -0.8) * pos).length(), 0.05);
    }
    // The motion is toward negative positions, so the limit of -80 has to apply and not the 500 of
    // the other direction.
    EXPECT_NEAR(top_speed, 80, 1);
    EXPECT_NEAR(pos, -1000, 0.5);
}

TEST(Kinematics, FeedForwardCountsTowardTheLimitOnlyIfAsked)
{
    for (const bool limit_total : {false, true}) {
        float accel = 0;
        Vector2f accel_xy;
        // The speed error of 500 asks for more than 100, so the correction is cut to 100 and the
        // feed-forward of 30 comes on top unless the total is limited. The jerk limit allows 1e6 *
        // 0.01 = 10000 per step and plays no part.
        shape_vel_accel(500, 30, 0, accel, -100, 100, 1e6f, DT, limit_total);
        shape_vel_accel_xy({0, 500}, {0, 30}, {}, accel_xy, 100, 1e6f, DT, limit_total);
        EXPECT_FLOAT_EQ(accel, limit_total ? 100 : 130);
        EXPECT_FLOAT_EQ(accel_xy.y, accel);
    }
}

TEST(Kinematics, BadLimitsAreReported)
{
    float accel = 7;
    Vector2f accel_xy;
    shape_vel_accel(1, 0, 0, accel, 0, 100, 100, DT, false);
    shape_pos_vel_accel(1, 0, 0, 0, 0, accel, 0, 0, -100, 0, 100, DT, false);
    shape_vel_accel_xy({1, 0}, {}, {}, accel_xy, 0, 100, DT, false);
    shape_pos_vel_accel_xy({1, 0}, {}, {}, {}, {}, accel_xy, 0, -1, 100, DT, false);
    EXPECT_EQ(accel, 7);
    EXPECT_TRUE(accel_xy.is_zero());
    EXPECT_EQ(errors(), 4U);

    shape_pos_vel_accel_xy({100, 0}, {}, {}, {}, {}, accel_xy, -1, 100, 100, DT, false);
    // A negative speed limit is reported, yet the acceleration still takes its jerk step of 100 *
    // 0.01 = 1. A bad acceleration limit, as in the calls above, leaves the acceleration as it
    // was.
    EXPECT_FLOAT_EQ(accel_xy.x, 1);
    EXPECT_EQ(errors(), 5U);
}

TEST(Kinematics, LimitAlongADirection)
{
    const std::pair<Vector3f, float> cases[] = {
        {{1, 0, 0}, 500},       {{0, 0, 1}, 250},   {{0, 0, -1}, 100}, {{1, 0, 1}, 353.553f},
        {{0, 12, 5}, 541.667f}, {{0, 12, -5}, 260}, {{}, 0},
    };
    // The axis that runs out first decides. (0, 12, 5) has length 13, so the horizontal limit
    // allows 500 * 13 / 12 = 541.667 and the vertical one 250 * 13 / 5 = 650. Downward the
    // vertical one allows just 100 * 13 / 5 = 260.
    for (const auto& [direction, limit] : cases) {
        EXPECT_NEAR(kinematic_limit(direction, 500, 250, -100), limit, 1e-3);
    }
    // One zero limit makes the result zero, even for a direction that does not use that axis.
    EXPECT_EQ(kinematic_limit({1, 0, 0}, 500, 0, 100), 0);
}

struct Limits {
    float speed = 500;
    float accel = 100;
    float jerk = 1000;
    float jerk_time = 0.25f;
};

SCurve leg(const Vector3f& track, const Limits& limits = {})
{
    SCurve curve;
    curve.calculate_track({}, track, limits.speed, limits.speed, limits.speed, limits.accel, limits.accel,
                          limits.jerk_time, limits.jerk);
    return curve;
}

/// Flies a leg along x, checking at every step that the motion is continuous and within the limits.
struct Flight {
    Flight(float length, const Limits& flight_limits) : limits(flight_limits), curve(leg({length, 0, 0}, limits)) {}

    void fly(double duration_s = 1e4)
    {
        // Stops at the first failure, so one bad step does not report all that follow. Steps are
        // whole, so the flight can run past `duration_s` by part of a step.
        for (; duration_s > 0 && !curve.finished() && !testing::Test::HasFailure(); duration_s -= STEP_S) {
            Vector3f p, v, a;
            // The call adds to its arguments, so they have to start at zero in each step.
            curve.move_from_pos_vel_accel(STEP_S, p, v, a);
            if (std::fabs(a.x) > limits.accel * 1.0001 || std::fabs(a.x - accel) > limits.jerk * STEP_S * 1.001 ||
                std::fabs(v.x - speed) > limits.accel * STEP_S * 1.001 || p.x < position ||
                p.x - position > std::max(v.x, speed) * STEP_S + 0.01) {
                ADD_FAILURE() << "from " << position << ", " << speed << ", " << accel << " to " << p.x << ", " << v.x
                              << ", " << a.x;
            }
            position = p.x, speed = v.x, accel = a.x;
            top_speed = std::max(top_speed, speed);
        }
    }

    void limit_speed(float limit) { curve.set_speed_max(limit, limit, limit); }

    void expect_to_stop_at(float destination)
    {
        fly();
        EXPECT_NEAR(position, destination, 0.01);
        EXPECT_NEAR(speed, 0, 0.01);
        EXPECT_EQ(errors(), 0U);
    }

    static constexpr float STEP_S = 0.05f;
    // Has to stay declared before `curve`, whose initializer reads it.
    Limits limits;
    SCurve curve;
    float position = 0, speed = 0, accel = 0, top_speed = 0;
};

// The first and last sets reach their acceleration limit with a peak jerk of 100 / 0.25 = 400 and
// 20 / 0.5 = 40, below the jerk limit. In the middle two the jerk limit governs, and the speed
// limit is met before the acceleration limit.
const Limits LIMIT_SETS[] = {{}, {100, 100, 100, 0.3f}, {200, 250, 50, 0.1f}, {50, 20, 2000, 0.5f}};

TEST(SCurve, LegsOfAllLengthsEndAtRestOnTheDestination)
{
    for (const Limits& limits : LIMIT_SETS) {
        for (float length = 0.01f; length < 20000; length *= 1.3f) {
            SCOPED_TRACE(testing::Message() << limits.speed << " cm/s over " << length);
            Flight flight(length, limits);
            flight.expect_to_stop_at(length);
            EXPECT_LE(flight.top_speed, limits.speed * 1.0001);
        }
    }
}

// The first track climbs along (0, 0.6, 0.8), so the vertical limits decide: 400 / 0.8 = 500 cm/s
// and 80 / 0.8 = 100 cm/s/s. Of its 5000 cm, 2 * 1375 go to the speed changes, which leaves 2250
// cm of cruising.
TEST(SCurve, TakesNoLongerThanTheLimitsRequire)
{
    // 0.5 s for each jerk pulse: 5.5 s and 1375 cm to reach 500 cm/s, and as much to stop.
    EXPECT_NEAR(leg({0, 3000, 4000}, {400, 80, 1000, 0.25f}).time_end(), 2 * 5.5 + 2250.0 / 500, 1e-4);

    // Pulses of 2 s that just touch 150 cm/s/s: 4 s and 600 cm for each half.
    EXPECT_NEAR(leg({1200, 0, 0}, {900, 900, 100, 0.5f}).time_end(), 8, 1e-6);
}

TEST(SCurve, SpeedChangesAtAnyMomentKeepTheLegSound)
{
    for (const Limits& limits : LIMIT_SETS) {
        for (float length = 30; length < 9000; length *= 2.2f) {
            for (float moment = 0; moment < 1; moment += 0.07f) {
                for (const auto& [first, second] : {std::pair{0.3f, 2.0f}, {3.0f, 0.5f}, {0.8f, 0.2f}, {1.2f, 4.0f}}) {
                    SCOPED_TRACE(testing::Message()
                                 << limits.speed << " cm/s over " << length << ", times " << first << " at " << moment);
                    Flight flight(length, limits);
                    flight.fly(moment * flight.curve.time_end());
                    flight.limit_speed(first * limits.speed);
                    flight.fly(moment * 4);
                    flight.limit_speed(second * limits.speed);
                    flight.expect_to_stop_at(length);
                    // Ends the test at the first combination that fails, while the trace above
                    // still names it.
                    ASSERT_FALSE(HasFailure());
                }
            }
        }
    }
}

TEST(SCurve, NewSpeedIsTakenUpWhereItFits)
{
    const struct {
        float at_s, limit, speed, top_speed;
    } cases[] = {
        {0, 200, 200, 200},  // before the start
        {1, 200, 200, 200},  // acceleration is cut short
        {3, 100, 100, 300},  // too late for that
        {3, 700, 700, 700},  // once the acceleration is over
        {10, 250, 250, 500}, // cruising
        {10, 800, 800, 800}, // cruising
        {10, 0, 500, 500},   // not a limit
    };
    // In the third row the leg is at 100 * (3 - 0.25) = 275 cm/s when the limit drops to 100.
    // Taking the acceleration out over 0.5 s adds another 25, so the speed peaks at 300 before it
    // falls.
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.limit);
        Flight flight(30000, {});
        flight.fly(expected.at_s);
        flight.limit_speed(expected.limit);
        flight.fly(10);
        EXPECT_NEAR(flight.speed, expected.speed, 0.01);
        flight.expect_to_stop_at(30000);
        // The margin of 6 covers a change that comes one flight step late, which is worth 0.05 *
        // 100 = 5 cm/s.
        EXPECT_NEAR(flight.top_speed, expected.top_speed, 6);
    }

    // Less than twelve ramp times of cruising are left.
    Flight late(5000, {});
    // Cruising lasts from 5.5 s to 10 s, so 2.5 s are left here, less than 12 * 0.25 = 3 s. The
    // new limit is not taken up, and at 9.5 s the leg still cruises.
    late.fly(7.5);
    late.limit_speed(100);
    late.fly(2);
    EXPECT_NEAR(late.speed, 500, 0.01);
}

TEST(SCurve, StartsAndEndsAtGivenSpeeds)
{
    Flight flight(5000, {});
    // The flight has to know the starting speed, or its first step would look like a jump from
    // rest.
    flight.speed = flight.curve.set_origin_speed_max(200);
    flight.curve.set_destination_speed_max(300);
    EXPECT_EQ(flight.speed, 200);
    flight.limit_speed(400);
    flight.fly();
    EXPECT_NEAR(flight.top_speed, 400, 0.01);
    EXPECT_NEAR(flight.speed, 300, 0.01);
    EXPECT_NEAR(flight.position, 5000, 0.01);

    for (const Limits& limits : LIMIT_SETS) {
        for (float length = 5; length < 3000; length *= 1.5f) {
            for (float speed = 5; speed < 600; speed *= 1.5f) {
                SCOPED_TRACE(testing::Message() << limits.speed << " cm/s over " << length << " from " << speed);
                SCurve curve = leg({length, 0, 0}, limits);
                // The speed granted can be lower than the one asked for, since the leg must still
                // be able to stop within its length: from 200 cm/s at 100 cm/s/s that takes at
                // least 200 cm.
                EXPECT_LE(curve.set_origin_speed_max(speed), std::min(speed, limits.speed));
                float jerk = 0, accel = 0, end_speed = 0, end_position = 0;
                curve.get_jerk_accel_vel_pos_at_time(curve.time_end(), jerk, accel, end_speed, end_position);
                ASSERT_NEAR(end_speed, 0, 0.01);
                ASSERT_NEAR(end_position, length, 0.01);
                ASSERT_EQ(errors(), 0U);
            }
        }
    }
}

TEST(SCurve, LegThatCannotBePlannedIsFinishedAndStill)
{
    EXPECT_TRUE(leg({}).finished());
    EXPECT_EQ(SCurve::calculate_path(0.25, 1000, 500, 100, 500, 100).jerk, 0);
    EXPECT_EQ(errors(), 0U);

    SCurve curve = leg({100, 0, 0}, {.jerk = 0});
    Vector3f pos, vel, accel;
    // Measured from the destination, a planned leg would give a position near -100 here. An empty
    // one adds nothing.
    curve.move_to_pos_vel_accel(DT, pos, vel, accel);
    EXPECT_TRUE(curve.finished());
    EXPECT_TRUE(pos.is_zero());
    EXPECT_EQ(errors(), 1U);

    // A length of zero counts as a bad limit, unlike the call above, where the speed is already at
    // its maximum and there is no change to make.
    EXPECT_EQ(SCurve::calculate_path(0.25, 1000, 0, 100, 500, 0).jerk, 0);
    EXPECT_TRUE(leg({NAN, 0, 0}).finished());
    EXPECT_EQ(errors(), 3U);
}

TEST(SCurve, FastWaypointCutsTheCornerWithinItsRadius)
{
    const Vector3f corner(5000, 0, 0), second_track(0, 5000, 0);
    for (const bool fast : {false, true}) {
        SCurve previous, current = leg(corner), next = leg(second_track);
        Vector3f origin, last;
        float closest = 1e9f;
        for (int legs = 0; legs < 2;) {
            Vector3f pos = origin, vel, accel;
            if (current.advance_target_along_track(previous, next, 200, fast, DT, pos, vel, accel)) {
                // The order matters: each leg is copied before it is overwritten. `next` takes
                // along the progress it made while the corner was cut, and the emptied leg after
                // it adds no motion.
                previous = current;
                current = next;
                next.init();
                origin = corner;
                legs++;
            }
            // At 500 cm/s a step covers 5 cm, so a jump on handing over from one leg to the next
            // would show here.
            ASSERT_LT((pos - last).length(), 501 * DT);
            closest = std::min(closest, (pos - corner).length());
            last = pos;
        }
        EXPECT_NEAR(closest, fast ? 200 : 0, 3);
        EXPECT_LT((last - corner - second_track).length(), 0.01);
    }
}

SplineCurve spline(const Vector3f& destination, const Vector3f& origin_tangent, const Vector3f& destination_tangent)
{
    SplineCurve curve;
    curve.set_speed_accel(500, 500, -500, 100, 100);
    curve.set_origin_and_destination({}, destination, origin_tangent, destination_tangent, 0);
    return curve;
}

TEST(Spline, ReachesTheDestinationSlowlyWithinItsLimits)
{
    const Vector3f destination(4000, 4000, -500);
    // A straight line, a bend, and a curve without tangents, which has no velocity at either end
    // and so has to start from its second derivative.
    for (const auto& [first, last] : {std::pair{destination, destination}, {{6000, 0, 0}, {0, 6000, 0}}, {{}, {}}}) {
        SplineCurve curve = spline(destination, first, last);
        Vector3f pos, vel;
        for (int step = 0; !curve.reached_destination(); step++) {
            const float last_speed = vel.length();
            curve.advance_target_along_track(DT, pos, vel);
            // Half of the acceleration limit, 50 cm/s/s, is used along the track, with a little
            // room for the slope.
            ASSERT_LT(std::fabs(vel.length() - last_speed), 51 * DT);
            ASSERT_LE(vel.xy().length(), 500.01);
            ASSERT_LT(step, 4000);
        }
        EXPECT_LT((pos - destination).length(), 1);
        EXPECT_LT(vel.length(), 50);
    }
    EXPECT_EQ(errors(), 0U);
}

TEST(Spline, BendLimitsTheSpeedAndAStandstillStillSteps)
{
    float step = 0, speed_max = 0, accel_max = 0;
    Vector3f pos, direction;

    // The parabola (2000 t, 8000 t^2) starts with a radius of 250.
    spline({2000, 8000, 0}, {2000, 0, 0}, {2000, 16000, 0})
        .calc_dt_speed_max(0, 10, step, pos, direction, speed_max, accel_max);
    // The radius is |vel|^2 / |accel| = 2000^2 / 16000 = 250, and the speed follows from v^2 / 250
    // = 100.
    EXPECT_NEAR(speed_max, std::sqrt(100 * 250), 1e-3);
    EXPECT_FLOAT_EQ(step, 10 / 2000.0f);

    // 1000 t^2 and 1000 t^3.
    spline({1000, 0, 0}, {}, {2000, 0, 0}).calc_dt_speed_max(0, 10, step, pos, direction, speed_max, accel_max);
    EXPECT_FLOAT_EQ(step, 0.1f);
    spline({1000, 0, 0}, {}, {3000, 0, 0}).calc_dt_speed_max(0, 1, step, pos, direction, speed_max, accel_max);
    EXPECT_FLOAT_EQ(step, 0.1f);
    EXPECT_EQ(direction, Vector3f(1, 0, 0));
    // Here the stop at the end decides: 1000 cm of braking at 50 cm/s/s allows 316 cm/s, less than
    // the limit of 500.
    EXPECT_NEAR(speed_max, std::sqrt(2 * 50 * 1000), 1e-3);
}

TEST(Spline, ZeroLengthOrZeroLimitsCountAsReached)
{
    Vector3f pos(1, 1, 1), vel(1, 1, 1);
    SplineCurve curve = spline({}, {}, {});
    curve.advance_target_along_track(DT, pos, vel);
    EXPECT_TRUE(curve.reached_destination() && pos.is_zero() && vel.is_zero());
    EXPECT_EQ(errors(), 0U);

    curve = spline({100, 0, 0}, {}, {});
    curve.set_speed_accel(0, 0, 0, 0, 0);
    curve.advance_target_along_track(DT, pos, vel);
    EXPECT_TRUE(curve.reached_destination());
    // Speed and acceleration limits are both zero, but the step gives up at the first, so there is
    // one error.
    EXPECT_EQ(errors(), 1U);
}

} // namespace
