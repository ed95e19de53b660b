// Two ground stations, or a station and a companion computer, at once on one link or two: each conversation with the
// vehicle is kept apart from the other.

#include "mavlink/enums/mav_cmd.h"
#include "mavlink/enums/mav_ftp_err.h"
#include "mavlink/enums/mav_ftp_opcode.h"
#include "mavlink/enums/mav_mission_result.h"
#include "mavlink/enums/mav_result.h"
#include "mavlink/messages/command_ack.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/file_transfer_protocol.h"
#include "mavlink/messages/log_data.h"
#include "mavlink/messages/log_entry.h"
#include "mavlink/messages/log_erase.h"
#include "mavlink/messages/log_request_data.h"
#include "mavlink/messages/log_request_end.h"
#include "mavlink/messages/log_request_list.h"
#include "mavlink/messages/mission_ack.h"
#include "mavlink/messages/mission_count.h"
#include "mavlink/messages/mission_item_int.h"
#include "mavlink/messages/mission_request.h"
#include "mavlink/messages/mission_request_list.h"
#include "mavlink/messages/param_request_list.h"
#include "mavlink/messages/param_request_read.h"
#include "mavlink/messages/param_set.h"
#include "mavlink/messages/param_value.h"
#include "tests/support/dive.h"
#include "tests/support/mavlink_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <map>

namespace test {
namespace {

constexpr uint8_t OTHER_STATION = 254;

/// A log left by an earlier dive, long enough to take a while over the link, every piece of it different.
std::string earlier_log()
{
    std::string bytes;
    for (uint32_t word = 0; bytes.size() < 60'000; word++) {
        bytes += std::to_string(word) + ' ';
    }
    return bytes;
}

/// The pieces of one log that a station has taken so far, in the order that they came.
struct Download {
    std::string bytes;
    bool ended = false;
    bool in_order = true;

    void take(const std::vector<mavlink_log_data_t>& pieces, uint16_t id)
    {
        for (const mavlink_log_data_t& piece : pieces) {
            if (piece.id != id || ended) {
                continue;
            }
            in_order = in_order && piece.ofs == bytes.size();
            bytes.append(std::begin(piece.data), std::begin(piece.data) + piece.count);
            ended = piece.count < std::size(piece.data);
        }
    }
};

TEST(StationsSideBySide, ALogDownloadThatAnotherStationsEraseOvertakesIsTheLogThatWasListed)
{
    const std::string log = earlier_log();
    Dive dive({{"LOG_DISARMED", 1}}, {.wait_for_estimator = false, .prepare = [&](SimulatedBoard&, TempFolder& folder) {
                                          folder.write("logs/00000001.BIN", log);
                                          folder.write("logs/LASTLOG.TXT", "1\r\n");
                                      }});
    MavlinkPeer other(serial(2), OTHER_STATION, 190);
    dive.run(2s);
    ASSERT_TRUE(dive.folder().contains("logs/00000002.BIN"));

    dive.forget();
    dive.send(mavlink_log_request_list_t{.target_system = 1, .end = 0xFFFF});
    dive.run(500ms);
    const auto entries = dive.received<mavlink_log_entry_t>();
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_EQ(entries[0].size, log.size());

    Download download;
    dive.forget();
    dive.send(mavlink_log_request_data_t{.target_system = 1, .id = 1, .count = UINT32_MAX});
    dive.run(100ms);
    download.take(dive.received<mavlink_log_data_t>(), 1);
    ASSERT_FALSE(download.ended) << "the download is still running when the other station erases";
    ASSERT_GT(download.bytes.size(), 0u);

    other.send(mavlink_log_erase_t{.target_system = 1});
    dive.forget();
    static_cast<void>(dive.run_until(
        [&] {
            download.take(dive.received<mavlink_log_data_t>(), 1);
            dive.forget();
            return download.ended;
        },
        20s));
    EXPECT_TRUE(download.in_order);
    EXPECT_EQ(download.bytes.size(), log.size());
    EXPECT_TRUE(download.bytes == log) << "a download that ends is the whole log that the station was shown";

    // The erase itself is done, and logging starts again from the first number once the reading has stopped.
    dive.run(12s);
    EXPECT_FALSE(dive.folder().contains("logs/00000002.BIN"));
    other.take_frames();
    other.send(mavlink_log_request_list_t{.target_system = 1, .end = 0xFFFF});
    dive.run(500ms);
    const auto after = other.take<mavlink_log_entry_t>();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].num_logs, 1);
    EXPECT_NE(dive.folder().read("logs/00000001.BIN").substr(0, 100), log.substr(0, 100));
}

TEST(StationsSideBySide, AnotherStationsEndOfItsLogDownloadLeavesTheRunningOneAlone)
{
    const std::string log = earlier_log();
    Dive dive({}, {.wait_for_estimator = false, .prepare = [&](SimulatedBoard&, TempFolder& folder) {
                       folder.write("logs/00000001.BIN", log);
                       folder.write("logs/LASTLOG.TXT", "1\r\n");
                   }});
    MavlinkPeer other(serial(2), OTHER_STATION, 190);
    dive.run(1s);

    Download download;
    const auto take_until_ended = [&](Duration limit) {
        return dive.run_until(
            [&] {
                download.take(dive.received<mavlink_log_data_t>(), 1);
                dive.forget();
                return download.ended;
            },
            limit);
    };
    dive.forget();
    dive.send(mavlink_log_request_data_t{.target_system = 1, .id = 1, .count = UINT32_MAX});
    ASSERT_FALSE(take_until_ended(100ms));

    // The other station is done with a download of its own, on its link and on this one, as it ends every download.
    other.send(mavlink_log_request_end_t{.target_system = 1});
    dive.send(mavlink_log_request_end_t{.target_system = 1}, OTHER_STATION, 190);
    EXPECT_TRUE(take_until_ended(20s));
    EXPECT_TRUE(download.in_order);
    EXPECT_TRUE(download.bytes == log);

    // The station's own end stops its download at once.
    download = {};
    dive.send(mavlink_log_request_data_t{.target_system = 1, .id = 1, .count = UINT32_MAX});
    ASSERT_FALSE(take_until_ended(100ms));
    dive.send(mavlink_log_request_end_t{.target_system = 1});
    dive.run(200ms);
    dive.forget();
    dive.run(1s);
    EXPECT_TRUE(dive.received<mavlink_log_data_t>().empty());

    // A download over a link that takes nothing any more is ended by the other station once it has stalled.
    dive.send(mavlink_log_request_data_t{.target_system = 1, .id = 1, .count = UINT32_MAX});
    dive.run(100ms);
    serial(Dive::LINK_PORT).limit_tx(0);
    const auto other_lists = [&] {
        other.take_frames();
        other.send(mavlink_log_request_list_t{.target_system = 1, .end = 0xFFFF});
        dive.run(500ms);
        return other.take<mavlink_log_entry_t>().size();
    };
    dive.run(2s);
    other.send(mavlink_log_request_end_t{.target_system = 1});
    EXPECT_EQ(other_lists(), 0u) << "not yet stalled";
    dive.run(5s);
    other.send(mavlink_log_request_end_t{.target_system = 1});
    EXPECT_EQ(other_lists(), 1u);
    serial(Dive::LINK_PORT).limit_tx(std::nullopt);
}

mavlink_mission_item_int_t waypoint(uint16_t seq, int32_t latitude)
{
    return {.target_system = 1, .target_component = 1, .seq = seq, .frame = 3, .command = 16, .x = latitude, .y = 1};
}

TEST(StationsSideBySide, AnItemFromAStationThatDoesNotUploadIsRefusedToItAloneAndTheUploadGoesOn)
{
    Dive dive({}, {.wait_for_estimator = false});
    MavlinkPeer other(serial(2), OTHER_STATION, 190);
    dive.run(1s);
    dive.forget();
    dive.send(mavlink_mission_count_t{.target_system = 1, .target_component = 1, .count = 3});
    dive.run(100ms);
    ASSERT_EQ(dive.next<mavlink_mission_request_t>().seq, 0);

    for (const uint16_t seq : {0, 2}) { // the item that the upload waits for, and another
        SCOPED_TRACE(seq);
        other.take_frames();
        dive.forget();
        other.send(waypoint(seq, 7));
        dive.run(100ms);
        const auto answers = other.take<mavlink_mission_ack_t>();
        ASSERT_EQ(answers.size(), 1u) << "the station that sent it is answered, on its own link";
        EXPECT_EQ(answers[0].type, MAV_MISSION_DENIED);
        EXPECT_EQ(answers[0].target_system, OTHER_STATION);
        EXPECT_TRUE(dive.received<mavlink_mission_ack_t>().empty()) << "nothing for the uploader to take as its own";
    }

    for (const uint16_t seq : {0, 1, 2}) {
        dive.forget();
        dive.send(waypoint(seq, 100 + seq));
        dive.run(100ms);
    }
    const auto accepted = dive.received<mavlink_mission_ack_t>();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].type, MAV_MISSION_ACCEPTED);
    dive.forget();
    dive.send(mavlink_mission_request_list_t{.target_system = 1, .target_component = 1});
    dive.run(100ms);
    const auto counts = dive.received<mavlink_mission_count_t>();
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].count, 3);
}

TEST(StationsSideBySide, AnotherSystemsRefusalOfThePositionRequestIsNoOperatorsConfirmation)
{
    Dive dive({}, {.prepare = [](SimulatedBoard& board, TempFolder&) { board.hull().set_held(true); }});
    ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 1}), MAV_RESULT_ACCEPTED);
    ASSERT_TRUE(dive.run_until([&] { return dive.heard("Place vehicle level"); }));
    dive.run(1s);
    dive.send(mavlink_command_ack_t{}); // the operator's "any key"
    ASSERT_TRUE(dive.run_until([&] { return dive.heard("Place vehicle on its LEFT side"); }));

    // A companion computer on the same link is asked the position too, as it goes to every system, and says that it
    // has no such command; the hull still lies level.
    dive.forget();
    ASSERT_EQ(dive.next<mavlink_command_long_t>().command, MAV_CMD_ACCELCAL_VEHICLE_POS);
    dive.send(mavlink_command_ack_t{.command = MAV_CMD_ACCELCAL_VEHICLE_POS,
                                    .result = MAV_RESULT_UNSUPPORTED,
                                    .target_system = 1,
                                    .target_component = 1},
              OTHER_STATION, 191);
    dive.run(3s);
    EXPECT_FALSE(dive.heard("Calibration FAILED"));
    EXPECT_FALSE(dive.heard("Place vehicle on its RIGHT side")) << "no sample was taken for the left side";

    dive.hull().orient(-90, 0, 0);
    dive.run(1s);
    dive.send(mavlink_command_ack_t{});
    EXPECT_TRUE(dive.run_until([&] { return dive.heard("Place vehicle on its RIGHT side"); }));
}

TEST(StationsSideBySide, AnAccelerometerCalibrationThatRunsIsNotTakenForAnotherStationsOwn)
{
    Dive dive({}, {.prepare = [](SimulatedBoard& board, TempFolder&) { board.hull().set_held(true); }});
    MavlinkPeer other(serial(2), OTHER_STATION, 190);
    ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 1}), MAV_RESULT_ACCEPTED);
    ASSERT_TRUE(dive.run_until([&] { return dive.heard("Place vehicle level"); }));

    // The prompts go to the link of the station that started the run, and the other would wait for them in vain.
    other.take_frames();
    other.send(mavlink_command_long_t{
        .target_system = 1, .target_component = 1, .command = MAV_CMD_PREFLIGHT_CALIBRATION, .param5 = 1});
    dive.run(500ms);
    const auto answers = other.take<mavlink_command_ack_t>();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, MAV_RESULT_TEMPORARILY_REJECTED);

    // The station that started it may ask again, as it does when it missed the answer.
    EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 1}), MAV_RESULT_ACCEPTED);
    dive.run(1s);
    dive.forget();
    dive.send(mavlink_command_ack_t{});
    EXPECT_TRUE(dive.run_until([&] { return dive.heard("Place vehicle on its LEFT side"); }));
}

TEST(StationsSideBySide, AParameterListThatAnotherStationsGroupSwitchOvertakesIsTheWholeListUnderTheNewCount)
{
    Dive dive({}, {.wait_for_estimator = false});
    MavlinkPeer other(serial(2), OTHER_STATION, 190);
    dive.run(1s);
    dive.forget();
    dive.send(mavlink_param_request_list_t{.target_system = 1, .target_component = 1});
    dive.run(100ms);
    ASSERT_FALSE(dive.received<mavlink_param_value_t>().empty()) << "the list is running";

    // The scripting group, switched on, adds parameters beyond the list's position, and with them indices.
    mavlink_param_set_t set{.target_system = 1, .target_component = 1, .param_value = 1};
    mavlink::set_text(set.param_id, "SCR_ENABLE");
    other.send(set);
    dive.run(30s);

    uint16_t last_count = 0;
    std::map<uint16_t, std::string> last_list;
    for (const mavlink_param_value_t& value : dive.received<mavlink_param_value_t>()) {
        if (value.param_index == UINT16_MAX) {
            continue; // an answer to a set, which has no index
        }
        ASSERT_LT(value.param_index, value.param_count) << mavlink::terminated(value.param_id).data();
        if (value.param_count != last_count) {
            last_count = value.param_count;
            last_list.clear();
        }
        last_list[value.param_index] = mavlink::terminated(value.param_id).data();
    }
    ASSERT_EQ(last_list.size(), last_count) << "every index of the count that the station was last given";
    EXPECT_TRUE(std::ranges::any_of(last_list, [](const auto& item) { return item.second == "SCR_HEAP_SIZE"; }));

    mavlink_param_request_read_t read{.target_system = 1, .target_component = 1, .param_index = -1};
    mavlink::set_text(read.param_id, "SCR_HEAP_SIZE");
    dive.forget();
    dive.send(read);
    dive.run(200ms);
    const auto answers = dive.received<mavlink_param_value_t>();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].param_count, last_count);
}

/// A file transfer request, as a station builds it.
mavlink_file_transfer_protocol_t ftp_request(uint16_t seq, uint8_t opcode, std::string_view data = {},
                                             uint32_t offset = 0)
{
    mavlink_file_transfer_protocol_t request{.target_system = 1, .target_component = 1};
    request.payload[0] = uint8_t(seq);
    request.payload[1] = uint8_t(seq >> 8);
    request.payload[3] = opcode;
    request.payload[4] = uint8_t(data.size());
    for (int byte = 0; byte < 4; byte++) {
        request.payload[8 + byte] = uint8_t(offset >> (8 * byte));
    }
    std::copy(data.begin(), data.end(), request.payload.begin() + 12);
    return request;
}

/// "Ack", or "Nak" and the error's number, of each reply.
std::string ftp_answers(const std::vector<mavlink_file_transfer_protocol_t>& replies)
{
    std::string answers;
    for (const auto& reply : replies) {
        answers += reply.payload[3] == MAV_FTP_OPCODE_ACK ? "Ack " : "Nak " + std::to_string(reply.payload[12]) + " ";
    }
    return answers;
}

/// A mission file of two items, the second a jump to home, which no mission may hold.
std::string refused_mission_file()
{
    std::string file = {'\x3D', '\x76', 0, 0, 0, 0, 0, 0, 2, 0};
    mavlink_mission_item_int_t jump = waypoint(1, 0);
    jump.command = MAV_CMD_DO_JUMP;
    for (const mavlink_mission_item_int_t& item : {waypoint(0, 51), jump}) {
        const auto bytes = mavlink::encode(item);
        file.append(bytes.begin(), bytes.end());
    }
    return file;
}

/// A parameter file with a good value and one beyond its bound.
std::string refused_parameter_file()
{
    std::string file = {'\x1B', '\x67', 2, 0, 0, 0};
    for (const auto& [name, value] : {std::pair<std::string, float>{"PILOT_SPEED_UP", 90}, {"COMPASS_OFS_X", 2500}}) {
        file += {char(4), char((name.size() - 1) << 4)};
        file += name;
        const auto bits = std::bit_cast<std::array<char, 4>>(value);
        file.append(bits.begin(), bits.end());
    }
    file[4] = char(file.size());
    return file;
}

// A station that pauses before it closes its upload, as one over a slow link does, may find it taken over by another
// station's open, which closes it; it must still learn that the upload was refused.
TEST(StationsSideBySide, AnUploadThatAnotherStationsOpenClosesIsAnsweredToItsOwnCloseAsItWasJudged)
{
    Dive dive({}, {.wait_for_estimator = false});
    MavlinkPeer other(serial(2), OTHER_STATION, 190);
    dive.run(1s);
    dive.upload({waypoint(0, 10), waypoint(1, 11), waypoint(2, 12)});
    const float speed_up = dive.param("PILOT_SPEED_UP");

    const struct {
        const char* path;
        std::string file;
        int error;
    } uploads[] = {{"@MISSION/mission.dat", refused_mission_file(), EINVAL},
                   {"@PARAM/param.pck", refused_parameter_file(), EACCES}};
    uint16_t seq = 1;
    for (const auto& upload : uploads) {
        SCOPED_TRACE(upload.path);
        const auto answer = [&](const mavlink_file_transfer_protocol_t& request) {
            dive.forget();
            dive.send(request);
            dive.run(200ms);
            return ftp_answers(dive.received<mavlink_file_transfer_protocol_t>());
        };
        ASSERT_EQ(answer(ftp_request(seq++, MAV_FTP_OPCODE_CREATEFILE, upload.path)), "Ack ");
        ASSERT_EQ(answer(ftp_request(seq++, MAV_FTP_OPCODE_WRITEFILE, upload.file)), "Ack ");
        dive.run(3500ms);
        other.take_frames();
        other.send(ftp_request(seq++, MAV_FTP_OPCODE_OPENFILERO, "@MISSION/fence.dat"));
        dive.run(200ms);
        ASSERT_EQ(ftp_answers(other.take<mavlink_file_transfer_protocol_t>()), "Ack ") << "taken over";
        EXPECT_EQ(answer(ftp_request(seq++, MAV_FTP_OPCODE_TERMINATESESSION)),
                  "Nak " + std::to_string(MAV_FTP_ERR_FAILERRNO) + " ");
        EXPECT_EQ(dive.received<mavlink_file_transfer_protocol_t>().at(0).payload[13], upload.error);
        EXPECT_EQ(answer(ftp_request(seq++, MAV_FTP_OPCODE_TERMINATESESSION)), "Ack ") << "told once";
        other.send(ftp_request(seq++, MAV_FTP_OPCODE_TERMINATESESSION));
        dive.run(200ms);
    }

    dive.forget();
    dive.send(mavlink_mission_request_list_t{.target_system = 1, .target_component = 1});
    dive.run(200ms);
    EXPECT_EQ(dive.received<mavlink_mission_count_t>().at(0).count, 3) << "nothing of either was taken";
    EXPECT_EQ(dive.param("PILOT_SPEED_UP"), speed_up);
    EXPECT_EQ(dive.param("COMPASS_OFS_X"), 0);
}

// A station that missed the acceptance of its upload sends the final item again; what another station does in between
// that leaves the plan as it was must not turn that plan's acceptance into a refusal.
TEST(StationsSideBySide, TheRepeatOfAnAcceptedUploadsFinalItemIsAcceptedWhateverAnotherStationAskedMeanwhile)
{
    Dive dive({}, {.wait_for_estimator = false});
    MavlinkPeer other(serial(2), OTHER_STATION, 190);
    dive.run(1s);
    dive.send(mavlink_mission_count_t{.target_system = 1, .target_component = 1, .count = 3});
    for (const uint16_t seq : {0, 1, 2}) {
        dive.run(100ms);
        dive.send(waypoint(seq, 100 + seq));
    }
    dive.run(100ms);
    ASSERT_EQ(dive.received<mavlink_mission_ack_t>().back().type, MAV_MISSION_ACCEPTED) << "but the station missed it";

    const auto repeat_answers = [&] {
        dive.forget();
        dive.send(waypoint(2, 102));
        dive.run(100ms);
        std::vector<uint8_t> answers;
        for (const mavlink_mission_ack_t& ack : dive.received<mavlink_mission_ack_t>()) {
            answers.push_back(ack.type);
        }
        return answers;
    };
    const std::vector<uint8_t> accepted{MAV_MISSION_ACCEPTED};
    other.send(mavlink_mission_count_t{.target_system = 1, .target_component = 1, .count = 60000});
    dive.run(100ms);
    ASSERT_EQ(other.take<mavlink_mission_ack_t>().at(0).type, MAV_MISSION_NO_SPACE);
    EXPECT_EQ(repeat_answers(), accepted) << "after another station's upload that was refused";

    other.send(mavlink_mission_count_t{.target_system = 1, .target_component = 1, .count = 2});
    dive.run(100ms);
    EXPECT_EQ(repeat_answers(), accepted) << "while another station's upload runs";
    other.take_frames();
    dive.run(9s);
    EXPECT_EQ(other.take<mavlink_mission_ack_t>().at(0).type, MAV_MISSION_OPERATION_CANCELLED);
    EXPECT_EQ(repeat_answers(), accepted) << "after another station's upload that broke off";

    other.send(mavlink_mission_count_t{.target_system = 1, .target_component = 1, .count = 1});
    dive.run(100ms);
    other.send(waypoint(0, 7));
    dive.run(100ms);
    ASSERT_EQ(other.take<mavlink_mission_ack_t>().back().type, MAV_MISSION_ACCEPTED);
    EXPECT_EQ(repeat_answers(), std::vector<uint8_t>{MAV_MISSION_ERROR}) << "the plan is another's now";
}

TEST(StationsSideBySide, AFileTransferOverALinkThatTakesNothingHoldsUpAnotherStationsOnlyForAWhile)
{
    const std::string file = earlier_log();
    Dive dive({}, {.wait_for_estimator = false,
                   .prepare = [&](SimulatedBoard&, TempFolder& folder) { folder.write("earlier", file); }});
    MavlinkPeer other(serial(2), OTHER_STATION, 190);
    dive.run(1s);
    dive.forget();
    dive.send(ftp_request(1, MAV_FTP_OPCODE_OPENFILERO, "earlier"));
    dive.run(100ms);
    ASSERT_EQ(ftp_answers(dive.received<mavlink_file_transfer_protocol_t>()), "Ack ");

    // The station's link stops taking anything in the middle of a burst, as a TCP connection that is no longer read.
    serial(Dive::LINK_PORT).limit_tx(0);
    dive.send(ftp_request(2, MAV_FTP_OPCODE_BURSTREADFILE));
    dive.run(200ms);
    uint16_t seq = 1;
    std::string answers;
    const bool served = dive.run_until(
        [&] {
            answers = ftp_answers(other.take<mavlink_file_transfer_protocol_t>());
            if (answers.empty()) {
                other.send(ftp_request(seq++, MAV_FTP_OPCODE_LISTDIRECTORY, "."));
            }
            return !answers.empty();
        },
        4s);
    EXPECT_TRUE(served) << "the other station's listing is answered";
    EXPECT_TRUE(answers.starts_with("Ack ")) << answers;

    // Its link back, the station asks again and is served from the file that it still holds.
    serial(Dive::LINK_PORT).limit_tx(std::nullopt);
    dive.run(500ms);
    dive.forget();
    dive.send(ftp_request(3, MAV_FTP_OPCODE_READFILE, std::string(8, '\0'), 2));
    dive.run(500ms);
    const auto replies = dive.received<mavlink_file_transfer_protocol_t>();
    ASSERT_FALSE(replies.empty());
    const auto& reply = replies.back();
    EXPECT_EQ(reply.payload[3], MAV_FTP_OPCODE_ACK);
    EXPECT_EQ(std::string(reply.payload.begin() + 12, reply.payload.begin() + 12 + reply.payload[4]),
              file.substr(2, 8));
}

// Removing a file that another station is writing would leave that station's upload to end in an Ack for a file that
// is gone; a file that is being read may go, as its reader keeps what it opened.
TEST(StationsSideBySide, AFileThatAnotherStationWritesIsNotRemovedUnderIt)
{
    Dive dive({}, {.wait_for_estimator = false,
                   .prepare = [&](SimulatedBoard&, TempFolder& folder) { folder.write("read.txt", "kept whole"); }});
    MavlinkPeer other(serial(2), OTHER_STATION, 190);
    dive.run(1s);
    uint16_t seq = 1;
    const auto answer = [&](const mavlink_file_transfer_protocol_t& request) {
        dive.forget();
        dive.send(request);
        dive.run(200ms);
        return ftp_answers(dive.received<mavlink_file_transfer_protocol_t>());
    };
    const auto other_answer = [&](const mavlink_file_transfer_protocol_t& request) {
        other.take_frames();
        other.send(request);
        dive.run(200ms);
        return ftp_answers(other.take<mavlink_file_transfer_protocol_t>());
    };

    ASSERT_EQ(answer(ftp_request(seq++, MAV_FTP_OPCODE_CREATEFILE, "notes.txt")), "Ack ");
    ASSERT_EQ(answer(ftp_request(seq++, MAV_FTP_OPCODE_WRITEFILE, "first ")), "Ack ");
    EXPECT_EQ(other_answer(ftp_request(1, MAV_FTP_OPCODE_REMOVEFILE, "notes.txt")),
              "Nak " + std::to_string(MAV_FTP_ERR_FAILERRNO) + " ");
    EXPECT_EQ(other_answer(ftp_request(2, MAV_FTP_OPCODE_REMOVEFILE, "./notes.txt")),
              "Nak " + std::to_string(MAV_FTP_ERR_FAILERRNO) + " ")
        << "by another name";
    ASSERT_EQ(answer(ftp_request(seq++, MAV_FTP_OPCODE_WRITEFILE, "second", 6)), "Ack ");
    ASSERT_EQ(answer(ftp_request(seq++, MAV_FTP_OPCODE_TERMINATESESSION)), "Ack ");
    EXPECT_EQ(dive.folder().read("notes.txt"), "first second");
    EXPECT_EQ(other_answer(ftp_request(3, MAV_FTP_OPCODE_REMOVEFILE, "notes.txt")), "Ack ") << "once it is closed";
    EXPECT_FALSE(dive.folder().contains("notes.txt"));

    ASSERT_EQ(answer(ftp_request(seq++, MAV_FTP_OPCODE_OPENFILERO, "read.txt")), "Ack ");
    EXPECT_EQ(other_answer(ftp_request(4, MAV_FTP_OPCODE_REMOVEFILE, "read.txt")), "Ack ");
    dive.forget();
    dive.send(ftp_request(seq++, MAV_FTP_OPCODE_READFILE, std::string(20, '\0')));
    dive.run(200ms);
    const auto replies = dive.received<mavlink_file_transfer_protocol_t>();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(std::string(replies[0].payload.begin() + 12, replies[0].payload.begin() + 12 + replies[0].payload[4]),
              "kept whole");
}

// A script, or a line of the console, that opened a station's upload for writing would cut it short or write into it,
// and the station's close would still be answered with an Ack: it may read the file, and write it once it is closed.
TEST(StationsSideBySide, AFileThatAStationWritesIsNotOpenedForWritingByAScript)
{
    Dive dive({{"SCR_ENABLE", 1}}, {.wait_for_estimator = false, .prepare = [](SimulatedBoard&, TempFolder& folder) {
                                        folder.write("scripts/writer.lua", R"(
                       local tried = 0
                       local function try()
                           local cue = param:get('SCR_USER1')
                           if cue == tried then return try, 50 end
                           tried = cue
                           local answers = {}
                           for _, mode in ipairs({'w', 'a', 'r+', 'r'}) do
                               local file, message = io.open('notes.txt', mode)
                               if file then
                                   if mode ~= 'r' then file:write('script ') end
                                   file:close()
                                   answers[#answers + 1] = mode .. ' opened'
                               else
                                   answers[#answers + 1] = mode .. ' ' .. message
                               end
                           end
                           gcs:send_text(6, table.concat(answers, ', '))
                           return try, 50
                       end
                       return try())");
                                    }});
    dive.run(1s);
    uint16_t seq = 1;
    const auto answer = [&](const mavlink_file_transfer_protocol_t& request) {
        dive.forget();
        dive.send(request);
        dive.run(200ms);
        return ftp_answers(dive.received<mavlink_file_transfer_protocol_t>());
    };
    const auto cue = [&](float value) {
        dive.set_param("SCR_USER1", value);
        EXPECT_TRUE(dive.run_until([&] { return dive.heard(", r "); }, 5s));
    };

    ASSERT_EQ(answer(ftp_request(seq++, MAV_FTP_OPCODE_CREATEFILE, "notes.txt")), "Ack ");
    ASSERT_EQ(answer(ftp_request(seq++, MAV_FTP_OPCODE_WRITEFILE, "first ")), "Ack ");
    dive.forget();
    cue(1);
    EXPECT_TRUE(dive.heard("w notes.txt: Device or resource busy, a notes.txt: Device or resource busy, "
                           "r+ notes.txt: Device or resource busy, r opened"));
    ASSERT_EQ(answer(ftp_request(seq++, MAV_FTP_OPCODE_WRITEFILE, "second", 6)), "Ack ");
    ASSERT_EQ(answer(ftp_request(seq++, MAV_FTP_OPCODE_TERMINATESESSION)), "Ack ");
    EXPECT_EQ(dive.folder().read("notes.txt"), "first second");

    dive.forget();
    cue(2);
    EXPECT_TRUE(dive.heard("w opened, a opened, r+ opened, r opened")) << "once it is closed";
}

} // namespace
} // namespace test
