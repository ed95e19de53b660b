// The temperature correction and the accelerometers' calibration, given by a station on the bench inside their bounds:
// a vehicle whose corrected sensors, at rest, read a turn or anything but gravity does not arm, and one whose
// calibration a working sensor could have arms and holds its depth.

#include "core/param/param.h"
#include "mavlink/messages/attitude.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

namespace test {
namespace {

double heading_change_deg(double from_deg, double to_deg)
{
    return std::fabs(std::remainder(to_deg - from_deg, 360.0));
}

struct WrongCalibration {
    const char* name;
    Settings values;
    const char* refusal;

    friend void PrintTo(const WrongCalibration& calibration, std::ostream* out) { *out << calibration.name; }
};

class WrongImuCalibration : public testing::TestWithParam<WrongCalibration> {};

TEST_P(WrongImuCalibration, KeepsTheHullFromArmingAndMoving)
{
    Dive dive({{"INS_TCAL1_ENABLE", 1}}, {.gnss = true});
    dive.run(2s);
    for (const auto& [name, value] : GetParam().values) {
        ASSERT_EQ(dive.answer_to_set(name.c_str(), value), value) << name;
    }
    dive.set_mode(control_mode_t::ALT_HOLD);
    const double heading_deg = dive.hull().yaw_deg();
    const double depth_m = dive.hull().depth_m();
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_FAILED);
    dive.run(8s);
    EXPECT_TRUE(dive.heard(GetParam().refusal)) << testing::PrintToString(dive.texts());
    EXPECT_FALSE(dive.armed());
    EXPECT_TRUE(dive.thrusters_stopped());
    EXPECT_LT(heading_change_deg(heading_deg, dive.hull().yaw_deg()), 2);
    EXPECT_NEAR(dive.hull().depth_m(), depth_m, 0.3);
}

INSTANTIATE_TEST_SUITE_P(
    Bench, WrongImuCalibration,
    testing::Values(
        // Each coefficient alone corrects the gyro by a third of a radian a second 5 °C from 35 °C.
        WrongCalibration{"GyroDriftZ", {{"INS_TCAL1_GYR1_Z", 6e4f}}, "PreArm: Gyros read a turn of"},
        WrongCalibration{"GyroDriftX", {{"INS_TCAL1_GYR1_X", -6e4f}}, "PreArm: Gyros read a turn of"},
        WrongCalibration{"AccelDriftZ", {{"INS_TCAL1_ACC1_Z", 3e5f}}, "PreArm: Accels read"},
        WrongCalibration{"AccelOffsetZ", {{"INS_ACCOFFS_Z", 1.5f}}, "PreArm: Accels read 11.3 m/s/s at rest, not 9.8"},
        WrongCalibration{"AccelOffsetUp", {{"INS_ACCOFFS_Z", -1.5f}}, "PreArm: Accels read 8.3 m/s/s at rest, not 9.8"},
        WrongCalibration{"AccelScaleZ", {{"INS_ACCSCAL_Z", 1.2f}}, "PreArm: Accels read 11.8 m/s/s at rest"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImuCalibrationBounds, RefuseWhatNoWorkingAccelerometerNeeds)
{
    Dive dive({{"INS_TCAL1_ENABLE", 1}}, {.gnss = true});
    for (const auto& [name, value] : {std::pair{"INS_ACCOFFS_Z", 9.81f},
                                      {"INS_ACCOFFS_X", -2.0f},
                                      {"INS_TCAL1_ACC1_Z", 1.96e6f},
                                      {"INS_TCAL1_GYR1_X", 1e5f}}) {
        const float in_force = dive.param(name);
        EXPECT_EQ(dive.answer_to_set(name, value), in_force) << name;
        EXPECT_TRUE(dive.heard(std::string("Param write denied (") + name + ")")) << name;
    }
}

/// The station's heading against the hull's, once it has had a second to say it.
void expect_station_sees_the_heading(Dive& dive)
{
    dive.forget();
    dive.run(1s);
    const auto attitude = dive.next<mavlink_attitude_t>();
    EXPECT_LT(heading_change_deg(attitude.yaw / sim::RADIANS_PER_DEGREE, dive.hull().yaw_deg()), 10);
}

class StoredImuCalibration : public testing::TestWithParam<WrongCalibration> {};

// Stored by an older build or another program, the same values keep the hull from arming; put right by the station,
// the estimate starts again from the calibration in force, so the station's heading is the hull's and the vehicle
// arms.
TEST_P(StoredImuCalibration, KeepsTheHullFromArmingUntilPutRight)
{
    Dive::earlier([] {
        Dive dive({{"INS_TCAL1_ENABLE", 1}}, {.gnss = true});
        for (const auto& [name, value] : GetParam().values) {
            qx_var_type type{};
            QX_Param* const param = QX_Param::find(name.c_str(), &type);
            param->set_float(value, type);
            param->save(true);
        }
        dive.run(1s);
    });
    Dive dive({{"INS_TCAL1_ENABLE", 1}}, {.gnss = true});
    dive.run(5s);
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_FAILED);
    EXPECT_TRUE(dive.heard(GetParam().refusal)) << testing::PrintToString(dive.texts());
    for (const auto& [name, value] : GetParam().values) {
        ASSERT_EQ(dive.answer_to_set(name.c_str(), name.find("SCAL") != std::string::npos ? 1 : 0),
                  name.find("SCAL") != std::string::npos ? 1 : 0);
    }
    dive.run(6s);
    expect_station_sees_the_heading(dive);
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_ACCEPTED)
        << testing::PrintToString(dive.texts());
}

INSTANTIATE_TEST_SUITE_P(
    Stored, StoredImuCalibration,
    testing::Values(WrongCalibration{"GyroDriftX", {{"INS_TCAL1_GYR1_X", -6.9e4f}}, "PreArm: Gyros read a turn of"},
                    WrongCalibration{"AccelDriftZ", {{"INS_TCAL1_ACC1_Z", 3e5f}}, "PreArm: Accels read"},
                    WrongCalibration{"AccelOffsetZ", {{"INS_ACCOFFS_Z", 1.5f}}, "PreArm: Accels read"},
                    WrongCalibration{"AccelScaleZ", {{"INS_ACCSCAL_Z", 1.2f}}, "PreArm: Accels read"}),
    [](const auto& info) { return std::string(info.param.name); });

class OrdinaryImuCalibration : public testing::TestWithParam<Settings> {};

// What a working sensor's calibration gives, and a scale of 0 as a station writes back from an uncalibrated vehicle:
// the vehicle arms and depth hold keeps the depth and the heading with the sticks at rest.
TEST_P(OrdinaryImuCalibration, ArmsAndHoldsTheHull)
{
    Dive dive({{"INS_TCAL1_ENABLE", 1}}, {.gnss = true});
    dive.run(2s);
    for (const auto& [name, value] : GetParam()) {
        ASSERT_EQ(dive.answer_to_set(name.c_str(), value), value) << name;
    }
    dive.arm();
    EXPECT_FALSE(dive.heard("Accels read"));
    dive.hold_depth(2);
    const double heading_deg = dive.hull().yaw_deg();
    const double depth_m = dive.hull().depth_m();
    dive.run(10s);
    EXPECT_NEAR(dive.hull().depth_m(), depth_m, 0.3);
    EXPECT_LT(heading_change_deg(heading_deg, dive.hull().yaw_deg()), 5);
}

INSTANTIATE_TEST_SUITE_P(Bench, OrdinaryImuCalibration,
                         testing::Values(Settings{{"INS_ACCSCAL_Z", 0}}, Settings{{"INS_ACCOFFS_Z", 0.2f}},
                                         Settings{{"INS_TCAL1_GYR1_Z", 500}, {"INS_TCAL1_ACC1_Z", 2000}}));

} // namespace
} // namespace test
