// The flight log of the running vehicle, read from its files and over the link.

#include "mavlink/enums/mav_remote_log_data_block_commands.h"
#include "mavlink/enums/mav_remote_log_data_block_statuses.h"
#include "mavlink/enums/mav_sys_status_sensor.h"
#include "mavlink/messages/log_data.h"
#include "mavlink/messages/log_entry.h"
#include "mavlink/messages/log_erase.h"
#include "mavlink/messages/log_request_data.h"
#include "mavlink/messages/log_request_end.h"
#include "mavlink/messages/log_request_list.h"
#include "mavlink/messages/mission_item_int.h"
#include "mavlink/messages/param_request_read.h"
#include "mavlink/messages/param_value.h"
#include "mavlink/messages/remote_log_block_status.h"
#include "mavlink/messages/remote_log_data_block.h"
#include "mavlink/messages/sys_status.h"
#include "tests/support/disk.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace test {
namespace {

using Names = std::vector<std::string>;

// The number is padded with zeros to eight digits, so 7 gives "logs/00000007.BIN". The path is
// relative to the dive's folder.
std::string file_of(int number)
{
    char name[32];
    snprintf(name, sizeof name, "logs/%08d.BIN", number);
    return name;
}

// Opens a log by its number, for tests that care which file the records went to. A decoding error
// fails the test without stopping it, and the log is returned even then.
DecodedLog read_log(Dive& dive, int number)
{
    DecodedLog log = DecodedLog::from_file(dive.folder().path(file_of(number)));
    EXPECT_EQ(log.error(), "");
    return log;
}

double seconds(Duration time)
{
    return std::chrono::duration<double>(time).count();
}

// TimeUS counts microseconds on the clock that now() reads, so a record's time compares directly
// with seconds(now()).
double seconds(const LogEntry& record)
{
    return record["TimeUS"] * 1e-6;
}

// Waits for a fresh status message, so the answer is the vehicle's present view and not one heard
// earlier.
bool logging_is_healthy(Dive& dive)
{
    return dive.next<mavlink_sys_status_t>().onboard_control_sensors_health & MAV_SYS_STATUS_LOGGING;
}

// Entries heard before are forgotten first, so the result answers this request alone. It is empty
// if the vehicle sends nothing within the second, as happens while it is armed.
std::vector<mavlink_log_entry_t> list_logs(Dive& dive)
{
    dive.forget();
    dive.send(mavlink_log_request_list_t{.target_system = 1, .end = 0xFFFF});
    dive.run(1s);
    return dive.received<mavlink_log_entry_t>();
}

std::string download(Dive& dive, uint16_t id)
{
    dive.forget();
    // The largest count asks for everything from offset 0 to the end, whatever size the log was
    // listed with.
    dive.send(mavlink_log_request_data_t{.target_system = 1, .id = id, .count = UINT32_MAX});
    std::string bytes;
    const auto take_pieces = [&] {
        bool ended = false;
        for (const auto& piece : dive.received<mavlink_log_data_t>()) {
            // Pieces must arrive in order and without gaps or repeats, because the bytes are
            // simply appended.
            EXPECT_EQ(piece.ofs, bytes.size());
            bytes.append(std::begin(piece.data), std::begin(piece.data) + piece.count);
            // A piece that doesn't fill its data field is the last one. With 90-byte pieces, a log
            // of 200 bytes comes as 90, 90 and 20, and the 20 ends the wait.
            ended = piece.count < std::size(piece.data);
        }
        // Without this the next pass would append the same pieces again.
        dive.forget();
        return ended;
    };
    // A log that ends with a full piece ends in silence.
    static_cast<void>(dive.run_until(take_pieces, 20s));
    dive.send(mavlink_log_request_end_t{.target_system = 1});
    return bytes;
}

TEST(FlightLog, OpensByDescribingItselfAndTheVehicle)
{
    Dive dive({{"JS_GAIN_DEFAULT", 0.75}}, {.gnss = true});
    dive.upload({{.command = MAV_CMD_NAV_WAYPOINT}, {.command = MAV_CMD_DO_SET_SERVO, .param1 = 12, .param2 = 1700}});
    // Any one PARAM_VALUE carries the total number of parameters, so a single read tells how many
    // PARM records to expect.
    dive.send(mavlink_param_request_read_t{.target_system = 1});
    const size_t parameter_count = dive.next<mavlink_param_value_t>().param_count;
    dive.arm();
    const DecodedLog log = dive.log();
    ASSERT_EQ(log.error(), "");

    // The vehicle's table, in its order: the common records, then the vehicle's own.
    const Names table{
        "FMT",  "UNIT", "FMTU", "MULT", "PARM", "GPS",  "GPA",  "UBX1", "UBX2", "GRAW", "GRXH", "GRXS", "MSG",  "RCIN",
        "RCI2", "RCOU", "RSSI", "BARO", "PL",   "POWR", "CMD",  "MAVC", "RAD",  "CAM",  "TRIG", "ARSP", "BAT",  "BCL",
        "MAG",  "MODE", "RFND", "DMS",  "BCN",  "PRX",  "PRXR", "PM",   "SRTL", "OABR", "OADJ", "SA",   "SIM",  "TERR",
        "ESC",  "CSRV", "PIDR", "PIDP", "PIDY", "PIDA", "PIDS", "PIDN", "PIDE", "DSTL", "ACC",  "GYR",  "IMU",  "VIBE",
        "ISBH", "ISBD", "RFRH", "RFRF", "RFRN", "REV2", "RSO2", "RWA2", "REV3", "RSO3", "RWA3", "REY3", "RISH", "RISI",
        "RASH", "RASI", "RBRH", "RBRI", "RRNH", "RRNI", "RGPH", "RGPI", "RGPJ", "RMGH", "RMGI", "RBCH", "RBCI", "RVOH",
        "ROFH", "REPH", "REVH", "RWOH", "RBOH", "NKF0", "NKF1", "NKF2", "NKF3", "NKF4", "NKF5", "NKQ",  "NKT",  "XKF0",
        "XKF1", "XKF2", "XKF3", "XKF4", "XKF5", "XKFD", "XKFM", "XKFS", "XKQ",  "XKT",  "XKTV", "XKV1", "XKV2", "XKY0",
        "XKY1", "NKY0", "NKY1", "AHR2", "AOA",  "ATT",  "ORGN", "POS",  "RATE", "DSF",  "RPM",  "RALY", "MAV",  "VISO",
        "VISP", "VISV", "OF",   "WENC", "ADSB", "EV",   "ARM",  "ERR",  "WINC", "PSCN", "PSCE", "PSCD", "SBPH", "SBRH",
        "SBRM", "SBRE", "CTUN", "MOTB", "D16",  "DU16", "D32",  "DU32", "DFLT", "GUID"};
    // Only the unbroken run of FMT records at the start is compared, so a format described later
    // would be missing from the list.
    const auto past_formats = std::ranges::find_if(log.entries(), [](const auto& r) { return r.name != "FMT"; });
    Names described;
    std::for_each(log.entries().begin(), past_formats, [&](const LogEntry& r) { described.push_back(r.text("Name")); });
    EXPECT_EQ(described, table);

    // The dive's own records may fall between the rest.
    const Names opening{"PARM", "UNIT", "MULT", "FMTU", "MSG", "CMD", "ORGN"};
    Names first_appearances;
    for (const std::string& name : log.sequence()) {
        // Keeps a name the first time it appears and only if it is in the opening: the first PARM
        // gives 1 > 0 and is kept, the second gives 1 > 1 and is not, and an ATT gives 0 > 0.
        if (std::ranges::count(opening, name) > std::ranges::count(first_appearances, name)) {
            first_appearances.push_back(name);
        }
    }
    EXPECT_EQ(first_appearances, opening);

    // Keyed by name, so a parameter logged twice counts once and its latest value stands.
    std::map<std::string, double> parameters;
    for (const LogEntry& record : log.all("PARM")) {
        parameters[record.text("Name")] = record["Value"];
    }
    EXPECT_EQ(parameters.size(), parameter_count);
    EXPECT_EQ(parameters["JS_GAIN_DEFAULT"], 0.75);

    const Names messages = log.messages();
    EXPECT_TRUE(messages.at(0).starts_with("Kelvrin V")) << messages.at(0);
    EXPECT_TRUE(messages.at(2).starts_with("Param space used: ") && messages.at(2).ends_with("/3840"));
    EXPECT_EQ(messages.at(4), "New mission");
    EXPECT_EQ(log.last("CMD")["Prm2"], 1700);
    EXPECT_EQ(log.last("MODE")["ModeNum"], int(control_mode_t::MANUAL));
    EXPECT_NEAR(log.last("ORGN")["Lat"], 500'000'000, 100);
}

TEST(FlightLog, HoldsEachRecordAtItsRateWithEveryBitSet)
{
    Dive dive({{"LOG_BITMASK", 0x3FFFF}}, {.gnss = true});
    dive.arm();
    dive.hold_depth(2.0);
    dive.set_mode(control_mode_t::POSHOLD);
    // The window opens only after arming, descending and changing mode, so that those transitions
    // don't disturb the counts.
    const double from_s = seconds(now());
    dive.run(10s);
    const DecodedLog log = dive.log();
    ASSERT_EQ(log.error(), "");

    // The rates add up all instances of a record: a name under 25 must appear 250 times in the ten
    // seconds, give or take 2.
    const std::map<int, Names> by_rate_hz{
        {25,
         {"ATT", "RATE", "AHR2", "POS", "IMU", "PIDR", "PIDP", "PIDY", "PIDA", "XKF1", "XKF2", "XKF3", "XKF4", "XKQ"}},
        {20, {"BARO", "MAG"}}, // two of each
        {10, {"CTUN", "MOTB", "RCIN", "RCOU", "VIBE", "BAT", "PSCN", "PSCE", "PSCD"}},
        {5, {"GPS", "GPA"}},
        {2, {"XKV1", "XKV2"}},
        {1, {"DSF", "DU32"}},
    };
    for (const auto& [rate_hz, names] : by_rate_hz) {
        for (const std::string& name : names) {
            const auto count = std::ranges::count_if(log.all(name), [&](const LogEntry& record) {
                return seconds(record) >= from_s && seconds(record) < from_s + 10;
            });
            EXPECT_NEAR(count, 10 * rate_hz, 2) << name;
        }
    }
    // Replay records stay out even with all these bits set; the replay test below turns them on
    // with LOG_REPLAY.
    EXPECT_EQ(log.count("RFRH"), 0u);
    // Dp is a running total, so equal first and last values mean that nothing was lost between
    // them. Losses before the first DSF are allowed.
    EXPECT_EQ(log.last("DSF")["Dp"], log.all("DSF").front()["Dp"]) << "records were dropped after the opening";
}

TEST(FlightLog, RunsFromArmingUntilFifteenSecondsAfterDisarming)
{
    Dive dive;
    EXPECT_FALSE(dive.folder().contains(file_of(1)));

    const double armed_s = seconds(now());
    dive.arm();
    dive.disarm();
    const double disarmed_s = seconds(now());
    // Runs well past the fifteen seconds, so the last record shows where logging stopped and not
    // where the test did.
    dive.run(25s);
    const std::vector<LogEntry> attitudes = read_log(dive, 1).all("ATT");
    EXPECT_NEAR(seconds(attitudes.at(0)), armed_s, 0.2);
    EXPECT_NEAR(seconds(attitudes.back()), disarmed_s + 15, 0.2);

    dive.arm();
    dive.run(3s);
    // Arming again under these settings opens no second file. The last ARM in file 1 now says
    // armed, although the first run ended by disarming.
    EXPECT_FALSE(dive.folder().contains(file_of(2)));
    EXPECT_EQ(read_log(dive, 1).last("ARM")["ArmState"], 1);
}

TEST(FlightLog, StartsWithTheVehicleWhenAskedTo)
{
    Dive dive({{"LOG_DISARMED", 1}});
    const DecodedLog log = dive.log();
    EXPECT_EQ(std::ranges::count(log.messages(), "AHRS: EKF3 active"), 1);
    // A last record this close to the present shows that logging is still going on without arming.
    EXPECT_NEAR(seconds(log.last("ATT")), seconds(now()), 1);
}

/// INS_LOG_BAT_CNT, and the batch that it gives: a whole number of 32-sample records.
struct BatchCase {
    int count;
    // The count rounded down to a multiple of 32: 70 gives 64 and 31 gives 0. With 0, no batch is
    // expected in the log at all.
    int batch_size;
};

class ImuBatches : public testing::TestWithParam<BatchCase> {};

TEST_P(ImuBatches, AreLoggedOnlyWhenABatchHoldsARecordsWorthOfSamples)
{
    Dive dive({{"LOG_DISARMED", 1}, {"INS_LOG_BAT_MASK", 1}, {"INS_LOG_BAT_CNT", GetParam().count}});
    dive.run(2s);
    const DecodedLog log = dive.log();
    ASSERT_EQ(log.error(), "");
    const bool sampling = GetParam().batch_size > 0;
    // Compared with the expectation, not just checked for presence, so the cases with a size of 0
    // prove that the records are absent.
    EXPECT_EQ(log.count("ISBH") > 0, sampling);
    EXPECT_EQ(log.count("ISBD") > 0, sampling);
    for (const LogEntry& header : log.all("ISBH")) {
        EXPECT_EQ(header["smp_cnt"], GetParam().batch_size);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, ImuBatches,
                         testing::Values(BatchCase{1, 0}, BatchCase{31, 0}, BatchCase{32, 32}, BatchCase{70, 64}),
                         [](const testing::TestParamInfo<BatchCase>& info) {
                             // The suffix must be unique among the cases and hold only letters,
                             // digits or underscores, for example "Count70".
                             return "Count" + std::to_string(info.param.count);
                         });

TEST(FlightLog, EachDiveGetsAFileThatIsListedDownloadedAndErasedAcrossTheWrap)
{
    // Leaves a log numbered 499 behind, with LASTLOG.TXT naming it, so that the first dive takes
    // 500 and the second wraps to 1.
    const auto store_an_old_log = [](SimulatedBoard&, TempFolder& folder) {
        folder.write(file_of(499), "old");
        folder.write("logs/LASTLOG.TXT", "499\r\n");
    };
    Dive dive({{"LOG_FILE_DSRMROT", 1}}, {.prepare = store_an_old_log});
    for (const int number : {500, 1}) {
        dive.arm();
        EXPECT_TRUE(list_logs(dive).empty()) << "while armed";
        dive.disarm();
        // Logging outlasts disarming by fifteen seconds, so this lets the file be finished before
        // it is read and the next dive starts.
        dive.run(18s);
        EXPECT_EQ(read_log(dive, number).last("ARM")["ArmState"], 0);
    }

    // The listing runs from oldest to newest and not by number, so file 1 comes last after the
    // wrap.
    const std::vector<int> numbers{499, 500, 1};
    const auto entries = list_logs(dive);
    // Must stop the test on a mismatch, since the loop below indexes entries by the positions in
    // numbers.
    ASSERT_EQ(entries.size(), numbers.size());
    for (size_t i = 0; i < numbers.size(); i++) {
        const std::string file = dive.folder().read(file_of(numbers[i]));
        EXPECT_EQ(entries[i].size, file.size());
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print two whole binary logs.
        EXPECT_TRUE(download(dive, entries[i].id) == file) << numbers[i];
    }

    dive.send(mavlink_log_erase_t{.target_system = 1});
    dive.run(2s);
    EXPECT_TRUE(std::filesystem::is_empty(dive.folder().path("logs")));
    // With no logs left the vehicle still answers, with one entry whose num_logs is 0. While armed
    // it sends no entry.
    EXPECT_EQ(list_logs(dive).at(0).num_logs, 0);

    dive.arm();
    dive.run(3s);
    // Erasing also restarts the numbering: the last dive used 1, and this one uses 1 again and not
    // 2.
    EXPECT_GT(read_log(dive, 1).count("ATT"), 20u);
}

TEST(FlightLog, TheLogBeingWrittenDownloadsAsTheFileItBecomes)
{
    Dive dive({{"LOG_DISARMED", 1}});
    dive.run(5s);
    const auto entries = list_logs(dive);
    ASSERT_EQ(entries.size(), 1u);

    const std::string bytes = download(dive, entries[0].id);
    // Read only after the download, so the comparison is with the file as the download left it.
    const std::string file = dive.folder().read(file_of(1));
    EXPECT_EQ(bytes.size(), file.size());
    EXPECT_TRUE(bytes == file);
    EXPECT_EQ(read_log(dive, 1).trailing_bytes(), 0u) << "the log ends with a whole record";
    EXPECT_EQ(list_logs(dive).at(0).size, file.size());

    dive.run(2s);
    EXPECT_GT(read_log(dive, 2).count("ATT"), 0u) << "logging goes on in a new file";
}

TEST(FlightLog, StreamsOverALinkThatLosesBlocks)
{
    Dive dive({{"LOG_BACKEND_TYPE", 2}, {"LOG_DISARMED", 1}});
    const auto acknowledge = [&](uint32_t block) {
        dive.send(mavlink_remote_log_block_status_t{1, 1, block, MAV_REMOTE_LOG_DATA_BLOCK_ACK});
    };
    // Keyed by sequence number, so a block sent twice replaces itself and the log can be joined in
    // order.
    std::map<uint32_t, std::vector<uint8_t>> blocks;
    unsigned arrivals = 0;
    dive.on_pass = [&] {
        for (const auto& block : dive.received<mavlink_remote_log_data_block_t>()) {
            // Drops arrivals 7, 14, 21 and so on, repeats included, and leaves them
            // unacknowledged. The log comes out whole only if the vehicle sends those blocks
            // again.
            if (++arrivals % 7 != 0) {
                blocks[block.seqno].assign(std::begin(block.data), std::end(block.data));
                acknowledge(block.seqno);
            }
        }
        dive.forget();
    };
    // This special sequence number asks the vehicle to begin streaming. The handler is already in
    // place, so the first blocks aren't missed.
    acknowledge(MAV_REMOTE_LOG_DATA_BLOCK_START);
    dive.run(20s);

    std::vector<uint8_t> bytes;
    // Joins blocks from 0 up to the first gap: with 0, 1 and 3 received, only 0 and 1 are used. A
    // block that never came again would thus cut the log short and fail the check on the last ATT.
    for (uint32_t number = 0; blocks.contains(number); number++) {
        bytes.insert(bytes.end(), blocks[number].begin(), blocks[number].end());
    }
    const DecodedLog log(bytes);
    ASSERT_EQ(log.error(), "");
    EXPECT_EQ(std::ranges::count(log.messages(), "New mission"), 1);
    EXPECT_NEAR(seconds(log.last("ATT")), seconds(now()), 1);
}

TEST(FlightLog, AStalledDiskCostsRecordsButNeverAPassOfTheLoop)
{
    Dive dive({{"LOG_FILE_BUFSIZE", 16}});
    dive.arm();
    dive.hold_depth(3.0);
    const double depth_m = dive.hull().depth_m();
    // Taken as a baseline, because records may already have been dropped before the stall.
    const double dropped_before = dive.log().last("DSF")["Dp"];
    Duration longest_pass{};
    // Measures the time between successive passes. The lambda is mutable because it keeps the
    // previous pass's time in its own copy of last.
    dive.on_pass = [&, last = now()]() mutable {
        longest_pass = std::max(longest_pass, now() - last);
        last = now();
    };

    disk.stalled = true;
    // A stall of this length loses records but neither corrupts the log nor marks logging
    // unhealthy; the ten seconds below do bring the warning and the lost health.
    dive.run(2900ms);
    disk.stalled = false;
    dive.run(1s);
    const DecodedLog log = dive.log();
    EXPECT_EQ(log.error(), "");
    EXPECT_GT(log.last("DSF")["Dp"], dropped_before);
    EXPECT_TRUE(logging_is_healthy(dive));

    disk.stalled = true;
    dive.run(10s);
    EXPECT_EQ(dive.times_heard("QX_Logger: stuck thread (fsync)"), 1);
    EXPECT_FALSE(logging_is_healthy(dive));

    // Covers both stalls, since the handler has been measuring from before the first.
    EXPECT_LE(longest_pass, 5ms);
    EXPECT_TRUE(dive.armed());
    EXPECT_NEAR(dive.hull().depth_m(), depth_m, 0.1);
}

TEST(FlightLog, AFullDiskEndsTheLogButNotTheDiveAndThenBarsArming)
{
    constexpr float LOGGING_CHECK = 1 << 10;
    Dive dive({{"ARMING_CHECK", LOGGING_CHECK}});
    dive.arm();
    dive.run(2s);
    EXPECT_TRUE(logging_is_healthy(dive));

    // From here on the disk reports only 8,000,000 free bytes, which the vehicle must treat as
    // full.
    disk.free_bytes = [] { return 8'000'000; };
    const double full_s = seconds(now());
    dive.run(2s);
    // The vehicle has had two seconds to notice. Statuses from before that may still say healthy
    // and would fail the loop below.
    dive.forget();
    dive.run(20s);
    for (const auto& status : dive.received<mavlink_sys_status_t>()) {
        ASSERT_FALSE(status.onboard_control_sensors_health & MAV_SYS_STATUS_LOGGING);
    }
    EXPECT_TRUE(dive.armed());
    // The log ends near the moment the disk filled, although the vehicle stayed armed for some
    // twenty seconds more.
    EXPECT_NEAR(seconds(read_log(dive, 1).last("ATT")), full_s, 1.5);

    dive.disarm();
    dive.run(1min);
    // Sends the command itself to see its result, as a refusal is what is expected here.
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_FAILED);
    EXPECT_TRUE(dive.run_until([&] { return dive.heard("PreArm: Logging not started"); }));

    // Back to the default disk, with space again. Logging must recover without a restart, and in a
    // new file.
    disk = {};
    dive.run(7s);
    dive.arm();
    dive.run(3s);
    EXPECT_GT(read_log(dive, 2).count("ATT"), 20u);
}

TEST(ReplayLog, HoldsEveryInputFromBeforeTheEstimatorStarts)
{
    constexpr int EKF3_INITIALISE = 4;
    constexpr int EKF3_UPDATE = 8;
    Dive dive({{"LOG_REPLAY", 1}, {"LOG_DISARMED", 1}}, {.gnss = true, .sounder = true});
    dive.arm();
    dive.hold_depth(2.0);
    const DecodedLog log = dive.log();
    ASSERT_EQ(log.error(), "");

    Names first_frame;
    const Names sequence = log.sequence();
    // The first frame is everything from the first RFRH up to, but not including, the first RFRF.
    std::copy(std::ranges::find(sequence, "RFRH"), std::ranges::find(sequence, "RFRF"),
              std::back_inserter(first_frame));
    for (const char* name : {"RFRN", "RISH", "RISI", "RBRH", "RBRI", "RGPH", "RGPI", "RGPJ", "RMGH", "RMGI", "RRNI"}) {
        EXPECT_NE(std::ranges::count(first_frame, name), 0) << name;
    }

    const std::vector<LogEntry> ends = log.all("RFRF");
    // FTypes is a set of bits, so each is tested with a mask: the first frame must include the
    // initialisation and the last one an update.
    EXPECT_TRUE(int(ends.at(0)["FTypes"]) & EKF3_INITIALISE);
    EXPECT_TRUE(int(ends.back()["FTypes"]) & EKF3_UPDATE);

    const std::vector<LogEntry> frames = log.all("RFRH");
    for (size_t i = 1; i < frames.size(); i++) {
        // Any two neighbouring frames must start less than 7.5 ms apart, so a missing stretch of
        // input shows up as a gap.
        ASSERT_LT(seconds(frames[i]) - seconds(frames[i - 1]), 0.0075) << "a gap at " << seconds(frames[i]);
    }

    // A change of velocity divided by the time it took is an acceleration. A vehicle holding still
    // measures minus gravity on its downward axis: -0.0245 m/s over 0.0025 s gives -9.8.
    EXPECT_NEAR(log.last("RISI")["DVZ"] / log.last("RISI")["DVDT"], -sim::GRAVITY_MSS, 0.3);
    EXPECT_NEAR(log.last("RGPJ")["Lat"], 500'000'000, 200);
    // Dist is in centimetres: 8 m of water below the vehicle would read 800, and may be off by 20.
    EXPECT_NEAR(log.last("RRNI")["Dist"], 100 * (sim::BOTTOM_DEPTH_M - dive.hull().depth_m()), 20);
}

} // namespace
} // namespace test
