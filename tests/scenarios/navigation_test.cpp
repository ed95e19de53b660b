/*
 * Flies whole dives to check position holding, missions, guided targets, the circle mode, the
 * fence and the terrain failsafe. The helpers put a mission or target into a Dive, which then runs
 * in simulated time until an item is reported as reached or a set time is over. Most checks
 * compare the true position, heading or speed of the simulated hull with the plan; others look at
 * messages, outputs and logged errors. Positions are metres north, east and down from the start.
 * Mission items are counted from HOME at 0, so the number given to reach() is the item's place in
 * the list.
 */
#include "control/mission/mission.h"
#include "mavlink/enums/mav_state.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/gps_input.h"
#include "mavlink/messages/heartbeat.h"
#include "mavlink/messages/home_position.h"
#include "mavlink/messages/mission_ack.h"
#include "mavlink/messages/mission_item_reached.h"
#include "mavlink/messages/set_attitude_target.h"
#include "mavlink/messages/set_position_target_global_int.h"
#include "mavlink/messages/set_position_target_local_ned.h"
#include "tests/support/dive.h"
#include "tests/support/mission_items.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test {
namespace {

using enum control_mode_t;

// A set bit tells the vehicle to ignore a field: bits 0 to 2 are position, 3 to 5 velocity and 6
// to 8 acceleration. All three masks leave acceleration out.
constexpr uint16_t POSITION_ONLY = 0x1F8, VELOCITY_ONLY = 0x1C7, POSITION_AND_VELOCITY = 0x1C0;

double distance_m(Dive& dive, double north_m, double east_m, double depth_m)
{
    return std::hypot(dive.hull().north_m() - north_m, dive.hull().east_m() - east_m, dive.hull().depth_m() - depth_m);
}

double heading_error_deg(Dive& dive, double heading_deg)
{
    // The remainder folds the difference into half a turn either way, so 359 against 1 is 2
    // degrees and not 358.
    return std::abs(std::remainder(dive.hull().yaw_deg() - heading_deg, 360));
}

// Searches all the reports received, not just the latest, since a following item may be reported
// in the same stretch of time. Gives up after 120 s and returns false.
bool reach(Dive& dive, uint16_t index)
{
    const auto reached = [&] {
        const auto reports = dive.received<mavlink_mission_item_reached_t>();
        return std::any_of(reports.begin(), reports.end(), [&](const auto& report) { return report.seq == index; });
    };
    return dive.run_until(reached, 120s);
}

// The order matters: the mission has to be stored before it can be started, and the vehicle armed.
// A failed assertion leaves this helper alone, and the calling test goes on.
void start_mission(Dive& dive, const std::vector<Item>& items)
{
    dive.upload(items);
    dive.arm();
    ASSERT_EQ(dive.command(MAV_CMD_MISSION_START), MAV_RESULT_ACCEPTED);
}

/// An acoustic positioning system, as it reports through the ground station.
void feed_positions(Dive& dive)
{
    // The lambda keeps the time of the next report between passes. Adding 100 ms to that time,
    // rather than to the present, holds the rate at ten a second even when a pass comes late. It
    // occupies on_pass, so a test that sets its own hook ends the positions.
    dive.on_pass = [&dive, next = now()]() mutable {
        if (now() >= next) {
            next += 100ms;
            const auto& velocity = dive.hull().velocity_ms();
            dive.send(mavlink_gps_input_t{.time_week_ms = uint32_t(now() / 1ms),
                                          .time_week = 2400,
                                          .fix_type = 3,
                                          .lat = latitude(dive.hull().north_m()),
                                          .lon = longitude(dive.hull().east_m()),
                                          .alt = float(-dive.hull().depth_m()),
                                          .hdop = 0.8f,
                                          .vdop = 1,
                                          .vn = float(velocity.x),
                                          .ve = float(velocity.y),
                                          .vd = float(velocity.z),
                                          .speed_accuracy = 0.1f,
                                          .horiz_accuracy = 0.3f,
                                          .vert_accuracy = 0.5f,
                                          .satellites_visible = 12});
        }
    };
}

struct Estimator {
    const char* name;
    Settings settings;
};

class Navigation : public testing::TestWithParam<Estimator> {};
// Each Navigation test runs once with the default estimator and once with EKF2 in its place, and
// carries the estimator's name in its own.
INSTANTIATE_TEST_SUITE_P(Estimators, Navigation,
                         testing::Values(Estimator{"EKF3", {}},
                                         Estimator{"EKF2",
                                                   {{"EK2_ENABLE", 1}, {"AHRS_EKF_TYPE", 2}, {"EK3_ENABLE", 0}}}),
                         [](const auto& row) { return row.param.name; });

TEST_P(Navigation, HoldsPositionAgainstACurrentAndRunsAMissionOnPositionsFromTheLink)
{
    Settings settings = GetParam().settings;
    // Type 14 takes positions from MAVLink messages, so without feed_positions there would be
    // none.
    settings.push_back({"GPS_TYPE", 14});
    Dive dive(settings);
    feed_positions(dive);
    dive.run(30s);
    // 30 units of 1e-7 degrees are about a third of a metre.
    EXPECT_NEAR(dive.received<mavlink_home_position_t>().at(0).latitude, latitude(0), 30);

    dive.arm();
    dive.hold_depth(2);
    dive.set_mode(POSHOLD);
    // Taken before the current sets in, so the slip while the vehicle learns to lean against it
    // counts too. Drifting freely at 0.3 m/s for 40 s would make 12 m.
    const sim::Vector held = dive.hull().position_m();
    dive.hull().set_current_east(0.3);
    dive.run(40s);
    EXPECT_LT(distance_m(dive, held.x, held.y, held.z), 0.3);

    dive.sticks.x = 500;
    dive.run(4s);
    dive.sticks.x = 0;
    dive.run(10s);
    EXPECT_GT(dive.hull().north_m(), held.x + 1);
    EXPECT_LT(std::abs(dive.hull().velocity_ms().x), 0.1);

    start_mission(dive, {HOME, at(10, -6, 4, item(MAV_CMD_NAV_WAYPOINT, 5))});
    // The waypoint has a hold of 5 s, so by the time it is reported the vehicle has settled, which
    // allows the tighter distance.
    ASSERT_TRUE(reach(dive, 1));
    EXPECT_LT(distance_m(dive, 10, -6, 4), 0.4);
}

TEST(Auto, RunsEveryKindOfNavigationCommand)
{
    Dive dive({{"WPNAV_RADIUS", 50}, {"CIRCLE_RATE", 10}}, {.gnss = true});
    // Has to come before the upload, while the mission is still empty.
    EXPECT_FALSE(dive.try_mode(AUTO)) << "there is no mission";
    start_mission(dive, {HOME, at(8, 0, 3, item(MAV_CMD_NAV_WAYPOINT, 2)),
                         at(8, 8, 3, item(MAV_CMD_NAV_LOITER_TIME, 10)), item(MAV_CMD_NAV_DELAY, 4),
                         at(8, 20, 3, item(MAV_CMD_NAV_LOITER_TURNS, 1, 0, 3)), at(0, 10, 0, item(MAV_CMD_NAV_LAND)),
                         item(MAV_CMD_NAV_RETURN_TO_LAUNCH), at(-5, 0, 2, item(MAV_CMD_NAV_LOITER_UNLIM))});
    ASSERT_TRUE(reach(dive, 1));
    EXPECT_LT(distance_m(dive, 8, 0, 3), 0.6);

    ASSERT_TRUE(dive.run_until([&] { return distance_m(dive, 8, 8, 3) < 0.6; }));
    // The clock starts on coming within 0.6 m, close to the waypoint radius of 50 cm. The 10 s of
    // loitering and the delay of 4 s must both fit in after it.
    const Duration arrival = now();
    // The leg runs due east; the margin is wide because the vehicle may still be turning on
    // arrival.
    EXPECT_LT(heading_error_deg(dive, 90), 45);
    ASSERT_TRUE(reach(dive, 3));
    EXPECT_GT(now() - arrival, 14s) << "the loiter time counts from arrival, and the delay follows it";
    EXPECT_TRUE(dive.heard("Delaying 4 sec"));

    double furthest_east_m = 0;
    // Records the far side of the circle, which no check at the end of the item could see: a
    // centre 20 m east and a radius of 3 m make 23.
    dive.on_pass = [&] { furthest_east_m = std::max(furthest_east_m, dive.hull().east_m()); };
    ASSERT_TRUE(reach(dive, 4));
    EXPECT_NEAR(furthest_east_m, 23, 0.8);

    // The landing item lies at the surface, 10 m east. Rising above 2 m while still on the way
    // would fail the distance check that follows.
    ASSERT_TRUE(dive.run_until([&] { return dive.hull().depth_m() < 2; }, 60s));
    EXPECT_LT(distance_m(dive, 0, 10, 2), 1) << "it comes up only once it is there";
    ASSERT_TRUE(reach(dive, 6));
    EXPECT_LT(distance_m(dive, 0, 0, 0), 1);

    // Returning to launch does not end the mission: the vehicle has to go down again to the last
    // item and stay there.
    dive.run(40s);
    EXPECT_LT(distance_m(dive, -5, 0, 2), 0.6);
    EXPECT_FALSE(dive.heard("BAD NAV"));
}

TEST(Auto, RunsConditionsAndActionsOnTheWay)
{
    Dive dive({}, {.gnss = true});
    // The conditions and actions belong to the waypoint after them, item 8, and are worked off in
    // order while the vehicle is on its way there. The delay holds back the turn, the turn holds
    // back the servo, and the distance holds back the last two.
    start_mission(dive, {HOME, item(MAV_CMD_DO_CHANGE_SPEED, 1, 0.5f), item(MAV_CMD_CONDITION_DELAY, 15),
                         item(MAV_CMD_CONDITION_YAW, 270), item(MAV_CMD_DO_SET_SERVO, 9, 1800),
                         item(MAV_CMD_CONDITION_DISTANCE, 10), at(30, 20, 2, item(MAV_CMD_DO_SET_ROI)),
                         item(MAV_CMD_DO_SET_HOME, 1), at(30, 0, 2, item(MAV_CMD_NAV_WAYPOINT, 5)),
                         at(30, 1, -1, item(MAV_CMD_NAV_WAYPOINT))});
    dive.run(12s);
    EXPECT_NEAR(dive.hull().velocity_ms().x, 0.5, 0.1);
    // After 12 s the condition of 15 s still stands, so the servo output has no pulse yet, while
    // the new speed is already in force.
    EXPECT_EQ(dive.board().pwm_us(9), 0);

    ASSERT_TRUE(dive.run_until([&] { return dive.board().pwm_us(9) > 0; }));
    // The servo is next after the turn, so its first pulse marks the moment the heading must have
    // been reached.
    EXPECT_LT(heading_error_deg(dive, 270), 6);

    ASSERT_TRUE(reach(dive, 8));
    dive.run(1s);
    EXPECT_LT(heading_error_deg(dive, 90), 6) << "facing the region of interest";
    // Home is moved once the waypoint at 30 m is 10 m away, so it lands at 20 m north. The
    // tolerance of 100 units is about 1.1 m.
    EXPECT_NEAR(dive.received<mavlink_home_position_t>().back().latitude, latitude(20), 100);
    // The last waypoint lies 1 m above the surface, or 100 cm, and is refused. The vehicle stays
    // at item 8.
    EXPECT_TRUE(dive.heard("BAD NAV ALT 100.00"));

    // The mission is over, and the vehicle waits where it is.
    dive.run(20s);
    EXPECT_LT(distance_m(dive, 30, 0, 2), 0.8);
}

/// As the storage file would hold it after damage: an upload refuses numbers that are not finite.
void damage_stored(uint16_t index, const std::function<void(Mission_Command&)>& change)
{
    // Reads the item, lets the caller spoil one field and writes it back, which goes around the
    // checks of an upload. It has to follow the upload, as that would overwrite the damage.
    Mission_Command command;
    ASSERT_TRUE(QX::mission()->read_cmd_from_storage(index, command));
    change(command);
    ASSERT_TRUE(QX::mission()->replace_cmd(index, command));
}

class DamagedMission : public testing::TestWithParam<float> {};
INSTANTIATE_TEST_SUITE_P(, DamagedMission, testing::Values(NAN, INFINITY));

TEST_P(DamagedMission, KeepsTheSpeedAndHeadingWhenAStoredOneIsNotANumber)
{
    Dive dive({}, {.gnss = true});
    dive.upload({HOME, item(MAV_CMD_DO_CHANGE_SPEED, 1, 0.5f), at(0, 0, 2, item(MAV_CMD_NAV_WAYPOINT)),
                 item(MAV_CMD_DO_CHANGE_SPEED, 1, 1), item(MAV_CMD_CONDITION_YAW, 0),
                 at(0, 30, 2, item(MAV_CMD_NAV_WAYPOINT))});
    // Item 3 would raise the speed to 1 m/s. Unusable, it must leave the 0.5 m/s from item 1 in
    // force.
    damage_stored(3, [](Mission_Command& command) { command.content.speed.target_ms = GetParam(); });
    // Item 4 would turn the vehicle north; without it the heading follows the leg to the east.
    damage_stored(4, [](Mission_Command& command) { command.content.yaw.angle_deg = GetParam(); });
    dive.arm();
    ASSERT_EQ(dive.command(MAV_CMD_MISSION_START), MAV_RESULT_ACCEPTED);

    // Waits until the leg is under way. Ten more seconds at 0.5 m/s lead to about 10 m of the 30,
    // so speed and heading are read in mid-leg, clear of starting and stopping.
    ASSERT_TRUE(dive.run_until([&] { return dive.hull().east_m() > 5; }, 60s));
    dive.run(10s);
    EXPECT_NEAR(dive.hull().velocity_ms().y, 0.5, 0.1);
    EXPECT_LT(heading_error_deg(dive, 90), 10) << "facing along the leg";
    EXPECT_NEAR(dive.hull().depth_m(), 2, 0.2);
    ASSERT_TRUE(reach(dive, 5));
}

TEST(Auto, WorksTheCameraAndRelaysAndJumpsBack)
{
    constexpr uint16_t DO_AUX_FUNCTION = 218, SECOND_RELAY = 34, HIGH = 2;
    Dive dive({{"RELAY_PIN", 15}, {"RELAY_PIN2", 12}}, {.gnss = true});
    // Read before the mission moves the camera, as the level to compare with at the end.
    const double level_us = dive.board().pwm_us(16);
    int switchings = 0;
    bool was_on = false;
    dive.on_pass = [&] { switchings += std::exchange(was_on, dive.board().pwm_us(15) > 0) != was_on; };

    start_mission(dive, {HOME, item(MAV_CMD_DO_MOUNT_CONTROL, 30), item(MAV_CMD_DO_SET_RELAY, 0, 1),
                         at(0, 0, 1, item(MAV_CMD_NAV_WAYPOINT, 1)), item(MAV_CMD_DO_SET_RELAY, 0, 0),
                         at(0, 0, 2, item(MAV_CMD_NAV_WAYPOINT, 1)), item(MAV_CMD_DO_JUMP, 1, 2),
                         item(DO_AUX_FUNCTION, SECOND_RELAY, HIGH), at(3, 0, 2, item(MAV_CMD_NAV_WAYPOINT, 1))});
    ASSERT_TRUE(reach(dive, 8));
    // The jump goes back to item 1 twice, so items 1 to 5 run three times, and each run switches
    // the relay on and off once.
    EXPECT_EQ(switchings, 6);
    EXPECT_GT(dive.board().pwm_us(12), 4000);
    EXPECT_LT(dive.board().pwm_us(16), level_us - 100);
}

TEST(Auto, LetsTheGroundStationSteerUntilALimitIsReached)
{
    Dive dive({}, {.gnss = true});
    start_mission(dive, {HOME, item(MAV_CMD_DO_GUIDED_LIMITS, 0, 0, 0, 4), item(MAV_CMD_NAV_GUIDED_ENABLE, 1),
                         at(0, 5, 1, item(MAV_CMD_NAV_WAYPOINT))});
    dive.run(5s);
    dive.send(mavlink_set_position_target_local_ned_t{
        .coordinate_frame = MAV_FRAME_LOCAL_NED, .type_mask = POSITION_ONLY, .x = 20, .z = 1});
    ASSERT_TRUE(reach(dive, 2));
    // The target lies 20 m north, but the horizontal limit of 4 m ends the guided step there. The
    // mission then goes on to item 3 by itself.
    EXPECT_NEAR(dive.hull().north_m(), 4, 0.7);
    ASSERT_TRUE(reach(dive, 3));
}

/// Armed in GUIDED at 3 m.
struct Guided : testing::Test {
    // The depth is taken up before entering GUIDED, so a test starts at rest at 3 m and with no
    // target of its own.
    explicit Guided(const Settings& settings = {}) : dive(settings, {.gnss = true})
    {
        dive.arm();
        dive.hold_depth(3);
        dive.set_mode(GUIDED);
    }

    Dive dive;
};

TEST_F(Guided, GoesToLocalBodyAndGlobalPositions)
{
    // The velocity that is not a number lies in a field the mask excludes, so the position must
    // still be accepted.
    dive.send(mavlink_set_position_target_local_ned_t{
        .coordinate_frame = MAV_FRAME_LOCAL_NED, .type_mask = POSITION_ONLY, .y = 6, .z = 4, .vx = NAN});
    dive.run(1s);
    // Here the bad number is in a field that counts. The whole message is dropped and the vehicle
    // carries on to the first target.
    dive.send(mavlink_set_position_target_local_ned_t{
        .coordinate_frame = MAV_FRAME_LOCAL_NED, .type_mask = POSITION_ONLY, .x = INFINITY});
    dive.run(20s);
    EXPECT_LT(distance_m(dive, 0, 6, 4), 0.7);

    dive.command(MAV_CMD_CONDITION_YAW, {90});
    // The next target is relative to the body, so the turn has to be finished before it is sent.
    dive.run(5s);
    dive.send(mavlink_set_position_target_local_ned_t{
        .coordinate_frame = MAV_FRAME_BODY_OFFSET_NED, .type_mask = POSITION_ONLY, .x = 3, .y = 2});
    dive.run(20s);
    // Facing east, 3 m forward is 3 m east and 2 m to the right is 2 m south: from 0, 6 to -2, 9.
    // A z of 0 keeps the depth of 4 m.
    EXPECT_LT(distance_m(dive, -2, 9, 4), 0.9);

    dive.send(mavlink_set_position_target_global_int_t{.coordinate_frame = MAV_FRAME_GLOBAL_RELATIVE_ALT_INT,
                                                       .type_mask = POSITION_ONLY,
                                                       .lat_int = latitude(5),
                                                       .lon_int = longitude(5),
                                                       .alt = -2});
    dive.run(25s);
    EXPECT_LT(distance_m(dive, 5, 5, 2), 0.7);

    Item change_altitude = at(0, 0, 6, item(MAV_CMD_NAV_WAYPOINT));
    // A 3 in this field asks for a change of altitude alone, whereas 2 marks a place to go to.
    change_altitude.current = 3;
    dive.send(change_altitude);
    EXPECT_EQ(dive.next<mavlink_mission_ack_t>().type, 3) << "unsupported";
}

TEST_F(Guided, FollowsAVelocityUntilItIsNoLongerRepeated)
{
    // Repeated once a second, the velocity stays alive. The positions sent along move at the same
    // speed, so both cases should end 8 m north and 4 m deeper after 20 s.
    for (const uint16_t mask : {VELOCITY_ONLY, POSITION_AND_VELOCITY}) {
        const sim::Vector start = dive.hull().position_m();
        for (int second = 0; second < 20; second++) {
            dive.send(mavlink_set_position_target_local_ned_t{.coordinate_frame = MAV_FRAME_LOCAL_NED,
                                                              .type_mask = mask,
                                                              .x = float(start.x + 0.4 * second),
                                                              .y = float(start.y),
                                                              .z = float(start.z + 0.2 * second),
                                                              .vx = 0.4f,
                                                              .vz = 0.2f});
            dive.run(1s);
        }
        EXPECT_NEAR(dive.hull().velocity_ms().x, 0.4, 0.08) << mask;
        EXPECT_NEAR(dive.hull().velocity_ms().z, 0.2, 0.03) << mask;
        // With velocity alone nothing makes up the distance lost while speeding up, so more error
        // is allowed than with a position to correct it.
        EXPECT_LT(distance_m(dive, start.x + 8, start.y, start.z + 4), mask == VELOCITY_ONLY ? 1.5 : 0.6);
        dive.run(10s);
        EXPECT_LT(std::hypot(dive.hull().velocity_ms().x, dive.hull().velocity_ms().z), 0.1) << mask;
    }
}

TEST_F(Guided, FollowsAnAttitudeWithAClimbRateAndThenLevels)
{
    // Rolled by 15 degrees, heading east, and descending at 30 cm/s.
    const mavlink_set_attitude_target_t target{.q = {0.70106f, 0.09230f, 0.09230f, 0.70106f}, .thrust = 0.4f};
    dive.on_pass = [&] { dive.send(target); };
    dive.run(15s);
    EXPECT_NEAR(dive.hull().roll_deg(), 15, 3);
    EXPECT_NEAR(dive.hull().velocity_ms().z, 0.3, 0.05);

    // Once the messages stop, the vehicle levels its roll and ends its descent but keeps the
    // heading they gave it.
    dive.on_pass = nullptr;
    dive.run(15s);
    EXPECT_NEAR(dive.hull().roll_deg(), 0, 3);
    EXPECT_LT(heading_error_deg(dive, 90), 4);
    EXPECT_NEAR(dive.hull().velocity_ms().z, 0, 0.05);
}

TEST(Circle, OrbitsFacingTheCentreAndHoldsDepthHandsOff)
{
    Dive dive({{"CIRCLE_RADIUS", 400}, {"CIRCLE_RATE", 6}}, {.gnss = true});
    dive.arm();
    dive.hold_depth(3);
    const sim::Vector start = dive.hull().position_m();
    dive.set_mode(CIRCLE);

    dive.run(32s);
    // The radius is 4 m and the centre lies that far ahead, to the north. At 6 degrees a second 30
    // s make half a circle, plus a little for getting up to speed, so the vehicle is 8 m north of
    // its start and looks back south.
    EXPECT_LT(distance_m(dive, start.x + 8, start.y, start.z), 1.2);
    EXPECT_LT(heading_error_deg(dive, 180), 15);
    EXPECT_NEAR(dive.hull().depth_m(), start.z, 0.2);
}

TEST(SelfSteeringModes, StartWithoutADiveWhenEnteredAndArmedAtOnce)
{
    Dive dive({}, {.gnss = true});
    dive.upload({HOME, item(MAV_CMD_NAV_LOITER_UNLIM)});
    dive.arm();
    dive.hold_depth(3);
    // Without buoyancy the hull neither rises nor sinks by itself, so a movement comes from the
    // thrusters. It also stays near its depth while disarmed between the rounds.
    dive.hull().set_buoyancy(0);
    for (const auto& [from, to] : {std::pair{STABILIZE, GUIDED}, {ACRO, CIRCLE}, {MANUAL, AUTO}}) {
        dive.disarm();
        dive.set_mode(from);
        dive.run(5s);
        const double start_m = dive.hull().depth_m();
        // Both messages go out before the next pass of the dive, so the vehicle is armed at once
        // in the new mode, with no time in between to settle its controllers.
        dive.send(mavlink_command_long_t{1, 1, MAV_CMD_DO_SET_MODE, 0, 1, float(to)});
        dive.send(mavlink_command_long_t{1, 1, MAV_CMD_COMPONENT_ARM_DISARM, 0, 1});
        // False is the good result here: in 5 s the hull did not get 8 cm deeper.
        EXPECT_FALSE(dive.run_until([&] { return dive.hull().depth_m() > start_m + 0.08; }, 5s)) << int(to);
        EXPECT_TRUE(dive.armed() && dive.mode() == to);
    }
}

TEST(Fence, RefusesTargetsBeyondItAndLogsABreachOnce)
{
    // The fence is a floor at 5 m of depth. The target at 8 m is refused as a whole, its part to
    // the north included.
    Dive dive({{"FENCE_TYPE", 8}, {"FENCE_ALT_MIN", -5}}, {.gnss = true});
    dive.command(MAV_CMD_DO_FENCE_ENABLE, {1});
    dive.arm();
    dive.hold_depth(3);
    dive.set_mode(GUIDED);
    dive.send(mavlink_set_position_target_local_ned_t{
        .coordinate_frame = MAV_FRAME_LOCAL_NED, .type_mask = POSITION_AND_VELOCITY, .x = 9, .z = 8});
    dive.run(15s);
    EXPECT_LT(distance_m(dive, 0, 0, 3), 1);
    // One logged error for the one refused target.
    EXPECT_EQ(dive.logged_errors(22), std::vector{5});

    dive.hold_depth(7);
    dive.run(15s);
    dive.hold_depth(2);
    // The 8 is the type of fence that was broken and the 0 its end. Staying below for 15 s adds no
    // further entries.
    EXPECT_EQ(dive.logged_errors(9), (std::vector{8, 0}));
}

/// A guided request for a place at a height above the bottom.
void send_over_bottom(Dive& dive, double north_m, float height_m)
{
    // The height is turned into a negative depth, as at() counts downwards. The frame then makes
    // the vehicle read it as metres above the bottom.
    Item request = at(north_m, 0, -height_m, item(MAV_CMD_NAV_WAYPOINT));
    request.frame = MAV_FRAME_GLOBAL_TERRAIN_ALT;
    request.current = 2;
    dive.send(request);
}

TEST(TerrainFailsafe, SurfacesWhenAGuidedLegLosesTheBottom)
{
    Dive dive({{"FS_TERRAIN_ENAB", 2}}, {.gnss = true, .sounder = true});
    dive.arm();
    dive.hold_depth(3);
    dive.set_mode(GUIDED);
    send_over_bottom(dive, 20, 25);
    dive.run(35s);
    // The bottom is 30 m down, so 25 m above it is a depth of 5 m.
    EXPECT_LT(distance_m(dive, 20, 0, 5), 0.8);

    dive.board().sounder.dead = true;
    ASSERT_TRUE(dive.run_until([&] { return dive.mode() == SURFACE; }, 5s));
    EXPECT_EQ(dive.logged_errors(23), (std::vector{1, 0}));
    EXPECT_TRUE(dive.heard("Failsafe terrain triggered"));
    // Recovery by descending belongs to a mission; in plain GUIDED the chosen action follows at
    // once.
    EXPECT_FALSE(dive.heard("Attempting"));
}

/// In a mission's guided step, following the bottom at 25 m above it.
struct TerrainRecovery : testing::Test {
    TerrainRecovery() : dive({}, {.gnss = true, .sounder = true})
    {
        // The mission stays in its guided step, so the mode is AUTO although targets come from the
        // link. That is what makes the failsafe try to recover.
        start_mission(dive, {HOME, item(MAV_CMD_NAV_GUIDED_ENABLE, 1)});
        dive.run(1s);
        send_over_bottom(dive, 5, 25);
        dive.run(20s);
    }

    /// Shortens the sounder's reach, so that the bottom is beyond it.
    bool lose_bottom(float reach_m)
    {
        // The vehicle is 25 m above the bottom. A reach of 23 m is regained 2 m further down,
        // while one of 2 m is out of range for the ten seconds allowed.
        dive.set_param("RNGFND1_MAX_CM", reach_m * 100);
        return dive.run_until([&] { return dive.heard("Attempting auto failsafe recovery"); }, 2s);
    }

    Dive dive;
};

TEST_F(TerrainRecovery, DescendsUntilTheBottomIsInRangeAndResumesTheMission)
{
    ASSERT_TRUE(lose_bottom(23));
    ASSERT_TRUE(dive.run_until([&] { return dive.heard("Terrain failsafe recovery successful!"); }, 10s));
    dive.run(10s);
    // At 7.6 m the bottom is 22.4 m away, just inside the reach of 23 m.
    EXPECT_LT(distance_m(dive, 5, 0, 7.6), 0.9);
    EXPECT_NE(dive.next<mavlink_heartbeat_t>().system_status, MAV_STATE_CRITICAL);

    // A new target at a height of 20 m shows that the guided step is still open and that the
    // bottom is followed again.
    send_over_bottom(dive, 10, 20);
    dive.run(20s);
    EXPECT_LT(distance_m(dive, 10, 0, 10), 0.8);
    EXPECT_EQ(dive.times_heard("Failsafe terrain triggered"), 1);
}

TEST_F(TerrainRecovery, GivesUpAfterTenSecondsAndTakesTheChosenAction)
{
    // This value makes the vehicle hold its position when the recovery fails.
    dive.set_param("FS_TERRAIN_ENAB", 1);
    ASSERT_TRUE(lose_bottom(2));
    // Together with the second that follows, this brackets the limit of ten seconds from both
    // sides: still AUTO at 9.5 s, and POSHOLD by 10.5 s.
    dive.run(9500ms);
    EXPECT_EQ(dive.mode(), AUTO);
    dive.run(1s);
    EXPECT_EQ(dive.mode(), POSHOLD);
    EXPECT_EQ(dive.times_heard("Terrain failsafe recovery timeout!"), 1);
    EXPECT_EQ(dive.logged_errors(23), (std::vector{1, 0}));
}

TEST_F(TerrainRecovery, DisarmsWhenTheSounderFallsSilent)
{
    ASSERT_TRUE(lose_bottom(2));
    // The recovery has to be running first. Losing the sounder during it ends the attempt at once
    // instead of after ten seconds, as descending blindly could not bring the bottom into range.
    dive.board().sounder.dead = true;
    dive.run(2s);
    EXPECT_EQ(dive.times_heard("Terrain failsafe recovery failure: No Rangefinder!"), 1);
    EXPECT_TRUE(dive.thrusters_stopped());
    EXPECT_EQ(dive.log().last("ARM")["Method"], 21);
}

} // namespace
} // namespace test
