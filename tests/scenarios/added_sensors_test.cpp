// Sensors that the standard vehicle lacks, each fitted to a running one.

#include <gtest/gtest.h>

#include "core/nmea/nmea_printf.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/dal/dal.h"
#include "mavlink/messages/attitude.h"
#include "mavlink/messages/global_position_int.h"
#include "mavlink/messages/gps_raw_int.h"
#include "mavlink/messages/vfr_hud.h"
#include "sensors/inertial/airspeed/test/chips.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/external_ahrs/test/unit.h"
#include "tests/support/dive.h"
#include "tests/support/serial_port.h"

namespace {

using test::Dive;

// The same number appears in both tests' SERIAL5_PROTOCOL settings and in the gyro's expected id,
// so a change here must be made there too.
constexpr uint8_t PORT = 5;

TEST(ExternalUnit, FeedsEverySensorAndStandsInForTheEstimator)
{
    // Static, because the unit's thread outlives the test.
    static VectorNavUnit unit;
    // Static, so that the spawned loop can read it without a capture. Clearing it ends that loop,
    // which is how the test unplugs the unit.
    static bool connected = true;
    const auto plug_in = [](test::SimulatedBoard&, test::TempFolder&) {
        test::spawn([] {
            // A step of 20 ms gives 50 main packets a second, and every tenth step, 200 ms, a
            // secondary one. The unit's own clock advances by the same 20 ms.
            for (int tick = 0; connected; tick++) {
                unit.gps_time_ms += 20;
                test::serial(PORT).feed(unit.main_packet());
                if (tick % 10 == 0) {
                    test::serial(PORT).feed(unit.secondary_packet());
                }
                test::run_for(20ms);
            }
        });
    };
    Dive dive({{"EAHRS_TYPE", 1}, {"SERIAL5_PROTOCOL", 36}, {"AHRS_EKF_TYPE", 11}, {"GPS_TYPE", 21}},
              {.wait_for_estimator = false, .prepare = plug_in});
    dive.run(10s);

    // The factor 8 lifts the port number above the lowest three bits: 0x320106 + 40 = 0x32012E for
    // port 5.
    EXPECT_EQ(dive.param("INS_GYR_ID"), 0x320106 + 8 * PORT);
    EXPECT_EQ(QX::ins().get_gyro_count(), 2);
    EXPECT_NEAR(QX::ins().get_accel(0).z, -9.81, 0.01);
    EXPECT_EQ(QX::baro().get_pressure(0), 96500);
    EXPECT_EQ(QX::baro().get_temperature(0), 31.5f);
    bool field_arrived = false;
    // Which slot the unit's compass takes is left open, so one match among them is enough.
    for (uint8_t i = 0; i < QX::compass()->get_count(); i++) {
        field_arrived |= (QX::compass()->get_field(i) - Vector3f(10, -210, 430)).length() < 0.1f;
    }
    EXPECT_TRUE(field_arrived);
    const auto fix = dive.next<mavlink_gps_raw_int_t>();
    EXPECT_EQ(fix.lat, 472'500'000);
    EXPECT_EQ(fix.eph, 75);
    EXPECT_EQ(fix.epv, 125);
    EXPECT_EQ(fix.satellites_visible, 14);

    // The hull itself heads north, and is somewhere else.
    unit.latitude_deg = 47.5;
    dive.run(1s);
    // The hull's own yaw would be near zero, so a quarter turn can only have come from the unit.
    EXPECT_NEAR(dive.next<mavlink_attitude_t>().yaw, HALF_PI, 0.001);
    EXPECT_EQ(dive.next<mavlink_global_position_int_t>().lat, 475'000'000);
    EXPECT_TRUE(QX::ahrs().healthy());

    connected = false;
    dive.run(1s);
    EXPECT_FALSE(QX::ahrs().healthy());
}

TEST(SpeedLog, ReachesThePilotButNotTheEstimator)
{
    Dive dive({{"ARSPD2_TYPE", 13}, {"ARSPD2_USE", 1}, {"SERIAL5_PROTOCOL", 34}});
    dive.on_pass = [] {
        // Feeding only once the port has been drained keeps unread sentences from piling up.
        if (test::serial(PORT).available() == 0) {
            test::serial(PORT).feed(nmea_format("$WIVHW,,T,,M,2.9,N,5.4,K").text.data());
            test::serial(PORT).feed(nmea_format("$YXMTW,38.5,C").text.data());
        }
    };
    dive.run(1s);
    // The two speeds in the sentence differ slightly: 5.4 km/h / 3.6 = 1.5 m/s, while 2.9 knots
    // would give 1.492 and fail.
    EXPECT_FLOAT_EQ(dive.next<mavlink_vfr_hud_t>().airspeed, 1.5f);
    EXPECT_FLOAT_EQ(dive.named_value("AS2"), 1.5f);
    EXPECT_EQ(QX::baro().get_external_temperature(0), 38.5f);
    float estimate_ms = 0;
    EXPECT_FALSE(QX::ahrs().airspeed_estimate(estimate_ms));
}

TEST(Pitot, IsCorrectedForItsTubesAndReachesTheEstimators)
{
    static PlainChip chip(sdp3x_reply(-400));
    Dive dive({{"ARSPD_TYPE", 6}, {"ARSPD_USE", 1}, {"LOG_DISARMED", 1}, {"LOG_BITMASK", 128}},
              {.prepare = [](test::SimulatedBoard&, test::TempFolder&) { test::attach_i2c(1, 0x21, chip); }});
    EXPECT_NEAR(dive.log().last("ARSP")["RawPress"], -396.7, 4);
    float estimate_ms = 0;
    EXPECT_TRUE(QX::ahrs().airspeed_estimate(estimate_ms));
    // The speed goes with the square root of the pressure's size: 28.12 squared is about 790.7, or
    // 1.993 times 396.7. A pressure 1% off, the 4 allowed above, moves it by half a percent, or
    // 0.14.
    EXPECT_NEAR(estimate_ms, 28.12, 0.15);
    ASSERT_NE(QX::dal().airspeed(), nullptr);
    EXPECT_EQ(QX::dal().airspeed()->get_airspeed(0), estimate_ms);
    EXPECT_TRUE(QX::dal().airspeed()->healthy(0) && QX::dal().airspeed()->use(0));
}

} // namespace
