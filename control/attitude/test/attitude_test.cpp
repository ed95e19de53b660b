#include "control/attitude/attitude_dovra.h"
#include "control/motors/motors_6dof.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/ahrs/test/rig.h"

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

} // namespace
