// Settings that no working vehicle has, given from outside or found in storage, are refused or used so that they turn
// nothing and blind nothing: the hull keeps its heading, the station sees the true one, and the vehicle arms.

#include "core/param/param.h"
#include "core/param/value.h"
#include "mavlink/messages/attitude.h"
#include "mavlink/messages/param_set.h"
#include "mavlink/messages/param_value.h"
#include "sensors/inertial/imu/imu.h"
#include "tests/support/dive.h"
#include "tests/support/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace test {
namespace {

using enum control_mode_t;

/// The value that the vehicle answers a station's PARAM_SET with, or NaN unless it answers once.
/// How far the station's heading is from the hull's, degrees.
double heading_error_deg(Dive& dive)
{
    const auto attitude = dive.next<mavlink_attitude_t>();
    return std::remainder(attitude.yaw / sim::RADIANS_PER_DEGREE - dive.hull().yaw_deg(), 360);
}

/// Stores the values as an earlier build or a damaged file may have left them: unchecked.
void store_unchecked(const Settings& settings)
{
    Dive::earlier([&] {
        const Dive dive({}, {.gnss = true});
        for (const auto& [name, value] : settings) {
            qx_var_type type = VarType_None;
            QX_Param* const param = QX_Param::find(name.c_str(), &type);
            ASSERT_NE(param, nullptr) << name;
            assign_truncated(*param, type, value);
            param->save(true);
        }
    });
}

/// Armed in STABILIZE, the hull turns by the stick and the station sees it turn.
void expect_steered(Dive& dive)
{
    dive.arm();
    dive.set_mode(STABILIZE);
    dive.run(2s);
    const double heading_deg = dive.hull().yaw_deg();
    dive.sticks.r = 1000;
    dive.run(3s);
    dive.sticks.r = 0;
    dive.run(2s);
    EXPECT_GT(std::fabs(std::remainder(dive.hull().yaw_deg() - heading_deg, 360)), 20);
    EXPECT_NEAR(heading_error_deg(dive), 0, 5);
}

TEST(ImuUse, TheLastImuInUseIsNotSetAside)
{
    Dive dive({}, {.gnss = true});
    ASSERT_EQ(QX::ins().get_gyro_count(), 1);
    dive.arm();
    dive.set_mode(STABILIZE);
    dive.run(2s);
    const double heading_deg = dive.hull().yaw_deg();

    EXPECT_EQ(dive.answer_to_set("INS_USE", 0), 1);
    EXPECT_TRUE(dive.heard("Param write denied (INS_USE)"));
    EXPECT_EQ(dive.answer_to_set("INS_USE2", 0), 0) << "there is no second IMU to set aside";
    EXPECT_EQ(dive.answer_to_set("INS_USE", 1), 1);
    dive.run(10s);
    EXPECT_NEAR(std::remainder(dive.hull().yaw_deg() - heading_deg, 360), 0, 3);
    EXPECT_NEAR(heading_error_deg(dive), 0, 3);
}

TEST(ImuUse, AStoredZeroForTheOnlyImuLeavesItInUse)
{
    store_unchecked({{"INS_USE", 0}});
    Dive dive({}, {.gnss = true});
    EXPECT_EQ(dive.param("INS_USE"), 0);
    expect_steered(dive);
}

TEST(Orientations, OnesThatNameNoRotationAreRefused)
{
    Dive dive({}, {.gnss = true});
    for (const char* name : {"AHRS_ORIENTATION", "COMPASS_ORIENT", "COMPASS_ORIENT2"}) {
        for (const float orientation : {-1.0f, -128.0f, 42.0f, 99.0f, 101.0f, 127.0f}) {
            EXPECT_EQ(dive.answer_to_set(name, orientation), 0) << name << " " << orientation;
            EXPECT_TRUE(dive.heard(std::string("Param write denied (") + name + ")")) << name;
        }
    }
    // The last of the fixed ones, and the custom one, are orientations.
    EXPECT_EQ(dive.answer_to_set("COMPASS_ORIENT3", 41), 41);
    EXPECT_EQ(dive.answer_to_set("COMPASS_ORIENT3", 100), 100);
    EXPECT_EQ(dive.answer_to_set("COMPASS_ORIENT3", 0), 0);
    expect_steered(dive);
}

TEST(Orientations, StoredOnesThatNameNoRotationTurnNothing)
{
    store_unchecked({{"AHRS_ORIENTATION", 127}, {"COMPASS_EXTERNAL", 1}, {"COMPASS_ORIENT", -128}});
    Dive dive({}, {.gnss = true}); // which would fail at its end on an internal error
    dive.run(5s);
    EXPECT_NEAR(heading_error_deg(dive), 0, 5);
    expect_steered(dive);
}

/// How many of the four bytes of a float stand in the parameter area.
int times_stored(float value)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &value, sizeof bytes);
    const auto& image = storage().bytes;
    int found = 0;
    for (auto at = image.begin(); (at = std::search(at, image.end(), bytes, bytes + 4)) != image.end(); ++at) {
        found++;
    }
    return found;
}

TEST(StoredSettings, FloatsThatAreNotFiniteLeaveTheDefaultsAndTheVehicleArms)
{
    const float not_a_number = std::bit_cast<float>(0x7FC0'1234U); // easy to find in the file
    const char* const names[] = {"EK3_GYRO_P_NSE", "EK3_ACC_P_NSE", "EK3_ALT_M_NSE", "JS_GAIN_MIN", "JS_GAIN_MAX"};
    Settings settings;
    for (const char* name : names) {
        settings.emplace_back(name, name[1] == 'K' ? not_a_number : INFINITY);
    }
    settings.emplace_back("INS_HNTCH_FREQ", -INFINITY);
    store_unchecked(settings);
    ASSERT_EQ(times_stored(not_a_number), 3);

    Dive dive({{"INS_HNTCH_ENABLE", 1}}, {.gnss = true});
    for (const auto& [name, value] : settings) {
        EXPECT_TRUE(std::isfinite(dive.param(name.c_str()))) << name;
    }
    expect_steered(dive);
}

} // namespace
} // namespace test
