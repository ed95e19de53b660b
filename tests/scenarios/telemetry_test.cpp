// What the ground station is told, against what the simulated hull and its surroundings really do.

#include "mavlink/enums/mav_sys_status_sensor.h"
#include "mavlink/messages/ahrs2.h"
#include "mavlink/messages/attitude.h"
#include "mavlink/messages/battery_status.h"
#include "mavlink/messages/distance_sensor.h"
#include "mavlink/messages/global_position_int.h"
#include "mavlink/messages/gps_global_origin.h"
#include "mavlink/messages/home_position.h"
#include "mavlink/messages/local_position_ned.h"
#include "mavlink/messages/rangefinder.h"
#include "mavlink/messages/raw_imu.h"
#include "mavlink/messages/rc_channels.h"
#include "mavlink/messages/scaled_imu2.h"
#include "mavlink/messages/scaled_imu3.h"
#include "mavlink/messages/scaled_pressure.h"
#include "mavlink/messages/scaled_pressure2.h"
#include "mavlink/messages/sensor_offsets.h"
#include "mavlink/messages/servo_output_raw.h"
#include "mavlink/messages/set_gps_global_origin.h"
#include "mavlink/messages/sys_status.h"
#include "mavlink/messages/vfr_hud.h"
#include "mavlink/messages/vision_position_estimate.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test {
namespace {

constexpr double DEGREES = 180 / M_PI;

TEST(Telemetry, TellsHowTheHullLiesAndMoves)
{
    Dive dive({}, {.gnss = true, .sounder = true});
    const sim::Hull& hull = dive.hull();
    dive.arm();
    dive.hold_depth(4.0);
    dive.sticks = {.x = 600, .z = 250, .r = -150};
    dive.run(4s);

    const auto attitude = dive.next<mavlink_attitude_t>();
    EXPECT_NEAR(std::remainder(attitude.yaw * DEGREES - hull.yaw_deg(), 360), 0, 5);
    EXPECT_NEAR(attitude.pitch * DEGREES, hull.pitch_deg(), 2);
    EXPECT_NEAR(attitude.yawspeed, hull.rate_rads().z, 0.02);

    const auto global = dive.next<mavlink_global_position_int_t>();
    EXPECT_NEAR(global.relative_alt, -1000 * hull.depth_m(), 300);
    EXPECT_NEAR(global.vx, 100 * hull.velocity_ms().x, 15);
    EXPECT_NEAR(global.vz, 100 * hull.velocity_ms().z, 10);
    EXPECT_NEAR(std::remainder(global.hdg / 100.0 - hull.yaw_deg(), 360), 0, 5);

    const auto hud = dive.next<mavlink_vfr_hud_t>();
    EXPECT_NEAR(hud.climb, -hull.velocity_ms().z, 0.1);
    EXPECT_NEAR(hud.groundspeed, std::hypot(hull.velocity_ms().x, hull.velocity_ms().y), 0.15);
    EXPECT_NEAR(hud.alt, global.alt / 1000.0, 0.2);
    EXPECT_NEAR(dive.next<mavlink_local_position_ned_t>().z, hull.depth_m(), 0.3);
    EXPECT_NEAR(dive.next<mavlink_ahrs2_t>().lat, global.lat, 300);

    EXPECT_NEAR(dive.next<mavlink_rangefinder_t>().distance, sim::BOTTOM_DEPTH_M - hull.depth_m(), 0.3);
    const auto echo = dive.next<mavlink_distance_sensor_t>();
    EXPECT_NEAR(echo.current_distance, 100 * (sim::BOTTOM_DEPTH_M - hull.depth_m()), 30);
    EXPECT_EQ(std::tuple(echo.orientation, echo.max_distance), std::tuple(25, 3200));

    EXPECT_NEAR(dive.next<mavlink_servo_output_raw_t>().servo2_raw, dive.board().pwm_us(2), 15);
    EXPECT_GT(dive.next<mavlink_rc_channels_t>().chan5_raw, 1550);
}

TEST(Telemetry, GivesTheSensorsReadingsInTheProtocolsUnits)
{
    Dive dive;
    sim::World& world = dive.board().world;
    world.battery_volts = 14.5;
    world.battery_amps = 6;
    dive.hull().set_held(true);
    dive.hull().place({0, 0, 10});
    dive.run(3s);

    const auto imu = dive.next<mavlink_raw_imu_t>();
    EXPECT_NEAR(imu.zacc, -1000, 20);
    EXPECT_NEAR(imu.xmag, 1000 * world.magnetic_field_gauss().x, 25);
    EXPECT_NEAR(imu.zmag, 1000 * world.magnetic_field_gauss().z, 25);
    EXPECT_NEAR(dive.next<mavlink_scaled_imu2_t>().zmag, imu.zmag, 25) << "the second compass, without an IMU";
    EXPECT_TRUE(dive.received<mavlink_scaled_imu3_t>().empty());

    EXPECT_NEAR(dive.next<mavlink_scaled_pressure_t>().press_abs, world.enclosure_pressure_pa / 100, 2);
    const auto water = dive.next<mavlink_scaled_pressure2_t>();
    EXPECT_NEAR(water.press_abs, world.water_pressure_pa() / 100, 3);
    EXPECT_NEAR(water.temperature, 100 * world.water_temperature_c, 50);

    const auto status = dive.next<mavlink_sys_status_t>();
    EXPECT_NEAR(status.voltage_battery, 14500, 50);
    EXPECT_NEAR(status.current_battery, 600, 20);
    EXPECT_NEAR(dive.next<mavlink_battery_status_t>().voltages[0], 14500, 50);

    dive.forget();
    dive.run(22s);
    EXPECT_EQ(dive.received<mavlink_sensor_offsets_t>().size(), 4u);
}

TEST(Telemetry, ShowsWhichSensorsAreThereAndWhichHaveFailed)
{
    constexpr uint32_t FITTED = MAV_SYS_STATUS_SENSOR_3D_GYRO | MAV_SYS_STATUS_SENSOR_3D_ACCEL |
                                MAV_SYS_STATUS_SENSOR_3D_MAG | MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE |
                                MAV_SYS_STATUS_SENSOR_BATTERY | MAV_SYS_STATUS_SENSOR_MOTOR_OUTPUTS |
                                MAV_SYS_STATUS_AHRS;
    Dive dive;
    EXPECT_EQ(dive.next<mavlink_sys_status_t>().onboard_control_sensors_health & MAV_SYS_STATUS_AHRS, 0u)
        << "until the accelerometers count as calibrated";
    EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 4}), MAV_RESULT_ACCEPTED);
    dive.run(30s);

    const auto before = dive.next<mavlink_sys_status_t>();
    EXPECT_EQ(before.onboard_control_sensors_enabled & before.onboard_control_sensors_health & FITTED, FITTED);
    EXPECT_EQ(before.onboard_control_sensors_present &
                  (FITTED | MAV_SYS_STATUS_SENSOR_GPS | MAV_SYS_STATUS_SENSOR_VISION_POSITION),
              FITTED);

    dive.board().set_dead("ak09916");
    dive.board().set_dead("mmc5983");
    dive.run(2s);
    const auto after = dive.next<mavlink_sys_status_t>();
    EXPECT_EQ(after.onboard_control_sensors_enabled & ~after.onboard_control_sensors_health & FITTED,
              MAV_SYS_STATUS_SENSOR_3D_MAG);
}

TEST(Origin, IsTakenOnceAndHomeIsReportedWithIt)
{
    Dive dive({{"EK3_SRC1_POSXY", 0}, {"EK3_SRC1_VELXY", 0}, {"EK3_SRC1_VELZ", 0}});
    EXPECT_EQ(dive.command(MAV_CMD_GET_HOME_POSITION), MAV_RESULT_FAILED);

    dive.send(mavlink_set_gps_global_origin_t{1, 950'000'000, 0, 0});
    dive.send(mavlink_set_gps_global_origin_t{1, 470'000'000, 80'000'000, 12'340});
    dive.send(mavlink_set_gps_global_origin_t{1, 100, 200, 300});
    dive.run(1s);
    EXPECT_EQ(dive.command(MAV_CMD_DO_SET_HOME, {0, 0, 0, 0, 47, 8, 10}), MAV_RESULT_ACCEPTED);

    dive.run(1s);
    dive.forget();
    EXPECT_EQ(dive.command(MAV_CMD_GET_HOME_POSITION), MAV_RESULT_ACCEPTED);
    const auto origin = dive.received<mavlink_gps_global_origin_t>().at(0);
    EXPECT_EQ(std::tuple(origin.latitude, origin.longitude, origin.altitude),
              std::tuple(470'000'000, 80'000'000, 12'340));
    const auto home = dive.received<mavlink_home_position_t>().at(0);
    EXPECT_EQ(std::tuple(home.latitude, home.longitude, home.altitude), std::tuple(470'000'000, 80'000'000, 10'000));
}

TEST(ExternalNavigation, ArrivesWithItsErrorsAndResetCounter)
{
    Dive dive({{"VISO_TYPE", 1}, {"LOG_DISARMED", 1}});
    mavlink_vision_position_estimate_t pose{.usec = 77'000'000'000, .x = 1, .y = 2, .z = 3, .reset_counter = 9};
    pose.covariance[6] = 8;
    pose.covariance[20] = 1;
    dive.send(pose);
    dive.run(100ms);

    const LogEntry record = dive.log().last("VISP");
    EXPECT_EQ(std::tuple(record["PX"], record["PY"], record["PZ"], record["Rst"]), std::tuple(1, 2, 3, 9));
    EXPECT_NEAR(record["PErr"], 4, 1e-5);
    EXPECT_NEAR(record["AErr"], 1, 1e-5);
    EXPECT_NEAR(record["CTimeMS"], record["TimeUS"] / 1000, 50);
}

TEST(Calibration, CommandsLevelTheHorizonAndSetCompassOffsets)
{
    Dive dive;
    dive.hull().set_held(true);
    dive.hull().orient(3, -2, 0);
    dive.run(5s);

    EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 2}), MAV_RESULT_ACCEPTED);
    EXPECT_NEAR(dive.param("AHRS_TRIM_X") * DEGREES, 3, 0.5);
    EXPECT_NEAR(dive.param("AHRS_TRIM_Y") * DEGREES, -2, 0.5);

    EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_SET_SENSOR_OFFSETS, {5, 11, 12, 13}), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(dive.param("COMPASS_OFS2_Z"), 13);
}

} // namespace
} // namespace test
