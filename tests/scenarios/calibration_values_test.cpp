// The stored calibrations of the sensors and the settings of the depth sensor, as a station, a script or a file may set
// them at any moment, judged by where the hull goes and what the station sees.

#include "core/math/vector3.h"
#include "core/param/param.h"
#include "mavlink/messages/attitude.h"
#include "mavlink/messages/global_position_int.h"
#include "mavlink/messages/param_set.h"
#include "mavlink/messages/param_value.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test {
namespace {

double heading_change_deg(double from_deg, double to_deg)
{
    return std::fabs(std::remainder(to_deg - from_deg, 360.0));
}

/// Whether the station's heading is a number, and within a few degrees of the hull's.
bool heading_true(Dive& dive)
{
    const double station_deg = dive.next<mavlink_attitude_t>().yaw / sim::RADIANS_PER_DEGREE;
    return std::isfinite(station_deg) && heading_change_deg(station_deg, dive.hull().yaw_deg()) < 3;
}

/// On the pilot's cue, as the script at the end of a dive's start-up that a user has added.
constexpr const char* SETTING_SCRIPT = R"(
    local function set()
        local gyro = param:set('INS_GYROFFS_Z', 0.3)
        local iron = param:set('COMPASS_ODI_X', 1)
        gcs:send_text(6, string.format('set %s %s', tostring(gyro), tostring(iron)))
    end
    local function wait()
        if param:get('SCR_USER1') == 0 then return wait, 50 end
        set()
    end
    return wait())";

TEST(CalibrationValues, StayInADiveWhoeverSetsThemAndTheHeadingWithThem)
{
    Dive dive({{"SCR_ENABLE", 1}, {"INS_TCAL1_ENABLE", 1}},
              {.gnss = true, .prepare = [](SimulatedBoard&, TempFolder& folder) {
                   folder.write("scripts/setting.lua", SETTING_SCRIPT);
               }});
    dive.arm();
    dive.set_mode(control_mode_t::STABILIZE);
    dive.sticks.x = 500;
    dive.run(3s);
    const double heading_deg = dive.hull().yaw_deg();

    const std::pair<const char*, float> settings[] = {
        {"COMPASS_ODI_X", 1},
        {"COMPASS_DIA_Y", 1.1f},
        {"COMPASS_SCALE", 1.2f},
        {"COMPASS_MOT_Z", 100},
        {"INS_GYROFFS_Z", 0.3f},
        {"INS_ACCOFFS_X", 0.5f},
        {"INS_ACCSCAL_Y", 1.1f},
        // The drift that a temperature calibration finds, here a third of a radian a second between the temperatures.
        {"INS_TCAL1_GYR1_Z", 1e4f},
        {"INS_GYR1_CALTEMP", 60},
        // The level, which the hull would take at once.
        {"AHRS_TRIM_X", 0.15f},
        {"INS_POS1_Z", -1},
    };
    for (const auto& [name, value] : settings) {
        const float in_force = dive.param(name);
        EXPECT_EQ(dive.answer_to_set(name, value), in_force) << name;
        EXPECT_TRUE(dive.heard(std::string("Param write denied (") + name + ")")) << name;
    }
    dive.set_param("SCR_USER1", 1);
    EXPECT_TRUE(dive.run_until([&] { return dive.heard("set false false"); }, 2s));

    dive.run(8s);
    EXPECT_LT(heading_change_deg(heading_deg, dive.hull().yaw_deg()), 5);
    EXPECT_TRUE(heading_true(dive));
    EXPECT_LT(std::fabs(dive.hull().roll_deg()), 3);
}

TEST(CalibrationValues, ThatNoCalibrationGivesAreRefusedAndTheVehicleStaysAsItWas)
{
    Dive dive({}, {.gnss = true});
    const std::pair<const char*, float> settings[] = {
        {"INS_GYROFFS_X", -3.4e38f}, {"INS_GYROFFS_Y", 0.6f},  {"INS_ACCSCAL_Z", 0.5f}, {"INS_ACC2OFFS_X", 3.4e38f},
        {"COMPASS_DIA_Y", 3.4e38f},  {"COMPASS_ODI_Z", -1.5f}, {"COMPASS_SCALE2", 9},   {"COMPASS_MOT_X", -3.4e38f},
    };
    for (const auto& [name, value] : settings) {
        const float in_force = dive.param(name);
        EXPECT_EQ(dive.answer_to_set(name, value), in_force) << name;
        EXPECT_TRUE(dive.heard(std::string("Param write denied (") + name + ")")) << name;
    }
    dive.run(3s);
    EXPECT_TRUE(heading_true(dive));
    dive.arm();

    // What a calibration gives is taken as before, once disarmed.
    dive.disarm();
    EXPECT_EQ(dive.answer_to_set("COMPASS_ODI_X", 0.05f), 0.05f);
    EXPECT_EQ(dive.answer_to_set("INS_GYROFFS_Z", 0.01f), 0.01f);
}

/// As a station restores a vehicle's saved parameters, through the files that a script writes too: the compass's
/// offsets beyond the default limit, and the limit raised for them further on, as the vehicle lists them.
constexpr const char* RESTORING_SCRIPT = R"(
    local function entry(name, value)
        return string.char(4, (#name - 1) << 4) .. name .. string.pack('<f', value)
    end
    local function restore()
        local entries = entry('COMPASS_OFS_X', 1200) .. entry('COMPASS_OFFS_MAX', 1500)
        local file = string.pack('<I2I2I2', 0x671B, 2, 6 + #entries) .. entries
        local out = io.open('@PARAM/param.pck', 'wb')
        out:write(file)
        gcs:send_text(6, string.format('restored %s', tostring(out:close())))
    end
    local function wait()
        if param:get('SCR_USER1') == 0 then return wait, 50 end
        restore()
    end
    return wait())";

TEST(CalibrationValues, ASavedFileThatRaisesTheOffsetLimitIsTakenWithTheOffsetsWithinIt)
{
    Dive dive({{"SCR_ENABLE", 1}}, {.prepare = [](SimulatedBoard&, TempFolder& folder) {
                  folder.write("scripts/restoring.lua", RESTORING_SCRIPT);
              }});
    ASSERT_EQ(dive.param("COMPASS_OFFS_MAX"), 1000);
    dive.set_param("SCR_USER1", 1);
    EXPECT_TRUE(dive.run_until([&] { return dive.heard("restored true"); }, 2s));
    EXPECT_FALSE(dive.heard("Param write denied"));
    EXPECT_EQ(dive.param("COMPASS_OFFS_MAX"), 1500);
    EXPECT_EQ(dive.param("COMPASS_OFS_X"), 1200);
}

TEST(CalibrationValues, ThatAnEarlierBuildStoredAndNoCalibrationGivesAreNotUsed)
{
    constexpr float INERTIAL_CHECK = 1 << 4;
    const Settings checked{{"ARMING_CHECK", INERTIAL_CHECK}};
    Dive::earlier([&] {
        Dive dive(checked, {.gnss = true});
        dive.allow_internal_errors = true;
        qx_var_type type{};
        static_cast<QX_ParamVector3f*>(QX_Param::find("COMPASS_DIA", &type))->set_and_save(Vector3f(1, 3.4e38f, 1));
        static_cast<QX_ParamVector3f*>(QX_Param::find("INS_GYROFFS", &type))->set_and_save(Vector3f(-3.4e38f, 0, 0));
        dive.run(1s);
    });
    Dive dive(checked, {.gnss = true});
    EXPECT_TRUE(heading_true(dive));
    EXPECT_EQ(dive.param("COMPASS_DIA_Y"), 1) << "as a compass that was never calibrated has";
    EXPECT_EQ(dive.param("INS_GYROFFS_X"), 0);
    dive.forget();
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_FAILED);
    dive.run(1s);
    EXPECT_TRUE(dive.heard("Gyros not calibrated"));

    // A calibration, of the accelerometers too as none was stored, makes the vehicle ready.
    dive.hull().set_held(true);
    EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {1}), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 4}), MAV_RESULT_ACCEPTED);
    dive.hull().set_held(false);
    dive.run(1s);
    dive.forget();
    dive.arm();
    EXPECT_TRUE(heading_true(dive));
}

} // namespace
} // namespace test

namespace test {
namespace {

/// The depth that the station is told, metres.
double station_depth_m(Dive& dive)
{
    return -dive.next<mavlink_global_position_int_t>().relative_alt * 1e-3;
}

TEST(DepthSensorSettings, AnAltitudeOffsetBeyondAnySensorsIsRefusedAndOneSetBackLeavesTheDepthTrue)
{
    Dive dive({}, {.gnss = true});
    EXPECT_EQ(dive.answer_to_set("BARO_ALT_OFFSET", 3.4e38f), 0);
    EXPECT_TRUE(dive.heard("Param write denied (BARO_ALT_OFFSET)"));
    EXPECT_EQ(dive.answer_to_set("BARO_ALT_OFFSET", 3), 3);
    dive.run(10s);
    dive.set_param("BARO_ALT_OFFSET", 0);
    dive.arm();
    dive.hold_depth(3);
    dive.run(30s);
    EXPECT_NEAR(station_depth_m(dive), dive.hull().depth_m(), 0.2);
    EXPECT_TRUE(std::isfinite(dive.hull().depth_m()));
}

TEST(DepthSensorSettings, TheDepthSensorKeepsTheZeroOfItsSurfaceWhateverIsPrimaryAndWhateverIsCalibrated)
{
    Dive dive({}, {.gnss = true});
    const float surface_pa = dive.param("BARO2_GND_PRESS");
    dive.arm();
    dive.hold_depth(3.2);
    const double depth_m = dive.hull().depth_m();
    EXPECT_EQ(dive.answer_to_set("BARO_PRIMARY", 0), 1);
    EXPECT_TRUE(dive.heard("Param write denied (BARO_PRIMARY)"));
    dive.run(10s);
    EXPECT_EQ(dive.param("BARO2_GND_PRESS"), surface_pa);
    EXPECT_NEAR(dive.hull().depth_m(), depth_m, 0.2);
    EXPECT_NEAR(station_depth_m(dive), dive.hull().depth_m(), 0.2);

    // Held at depth, as by a tether or a diver. The calibration is refused, and the station is told so: taken for a
    // success, the depth that it leaves would pass for one measured from here.
    dive.hull().set_held(true);
    dive.disarm();
    dive.set_param("BARO_ALT_OFFSET", 0.1f);
    dive.forget();
    EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 1}), MAV_RESULT_TEMPORARILY_REJECTED);
    dive.run(1s);
    EXPECT_TRUE(dive.heard("Depth sensor under water: reference kept"));
    EXPECT_FALSE(dive.heard("calibration complete"));
    EXPECT_EQ(dive.param("BARO2_GND_PRESS"), surface_pa);
    EXPECT_EQ(dive.param("BARO_ALT_OFFSET"), 0.1f) << "the offset from its surface, too";
    dive.run(10s);
    EXPECT_NEAR(station_depth_m(dive), dive.hull().depth_m(), 0.2);
}

} // namespace
} // namespace test
