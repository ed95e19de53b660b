/*
 * Drives the visual odometry front end with made-up sender messages and checks what reaches a
 * scripted estimator, the log and the status texts. Each test calls start() to choose a backend,
 * sets what the estimator knows, and then sends poses with see() or speeds with see_speed(). Time
 * moves only through test::run_for, which lets the tests probe timeouts to the millisecond.
 */
#include "sensors/positioning/visual_odometry/visual_odometry.h"

#include "estimation/ahrs/ahrs_dcm.h"
#include "sensors/positioning/visual_odometry/log_records.h"
#include "tests/support/captured_log.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/status_texts.h"

#include <gtest/gtest.h>

namespace {

constexpr float MAVLINK = 1, T265 = 2;

/// An estimator that says what the test tells it to, and keeps what it is given.
struct ScriptedAhrs : QX_AHRS_DCM {
    struct Pose {
        Vector3f position_m;
        Quaternion attitude;
        float position_error_m, angle_error_rad;
        uint32_t time_ms, delay_ms, reset_time_ms;
    };

    // Sets the yaw and its flag for the alignment and the quaternion for the pre-arm check, since
    // the camera's driver reads them through different calls.
    void head(float yaw_deg)
    {
        yaw = radians(yaw_deg);
        _state_flags.yaw_initialised = true;
        attitude.emplace().from_euler(0, 0, yaw);
    }

    bool is_ext_nav_used_for_yaw() const override { return follows_vision; }
    bool get_quaternion(Quaternion& out) const override
    {
        // Without a scripted value the caller's variable is left as it was and the call reports
        // failure, as an estimator with no solution would.
        out = attitude.value_or(out);
        return attitude.has_value();
    }
    bool get_relative_position_NED_origin(Vector3f& out) const override
    {
        out = position_m.value_or(out);
        return position_m.has_value();
    }
    void writeExtNavData(const Vector3f& position, const Quaternion& turn, float position_error, float angle_error,
                         uint32_t time, uint16_t delay, uint32_t reset_time) override
    {
        poses.push_back({position, turn, position_error, angle_error, time, delay, reset_time});
    }
    void writeExtNavVelData(const Vector3f& velocity_ms, float, uint32_t, uint16_t) override
    {
        velocities.push_back(velocity_ms);
    }

    bool follows_vision = false;
    std::optional<Quaternion> attitude;
    std::optional<Vector3f> position_m;
    std::vector<Pose> poses;
    std::vector<Vector3f> velocities;
};

// Compares by the length of the difference, so the tolerance of 0.001 covers all three axes
// together, and prints the actual vector on failure.
testing::AssertionResult near(const Vector3f& actual, const Vector3f& expected)
{
    return testing::AssertionResult((actual - expected).length() < 1e-3f)
           << actual.x << ", " << actual.y << ", " << actual.z;
}

class Vision : public testing::Test {
protected:
    // The parameters must be set before init(), which picks the backend from VISO_TYPE. The second
    // that follows puts the first message of a test at 1000 ms, so a reset time of 0 can only mean
    // that no reset was seen.
    void start(float type, test::Params::Settings settings = {})
    {
        params.set("VISO_TYPE", type);
        params.set(settings);
        vision.init();
        test::run_for(1s);
    }

    // Angles are given in degrees and sent in radians. The one error value serves as both the
    // position and the angle error.
    void see(const Vector3f& at_m, const Vector3f& euler_deg = {}, float error = 0)
    {
        vision.handle_vision_position_estimate(7'000'000'000, 950, at_m.x, at_m.y, at_m.z, radians(euler_deg.x),
                                               radians(euler_deg.y), radians(euler_deg.z), error, error, reset_counter);
    }

    void see_speed(const Vector3f& velocity_ms)
    {
        vision.handle_vision_speed_estimate(0, 950, velocity_ms, reset_counter);
    }

    std::string prearm_failure() const
    {
        char reason[50] = {};
        return vision.pre_arm_check(reason, sizeof(reason)) ? "none" : reason;
    }

    LogEntry logged() const { return log.all<VisionPositionRecord>().back(); }

    test::StatusTexts texts;
    CapturedLog log;
    ScriptedAhrs ahrs;
    QX_VisualOdom vision;
    // Declared after vision, which it refers to, and so destroyed before it.
    test::Params params{"VISO", vision};
    uint8_t reset_counter = 0;
};

TEST_F(Vision, IsHealthyOnlyWhileEnabledAndHeard)
{
    // Type 3 counts as enabled, but init() creates nothing for it, so the pose is dropped.
    start(3);
    see({1, 2, 3});
    EXPECT_EQ(prearm_failure(), "not healthy") << "an unknown type has no backend";

    start(MAVLINK);
    EXPECT_EQ(prearm_failure(), "not healthy");
    // A speed alone is enough to make the sensor healthy.
    see_speed({1, 0, 0});
    test::run_for(299ms);
    EXPECT_EQ(prearm_failure(), "none");
    // The message is now 301 ms old, past the limit of 300.
    test::run_for(2ms);
    EXPECT_FALSE(vision.healthy());

    // Switching the type to 0 takes effect without init(): the backend still exists but is no
    // longer reached, and the pre-arm check passes because nothing is enabled.
    params.set("VISO_TYPE", 0);
    see({1, 2, 3});
    EXPECT_FALSE(vision.healthy());
    EXPECT_EQ(prearm_failure(), "none");
    EXPECT_TRUE(ahrs.poses.empty());
}

TEST_F(Vision, PassesOnScaledPosesWithBoundedErrorsAndTheTimeOfAReset)
{
    start(MAVLINK, {{"VISO_SCALE", 2}, {"VISO_DELAY_MS", -5}, {"VISO_YAW_M_NSE", 0.1}});
    // The floors are the default position noise of 0.2 and the yaw noise of 0.1 set above; the
    // ceilings are 100 m and 1.5 rad. An error of 1 lies between them on both counts and passes
    // unchanged.
    for (const auto& [stated, position_error, angle_error] :
         {std::tuple(0.01f, 0.2f, 0.1f), {NAN, 0.2f, 0.1f}, {1, 1, 1}, {500, 100, 1.5f}}) {
        see({1, 2, 3}, {10, 20, -30}, stated);
        EXPECT_EQ(ahrs.poses.back().position_error_m, position_error) << stated;
        EXPECT_EQ(ahrs.poses.back().angle_error_rad, angle_error) << stated;
    }
    const ScriptedAhrs::Pose pose = ahrs.poses.back();
    EXPECT_TRUE(near(pose.position_m, {2, 4, 6}));
    // The delay of -5 saturates to 0 in the unsigned getter, and the reset time is 0 because the
    // counter has not changed.
    EXPECT_EQ((std::array{pose.time_ms, pose.delay_ms, pose.reset_time_ms}), (std::array{950u, 0u, 0u}));
    EXPECT_TRUE(near(Vector3f(logged()["Roll"], logged()["Pitch"], logged()["Yaw"]), {10, 20, -30}));
    EXPECT_EQ(logged()["RTimeUS"], 7e9);

    reset_counter = 1;
    see({});
    test::run_for(100ms);
    vision.handle_vision_position_estimate(0, 0, 0, 0, 1, Quaternion(), reset_counter);
    // The second pose comes at 1100 ms with the same counter, so it still carries the time of the
    // change, 1000 ms. It uses the quaternion overload, which applies the scale as well.
    EXPECT_EQ(ahrs.poses.back().reset_time_ms, 1000u);
    EXPECT_TRUE(near(ahrs.poses.back().position_m, {0, 0, 2}));
}

TEST_F(Vision, ACameraIsTurnedToTheVehiclesHeadingWithoutAJump)
{
    start(T265);
    see({5, 0, 1}, {0, 0, -10});
    EXPECT_NEAR(logged()["Yaw"], 350, 1e-3) << "the vehicle has no heading yet";

    ahrs.head(90.5);
    // A pose with a NaN must not use up the pending alignment; the finite one after it does, and
    // only one text appears.
    see({NAN, 0, 0});
    see({5, 0, 1});
    EXPECT_EQ(texts.all(), std::vector<std::string>{"VisOdom: yaw shifted 90 to 90 deg"});
    EXPECT_TRUE(near(ahrs.poses.back().position_m, {5, 0, 1}));

    ahrs.head(180);
    ahrs.follows_vision = true;
    vision.align_sensor_to_vehicle();
    see({5, 0, 1});
    EXPECT_NEAR(logged()["Yaw"], 90.5, 1e-3) << "a heading that came from the camera is no reference";

    ahrs.follows_vision = false;
    see({5, 0, 1});
    EXPECT_EQ(texts.count("VisOdom: yaw shifted 89 to"), 1u);
    // The trim is now 180 degrees and the correction (10, 0, 0), so (7, 1, 1) turns to (-7, -1, 1)
    // and lands at (3, -1, 1). The speed is turned but not shifted.
    see({7, 1, 1});
    see_speed({1, 0, 0.5});
    EXPECT_TRUE(near(ahrs.poses.back().position_m, {3, -1, 1}));
    EXPECT_TRUE(near(ahrs.velocities.back(), {-1, 0, 0.5}));
}

TEST_F(Vision, ACameraIsShiftedOntoTheEstimatedPositionAxisByAxis)
{
    start(T265);
    // The request outlives the first pose, which finds no estimate, and is met by the next one
    // that does.
    vision.align_position_to_ahrs(true, false);
    see({1, 2, 3});
    EXPECT_TRUE(near(ahrs.poses.back().position_m, {1, 2, 3})) << "there is no estimate yet";

    ahrs.position_m = {10, 20, 30};
    see({1, 2, 3});
    // The correction is (9, 18, 0) by now, so a metre of camera motion north shows as a metre
    // north of the estimate.
    see({2, 2, 3});
    EXPECT_TRUE(near(ahrs.poses.back().position_m, {11, 20, 3}));

    vision.align_position_to_ahrs(false, true);
    see({2, 2, 3});
    EXPECT_TRUE(near(ahrs.poses.back().position_m, {11, 20, 30}));
}

TEST_F(Vision, ACameraIsOnlyLoggedForASecondAfterItsReset)
{
    start(T265);
    reset_counter = 1;
    see({});
    // Exactly 1000 ms after the reset both kinds are still held back; one more millisecond
    // releases them.
    test::run_for(1000ms);
    see({});
    see_speed({});
    EXPECT_EQ(ahrs.poses.size() + ahrs.velocities.size(), 0u);
    EXPECT_EQ(logged()["Ign"], 1);
    EXPECT_EQ(log.all<VisionVelocityRecord>().back()["Ign"], 1);

    test::run_for(1ms);
    // The speed goes first, to show that it can end the period without waiting for a pose.
    see_speed({});
    see({});
    EXPECT_EQ(ahrs.poses.size() + ahrs.velocities.size(), 2u);
    EXPECT_EQ(logged()["Ign"], 0);
    EXPECT_NE(ahrs.poses.back().reset_time_ms, 0u);
}

TEST_F(Vision, ACameraMustAgreeWithTheAttitudeAsItIsMounted)
{
    start(T265, {{"VISO_ORIENT", float(Rotation::ROLL_90)}});
    // With the camera rolled by 90 degrees, a camera roll of 90 means a level vehicle.
    see({}, {90, 0, 0});
    EXPECT_EQ(prearm_failure(), "waiting for AHRS attitude");

    ahrs.head(40);
    // The first pose aligns the yaw to 40 degrees, so later ones are judged against it. A roll of
    // 99 is 9 degrees off and passes, 102 is 12 off, and a yaw of 15 shows up whole.
    const std::pair<Vector3f, const char*> cases[] = {{{90, 0, 0}, "none"},
                                                      {{99, 0, 0}, "none"},
                                                      {{102, 0, 0}, "roll/pitch diff 12.0 deg (>10)"},
                                                      {{90, 0, 15}, "yaw diff 15.0 deg (>10)"}};
    for (const auto& [euler_deg, failure] : cases) {
        see({}, euler_deg);
        EXPECT_EQ(prearm_failure(), failure);
    }
}

} // namespace
