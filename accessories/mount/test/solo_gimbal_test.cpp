#include "accessories/mount/solo_gimbal/controller.h"
#include "estimation/ahrs/ahrs_navekf.h"
#include "gcs/wire.h"
#include "mavlink/messages/param_request_list.h"
#include "mavlink/messages/param_set.h"
#include "mavlink/messages/param_value.h"
#include "tests/support/captured_log.h"
#include "tests/support/clock.h"
#include "tests/support/mavlink_peer.h"

#include <gtest/gtest.h>

namespace test {
namespace {

using Ekf = SoloGimbalEKF;
using Sets = std::vector<std::pair<std::string, float>>;

constexpr double STEP = 1e-6;

QuaternionD turned(QuaternionD attitude, const Vector3d& turn)
{
    const double angle = turn.length();
    const Vector3d axis = angle > 0 ? turn * (std::sin(angle / 2) / angle) : Vector3d();
    return attitude * QuaternionD(std::cos(angle / 2), axis.x, axis.y, axis.z);
}

const QuaternionD ATTITUDE = turned({}, {0.3, -0.7, 2.0});

TEST(SoloGimbalEkf, TransitionMatrixMatchesFiniteDifferences)
{
    const Vector3d turn(0.02, -0.01, 0.03);
    const Vector3d delta_velocity(0.03, -0.02, -0.1);
    const QuaternionD nominal = turned(ATTITUDE, turn);
    const auto F =
        Ekf::transition_matrix(turn.to_float(), nominal.rotation_matrix().to_float(), delta_velocity.to_float());

    for (unsigned column = 0; column < Ekf::STATE_COUNT; column++) {
        Vector3d error[3]; // attitude, velocity and bias
        error[column / 3][column % 3] = STEP;
        const QuaternionD attitude = turned(turned(ATTITUDE, error[0]), turn - error[2]);
        const QuaternionD difference = nominal.inverse() * attitude;
        const Vector3d after[] = {Vector3d(difference.q2, difference.q3, difference.q4) * 2,
                                  error[1] + attitude * delta_velocity - nominal * delta_velocity, error[2]};
        for (unsigned row = 0; row < Ekf::STATE_COUNT; row++) {
            EXPECT_NEAR(F[row][column], after[row / 3][row % 3] / STEP, 3e-4) << row << ", " << column;
        }
    }
}

TEST(SoloGimbalEkf, HeadingJacobianMatchesFiniteDifferences)
{
    const Vector3d field(200, -80, 400);
    const auto heading = [&](const Vector3d& error) {
        const Vector3d ned = turned(ATTITUDE, error) * field;
        return std::atan2(ned.y, ned.x);
    };
    const auto H = Ekf::heading_jacobian(ATTITUDE.rotation_matrix().to_float(), field.to_float());
    for (unsigned axis = 0; axis < 3; axis++) {
        Vector3d error;
        error[axis] = STEP;
        EXPECT_NEAR(H.value()[axis], (heading(error) - heading({})) / STEP, 1e-4);
    }
    EXPECT_FALSE(Ekf::heading_jacobian(Matrix3f::identity(), {0, 0, 400}));
}

class GimbalParameters : public testing::Test {
protected:
    GimbalParameters()
    {
        mavlink_wire(MAVLINK_COMM_2).open(port);
        mirror.set_channel(MAVLINK_COMM_2);
        mirror.reset();
    }

    void hear(const std::string& name, float value, uint8_t compid = 154)
    {
        mavlink_param_value_t message{.param_value = value};
        mavlink::set_text(message.param_id, name.c_str());
        mirror.handle_param_value(mavlink::as_received(message, 1, compid));
    }

    Sets sets()
    {
        Sets all;
        for (const auto& set : gimbal.take<mavlink_param_set_t>()) {
            all.emplace_back(mavlink::terminated(set.param_id).data(), set.param_value);
        }
        return all;
    }

    void run(Duration duration)
    {
        run_for(duration, 100ms, [&] { mirror.update(); });
    }

    MemoryPort& port = serial(2);
    MavlinkPeer gimbal{port, 1, 154};
    SoloGimbal controller;
    SoloGimbal_Parameters& mirror = controller.parameters();
};

TEST_F(GimbalParameters, AreAskedForSixTimesAndTakenOnlyFromTheGimbal)
{
    CapturedLog log;
    hear("GMB_K_RATE", 2);
    hear("GMB_K_RATE", 9, 190);
    EXPECT_EQ(mirror.get_K_rate(), 2);
    EXPECT_EQ(log.count(LOG_PARM_MSG), 1u);

    run(17s);
    EXPECT_FALSE(mirror.initialized());
    run(10s);
    EXPECT_TRUE(mirror.initialized());
    EXPECT_EQ(gimbal.take<mavlink_param_request_list_t>().size(), 6u);
    EXPECT_NE(console().take_text().find("Gimbal parameter GMB_GN_ACC_X timed out\n"), std::string::npos);
    EXPECT_EQ(mirror.get_accel_gain(), Vector3f(1, 1, 1));

    mirror.set_param(GMB_POS_HOLD, 1);
    mirror.set_param(GMB_K_RATE, 2);
    EXPECT_EQ(sets(), Sets{}) << "one does not exist, and the other has that value";
}

TEST_F(GimbalParameters, SetsAreRepeatedOneAtATimeUntilEchoed)
{
    mirror.set_param(GMB_MAX_TORQUE, 5000);
    mirror.set_param(GMB_POS_HOLD, 1);
    hear("GMB_MAX_TORQUE", 4000);
    sets();
    run(3500ms);
    EXPECT_EQ(sets(), (Sets{{"GMB_POS_HOLD", 1}}));
    hear("GMB_POS_HOLD", 1);
    run(3s);
    EXPECT_EQ(sets(), (Sets{{"GMB_MAX_TORQUE", 5000}}));
    hear("GMB_MAX_TORQUE", 5000);
    run(4s);
    EXPECT_EQ(sets(), Sets{});
}

TEST_F(GimbalParameters, ASetThatFindsTheChannelFullIsSentBeforeTheFlash)
{
    port.limit_tx(0);
    mirror.set_param(GMB_OFF_ACC_X, 0.25f);
    mirror.flash();
    port.limit_tx(std::nullopt);
    run(3500ms);
    EXPECT_EQ(sets(), (Sets{{"GMB_OFF_ACC_X", 0.25f}}));
    hear("GMB_OFF_ACC_X", 0.25f);
    run(100ms);
    EXPECT_EQ(sets(), (Sets{{"GMB_FLASH", 69}}));
    hear("GMB_FLASH", 0.7f);
    EXPECT_TRUE(mirror.flashing());
}

TEST_F(GimbalParameters, AnAccelerometerCalibrationIsStoredInTheGimbal)
{
    QX_AHRS_NavEKF ahrs;
    const auto report = [&](const Vector3f& accel) {
        const Vector3f dv = accel * 0.1f;
        run_for(100ms);
        controller.receive_feedback(MAVLINK_COMM_2, {1, 0, 0.1f, 0, 0, 0, dv.x, dv.y, dv.z});
    };
    EXPECT_EQ(controller._acal_get_calibrator(0), nullptr);
    report({});
    for (const char* name : {"GMB_OFF_ACC_", "GMB_GN_ACC_", "GMB_OFF_GYRO_", "GMB_OFF_JNT_"}) {
        for (const char* axis : {"X", "Y", "Z"}) {
            hear(std::string(name) + axis, 0);
        }
    }
    for (const auto& [name, value] : Sets{{"GMB_K_RATE", 2}, {"GMB_SND_TORQUE", 0}, {"GMB_FLASH", 0}}) {
        hear(name, value);
    }
    report({});
    EXPECT_FALSE(controller._acal_get_ready_to_sample()) << "it has not yet been seen at rest";

    AccelCalibrator& calibrator = *controller._acal_get_calibrator(0);
    calibrator.start(accel_cal_fit_type_t::AXIS_ALIGNED_ELLIPSOID, 6, 0.5f);
    for (unsigned side = 0; side < 6; side++) {
        Vector3f accel(0.3f, 0, 0);
        accel[side / 2] += side % 2 == 0 ? GRAVITY_MSS : -GRAVITY_MSS;
        calibrator.collect_sample();
        for (int i = 0; i < 8; i++) {
            report(accel);
        }
    }
    EXPECT_TRUE(controller._acal_get_ready_to_sample());

    controller._acal_save_calibrations();
    for (const auto& [name, value] : sets()) {
        hear(name, value);
    }
    EXPECT_NEAR(mirror.get_accel_bias().x, 0.3, 0.01);
    EXPECT_NEAR(mirror.get_accel_gain().z, 1, 0.01);
    run(100ms);
    EXPECT_TRUE(controller._acal_get_saving());
    hear("GMB_FLASH", 1);
    EXPECT_FALSE(controller._acal_get_saving());
}

} // namespace
} // namespace test
