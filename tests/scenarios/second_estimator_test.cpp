// The vehicle on EKF2 alone. Its mission is a row of the Navigation suite.

#include "mavlink/messages/ekf_status_report.h"
#include "mavlink/messages/vision_position_estimate.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test {
namespace {

using enum control_mode_t;

// Puts the three switches that leave EKF2 as the sole estimator behind the caller's own settings.
// The list is taken by value, so the append changes a copy.
Settings on_ekf2(Settings settings = {})
{
    settings.insert(settings.end(), {{"EK2_ENABLE", 1}, {"AHRS_EKF_TYPE", 2}, {"EK3_ENABLE", 0}});
    return settings;
}

// Asks for the message and lets 200 ms pass for it to arrive, then reads the newest one. back()
// needs at least one report to be there.
uint16_t reported_flags(Dive& dive)
{
    dive.command(MAV_CMD_REQUEST_MESSAGE, {mavlink_ekf_status_report_t::ID});
    dive.run(200ms);
    return dive.received<mavlink_ekf_status_report_t>().back().flags;
}

TEST(SecondEstimator, HoldsDepthAndHeadingAndSpeaksForItself)
{
    Dive dive(on_ekf2());
    dive.arm();
    dive.hold_depth(5);
    const double depth_m = dive.hull().depth_m(), heading_deg = dive.hull().yaw_deg();
    dive.hull().set_buoyancy(10);
    dive.sticks.x = 400;
    dive.run(30s);
    EXPECT_NEAR(dive.hull().depth_m(), depth_m, 0.1);
    // remainder() folds the difference into -180 to 180, so a start at 359 and an end at 1 count
    // as 2 degrees apart, not 358.
    EXPECT_NEAR(std::remainder(dive.hull().yaw_deg() - heading_deg, 360), 0, 3);

    EXPECT_TRUE(dive.heard("EKF2 IMU0 tilt alignment complete") && dive.heard("AHRS: EKF2 active"));
    EXPECT_FALSE(dive.heard("EKF3"));
    // 0xA5 sets bits 0, 2, 5 and 7, in the order the text names them. The whole word is compared,
    // so an extra flag fails as well as a missing one.
    EXPECT_EQ(reported_flags(dive), 0xA5) << "attitude, vertical velocity, depth, constant position";

    const DecodedLog log = dive.log();
    EXPECT_EQ(log.error(), "");
    EXPECT_NEAR(log.last("NKF1")["PD"], depth_m, 0.2);
    for (const char* name : {"NKF2", "NKF3", "NKF4", "NKF5", "NKQ", "NKT"}) {
        EXPECT_GT(log.count(name), 0u) << name;
    }
    EXPECT_EQ(log.count("XKF1") + log.count("NKF0"), 0u);
}

TEST(SecondEstimator, HoldsPositionAgainAfterTwelveSecondsWithoutExternalNavigation)
{
    constexpr uint16_t ABSOLUTE_POSITION = 1 << 4;
    Dive dive(on_ekf2({{"EK2_GPS_TYPE", 3}, {"VISO_TYPE", 1}}));
    bool reports = true;
    // The closure keeps its own send time, hence mutable. That time stands still while reports are
    // off, so the first pass after the outage sends at once.
    dive.on_pass = [&, next = now()]() mutable {
        if (now() >= next && reports) {
            next = now() + 100ms;
            const sim::Vector position = dive.hull().position_m();
            dive.send(mavlink_vision_position_estimate_t{
                .usec = uint64_t(now() / 1us), .x = float(position.x), .y = float(position.y), .z = float(position.z)});
        }
    };
    dive.run(5s);
    EXPECT_TRUE(dive.heard("EKF2 IMU0 is using external nav data"));
    dive.arm();
    dive.hold_depth(3);

    reports = false;
    dive.run(12s);
    EXPECT_FALSE(reported_flags(dive) & ABSOLUTE_POSITION);
    EXPECT_FALSE(dive.try_mode(POSHOLD));

    reports = true;
    dive.run(5s);
    dive.set_mode(POSHOLD);
    // Taken in the new mode but before the current starts, so the distance checked below is the
    // drift under that current.
    const sim::Vector held = dive.hull().position_m();
    dive.hull().set_current_east(0.3);
    dive.run(40s);
    EXPECT_LT(std::hypot(dive.hull().north_m() - held.x, dive.hull().east_m() - held.y), 0.3);
    EXPECT_NEAR(dive.hull().depth_m(), held.z, 0.2);
}

} // namespace
} // namespace test
