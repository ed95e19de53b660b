#include "core/math/crc.h"
#include "mavlink/enums/mav_sys_status_sensor.h"
#include "mavlink/messages/distance_sensor.h"
#include "mavlink/messages/local_position_ned.h"
#include "mavlink/messages/rangefinder.h"
#include "mavlink/messages/set_gps_global_origin.h"
#include "mavlink/messages/sys_status.h"
#include "mavlink/messages/vision_position_delta.h"
#include "mavlink/messages/vision_position_estimate.h"
#include "mavlink/messages/vision_speed_estimate.h"
#include "tests/support/buses.h"
#include "tests/support/dive.h"
#include "tests/support/mission_items.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace test {
namespace {

constexpr uint8_t SOUNDER_PORT = 4;

template <typename Message>
void stream_at_10_hz(Dive& dive)
{
    ASSERT_EQ(dive.command(MAV_CMD_SET_MESSAGE_INTERVAL, {float(Message::ID), 100'000}), MAV_RESULT_ACCEPTED);
}

bool sounder_healthy(Dive& dive)
{
    return (dive.next<mavlink_sys_status_t>().onboard_control_sensors_health & MAV_SYS_STATUS_SENSOR_LASER_POSITION) !=
           0;
}

TEST(EchoSounder, ReportsTheBottomLapsesOnSilenceAndRecoversAfterNoise)
{
    Dive dive({{"LOG_REPLAY", 1}, {"LOG_DISARMED", 1}}, {.sounder = true});
    stream_at_10_hz<mavlink_distance_sensor_t>(dive);
    stream_at_10_hz<mavlink_rangefinder_t>(dive);
    stream_at_10_hz<mavlink_sys_status_t>(dive);
    dive.arm();
    dive.hold_depth(5);
    const auto height_cm = [&] { return 100 * (sim::BOTTOM_DEPTH_M - dive.hull().depth_m()); };

    const auto report = dive.next<mavlink_distance_sensor_t>();
    EXPECT_NEAR(report.current_distance, height_cm(), 5);
    EXPECT_EQ((std::array<int, 4>{report.min_distance, report.max_distance, report.type, report.orientation}),
              (std::array{20, 3200, 1, 25}));
    EXPECT_NEAR(dive.next<mavlink_rangefinder_t>().distance, height_cm() / 100, 0.05);
    EXPECT_TRUE(sounder_healthy(dive));
    EXPECT_NEAR(dive.log().last("RRNI")["Dist"], height_cm(), 5) << "the estimator sees it too";

    dive.board().sounder.dead = true;
    dive.on_pass = [] { serial(SOUNDER_PORT).feed({0x55, 'K', 'Z', 0xFF, 0xFF}); };
    dive.run(1200ms);
    dive.forget();
    dive.run(3s);
    EXPECT_TRUE(dive.received<mavlink_distance_sensor_t>().empty());
    EXPECT_FALSE(sounder_healthy(dive));

    dive.on_pass = nullptr;
    dive.board().sounder.dead = false;
    dive.run(1500ms);
    EXPECT_TRUE(sounder_healthy(dive));
    EXPECT_NEAR(dive.next<mavlink_distance_sensor_t>().current_distance, height_cm(), 5);
}

TEST(RangeFinder, TakesDistancesFromTheLinkAndRefusesToArmWithASensorMissing)
{
    Dive dive({{"RNGFND1_TYPE", 10}, {"RNGFND2_TYPE", 23}, {"ARMING_CHECK", 1}});
    stream_at_10_hz<mavlink_distance_sensor_t>(dive);
    dive.send(mavlink_distance_sensor_t{.current_distance = 345, .orientation = 25}, 1, 193);
    EXPECT_EQ(dive.next<mavlink_distance_sensor_t>().current_distance, 345);

    EXPECT_NE(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_ACCEPTED);
    dive.run(2s);
    EXPECT_TRUE(dive.heard("Rangefinder 2 was not detected"));
}

/// An infrared rangefinder on the sensor bus that looks down at the bottom, and loses every fourth echo.
class FlickeringRanger : public sim::Chip {
public:
    static constexpr uint8_t ADDRESS = 0x31;

    ~FlickeringRanger() override { detach_i2c(BUS, ADDRESS); }

    void fit(const sim::Hull& hull)
    {
        _hull = &hull;
        attach_i2c(BUS, ADDRESS, *this);
    }

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override
    {
        constexpr uint8_t IDENTITY = 0xA1;
        constexpr uint16_t NO_ECHO = 0xFFFF;
        if (send.size() == 1 && send[0] == 0x01 && receive.size() == 1) {
            receive[0] = IDENTITY;
        } else if (receive.size() == 3) {
            const bool lost = ++_measurements % 4 == 0;
            lost_echoes += lost ? 1 : 0;
            const auto height_mm = uint16_t(std::lround(1000 * std::max(0.0, sim::BOTTOM_DEPTH_M - _hull->depth_m())));
            const uint16_t raw = lost ? NO_ECHO : height_mm;
            const uint8_t word[2] = {uint8_t(raw >> 8), uint8_t(raw)};
            receive[0] = word[0];
            receive[1] = word[1];
            receive[2] = crc_crc8(word);
        }
        return true;
    }

    unsigned lost_echoes = 0;

private:
    static constexpr uint8_t BUS = 6; // the external sensors'

    const sim::Hull* _hull = nullptr;
    unsigned _measurements = 0;
};

TEST(RangeFinder, EchoesLostByAnAveragingSensorLeaveTheVehicleAtItsHeightAboveTheBottom)
{
    FlickeringRanger ranger;
    Dive dive({{"RNGFND1_TYPE", 14}, {"RNGFND1_ADDR", FlickeringRanger::ADDRESS}, {"RNGFND1_MAX_CM", 32767}},
              {.gnss = true, .prepare = [&](SimulatedBoard& board, TempFolder&) { ranger.fit(board.hull()); }});
    stream_at_10_hz<mavlink_distance_sensor_t>(dive);
    dive.arm();
    dive.hold_depth(25);
    dive.set_mode(control_mode_t::GUIDED);
    Item request = at(5, 0, -2, item(MAV_CMD_NAV_WAYPOINT));
    request.frame = MAV_FRAME_GLOBAL_TERRAIN_ALT;
    request.current = 2;
    dive.send(request);
    dive.run(30s);

    const double height_m = sim::BOTTOM_DEPTH_M - dive.hull().depth_m();
    EXPECT_NEAR(height_m, 2, 0.3);
    EXPECT_NEAR(dive.next<mavlink_distance_sensor_t>().current_distance, 100 * height_m, 5);
    EXPECT_GT(ranger.lost_echoes, 1000U);
}

/// Sets the origin, which a vision system does not know, and has `look` called at 20 Hz.
void start_camera(Dive& dive, const std::function<void()>& look)
{
    dive.send(mavlink_set_gps_global_origin_t{.target_system = 1, .latitude = 500'000'000, .longitude = 1});
    dive.on_pass = [look, due = now()]() mutable {
        if (now() >= due) {
            due += 50ms;
            look();
        }
    };
    stream_at_10_hz<mavlink_local_position_ned_t>(dive);
    dive.run(20s);
}

/// Holds position against a current, and gives how far the hull has drifted.
double drift_in_position_hold(Dive& dive)
{
    dive.arm();
    dive.hold_depth(3);
    dive.set_mode(control_mode_t::POSHOLD);
    const sim::Vector start_m = dive.hull().position_m();
    dive.hull().set_current_east(0.2);
    dive.run(30s);
    return std::hypot(dive.hull().north_m() - start_m.x, dive.hull().east_m() - start_m.y);
}

TEST(VisualOdometry, PosesAndSpeedsLetTheVehicleHoldItsPosition)
{
    Dive dive({{"VISO_TYPE", 1}, {"EK3_SRC1_POSXY", 6}, {"EK3_SRC1_VELXY", 6}, {"EK3_SRC1_VELZ", 0}});
    start_camera(dive, [&] {
        const sim::Hull& hull = dive.hull();
        const uint64_t time_us = now().count();
        dive.send(mavlink_vision_position_estimate_t{.usec = time_us,
                                                     .x = float(hull.north_m() + 12),
                                                     .y = float(hull.east_m() - 7),
                                                     .z = float(hull.depth_m())});
        dive.send(mavlink_vision_speed_estimate_t{.usec = time_us,
                                                  .x = float(hull.velocity_ms().x),
                                                  .y = float(hull.velocity_ms().y),
                                                  .z = float(hull.velocity_ms().z)});
    });
    EXPECT_LT(drift_in_position_hold(dive), 0.5);

    const auto estimate = dive.next<mavlink_local_position_ned_t>();
    EXPECT_NEAR(estimate.x, dive.hull().north_m() + 12, 0.1);
    EXPECT_NEAR(estimate.y, dive.hull().east_m() - 7, 0.1);
    const DecodedLog log = dive.log();
    EXPECT_NEAR(log.last("VISP")["PX"], dive.hull().north_m() + 12, 0.1);
    EXPECT_NEAR(log.last("VISV")["VErr"], 0.1, 1e-6);
}

TEST(VisualOdometry, DeltasFromATurnedCameraLetTheVehicleHoldItsPosition)
{
    Dive dive(
        {{"VISO_TYPE", 1}, {"VISO_ORIENT", 2}, {"EK3_SRC1_POSXY", 0}, {"EK3_SRC1_VELXY", 6}, {"EK3_SRC1_VELZ", 0}});
    start_camera(dive, [&] {
        // The camera looks to starboard, so its x is the body's y.
        const auto in_50_ms = [](const sim::Vector& rate) {
            return std::array{float(rate.y * 0.05), float(-rate.x * 0.05), float(rate.z * 0.05)};
        };
        const sim::Hull& hull = dive.hull();
        dive.send(
            mavlink_vision_position_delta_t{.time_delta_usec = 50'000,
                                            .angle_delta = in_50_ms(hull.rate_rads()),
                                            .position_delta = in_50_ms(hull.attitude().to_body(hull.velocity_ms())),
                                            .confidence = 100});
    });
    EXPECT_LT(drift_in_position_hold(dive), 1.0);
    EXPECT_NEAR(dive.log().last("VISO")["dt"], 0.05, 1e-6);
}

} // namespace
} // namespace test
