#include "control/attitude/attitude_dovra.h"
#include "control/motors/motors_6dof.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/ahrs/test/rig.h"
#include "tests/support/captured_log.h"

#include <cmath>
#include <functional>

namespace {

constexpr float DT_S = 0.005f;

/// The controller on a hull that is clamped level and heading north, so that only its targets move.
struct AttitudeTarget : testing::Test {
    AttitudeTarget()
    {
        rig.params.add("ATC_", control);
        rig.start();
        rig.step();
        view.update();
        control.init(DT_S);
    }

    Vector3f target_deg() const
    {
        Vector3f euler;
        control.get_attitude_target_quat().to_euler(euler.x, euler.y, euler.z);
        return euler * degrees(1.0f);
    }

    void repeat(float seconds, const std::function<void()>& input)
    {
        control.relax_attitude_controllers();
        for (int pass = 0; pass < std::lround(seconds / DT_S); pass++) {
            input();
        }
    }

    Rig rig;
    QX_AHRS_View view{rig.ahrs};
    QX_Vehicle::MultiCopter vehicle;
    QX_Motors6DOF motors;
    JQ_AttitudeControl_Dovra control{view, vehicle, motors};
};

TEST_F(AttitudeTarget, ArrivesWhereEachKindOfDemandSaysWithOrWithoutShaping)
{
    Quaternion tilted;
    tilted.from_euler(radians(20.0f), radians(-10.0f), radians(30.0f));
    const Vector3f leaning_right(0, std::sin(radians(20.0f)), -std::cos(radians(20.0f)));

    // Rates run for two seconds.
    const struct {
        const char* name;
        std::function<void()> input;
        Vector3f expected_deg;
    } demands[] = {
        {"angles", [&] { control.input_euler_angle_roll_pitch_yaw(2000, -1000, 33000, true); }, {20, -10, -30}},
        {"slewed", [&] { control.input_euler_angle_roll_pitch_yaw(0, 0, 17000, true); }, {0, 0, 119}},
        {"yaw rate", [&] { control.input_euler_angle_roll_pitch_euler_rate_yaw(2000, 0, 1500); }, {20, 0, 30}},
        {"Euler rates", [&] { control.input_euler_rate_roll_pitch_yaw(1000, -500, 1500); }, {20, -10, 30}},
        {"body rate", [&] { control.input_rate_bf_roll_pitch_yaw(0, 1000, 0); }, {0, 20, 0}},
        {"steps", [&] { control.input_angle_step_bf_roll_pitch_yaw(5, 0, 0); }, {20, 0, 0}},
        {"quaternion", [&] { control.input_quaternion(tilted); }, {20, -10, 30}},
        {"thrust, heading",
         [&] {
             control.input_thrust_vector_heading({0, 0, -3}, 4000);
         },
         {0, 0, 40}},
        {"thrust, rate", [&] { control.input_thrust_vector_rate_heading(leaning_right, 0); }, {20, 0, 0}},
    };
    rig.params.set("ATC_ANG_YAW_P", 0); // or the target would wait for the hull
    for (const float shaping : {1, 0}) {
        rig.params.set("ATC_RATE_FF_ENAB", shaping);
        for (const auto& [name, input, expected_deg] : demands) {
            repeat(2, input);
            EXPECT_TRUE(near(target_deg(), expected_deg, 2)) << name << ", shaping " << shaping;
        }
    }
}

TEST_F(AttitudeTarget, KeepsToItsAccelerationAndRateLimits)
{
    rig.params.set({{"ATC_ACCEL_R_MAX", 2000}, {"ATC_RATE_R_MAX", 10}});
    const float start_deg = target_deg().x;
    const auto roll_over = [&] { control.input_euler_angle_roll_pitch_yaw(6000, 0, 0, true); };

    // Half a second to reach 10 degrees a second, which covers 2.5 degrees.
    repeat(2, roll_over);
    EXPECT_NEAR(target_deg().x - start_deg, 17.5, 1);
}

TEST_F(AttitudeTarget, WaitsForAHullThatCannotTurnAndGivesUpHeadingWhileFarOffLevel)
{
    // 120 degrees a second at a gain of 10.
    repeat(2, [&] { control.input_euler_angle_roll_pitch_yaw(0, 0, 9000, true); });
    EXPECT_NEAR(target_deg().z, 12, 1);
    EXPECT_GT(control.rate_bf_targets().z, 1);

    repeat(2, [&] { control.input_euler_angle_roll_pitch_yaw(7000, 0, 9000, true); });
    EXPECT_GT(control.rate_bf_targets().x, 1);
    EXPECT_NEAR(control.rate_bf_targets().z, 0, 0.02);
}

TEST_F(AttitudeTarget, RateOnlyDemandsHoldNoErrorOrABoundedOne)
{
    repeat(4, [&] { control.input_rate_bf_roll_pitch_yaw_2(2000, 0, 0); });
    EXPECT_NEAR(target_deg().x, 0, 1);
    EXPECT_NEAR(control.rate_bf_targets().x, radians(20.0f), 0.001);

    repeat(4, [&] { control.input_rate_bf_roll_pitch_yaw_3(2000, 0, 0); });
    EXPECT_NEAR(target_deg().x, 30, 1);
}

/// The rate loop and the throttle's way to the motors, on the same clamped hull.
struct RateLoop : AttitudeTarget {
    static constexpr float HOVER_THROTTLE = 0.5f;

    /// The throttle mix, as the motors see it: at no throttle their average maximum is the hover throttle times the
    /// mix.
    float mix_after_pass()
    {
        control.rate_controller_run();
        control.set_throttle_out(0, false, 2);
        return motors.get_throttle_avg_max() / HOVER_THROTTLE;
    }

    void spool(QX_Motors::DesiredSpoolState state)
    {
        motors.armed(true);
        motors.set_interlock(true);
        motors.set_desired_spool_state(state);
        for (int pass = 0; pass < 1000; pass++) {
            motors.output();
        }
    }
};

TEST_F(RateLoop, SlewsTheThrottleMixTowardItsTargetAndNoFurther)
{
    rig.params.set({{"ATC_THR_MIX_MAX", 1.5f}, {"ATC_THR_MIX_MAN", 1.2f}});
    // At 200 Hz the mix falls by at most 0.0025 a pass and rises by at most 0.01.
    const struct {
        std::function<void()> choose;
        float start, step, end;
        int passes;
    } legs[] = {
        {[&] { control.set_throttle_mix_min(); }, 0.5f, -0.0025f, 0.1f, 200},
        {[&] { control.set_throttle_mix_max(); }, 0.1f, 0.01f, 1.5f, 160},
        {[&] { control.set_throttle_mix_man(); }, 1.5f, -0.0025f, 1.2f, 140},
    };
    for (const auto& leg : legs) {
        leg.choose();
        for (int pass = 1; pass <= leg.passes; pass++) {
            const float expected = leg.step < 0 ? std::max(leg.end, leg.start + leg.step * pass)
                                                : std::min(leg.end, leg.start + leg.step * pass);
            ASSERT_NEAR(mix_after_pass(), expected, 1e-4) << "toward " << leg.end << ", pass " << pass;
        }
    }

    // It never rises past 5, which 1.25 times these ATC_THR_MIX_MIN, 4.5 and 5.375, bracket.
    rig.params.set("ATC_THR_MIX_MAX", 6);
    control.set_throttle_mix_max();
    for (int pass = 0; pass < 600; pass++) {
        mix_after_pass();
    }
    for (const auto& [least, below] : {std::pair{3.6f, false}, {4.3f, true}}) {
        rig.params.set("ATC_THR_MIX_MIN", least);
        EXPECT_EQ(control.is_throttle_mix_min(), below) << least;
    }
    rig.params.set("ATC_THR_MIX_MIN", 0.1f);

    // The least mix is one below 1.25 times ATC_THR_MIX_MIN, 0.125, which the fall from 0.5 passes after 150 passes.
    rig.params.set("ATC_THR_MIX_MAX", 0.5f);
    control.set_throttle_mix_max();
    for (int pass = 0; pass < 2000; pass++) {
        mix_after_pass();
    }
    control.set_throttle_mix_min();
    for (int pass = 1; pass <= 160; pass++) {
        mix_after_pass();
        if (pass <= 149 || pass >= 152) {
            EXPECT_EQ(control.is_throttle_mix_min(), pass >= 152) << pass;
        }
    }
}

TEST_F(RateLoop, LetsTheMixerRaiseTheAverageThrottleTowardHoverByTheMix)
{
    // max(c, c * max(0, 1 - mix) + 0.5 * mix) with c the throttle kept to 0..1, and the result kept to 0..1.
    const struct {
        float mix, throttle, average_max;
    } cases[] = {
        {0.5f, 0.5f, 0.5f}, {0.1f, 0.2f, 0.23f}, {0.1f, 0.8f, 0.8f},   {0.8f, 0.4f, 0.48f}, {1.5f, 0.6f, 0.75f},
        {4, 0.2f, 1},       {0.5f, 1.5f, 1},     {0.5f, -0.3f, 0.25f}, {0.05f, 0, 0.05f}, // the least mix is 0.1
    };
    for (const auto& row : cases) {
        rig.params.set("ATC_THR_MIX_MAX", row.mix);
        control.set_throttle_mix_max();
        for (int pass = 0; pass < 2000; pass++) {
            control.rate_controller_run();
        }
        control.set_throttle_out(row.throttle, false, 2);
        EXPECT_NEAR(motors.get_throttle_avg_max(), row.average_max, 1e-5)
            << "mix " << row.mix << ", throttle " << row.throttle;
    }
}

TEST_F(RateLoop, EasesTheDepthHoldLeanLimitTowardTheTiltThatTheThrottleCanHold)
{
    // The limit follows acos(throttle / (0.8 * thrust maximum)) through a first-order lag of ATC_ANG_LIM_TC, 1 s.
    const float lag = DT_S / (DT_S + 1);
    const auto limit_deg_after = [&](float throttle, int passes) {
        for (int pass = 0; pass < passes; pass++) {
            control.set_throttle_out(throttle, false, 2);
        }
        return control.get_althold_lean_angle_max() / 100;
    };
    spool(QX_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    ASSERT_FLOAT_EQ(motors.get_throttle_thrust_max(), 1);

    const double holdable_deg = degrees(std::acos(0.4 / 0.8));
    EXPECT_NEAR(limit_deg_after(0.4f, 200), holdable_deg * (1 - std::pow(1 - lag, 200)), 0.05);
    EXPECT_NEAR(limit_deg_after(0.4f, 400), holdable_deg * (1 - std::pow(1 - lag, 600)), 0.05);
    const double reached_deg = holdable_deg * (1 - std::pow(1 - lag, 600));
    EXPECT_NEAR(limit_deg_after(0.9f, 100), reached_deg * std::pow(1 - lag, 100), 0.05) << "no tilt is left";

    rig.params.set("ATC_ANG_LIM_TC", 0);
    EXPECT_NEAR(limit_deg_after(0.2f, 1), degrees(std::acos(0.2 / 0.8)), 0.01) << "without a lag";

    // Shut down, the motors have no thrust to spare: the limit drops at once, whatever the lag, to the least that is
    // reported, 10 degrees.
    rig.params.set("ATC_ANG_LIM_TC", 1);
    spool(QX_Motors::DesiredSpoolState::SHUT_DOWN);
    ASSERT_EQ(motors.get_throttle_thrust_max(), 0);
    EXPECT_EQ(limit_deg_after(0.2f, 1), 10);
}

TEST_F(RateLoop, DrivesTheMotorsAndLogsTheRootsOfTheFilteredSquaresOfItsTerms)
{
    // No shaping and no filters, so that each term is its gain times the error or the error's rate of change.
    rig.params.set({{"ATC_ACCEL_R_MAX", 0},
                    {"ATC_ACCEL_P_MAX", 0},
                    {"ATC_ACCEL_Y_MAX", 0},
                    {"ATC_RAT_RLL_FLTT", 0},
                    {"ATC_RAT_RLL_FLTD", 0},
                    {"ATC_RAT_PIT_FLTT", 0},
                    {"ATC_RAT_PIT_FLTD", 0},
                    {"ATC_RAT_YAW_FLTT", 0},
                    {"ATC_RAT_YAW_FLTD", 0},
                    {"ATC_RAT_PIT_D", 0.03f},
                    {"ATC_RAT_YAW_D", 0.002f}});
    CapturedLog log;
    const auto logged = [&](const char* label) {
        control.control_monitor_log();
        return log.all("CTRL").back()[label];
    };
    // The hull is held still, so the gyro keeps one small reading.
    const Vector3d gyro = view.get_gyro_latest().to_double();

    // The yaw term's filtered square, worked out alongside: yaw P and D of a yaw rate error that changes by a step a
    // pass.
    double yaw_square = 0;
    const auto pass = [&](float roll_cds, float pitch_cds, float yaw_cds, float yaw_step_cds) {
        control.input_rate_bf_roll_pitch_yaw_2(roll_cds, pitch_cds, yaw_cds);
        control.rate_controller_run();
        const double yaw = 0.18 * (radians(yaw_cds / 100.0) - gyro.z) + 0.002 * radians(yaw_step_cds / 100.0) / DT_S;
        yaw_square = 0.99 * yaw_square + 0.01 * yaw * yaw;
    };

    // Steady rates of 20, -10 and 15 degrees a second: the squares fill as 1 - 0.99^n.
    for (int n = 0; n < 100; n++) {
        pass(2000, -1000, 1500, 0);
    }
    const double filled = std::sqrt(1 - std::pow(0.99, 100));
    EXPECT_NEAR(logged("RMSRollP"), 0.135 * std::abs(radians(20.0) - gyro.x) * filled, 1e-6);
    EXPECT_NEAR(logged("RMSPitchP"), 0.135 * std::abs(radians(-10.0) - gyro.y) * filled, 1e-6);
    EXPECT_NEAR(logged("RMSYaw"), 0.18 * std::abs(radians(15.0) - gyro.z) * filled, 1e-6);
    EXPECT_NEAR(logged("RMSRollD"), 0, 1e-6);
    EXPECT_NEAR(logged("RMSPitchD"), 0, 1e-6);
    // Shut down, the motors are at every limit, which holds each integrator at 0: they take the P terms alone.
    ASSERT_TRUE(motors.limit.roll && motors.limit.pitch && motors.limit.yaw);
    EXPECT_NEAR(motors.get_roll(), 0.135 * (radians(20.0) - gyro.x), 1e-6);
    EXPECT_NEAR(motors.get_pitch(), 0.135 * (radians(-10.0) - gyro.y), 1e-6);
    EXPECT_NEAR(motors.get_yaw(), 0.18 * (radians(15.0) - gyro.z), 1e-6);

    // Rates that grow by 20 and 10 degrees a second each second, and a yaw rate that falls by 40.
    for (int n = 1; n <= 1000; n++) {
        pass(2000 + 10 * n, -1000 - 5 * n, 1500 - 20 * n, -20);
    }
    EXPECT_NEAR(logged("RMSRollD"), 0.01 * radians(20.0), 1e-5);
    EXPECT_NEAR(logged("RMSPitchD"), 0.03 * radians(10.0), 1e-5);
    EXPECT_NEAR(logged("RMSYaw"), std::sqrt(yaw_square), 1e-4);
}

} // namespace
