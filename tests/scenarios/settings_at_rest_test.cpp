// Calibration values inside their bounds that would still move the hull: the gyro offsets, where the depth sensor and
// the IMU sit, and the sticks' calibration, given by every route that a user has, judged by the hull and the station.

#include "core/math/vector3.h"
#include "core/param/param.h"
#include "mavlink/messages/global_position_int.h"
#include "tests/support/dive.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test {
namespace {

double heading_change_deg(double from_deg, double to_deg)
{
    return std::fabs(std::remainder(to_deg - from_deg, 360.0));
}

/// The depth that the station is told, metres.
double station_depth_m(Dive& dive)
{
    return -dive.next<mavlink_global_position_int_t>().relative_alt * 1e-3;
}

void store(const char* name, const Vector3f& value)
{
    qx_var_type type{};
    static_cast<QX_ParamVector3f*>(QX_Param::find(name, &type))->set_and_save(value);
}

/// What the console has printed since the vehicle began to start.
struct ConsoleRecorder {
    ConsoleRecorder()
    {
        console().on_write = [this](std::span<const uint8_t> bytes) { printed.append(bytes.begin(), bytes.end()); };
    }
    ~ConsoleRecorder() { console().on_write = nullptr; }

    int times_printed(const std::string& text) const
    {
        int times = 0;
        for (size_t at = printed.find(text); at != std::string::npos; at = printed.find(text, at + 1)) {
            times++;
        }
        return times;
    }

    std::string printed;
};

enum class Route { STATION, DEFAULTS_FILE, STORED };

/// A hull left at rest whose gyro offset is wrong by a third of a radian a second, within what a gyro can be off by.
struct WrongOffset {
    const char* route_name;
    Route route;
};

class WrongGyroOffset : public testing::TestWithParam<WrongOffset> {};

TEST_P(WrongGyroOffset, KeepsTheHullFromArmingAndTurning)
{
    constexpr float WRONG_RADS = 0.3f;
    const Route route = GetParam().route;
    if (route == Route::STORED) {
        Dive::earlier([] {
            Dive dive({}, {.gnss = true});
            store("INS_GYROFFS", {0, 0, WRONG_RADS});
            dive.run(1s);
        });
    }
    const Settings settings = route == Route::DEFAULTS_FILE ? Settings{{"INS_GYROFFS_Z", WRONG_RADS}} : Settings{};
    Dive dive(settings, {.gnss = true});
    if (route == Route::STATION) {
        ASSERT_EQ(dive.answer_to_set("INS_GYROFFS_Z", WRONG_RADS), WRONG_RADS);
        dive.run(1s);
    }
    ASSERT_EQ(dive.param("INS_GYROFFS_Z"), WRONG_RADS);

    dive.set_mode(control_mode_t::STABILIZE);
    const double heading_deg = dive.hull().yaw_deg();
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_FAILED);
    dive.run(8s);
    EXPECT_TRUE(dive.heard("PreArm: Gyros read a turn of 17.2 deg/s at rest"));
    EXPECT_FALSE(dive.armed());
    EXPECT_TRUE(dive.thrusters_stopped());
    EXPECT_LT(heading_change_deg(heading_deg, dive.hull().yaw_deg()), 2);
}

INSTANTIATE_TEST_SUITE_P(Routes, WrongGyroOffset,
                         testing::Values(WrongOffset{"Station", Route::STATION},
                                         WrongOffset{"DefaultsFile", Route::DEFAULTS_FILE},
                                         WrongOffset{"Stored", Route::STORED}),
                         [](const auto& info) { return std::string(info.param.route_name); });

class OrdinaryGyroOffsets : public testing::TestWithParam<float> {};

// A gyro a degree a second off its calibration, as a cold one is, with the vehicle's checks and with none.
TEST_P(OrdinaryGyroOffsets, LetAHullAtRestArm)
{
    Dive dive({{"ARMING_CHECK", GetParam()}, {"INS_GYROFFS_X", 0.017f}, {"INS_GYROFFS_Z", -0.017f}}, {.gnss = true});
    dive.arm();
    EXPECT_FALSE(dive.heard("Gyros read a turn"));
}

INSTANTIATE_TEST_SUITE_P(Checks, OrdinaryGyroOffsets, testing::Values(448.0f, 0.0f));

TEST(RestingGyros, AStoredOffsetBeyondAnyGyrosIsSetAsideAndSaidOnce)
{
    Dive::earlier([] {
        Dive dive({}, {.gnss = true});
        store("INS_GYROFFS", {0, 0, 0.45f});
        store("INS_POS1", {0, 0, 5});
        dive.run(1s);
    });
    const ConsoleRecorder console;
    Dive dive({}, {.gnss = true});
    EXPECT_EQ(dive.param("INS_GYROFFS_Z"), 0);
    EXPECT_EQ(dive.param("INS_POS1_Z"), 0);
    for (const std::string text :
         {"INS_GYROFFS_Z stored 0.45 set aside, 0 used", "INS_POS1_Z stored 5 set aside, 0 used"}) {
        EXPECT_EQ(dive.times_heard(text), 1) << text;
        EXPECT_EQ(console.times_printed(text + "\n"), 1) << text;
    }
}

TEST(DepthSettings, AreHeldInDepthHoldAndTheStationIsToldTheValueInForce)
{
    Dive dive({}, {.gnss = true});
    EXPECT_EQ(dive.answer_to_set("BARO_ALT_OFFSET", 3.5f), 0) << "beyond where a sensor sits on a hull";
    EXPECT_EQ(dive.answer_to_set("INS_POS1_Z", 2.5f), 0);
    dive.arm();
    dive.hold_depth(3);
    const double depth_m = dive.hull().depth_m();

    for (const auto& [name, value] :
         {std::pair{"BARO_ALT_OFFSET", 3.0f}, {"INS_POS1_Z", 2.0f}, {"BARO_SPEC_GRAV", 1.3f}}) {
        dive.forget();
        const float in_force = dive.param(name);
        EXPECT_EQ(dive.answer_to_set(name, value), in_force) << name;
        EXPECT_TRUE(dive.heard(std::string("Param write denied (") + name + ")")) << name;
    }
    dive.run(10s);
    EXPECT_NEAR(dive.hull().depth_m(), depth_m, 0.2);
    EXPECT_NEAR(station_depth_m(dive), dive.hull().depth_m(), 0.2);

    // On the bench, what a mounting needs is taken.
    dive.disarm();
    EXPECT_EQ(dive.answer_to_set("BARO_ALT_OFFSET", 0.5f), 0.5f);
    EXPECT_EQ(dive.answer_to_set("INS_POS1_Z", 0.2f), 0.2f);
    EXPECT_EQ(dive.answer_to_set("BARO_SPEC_GRAV", 1.024f), 1.024f);
}

/// A stick's stored calibration that no radio gives, or a trim beyond its ends, with the joystick at rest.
struct StoredStick {
    const char* name;
    int16_t value;
    const char* refusal;
};

class StoredStickCalibration : public testing::TestWithParam<StoredStick> {};

TEST_P(StoredStickCalibration, NeitherArmsNorDrivesTheHull)
{
    const StoredStick& stick = GetParam();
    Dive::earlier([&] {
        Dive dive({}, {.gnss = true});
        qx_var_type type{};
        static_cast<QX_ParamInt16*>(QX_Param::find(stick.name, &type))->set_and_save(stick.value);
        dive.run(1s);
    });
    Dive dive({}, {.gnss = true});
    dive.set_mode(control_mode_t::STABILIZE);
    const sim::Vector position_m = dive.hull().position_m();
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_FAILED);
    dive.run(5s);
    EXPECT_TRUE(dive.heard(stick.refusal)) << stick.name;
    EXPECT_TRUE(dive.thrusters_stopped());
    EXPECT_LT((dive.hull().position_m() - position_m).length(), 0.3);
}

INSTANTIATE_TEST_SUITE_P(Sticks, StoredStickCalibration,
                         testing::Values(StoredStick{"RC5_TRIM", 32767, "PreArm: Forward radio trim above max"},
                                         StoredStick{"RC6_TRIM", -32768, "PreArm: Lateral radio trim below min"},
                                         StoredStick{"RC5_TRIM", 2100, "PreArm: Forward radio trim above max"},
                                         StoredStick{"RC6_MIN", 1600, "PreArm: Lateral radio min too high"},
                                         StoredStick{"RC8_TRIM", 3000, "PreArm: RC8_MAX is less than RC8_TRIM"}),
                         [](const auto& info) {
                             return std::string(info.param.name) + "_" + std::to_string(info.index);
                         });

/// A stick's trim between its ends but off the centre that the joystick sends at rest, set by the station on the bench.
struct OffCentreTrim {
    const char* name;
    int16_t value;
    control_mode_t mode;
    const char* refusal;
};

class OffCentreStickTrim : public testing::TestWithParam<OffCentreTrim> {};

TEST_P(OffCentreStickTrim, NeitherArmsNorDrivesTheHull)
{
    const OffCentreTrim& trim = GetParam();
    Dive dive({}, {.gnss = true});
    ASSERT_EQ(dive.answer_to_set(trim.name, trim.value), trim.value);
    dive.set_mode(trim.mode);
    const sim::Vector position_m = dive.hull().position_m();
    const double heading_deg = dive.hull().yaw_deg();
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_FAILED);
    dive.run(8s);
    EXPECT_TRUE(dive.heard(trim.refusal)) << trim.name;
    EXPECT_TRUE(dive.thrusters_stopped());
    EXPECT_LT((dive.hull().position_m() - position_m).length(), 0.3);
    EXPECT_LT(heading_change_deg(heading_deg, dive.hull().yaw_deg()), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Sticks, OffCentreStickTrim,
    testing::Values(OffCentreTrim{"RC4_TRIM", 1600, control_mode_t::STABILIZE, "PreArm: Yaw radio trim off centre"},
                    OffCentreTrim{"RC4_TRIM", 1480, control_mode_t::MANUAL, "PreArm: Yaw radio trim off centre"},
                    OffCentreTrim{"RC6_TRIM", 1540, control_mode_t::STABILIZE, "PreArm: Lateral radio trim off centre"},
                    OffCentreTrim{"RC5_TRIM", 1420, control_mode_t::ALT_HOLD, "PreArm: Forward radio trim off centre"},
                    OffCentreTrim{"RC2_TRIM", 1560, control_mode_t::MANUAL, "PreArm: Roll radio trim off centre"}),
    [](const auto& info) { return std::string(info.param.name) + "_" + std::to_string(info.index); });

} // namespace
} // namespace test
