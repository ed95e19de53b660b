// A ground station that sends what the standard allows it to send, and what it does not: numbers that are not
// numbers, numbers out of range, and commands at the wrong time. What it may not do is harm the dive.

#include "mavlink/enums/mav_cmd.h"
#include "mavlink/enums/mav_ftp_err.h"
#include "mavlink/enums/mav_ftp_opcode.h"
#include "mavlink/messages/command_ack.h"
#include "mavlink/messages/command_int.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/file_transfer_protocol.h"
#include "mavlink/messages/home_position.h"
#include "mavlink/messages/mission_current.h"
#include "mavlink/messages/param_set.h"
#include "mavlink/messages/param_value.h"
#include "mavlink/messages/set_attitude_target.h"
#include "mavlink/messages/timesync.h"
#include "tests/support/clock.h"
#include "tests/support/dive.h"
#include "tests/support/mavlink_peer.h"
#include "tests/support/mission_items.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace test {
namespace {

using enum control_mode_t;

// Sends commands, targets, parameter writes and file requests to a simulated vehicle, and checks
// both the answer and what the vehicle then does. Most tests pair a refusal with a valid request
// of the same kind that must still work, so a vehicle that refuses everything fails too. Tests
// that count answers first drop the earlier messages, then send, then let simulated time run
// before they read what came back. The file transfer test goes through a small client that matches
// replies to requests by sequence number.
constexpr uint16_t DO_AUX_FUNCTION = 218, ARMDISARM = 41, EMERGENCY_STOP = 31;

TEST(StationCommands, AnAuxiliarySwitchPositionThatIsNoPositionNeitherDisarmsNorEndsAnEmergencyStop)
{
    Dive dive;
    dive.arm();
    // The stick stays forward through the whole test, so the thrusters would turn as soon as the
    // emergency stop was lifted.
    dive.sticks.x = 1000;
    ASSERT_EQ(dive.command(DO_AUX_FUNCTION, {EMERGENCY_STOP, 2}), MAV_RESULT_ACCEPTED);
    // Position 0 is the one that disarms and lifts the stop, as the end of the test shows. A plain
    // conversion to an integer would turn 0.5 into 0, and for NAN or -1e30 it has no defined
    // result.
    for (const float position : {NAN, -1.0f, -1e30f, 0.5f}) {
        EXPECT_EQ(dive.command(DO_AUX_FUNCTION, {ARMDISARM, position}), MAV_RESULT_DENIED) << position;
        EXPECT_EQ(dive.command(DO_AUX_FUNCTION, {EMERGENCY_STOP, position}), MAV_RESULT_DENIED) << position;
        dive.run(300ms);
        EXPECT_TRUE(dive.armed()) << position;
        EXPECT_TRUE(dive.thrusters_stopped()) << position;
    }

    // The three positions still work the switch.
    EXPECT_EQ(dive.command(DO_AUX_FUNCTION, {EMERGENCY_STOP, 0}), MAV_RESULT_ACCEPTED);
    dive.run(2s);
    // The pulse comes from the stick held since the start, which shows that the stop was lifted
    // without a new arming.
    EXPECT_NEAR(dive.board().pwm_us(3), 1700, 2);
    EXPECT_EQ(dive.command(DO_AUX_FUNCTION, {ARMDISARM, 0}), MAV_RESULT_ACCEPTED);
    dive.run(100ms);
    EXPECT_FALSE(dive.armed());
}

TEST(StationCommands, CompassOffsetsWaitForDisarmingRatherThanTurnTheVehicle)
{
    Dive dive({}, {.gnss = true});
    dive.run(20s);
    dive.arm();
    dive.set_mode(STABILIZE);
    dive.run(5s);
    const double heading_deg = dive.hull().yaw_deg();
    EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_SET_SENSOR_OFFSETS, {2, 300, 300, 0}), MAV_RESULT_FAILED);
    // A long run, so that a heading that drifts slowly after the command shows as well as one that
    // jumps. The remainder keeps the comparison right across north: 1 against 359 degrees is 2,
    // not -358.
    dive.run(30s);
    EXPECT_NEAR(std::remainder(dive.hull().yaw_deg() - heading_deg, 360), 0, 3);

    dive.disarm();
    EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_SET_SENSOR_OFFSETS, {2, 30, -20, 10}), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(dive.param("COMPASS_OFS_X"), 30);
}

TEST(StationCommands, AMissionIndexThatIsNoIndexLeavesTheMissionWhereItIs)
{
    Dive dive({}, {.gnss = true});
    dive.upload({HOME, at(10, 0, 2, item(MAV_CMD_NAV_WAYPOINT)), at(10, 60, 2, item(MAV_CMD_NAV_WAYPOINT))});
    dive.arm();
    ASSERT_EQ(dive.command(MAV_CMD_MISSION_START), MAV_RESULT_ACCEPTED);
    // The first waypoint lies at 0 m east and the second at 60 m, so beyond 15 m east the vehicle
    // is on the leg to item 2. HOME is item 0.
    ASSERT_TRUE(dive.run_until([&] { return dive.hull().east_m() > 15; }, 90s));
    // Cut to an integer, 1.5 would be 1, a valid index that sends the vehicle back to the first
    // waypoint.
    for (const float index : {NAN, -1.0f, 1.5f, 1e9f}) {
        EXPECT_EQ(dive.command(MAV_CMD_DO_SET_MISSION_CURRENT, {index}), MAV_RESULT_FAILED) << index;
    }
    dive.run(10s);
    EXPECT_GT(dive.hull().east_m(), 20) << "still on its way to the second waypoint";
    EXPECT_EQ(dive.next<mavlink_mission_current_t>().seq, 2);

    EXPECT_EQ(dive.command(MAV_CMD_DO_SET_MISSION_CURRENT, {1}), MAV_RESULT_ACCEPTED);
    EXPECT_TRUE(dive.run_until([&] { return dive.hull().east_m() < 1; }, 60s)) << "back to the first";
}

TEST(StationCommands, AHomeFarFromWhereTheVehicleIsIsRefusedByEveryCommand)
{
    Dive dive({}, {.gnss = true});
    dive.run(5s);
    // Message latitudes are in units of 1e-7 degrees, each about 0.011132 m, so a difference of
    // 2695 units is 30 m. The run gives time for a new home message, and back() takes the latest.
    const auto home_north_m = [&] {
        dive.run(1s);
        return (dive.received<mavlink_home_position_t>().back().latitude - latitude(0)) * 0.011132;
    };
    EXPECT_EQ(dive.command(MAV_CMD_DO_SET_HOME, {0, NAN, NAN, NAN, 10, 10, 0}), MAV_RESULT_FAILED);
    // COMMAND_INT carries the position as scaled integers, not as floats in degrees, so it is
    // tested apart from the command above. This home is 100 km to the north.
    dive.send(mavlink_command_int_t{
        .frame = MAV_FRAME_GLOBAL_INT, .command = MAV_CMD_DO_SET_HOME, .x = latitude(100'000), .y = longitude(0)});
    EXPECT_EQ(dive.next<mavlink_command_ack_t>().result, MAV_RESULT_FAILED);
    EXPECT_NEAR(home_north_m(), 0, 1);

    // Nearby, it moves.
    EXPECT_EQ(dive.command(MAV_CMD_DO_SET_HOME, {0, NAN, NAN, NAN, float(latitude(30) * 1e-7), 0, 0}),
              MAV_RESULT_ACCEPTED);
    EXPECT_NEAR(home_north_m(), 30, 2);
}

TEST(StationCommands, ParametersAreNotWipedDuringADiveAndStayForTheRestart)
{
    // The earlier dive leaves its stored parameters to the one that follows, so the value is
    // checked after a restart and not just in memory.
    Dive::earlier([] {
        Dive dive({}, {.wait_for_estimator = false});
        dive.set_param("PILOT_SPEED_UP", 150);
        dive.arm();
        EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_STORAGE, {2}), MAV_RESULT_FAILED);
        dive.run(1s);
    });
    Dive dive({}, {.wait_for_estimator = false});
    EXPECT_EQ(dive.param("PILOT_SPEED_UP"), 150);

    // Disarmed, the reset is done.
    EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_STORAGE, {2}), MAV_RESULT_ACCEPTED);
    // The acceptance alone does not show that the reset was carried out; this text is the sign
    // that it was.
    EXPECT_TRUE(dive.run_until([&] { return dive.heard("All parameters reset, reboot board"); }, 2s));
}

TEST(StationTargets, AnAttitudeTargetOutsideGuidedLeavesAMissionFacingItsRegionOfInterest)
{
    Dive dive({}, {.gnss = true});
    dive.upload({HOME, at(0, 20, 2, item(MAV_CMD_DO_SET_ROI)), at(0, 0, 2, item(MAV_CMD_NAV_WAYPOINT)),
                 at(20, 0, 2, item(MAV_CMD_NAV_WAYPOINT))});
    dive.arm();
    ASSERT_EQ(dive.command(MAV_CMD_MISSION_START), MAV_RESULT_ACCEPTED);
    ASSERT_TRUE(dive.run_until([&] { return dive.hull().north_m() > 5; }, 60s));
    // This attitude is level and faces north. The mission needs a heading far from north here, so
    // a vehicle that followed the target would show it.
    dive.send(mavlink_set_attitude_target_t{.q = {1, 0, 0, 0}, .thrust = 0.5f});
    ASSERT_TRUE(dive.run_until([&] { return dive.hull().north_m() > 19.5; }, 60s));
    dive.run(2s);
    // The region of interest is 20 m east of the start and the track runs north along 0 m east. At
    // 19.5 m north the bearing is atan2(20, -19.5), about 134 degrees, while the direction of
    // travel is 0.
    const double bearing_deg = std::atan2(20, -dive.hull().north_m()) * 180 / M_PI;
    EXPECT_NEAR(std::remainder(dive.hull().yaw_deg() - bearing_deg, 360), 0, 6);
    EXPECT_EQ(dive.mode(), AUTO);
}

TEST(StationCommands, ASpeedBelowTheLeastThatAMissionFliesIsRefusedRatherThanAcceptedAndIgnored)
{
    Dive dive({}, {.gnss = true});
    dive.upload({HOME, at(60, 0, 2, item(MAV_CMD_NAV_WAYPOINT))});
    dive.arm();
    ASSERT_EQ(dive.command(MAV_CMD_MISSION_START), MAV_RESULT_ACCEPTED);
    ASSERT_EQ(dive.command(MAV_CMD_DO_CHANGE_SPEED, {1, 0.5f}), MAV_RESULT_ACCEPTED);
    // The waypoint is 60 m due north, so x is the speed along the track. The timed runs cover
    // about 10 + 2.5 + 2 m, which keeps the vehicle well short of the waypoint while its speed is
    // measured.
    dive.run(20s);
    EXPECT_NEAR(dive.hull().velocity_ms().x, 0.5, 0.1);

    EXPECT_EQ(dive.command(MAV_CMD_DO_CHANGE_SPEED, {1, 0.1f}), MAV_RESULT_FAILED);
    // Greater than zero, so a check for a positive speed alone would let it through.
    EXPECT_EQ(dive.command(MAV_CMD_DO_CHANGE_SPEED, {1, 1e-30f}), MAV_RESULT_FAILED);
    dive.run(5s);
    EXPECT_NEAR(dive.hull().velocity_ms().x, 0.5, 0.1) << "the speed is the one last accepted";

    ASSERT_EQ(dive.command(MAV_CMD_DO_CHANGE_SPEED, {1, 0.2f}), MAV_RESULT_ACCEPTED);
    dive.run(10s);
    EXPECT_NEAR(dive.hull().velocity_ms().x, 0.2, 0.05);
}

TEST(StationServices, ARefusedParameterValueIsAnsweredWithTheOneInForce)
{
    Dive dive({}, {.wait_for_estimator = false});
    dive.set_param("PILOT_SPEED_UP", 150);
    for (const float refused : {NAN, INFINITY, -INFINITY}) {
        mavlink_param_set_t request{.target_system = 1, .target_component = 1, .param_value = refused};
        mavlink::set_text(request.param_id, "PILOT_SPEED_UP");
        // Dropping earlier messages makes the count below cover the answers to this request alone.
        dive.forget();
        dive.send(request);
        dive.run(200ms);
        const auto answers = dive.received<mavlink_param_value_t>();
        ASSERT_EQ(answers.size(), 1u) << refused;
        // A parameter name fills a field of 16 characters and has no terminator when it uses them
        // all, so it is terminated before it is compared as a string.
        EXPECT_STREQ(mavlink::terminated(answers[0].param_id).data(), "PILOT_SPEED_UP");
        EXPECT_EQ(answers[0].param_value, 150) << refused;
    }
    EXPECT_EQ(dive.param("PILOT_SPEED_UP"), 150);
}

TEST(StationServices, ATimeRequestIsAnsweredToTheComponentThatAsked)
{
    Dive dive({}, {.wait_for_estimator = false});
    for (const uint8_t component : {190, 191}) {
        // Gives 7890 and 7891, so each answer can be told from the other and from time messages
        // that the vehicle sends of its own accord. An answer returns the request's ts1.
        const int64_t stamp = 7700 + component;
        dive.send(mavlink_timesync_t{.tc1 = 0, .ts1 = stamp}, 255, component);
        dive.run(100ms);
        const auto answers = dive.received<mavlink_timesync_t>();
        const auto answer = std::ranges::find(answers, stamp, &mavlink_timesync_t::ts1);
        ASSERT_NE(answer, answers.end()) << int{component};
        EXPECT_EQ(std::tuple(answer->target_system, answer->target_component), std::tuple(255, component));
    }
}

/// A command that the vehicle takes time over, while it serves its links from the wait.
struct LongCommand {
    const char* name;
    mavlink_command_long_t command;
};

// Parameters 1, 3 and 5 choose what is calibrated, and the rest are NAN, which leaves them unset.
// The command number is the same for every choice, so only these parameters tell one calibration
// from another.
mavlink_command_long_t calibration(float param1, float param3, float param5)
{
    return {.target_system = 1,
            .target_component = 1,
            .command = MAV_CMD_PREFLIGHT_CALIBRATION,
            .param1 = param1,
            .param2 = NAN,
            .param3 = param3,
            .param4 = NAN,
            .param5 = param5,
            .param6 = NAN,
            .param7 = NAN};
}

const LongCommand LONG_COMMANDS[] = {
    {"gyros", calibration(1, 0, 0)},
    {"barometer", calibration(0, 1, 0)},
    {"level", calibration(0, 0, 2)},
    {"accelerometers, level only", calibration(0, 0, 4)},
    {"accelerometers, six positions", calibration(0, 0, 1)},
};

/// The results of the answers to `command`, in the order that they came.
std::vector<int> results_for(const std::vector<mavlink_command_ack_t>& answers, uint16_t command,
                             uint8_t component = 190)
{
    // Answers to another component are left out, so one stream of messages can be checked
    // separately for 190 and 191.
    std::vector<int> results;
    for (const auto& ack : answers) {
        if (ack.command == command && ack.target_system == 255 && ack.target_component == component) {
            results.push_back(ack.result);
        }
    }
    return results;
}

TEST(StationCommands, AStationsRepeatOfARunningCommandIsToldItRunsAndItsResultComesOnceOnEachLink)
{
    Dive dive({}, {.board = {}, .wait_for_estimator = false, .prepare = [](SimulatedBoard& board, TempFolder&) {
                       board.hull().set_held(true);
                   }});
    dive.run(6s); // beyond start-up, whose waits are busy too
    // The same system and component as the station on the first link, so to the vehicle this is
    // one station heard on two links.
    MavlinkPeer second_link(serial(2), 255, 190);
    for (const LongCommand& row : LONG_COMMANDS) {
        // Never the calibration under test: for the gyros it is calibration(0, 1, 0), the
        // barometer, and for the other rows calibration(1, 0, 0), the gyros.
        const mavlink_command_long_t other = calibration(row.command.param1 == 1 ? 0 : 1, row.command.param1, 0);
        dive.forget();
        second_link.take_frames();
        dive.send(row.command);
        // The station hears nothing in time and sends it again, counting the confirmation up, on both of its links;
        // meanwhile it asks for another calibration, and another component for this one.
        spawn([&] {
            // These steps run while dive.run below moves the time on. The repeats fall at about
            // 200 and 400 ms, so each calibration in the table must last longer than that for the
            // expected answers to hold.
            mavlink_command_long_t repeat = row.command;
            run_for(200ms);
            // The count is all that differs from the first sending, so the vehicle must not take a
            // changed confirmation for a new command.
            repeat.confirmation = 1;
            dive.send(repeat);
            run_for(200ms);
            repeat.confirmation = 2;
            second_link.send(repeat);
            dive.send(other);
            dive.send(row.command, 255, 191);
        });
        dive.run(5s);

        // The repeat at 200 ms is told that the command is in progress, the other calibration at
        // 400 ms is turned away, and the result comes once at the end, although the command was
        // sent twice on this link.
        EXPECT_EQ(results_for(dive.received<mavlink_command_ack_t>(), MAV_CMD_PREFLIGHT_CALIBRATION),
                  (std::vector<int>{MAV_RESULT_IN_PROGRESS, MAV_RESULT_TEMPORARILY_REJECTED, MAV_RESULT_ACCEPTED}))
            << row.name;
        // This link carried only the repeat at 400 ms, yet it must get the final result as well as
        // the progress answer.
        const auto second_acks = second_link.take<mavlink_command_ack_t>();
        EXPECT_EQ(results_for(second_acks, MAV_CMD_PREFLIGHT_CALIBRATION),
                  (std::vector<int>{MAV_RESULT_IN_PROGRESS, MAV_RESULT_ACCEPTED}))
            << row.name << ": the station may be listening on that link alone by now";
        for (const mavlink_command_ack_t& ack : second_acks) {
            EXPECT_EQ(std::pair(ack.target_system, ack.target_component), std::pair(uint8_t{255}, uint8_t{190}));
        }
        // Component 191 asked for exactly the running calibration. It is turned away and gets no
        // result, because a repeat counts as one only when it comes from the same sender.
        EXPECT_EQ(results_for(dive.received<mavlink_command_ack_t>(), MAV_CMD_PREFLIGHT_CALIBRATION, 191),
                  std::vector<int>{MAV_RESULT_TEMPORARILY_REJECTED})
            << row.name;
    }
}

/// The station's side of file transfer.
struct FileClient {
    /// The error of the reply, or MAV_FTP_ERR_NONE for an Ack.
    int ask(uint8_t session, uint8_t opcode, const std::string& path = "")
    {
        // A reply carries the request's number plus one, so steps of two keep requests and replies
        // apart: request 2 has reply 3, and the next request is 4.
        seq += 2;
        mavlink_file_transfer_protocol_t request{.target_system = 1, .target_component = 1};
        // The payload starts with the sequence number, low byte first, then session, opcode and
        // size; the data begins at byte 12. The fields not set here stay zero.
        std::memcpy(&request.payload[0], &seq, 2);
        request.payload[2] = session;
        request.payload[3] = opcode;
        request.payload[4] = static_cast<uint8_t>(path.size());
        std::memcpy(&request.payload[12], path.data(), path.size());
        dive.forget();
        dive.send(request);
        dive.run(100ms);
        for (const auto& reply : dive.received<mavlink_file_transfer_protocol_t>()) {
            // Puts the two bytes together, low byte first: 45 and 1 give 45 + 256 = 301, the reply
            // to request 300. Replies with other numbers are passed over.
            if (reply.payload[0] + 256 * reply.payload[1] == seq + 1) {
                // In a refusal the first data byte holds the error code.
                return reply.payload[3] == MAV_FTP_OPCODE_ACK ? int{MAV_FTP_ERR_NONE} : int{reply.payload[12]};
            }
        }
        ADD_FAILURE() << "no reply to opcode " << int{opcode};
        // No expected error is negative, so the caller's own check fails as well.
        return -1;
    }

    // Held by reference, so the dive must outlive the client. It comes first because the client is
    // built as files{dive}, which leaves seq at its default.
    Dive& dive;
    uint16_t seq = 0;
};

TEST(StationServices, FileTransferResetsEverySessionAndTellsWhatItDoesNotServe)
{
    Dive dive({}, {.wait_for_estimator = false});
    FileClient files{dive};
    ASSERT_EQ(files.ask(0, MAV_FTP_OPCODE_OPENFILERO, "@PARAM/param.pck"), MAV_FTP_ERR_NONE);
    // Session 0 still has the file open, so a second session is refused.
    EXPECT_EQ(files.ask(1, MAV_FTP_OPCODE_OPENFILERO, "@PARAM/param.pck"), MAV_FTP_ERR_INVALIDSESSION);
    // The reset is sent under session 1 but must also close what session 0 opened; the next open
    // succeeds only if it did.
    EXPECT_EQ(files.ask(1, MAV_FTP_OPCODE_RESETSESSION), MAV_FTP_ERR_NONE);
    EXPECT_EQ(files.ask(1, MAV_FTP_OPCODE_OPENFILERO, "@PARAM/param.pck"), MAV_FTP_ERR_NONE);
    // Asked while session 1 is open and with a path that can be opened, so the refusal is due to
    // the opcode and not to the session or the file.
    for (const uint8_t opcode : {MAV_FTP_OPCODE_TRUNCATEFILE, MAV_FTP_OPCODE_RENAME}) {
        EXPECT_EQ(files.ask(1, opcode, "@PARAM/param.pck"), MAV_FTP_ERR_UNKNOWNCOMMAND) << int{opcode};
    }
}

} // namespace
} // namespace test
