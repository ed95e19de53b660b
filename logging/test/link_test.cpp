/*
 * Exercises what the logger does over MAVLink: it lists and sends stored logs, closes a log
 * without losing its tail, and streams a live one in blocks that the client confirms. Requests go
 * straight into the logger's message handler, while its answers are parsed back out of the bytes
 * written to an in-memory port. Reading the answers empties that port, so a test sees what has
 * arrived since it last looked. A download also depends on the vehicle's heartbeat going out on
 * the link, and a stream on a client that opens it and keeps confirming.
 */
#include "core/internal_error/internal_error.h"
#include "gcs/wire.h"
#include "logging/test/bench.h"
#include "mavlink/messages/heartbeat.h"
#include "mavlink/messages/log_data.h"
#include "mavlink/messages/log_entry.h"
#include "mavlink/messages/log_erase.h"
#include "mavlink/messages/log_request_data.h"
#include "mavlink/messages/log_request_end.h"
#include "mavlink/messages/log_request_list.h"
#include "mavlink/messages/remote_log_block_status.h"
#include "mavlink/messages/remote_log_data_block.h"
#include "mavlink/parser.h"
#include "platform/hal/system.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"

#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Names = std::vector<std::string>;

constexpr mavlink_channel_t LINK = MAVLINK_COMM_1;
constexpr mavlink_channel_t OTHER_LINK = MAVLINK_COMM_2;

/// The logger with a ground station on LINK.
class LinkBench : public Bench {
protected:
    LinkBench() { mavlink_wire(LINK).open(port); }

    // Hands the message to the logger as if it had come from this sender, without passing through
    // the port. Tests change the link, system or component to act as somebody else.
    template <typename Message>
    void send(const Message& message, mavlink_channel_t link = LINK, uint8_t sysid = 255, uint8_t compid = 190)
    {
        logger.handle_mavlink_msg(link, mavlink::as_received(message, sysid, compid));
    }

    /// The messages of this kind that have arrived; others are thrown away.
    template <typename Message>
    std::vector<Message> received()
    {
        std::vector<Message> messages;
        mavlink::Parser parser;
        const test::Bytes bytes = port.take_sent();
        // The parser may take just part of the bytes at a time, so the loop moves on by what
        // feed() took and draws out the finished frames before giving it more.
        for (std::span<const uint8_t> rest = bytes; !rest.empty();) {
            rest = rest.subspan(parser.feed(rest));
            for (mavlink_message_t frame; parser.next(frame);) {
                if (frame.msgid == Message::ID) {
                    messages.push_back(mavlink::decode<Message>(frame));
                    // The raw frame is kept for its header, which the decoded message no longer
                    // has: the component and the frame's sequence number.
                    last_frame = frame;
                }
            }
        }
        return messages;
    }

    test::MemoryPort& port = test::serial(1);
    mavlink_message_t last_frame;
};

class Download : public LinkBench {
protected:
    // Sends the vehicle's own heartbeat, without which a download stops after 3 s. list() and
    // fetch() begin with one, so they work however long the test has run before.
    void heartbeat() { send_mavlink(LINK, mavlink_heartbeat_t{}); }

    // Returns the entries that came within 100 ms. An empty vector means that no entry was sent at
    // all; a folder without logs still yields one entry, with zeros in it.
    std::vector<mavlink_log_entry_t> list(uint16_t first = 0, uint16_t last = 0xFFFF)
    {
        heartbeat();
        send(mavlink_log_request_list_t{.start = first, .end = last});
        run(100ms);
        return received<mavlink_log_entry_t>();
    }

    // Puts the file together from the packets of one second and keeps them in `packets`, so that a
    // caller can tell a reply without data, one packet, from no reply.
    std::string fetch(uint16_t id, uint32_t offset = 0, uint32_t count = UINT32_MAX)
    {
        heartbeat();
        send(mavlink_log_request_data_t{.id = id, .ofs = offset, .count = count});
        run(1s);
        std::string contents;
        packets = received<mavlink_log_data_t>();
        for (const mavlink_log_data_t& packet : packets) {
            // Each packet must begin where the one before ended, so a gap, a repeat or a change of
            // order fails here.
            EXPECT_EQ(packet.ofs, offset + contents.size());
            // The data field has a fixed length; beyond packet.count its bytes are no part of the
            // log.
            contents.append(packet.data.begin(), packet.data.begin() + packet.count);
        }
        return contents;
    }

    /// Starts sending a log that takes 2.5 s over this link.
    void begin_long_download(test::Params::Settings settings = {})
    {
        store_logs({1});
        // Replaces the short text that store_logs() wrote, keeping the name and the note.
        folder.write(name_of(1), std::string(90'000, 'x'));
        start(settings);
        send(mavlink_log_request_data_t{.id = 1, .count = UINT32_MAX});
    }

    std::vector<mavlink_log_data_t> packets;
};

TEST_F(Download, ListsAndSendsLogsInOrderOfAgeAcrossTheWrap)
{
    store_logs({498, 499, 500, 1, 2});
    // A log under its short name still counts by its number, while notes.BIN, which has none, is
    // left out.
    std::filesystem::rename(folder.path(name_of(499)), folder.path("499.BIN"));
    folder.write("notes.BIN", "no log");
    start();

    const auto entries = list();

    ASSERT_EQ(entries.size(), 5u);
    const char* expected[] = {"log 498", "log 499", "log 500", "log 1", "log 2"};
    // An id is a place in order of age and not the number in the file's name: id 1 is log 498, and
    // id 4 is log 1. last_log_num is such an id too, hence 5 and not 2.
    for (const uint16_t id : {1, 2, 3, 4, 5}) {
        const mavlink_log_entry_t& entry = entries[id - 1];
        EXPECT_EQ(entry.id, id);
        EXPECT_EQ(entry.num_logs, 5);
        EXPECT_EQ(entry.last_log_num, 5);
        EXPECT_EQ(entry.size, std::strlen(expected[id - 1]));
        // The file was written moments ago; the margin of five minutes allows for a slow run.
        EXPECT_NEAR(entry.time_utc, std::time(nullptr), 300);
        EXPECT_EQ(fetch(id), expected[id - 1]);
    }
}

TEST_F(Download, ALogListThatCannotBeReadIsNoEmptyList)
{
    SKIP_IF_THE_SANITIZER_NEEDS_DESCRIPTORS();
    store_logs({1, 2, 3});
    start();
    {
        const DescriptorsTaken none_free;
        // No entry at all, where an empty folder would send one that says there are none. Asking
        // twice must not repeat the status text.
        EXPECT_TRUE(list().empty());
        EXPECT_TRUE(list().empty());
        EXPECT_EQ(texts.all(), Names{"Could not read log folder: Too many open files"});
        send(mavlink_log_request_data_t{.id = 1, .count = UINT32_MAX});
        run(1s);
        EXPECT_TRUE(received<mavlink_log_data_t>().empty());
    }
    // With descriptors free again the list is complete at once, so the failure has not been
    // remembered as an empty folder.
    const auto entries = list();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries.back().num_logs, 3);
    EXPECT_EQ(fetch(3), "log 3");
}

/// Logs on disk, oldest first, and a note that names none of them.
struct MissingLastLog {
    std::vector<int> logs;
    int note;
    int next; ///< the number that the next log takes
};

// GoogleTest finds this function by the type's namespace and prints the row with it when a case
// fails, instead of the raw bytes.
void PrintTo(const MissingLastLog& row, std::ostream* out)
{
    *out << "logs " << testing::PrintToString(row.logs) << " with a note of " << row.note;
}

class ANoteThatNamesNoLogOnDisk : public Download, public testing::WithParamInterface<MissingLastLog> {};

// The log that the note names may never have opened, or another process may have removed it: the logs that are there
// are listed and kept all the same, and the next log follows the newest of them.
TEST_P(ANoteThatNamesNoLogOnDisk, ListsTheLogsThatAreThereAndNumbersOnFromThem)
{
    const MissingLastLog& row = GetParam();
    for (const int number : row.logs) {
        folder.write(name_of(number), "log " + std::to_string(number));
    }
    folder.write("LASTLOG.TXT", std::to_string(row.note) + "\r\n");
    start({{"LOG_FILE_DSRMROT", 1}});

    const auto entries = list();
    // An empty folder gives one entry with num_logs 0, hence at least 1.
    ASSERT_EQ(entries.size(), std::max<size_t>(row.logs.size(), 1));
    EXPECT_EQ(entries.back().num_logs, row.logs.size());
    for (size_t i = 0; i < row.logs.size(); ++i) {
        EXPECT_EQ(entries[i].last_log_num, row.logs.size());
        EXPECT_EQ(fetch(i + 1), "log " + std::to_string(row.logs[i]));
    }

    arm();
    run(3s);
    disarm();
    run(1s);
    EXPECT_GT(read_log(row.next).count("FMT"), 0u);
    EXPECT_EQ(std::stoi(folder.read("LASTLOG.TXT")), row.next);
    for (const int number : row.logs) {
        EXPECT_EQ(folder.read(name_of(number)), "log " + std::to_string(number));
    }
    const auto after = list();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().num_logs, row.logs.size() + 1);
    EXPECT_EQ(fetch(after.size()), folder.read(name_of(row.next))); // the newest entry is the new log
}

// Where logs exist, the next number follows the newest of them and not the note: {1, 2, 3} gives 4
// for a note of 4 or 9, and {7} with a note of 300 gives 8. In {498, 499, 500, 1} the newest is 1,
// so 2 comes next. With no logs the number in the note is itself used, 5.
INSTANTIATE_TEST_SUITE_P(Notes, ANoteThatNamesNoLogOnDisk,
                         testing::Values(MissingLastLog{{1, 2, 3}, 4, 4}, MissingLastLog{{1, 2, 3}, 9, 4},
                                         MissingLastLog{{498, 499, 500, 1}, 2, 2}, MissingLastLog{{7}, 300, 8},
                                         MissingLastLog{{}, 5, 5}));

// Another process may put a pipe, a link or a folder at a log's name: none is a log, and reading a pipe would hold the
// main loop until something wrote to it.
TEST_F(Download, OnlyRegularFilesAreLogs)
{
    alarm(60); // a read that waits fails the case, rather than holding it
    store_logs({1, 2, 3, 4, 5});
    start();
    // Listed while the five are still regular files, so the logger already knows of them when the
    // names change hands below.
    ASSERT_EQ(list().size(), 5u);

    std::filesystem::remove(folder.path(name_of(2)));
    ASSERT_EQ(mkfifo(folder.path(name_of(2)).c_str(), 0600), 0);
    std::filesystem::remove(folder.path(name_of(3)));
    std::filesystem::create_symlink(folder.path(name_of(1)), folder.path(name_of(3)));
    EXPECT_EQ(fetch(2), "");
    // One packet without data: the request is answered and ended, not left open.
    EXPECT_EQ(packets.size(), 1u);
    run(5s); // after a failure to open, the next try waits
    EXPECT_EQ(fetch(3), "");
    EXPECT_EQ(packets.size(), 1u);
    // The message is that of opening a link where following links is not allowed, so the link is
    // refused by the open itself and log 1 is not sent under the name of log 3.
    EXPECT_EQ(texts.count(" - Too many levels of symbolic links"), 1u) << testing::PrintToString(texts.all());
    run(5s);

    // The list counts back from the newest, to the first name that holds no log.
    std::filesystem::remove(folder.path(name_of(4)));
    ASSERT_EQ(mkfifo(folder.path(name_of(4)).c_str(), 0600), 0);
    // Log 5 is the newest and 4 holds a pipe now, so the count stops after one, whatever lies
    // before.
    EXPECT_EQ(list().size(), 1u);
    std::filesystem::remove(folder.path(name_of(4)));
    std::filesystem::create_directory(folder.path(name_of(4)));
    EXPECT_EQ(list().size(), 1u);
}

TEST_F(Download, ListingEndsWhateverRangeIsAsked)
{
    const struct {
        uint16_t first, last;
        std::vector<int> ids;
    } cases[] = {{2, 0xFFFF, {2, 3}}, {0, 2, {1, 2}}, {9, 0xFFFF, {3}}, {3, 1, {1}}, {1, 0, {0}}};
    store_logs({1, 2, 3});
    start();

    for (const auto& row : cases) {
        std::vector<int> ids;
        for (const mavlink_log_entry_t& entry : list(row.first, row.last)) {
            ids.push_back(entry.id);
        }
        EXPECT_EQ(ids, row.ids) << row.first << " to " << row.last;
    }
}

TEST_F(Download, SendsADiveByteForByteAndAnyRangeOfIt)
{
    start();
    arm();
    run_counting(2s);
    disarm();
    // 20 s is more than the 15 s for which logging goes on after disarming, so the file has
    // stopped growing before it is compared.
    run(20s);

    const std::string contents = fetch(1);
    ASSERT_GT(contents.size(), 10'000u);
    EXPECT_EQ(contents, folder.read(name_of(1)));
    EXPECT_FALSE(logging_started());

    EXPECT_EQ(fetch(1, 5000, 180), contents.substr(5000, 180));
    // 180 bytes fill two packets of 90.
    EXPECT_EQ(packets.size(), 2u);
    // A start exactly at the end of the file is a valid request and gets one packet without data.
    // An id that names no log, as below, gets no packet.
    EXPECT_EQ(fetch(1, contents.size()), "");
    EXPECT_EQ(packets.size(), 1u);
    for (const uint16_t missing : {0, 2}) {
        fetch(missing);
        EXPECT_TRUE(packets.empty());
    }
}

// Listing a live log leaves it open, and asking for its data closes it. What is sent must then
// equal the whole file, up to the last record offered.
TEST_F(Download, TheLogBeingWrittenIsClosedAndSentWhole)
{
    start({{"LOG_DISARMED", 1}});
    run_counting(3s);
    const std::vector<mavlink_log_entry_t> live = list();
    ASSERT_EQ(live.size(), 1u);
    ASSERT_TRUE(logging_started());

    const std::string contents = fetch(1);
    EXPECT_FALSE(logging_started());
    const std::string file = folder.read(name_of(1));
    EXPECT_EQ(contents.size(), file.size());
    EXPECT_TRUE(contents == file);
    const DecodedLog log = read_log(1);
    EXPECT_EQ(log.trailing_bytes(), 0u);
    EXPECT_GT(expect_unbroken_count(log), 0u);
    EXPECT_EQ(log.last("CNT")["N"], records_offered - 1);
    EXPECT_LE(live[0].size, file.size());
    // Together with the line above: the size in the list may trail the closed file by less than
    // 200 bytes, but may not exceed it.
    EXPECT_GT(live[0].size + 200, file.size()) << "what the log held when it was listed";
    EXPECT_EQ(list().at(0).size, file.size());
}

TEST_F(Download, IsPacedByFlowControlRoomAndTheHeartbeat)
{
    begin_long_download();
    // One call of the sender, without moving the clock, and the number of packets that it put on
    // the link.
    const auto step = [this] {
        logger.handle_log_send();
        return received<mavlink_log_data_t>().size();
    };
    port.take_sent();

    EXPECT_EQ(step(), 1u);
    port.flow = QX_HAL::UARTDriver::FLOW_CONTROL_ENABLE;
    // Without flow control one call sends a single packet; with it, up to 80.
    EXPECT_EQ(step(), 80u);

    // A packet carries 97 bytes of payload plus its framing, so 250 bytes take two of them and not
    // a third. The refused third is counted as one lack of space.
    port.limit_tx(250);
    EXPECT_EQ(step(), 2u);
    EXPECT_EQ(mavlink_wire(LINK).out_of_space_count, 1);

    // The first millisecond past 3 s without a heartbeat. The download pauses and is not dropped:
    // the next heartbeat sets it going again.
    test::run_for(3001ms);
    EXPECT_EQ(step(), 0u);
    heartbeat();
    EXPECT_EQ(step(), 2u);
}

TEST_F(Download, ServesOneLinkAtATimeAndSuspendsLogging)
{
    begin_long_download({{"LOG_DISARMED", 1}});
    EXPECT_FALSE(should_log(1));

    // The link that has the download may ask anew and hears no complaint.
    send(mavlink_log_request_data_t{.id = 1, .count = 10});
    EXPECT_TRUE(texts.empty());
    send(mavlink_log_request_data_t{.id = 1, .count = 10}, OTHER_LINK);
    send(mavlink_log_request_list_t{.end = 9}, OTHER_LINK);
    // One text for each of the two requests from the other link. It goes to that link alone: the
    // mask is 1 << 2 = 4.
    EXPECT_EQ(texts.count("Log download in progress"), 2u);
    EXPECT_EQ(texts.entries().back().channel_mask, 1 << OTHER_LINK);
    run(1500ms);
    EXPECT_FALSE(logging_started());

    send(mavlink_log_request_end_t{});
    run(1100ms);
    EXPECT_TRUE(should_log(1));
    EXPECT_TRUE(logging_started());
}

// The log takes about 2.5 s to send, so the 10 s end near 12.5 s: after 12 s logging is still held
// back, and after 14 s it runs.
TEST_F(Download, LoggingResumes10SecondsAfterTheLastRead)
{
    begin_long_download({{"LOG_DISARMED", 1}});
    run(12s);
    EXPECT_FALSE(logging_started());
    run(2s);
    EXPECT_TRUE(logging_started());
}

TEST_F(Download, ArmingEndsItAndNoRequestIsHeardUntilDisarming)
{
    begin_long_download();

    hal.util->set_soft_armed(true); // forced: no log is prepared
    logger.set_vehicle_armed(true);
    // Drops what was sent before arming, so that later reads do not find old packets.
    port.take_sent();
    EXPECT_TRUE(should_log(1));
    run_counting(4s);
    EXPECT_GT(expect_unbroken_count(read_log(2)), 0u);

    // Ignored while armed, and not kept for later: both logs are still there after disarming.
    send(mavlink_log_erase_t{});
    EXPECT_TRUE(list().empty());
    disarm();
    run(1s);
    EXPECT_TRUE(received<mavlink_log_data_t>().empty());
    // The stored log and the one written while armed.
    EXPECT_EQ(list().size(), 2u);
}

TEST_F(Download, EraseRemovesEveryLogAndLoggingStartsAgainFrom1)
{
    store_logs({499, 500, 1, 2});
    // Number 2 now exists twice, as 00000002.BIN and as 2.BIN. Removing one file for each number
    // would leave the other behind.
    folder.write("2.BIN", "the same number under its short name");
    start({{"LOG_DISARMED", 1}});
    run(1100ms);
    ASSERT_TRUE(folder.contains(name_of(3)));

    send(mavlink_log_erase_t{});
    // By now the files are gone and logging has not started again, so the folder is empty, without
    // even a note.
    run(600ms);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    const auto entries = list();
    ASSERT_EQ(entries.size(), 1u);
    // The three fields are unsigned, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(entries[0].id + entries[0].num_logs + entries[0].last_log_num, 0);

    EXPECT_GT(flushed_log().count("FMT"), 0u);
}

/// The ways in which a log is closed in good order.
enum class Stop { ROTATION, DOWNLOAD, EXIT };

class ClosingALog : public LinkBench, public testing::WithParamInterface<Stop> {
protected:
    /// Writes a numbered record at each pass, and notes the last one that the logger took.
    void run_counting_kept(test::Duration duration)
    {
        run(duration, [this] {
            // Refused records use up a number as well, but `kept` and `last_kept` move only when
            // the logger takes one. The closed log must hold exactly those.
            if (log_write(CountRecord{QX_HAL::micros64(), records_offered})) {
                last_kept = records_offered;
                ++kept;
            }
            ++records_offered;
        });
    }

    // Brings about the stop that the parameter names and allows it the time it needs, so that the
    // file is finished when this returns.
    void close_log()
    {
        switch (GetParam()) {
        case Stop::ROTATION: // logging stopped being wanted a second ago; the next dive must not take the tail
            arm();
            EXPECT_TRUE(logging_started());
            test::run_for(3s);
            break;
        case Stop::DOWNLOAD:
            send_mavlink(LINK, mavlink_heartbeat_t{});
            send(mavlink_log_request_data_t{.id = 1, .count = UINT32_MAX});
            run(1s);
            break;
        case Stop::EXIT: // SIGTERM or a reboot: nothing runs after the shut-down processes
            test::shut_down();
            break;
        }
    }

    // Stays empty until a record has been taken, so the test can tell that from a last record
    // numbered 0.
    std::optional<uint32_t> last_kept;
    size_t kept = 0;
};

TEST_P(ClosingALog, KeepsTheLastRecordsAndEndsOnAWholeOne)
{
    // For a rotation, logging has to stop by itself after disarming and the next arming has to
    // start a new log. In the other two cases it goes on while disarmed, so the log is still in
    // use when it is closed.
    start({{"LOG_FILE_DSRMROT", GetParam() == Stop::ROTATION}, {"LOG_DISARMED", GetParam() != Stop::ROTATION}});
    arm();
    run_counting_kept(3s);
    disarm();
    // 16 s runs one second past the 15 s after disarming. In the rotation case the last pass of
    // records is therefore refused, and the tail of log 1 still has to reach the disk.
    run_counting_kept(16s);
    ASSERT_TRUE(last_kept.has_value());

    close_log();

    const DecodedLog log = read_log(1);
    EXPECT_EQ(log.trailing_bytes(), 0u);
    EXPECT_EQ(expect_unbroken_count(log), kept);
    EXPECT_EQ(log.last("CNT")["N"], *last_kept);
}

std::string name_of_stop(const testing::TestParamInfo<Stop>& info)
{
    // The value of the enum is the index, so the names must stand in the order in which Stop
    // declares them. GoogleTest accepts only letters, digits and underscores in such a name.
    return std::array{"Rotation", "Download", "Exit"}[static_cast<size_t>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Stops, ClosingALog, testing::Values(Stop::ROTATION, Stop::DOWNLOAD, Stop::EXIT), name_of_stop);

class Stream : public LinkBench {
protected:
    // Reserved sequence numbers: a confirmation that carries one of them opens or ends the stream
    // and confirms no block.
    static constexpr uint32_t START = 0x7FFFFFFE;
    static constexpr uint32_t STOP = 0x7FFFFFFD;

    static mavlink_remote_log_block_status_t ack(uint32_t seqno) { return {.seqno = seqno, .status = 1}; }
    static mavlink_remote_log_block_status_t nack(uint32_t seqno) { return {.seqno = seqno, .status = 0}; }

    // Chooses the streaming backend and then acts as the client that opens the stream.
    // LOG_DISARMED makes logging due without arming.
    void begin(int buffer_kib = 8)
    {
        start({{"LOG_BACKEND_TYPE", 2}, {"LOG_DISARMED", 1}, {"LOG_MAV_BUFSIZE", buffer_kib}});
        send(ack(START));
    }

    // Runs the logger's task once without moving the clock, so no timeout can pass, and returns
    // the block numbers in the order in which they were sent.
    std::vector<uint32_t> one_pass()
    {
        logger.periodic_tasks();
        std::vector<uint32_t> seqnos;
        for (const auto& block : received<mavlink_remote_log_data_block_t>()) {
            seqnos.push_back(block.seqno);
        }
        return seqnos;
    }

    bool streaming() const { return !logger.logging_failed(); }
};

TEST_F(Stream, DeliversAWholeLogDespiteLostAndRefusedBlocks)
{
    begin();
    std::map<uint32_t, std::array<uint8_t, 200>> blocks;
    unsigned arrivals = 0;
    const auto client = [&] {
        for (const auto& block : received<mavlink_remote_log_data_block_t>()) {
            // Every seventh arrival is treated as lost and gets no answer; of the rest, those that
            // are multiples of 5 are refused. Arrival 35 is both and counts as lost, because this
            // check comes first.
            if (++arrivals % 7 == 0) {
                continue;
            }
            const bool refused = arrivals % 5 == 0;
            if (!refused) {
                // Kept by number, so a block that is sent again takes its own place and does not
                // lengthen the log.
                blocks[block.seqno] = block.data;
            }
            send(refused ? nack(block.seqno) : ack(block.seqno));
        }
    };
    run(1s, client);
    run(15s, [&] {
        client();
        log_write(CountRecord{.count = records_offered++});
    });
    // No new records, but the client goes on answering, which gives lost and refused blocks the
    // time to be sent again.
    run(9s, client);

    test::Bytes bytes;
    // Stops at the first number that is missing, so a block that never arrived cuts the log short
    // and shows in the record count below.
    for (uint32_t seqno = 0; blocks.contains(seqno); ++seqno) {
        bytes.insert(bytes.end(), blocks[seqno].begin(), blocks[seqno].end());
    }
    const DecodedLog log(bytes);
    EXPECT_EQ(log.error(), "");
    EXPECT_EQ(expect_unbroken_count(log), records_offered);
    const LogEntry& stats = log.last("DMS");
    EXPECT_GT(stats["RT"], 50);
    EXPECT_GT(stats["RS"], 50);
    EXPECT_EQ(stats["Dp"], 0);
    EXPECT_EQ(stats["Fmx"], 37); // of 38 blocks, one is being filled
    EXPECT_EQ(last_frame.compid, 155);
    // The sequence number of a frame has eight bits and starts at 0: after 300 arrivals it is 299
    // - 256 = 43. The blocks are numbered apart from the link's own frames, of which none were
    // sent.
    EXPECT_EQ(last_frame.seq, uint8_t(arrivals - 1));
    EXPECT_EQ(mavlink_wire(LINK).frames_sent(), 0);
    EXPECT_EQ(QX::internalerror().errors(), 0u);
}

TEST_F(Stream, SendsNineBlocksAPassRefusedOnesFirstAndLeavesRoomOnTheLink)
{
    begin();
    EXPECT_EQ(one_pass(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

    send(nack(4));
    // With 499 bytes free nothing goes out, though a block of 200 bytes would fit: the stream
    // leaves that room to other messages.
    port.limit_tx(499);
    EXPECT_TRUE(one_pass().empty());
    port.limit_tx(std::nullopt);
    // The refused block 4 goes first and comes on top of the nine new ones, 9 to 17.
    EXPECT_EQ(one_pass(), (std::vector<uint32_t>{4, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
}

TEST_F(Stream, HearsOnlyItsClientUntilThatFallsSilent)
{
    begin();
    one_pass();
    // Three senders that each differ from the client in one thing: the link, the system or the
    // component.
    const auto strangers_send = [this](uint32_t seqno) {
        send(ack(seqno), OTHER_LINK);
        send(ack(seqno), LINK, 254);
        send(ack(seqno), LINK, 255, 191);
    };

    strangers_send(0);
    strangers_send(STOP);
    send(ack(START));
    send(nack(0));
    // Had a stranger's confirmation counted, block 0 would have been released and could not be
    // sent again; had the stranger's stop counted, nothing would be sent.
    EXPECT_EQ(one_pass().at(0), 0u) << "block 0 was lost";

    port.limit_tx(0); // nothing is sent, so the stream does not time out by itself
    run(9900ms);
    strangers_send(STOP);
    EXPECT_TRUE(streaming());
    // 9.9 s + 0.1 s make 10 s since the client was last heard. From then on another sender is
    // listened to, and its stop ends the stream.
    run(100ms);
    strangers_send(STOP);
    EXPECT_FALSE(streaming());
}

TEST_F(Stream, EndsWhenTheClientIsGoneAndStartsAfresh)
{
    begin();
    // Confirming a block that was never sent does not prolong the stream. It ends within 9.9 s +
    // 1.3 s = 11.2 s of its start, though the last such message is just 1.3 s old.
    run(9900ms, [this] { send(ack(123456)); });
    EXPECT_TRUE(streaming());
    run(1300ms);
    EXPECT_FALSE(streaming());

    port.take_sent();
    // Another system opens the stream this time. Blocks are numbered from 0 again, are addressed
    // to it and begin with the formats, so the new stream decodes without the old one.
    send(ack(START), LINK, 7, 8);
    logger.periodic_tasks();
    const auto first = received<mavlink_remote_log_data_block_t>().at(0);
    EXPECT_EQ(first.seqno, 0u);
    EXPECT_EQ(first.target_system, 7);
    EXPECT_EQ(first.target_component, 8);
    EXPECT_EQ(DecodedLog(first.data).count("FMT"), 2u);

    send(ack(STOP), LINK, 7, 8);
    EXPECT_FALSE(streaming());
}

// A count above 255 does not fit in eight bits, so an index or a counter that narrow would wrap
// with this buffer.
TEST_F(Stream, BufferOfMoreThan255BlocksStillWorks)
{
    begin(53);
    EXPECT_FALSE(one_pass().empty());
}

TEST_F(Stream, BufferOfFewerThan8BlocksDoesNot)
{
    // 1 KiB has room for five payloads of 200 bytes at the most. The backend declines to stream
    // and reports failure, even though the client has asked it to start.
    begin(1);
    EXPECT_FALSE(streaming());
}

} // namespace
