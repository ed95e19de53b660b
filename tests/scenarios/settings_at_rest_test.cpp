// Calibration values inside their bounds that would still move the hull: the gyro offsets, where the depth sensor and
// the IMU sit, and the sticks' and the throttle's calibration, given by every route that a user has, judged by the hull
// and the station.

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

/// The joystick at rest, the vehicle asked to arm in a mode that takes the throttle, and the hull watched for 8 s.
void expect_refused_and_still(Dive& dive, control_mode_t mode)
{
    dive.set_mode(mode);
    const double depth_m = dive.hull().depth_m();
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_FAILED);
    dive.run(8s);
    EXPECT_TRUE(dive.heard("PreArm: Throttle radio calibration off centre"));
    EXPECT_FALSE(dive.armed());
    EXPECT_TRUE(dive.thrusters_stopped());
    EXPECT_LT(std::abs(dive.hull().depth_m() - depth_m), 0.3);
}

/// A throttle calibration whose reading at the joystick's rest lies off neutral, and a mode in which it would move the
/// hull: the throttle's trim and ends at their defaults of 1100, 1100 and 1900 µs but where a row says.
struct LopsidedThrottle {
    const char* name;
    Settings calibration;
    control_mode_t mode;
};

class LopsidedThrottleCalibration : public testing::TestWithParam<LopsidedThrottle> {};

// Each would climb or sink the hull with the stick at rest: the surface holds a climb, so those are seen at the
// thrusters, and a sinking one in the depth as well.
TEST_P(LopsidedThrottleCalibration, NeitherArmsNorDrivesTheHull)
{
    Dive dive({}, {.gnss = true});
    for (const auto& [name, value] : GetParam().calibration) {
        ASSERT_EQ(dive.answer_to_set(name.c_str(), value), value) << name;
    }
    expect_refused_and_still(dive, GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(
    Throttle, LopsidedThrottleCalibration,
    testing::Values(
        // Reads 2/3 at rest: full climb in MANUAL, and in depth hold the middle of the ends at 1400 µs as well.
        LopsidedThrottle{"Max1700", {{"RC3_MAX", 1700}}, control_mode_t::MANUAL},
        // Reads 1/2 from its trim, but depth hold counts from the middle of the ends, 1600 µs.
        LopsidedThrottle{"Min1300", {{"RC3_MIN", 1300}}, control_mode_t::ALT_HOLD},
        // A trim below the minimum is only remarked on, yet reads 5/9 at rest.
        LopsidedThrottle{"Trim1000", {{"RC3_TRIM", 1000}}, control_mode_t::STABILIZE},
        // Reads -1/2 at rest, full thrust down.
        LopsidedThrottle{"Reversed", {{"RC3_REVERSED", 1}}, control_mode_t::MANUAL},
        // 20 µs, 2.5 % of the travel: without a dead band, depth hold sinks 12 cm/s.
        LopsidedThrottle{"Max1920", {{"RC3_MAX", 1920}, {"RC3_DZ", 0}}, control_mode_t::ALT_HOLD},
        // Reads 0.515 at rest, 3 % of full thrust up in MANUAL, which the middle of the ends at 1509 µs all but cancels
        // in the climbs of depth hold and CIRCLE.
        LopsidedThrottle{
            "Max1877", {{"RC3_MIN", 1141}, {"RC3_MAX", 1877}, {"PILOT_SPEED_UP", 300}}, control_mode_t::MANUAL},
        // Depth hold would ask for 6 cm/s, but CIRCLE takes the reading itself as the control: 11 cm/s down.
        LopsidedThrottle{"Max1910", {{"RC3_MAX", 1910}, {"RC3_DZ", 0}}, control_mode_t::CIRCLE}),
    [](const auto& info) { return std::string(info.param.name); });

enum class ThrottleRoute { STATION, SCRIPT, PARAMETER_FILE, DEFAULTS_FILE, STORED };

struct LopsidedThrottleRoute {
    const char* name;
    ThrottleRoute route;
};

class LopsidedThrottleBy : public testing::TestWithParam<LopsidedThrottleRoute> {};

/// A script that sets RC3_MAX as the vehicle starts, by param:set or as an uploaded parameter file.
std::string setting_script(ThrottleRoute route, int max_us)
{
    const std::string value = std::to_string(max_us);
    if (route == ThrottleRoute::SCRIPT) {
        return "gcs:send_text(6, 'set ' .. tostring(param:set('RC3_MAX', " + value + ")))";
    }
    return R"(
        local entry = string.char(2, (#'RC3_MAX' - 1) << 4) .. 'RC3_MAX' .. string.pack('<i2', )" +
           value + R"()
        local out = io.open('@PARAM/param.pck', 'wb')
        out:write(string.pack('<I2I2I2', 0x671B, 1, 6 + #entry) .. entry)
        gcs:send_text(6, 'set ' .. tostring(out:close())))";
}

// With RC3_MIN at 1100 µs, the middle of the ends lies at 1600 and the throttle reads 0.4 at rest: depth hold sinks at
// full speed, and MANUAL with a fifth of the downward thrust.
TEST_P(LopsidedThrottleBy, NeitherArmsNorSinksTheHull)
{
    constexpr int MAX_US = 2100;
    const ThrottleRoute route = GetParam().route;
    if (route == ThrottleRoute::STORED) {
        Dive::earlier([] {
            Dive dive({}, {.gnss = true});
            dive.set_param("RC3_MAX", MAX_US);
            dive.run(1s);
        });
    }
    Settings settings;
    DiveOptions options{.gnss = true};
    if (route == ThrottleRoute::DEFAULTS_FILE) {
        settings = {{"RC3_MAX", MAX_US}};
    } else if (route == ThrottleRoute::SCRIPT || route == ThrottleRoute::PARAMETER_FILE) {
        settings = {{"SCR_ENABLE", 1}};
        options.prepare = [route](SimulatedBoard&, TempFolder& folder) {
            folder.write("scripts/throttle.lua", setting_script(route, MAX_US));
        };
    }
    Dive dive(settings, options);
    if (route == ThrottleRoute::STATION) {
        ASSERT_EQ(dive.answer_to_set("RC3_MAX", MAX_US), MAX_US);
    } else if (route == ThrottleRoute::SCRIPT || route == ThrottleRoute::PARAMETER_FILE) {
        ASSERT_TRUE(dive.run_until([&] { return dive.heard("set "); }, 10s));
        ASSERT_TRUE(dive.heard("set true"));
    }
    ASSERT_EQ(dive.param("RC3_MAX"), MAX_US);
    expect_refused_and_still(dive, control_mode_t::ALT_HOLD);
}

INSTANTIATE_TEST_SUITE_P(Routes, LopsidedThrottleBy,
                         testing::Values(LopsidedThrottleRoute{"Station", ThrottleRoute::STATION},
                                         LopsidedThrottleRoute{"Script", ThrottleRoute::SCRIPT},
                                         LopsidedThrottleRoute{"ParameterFile", ThrottleRoute::PARAMETER_FILE},
                                         LopsidedThrottleRoute{"DefaultsFile", ThrottleRoute::DEFAULTS_FILE},
                                         LopsidedThrottleRoute{"Stored", ThrottleRoute::STORED}),
                         [](const auto& info) { return std::string(info.param.name); });

class CentredThrottleCalibration : public testing::TestWithParam<Settings> {};

// Within a hundredth of the travel of reading neutral at rest, as the default and calibrations a few microseconds
// from it: the vehicle arms, and depth hold keeps its depth with the stick at rest.
TEST_P(CentredThrottleCalibration, ArmsAndHoldsDepthAtRest)
{
    Dive dive(GetParam(), {.gnss = true});
    dive.arm();
    EXPECT_FALSE(dive.heard("Throttle radio"));
    dive.hold_depth(3);
    const double depth_m = dive.hull().depth_m();
    dive.run(10s);
    EXPECT_NEAR(dive.hull().depth_m(), depth_m, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Throttle, CentredThrottleCalibration,
                         testing::Values(Settings{}, Settings{{"RC3_MAX", 1906}},
                                         Settings{{"RC3_MIN", 1094}, {"RC3_TRIM", 1094}}));

} // namespace
} // namespace test
