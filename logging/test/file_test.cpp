/*
 * Drives the logger's file backend through the Bench fixture on a test clock and judges it by what
 * it leaves behind: decoded logs, the LASTLOG.TXT note, status texts and console output. A test
 * prepares the folder, calls start() with its settings, arms, runs passes of the logger's task,
 * then disarms and reads the files. Faults come in through shared state: the `disk` object stalls,
 * fills up or fails to sync, a replaced opendir refuses listings, and scoped objects take away
 * descriptors or file growth. Since numbering, rotation and reporting depend on what came before,
 * the order of steps within a test is part of what it checks.
 */
#include "core/scheduler/scheduler.h"
#include "logging/test/bench.h"
#include "mavlink/messages/mission_item_int.h"
#include "platform/hal/scheduler.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <dlfcn.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// While nonzero, the host's opendir fails with this error, as it does once descriptors run out, while other calls
/// may work again by the time that they come.
std::atomic<int> opendir_error{0};

} // namespace

// Replaces the host's function for the whole process, so that code which lists a folder meets the
// error without knowing of the test. It needs external linkage for that, which is why it stands
// between the two unnamed namespaces and not inside one.
DIR* opendir(const char* name)
{
    // RTLD_NEXT finds the next definition after this one; calling opendir by its plain name here
    // would recurse without end. The lookup happens once, at the first call.
    static auto* const host_opendir = reinterpret_cast<DIR* (*)(const char*)>(dlsym(RTLD_NEXT, "opendir"));
    // The atomic is read once into a local, so the value that is tested is also the one put in
    // errno, even if the test's thread changes it meanwhile.
    if (const int error = opendir_error; error != 0) {
        errno = error;
        return nullptr;
    }
    return host_opendir(name);
}

namespace {

using LogFile = Bench;
using Names = std::vector<std::string>;

// Searches what the console has gathered so far, so text from an earlier step still matches. A
// test that wants to see that nothing new was said empties the console with take_sent() first.
bool console_said(const std::string& text)
{
    const test::Bytes& sent = test::console().sent();
    return std::string(sent.begin(), sent.end()).find(text) != std::string::npos;
}

uint16_t three_items()
{
    return 3;
}

// Fills the item in either case but reports failure for index 1, so a mission of three items gives
// two that can be logged: 0 and 2.
bool read_all_but_item_1(uint16_t index, mavlink_mission_item_int_t& item)
{
    item = {.seq = index, .command = 16, .x = -353632610, .z = -4.5f};
    return index != 1;
}

bool read_rally_point(uint16_t index, LogRallyPoint& point)
{
    // The index is promoted to int before the minus, so point 2 gives -2 and not a large unsigned
    // number. The opening-sequence test looks for that -2.
    point.altitude_m = -index;
    return true;
}

void write_vehicle_messages()
{
    QX::logger()->Write_Mode(19, ModeReason{2});
}

/// The parameter is LOG_FILE_BUFSIZE: the small buffer makes every stage stop and resume.
class OpeningSequence : public Bench, public testing::WithParamInterface<int> {};

// Checks the order and the contents of what a log says about itself before ordinary records. The
// writers and sources are handed over before start(), so they are in place when the first log
// opens.
TEST_P(OpeningSequence, DescribesTheLogBeforeTheDive)
{
    logger.setVehicle_Startup_Writer(Functor<void>::bind<write_vehicle_messages>());
    logger.set_mission_source({Functor<uint16_t>::bind<three_items>(),
                               Functor<bool, uint16_t, mavlink_mission_item_int_t&>::bind<read_all_but_item_1>()});
    logger.set_rally_source(
        {Functor<uint16_t>::bind<three_items>(), Functor<bool, uint16_t, LogRallyPoint&>::bind<read_rally_point>()});
    // The directory does not exist yet, so the log can open only if the logger makes it.
    test::util().log_directory = folder.path("not_there_yet");
    start({{"LOG_FILE_BUFSIZE", GetParam()}});

    arm();
    const DecodedLog log = flushed_log();

    Names sequence = log.sequence();
    // DSF records can turn up between the others. They go first, because one in the middle of the
    // parameters would split their run in two: PARM, DSF, PARM must collapse to a single PARM
    // below.
    std::erase(sequence, "DSF");
    // unique() merges neighbours only, so a kind that came back later would still show. That is
    // how MSG can stand twice in the expected order, once on each side of CMD.
    sequence.erase(std::unique(sequence.begin(), sequence.end()), sequence.end());
    EXPECT_EQ(sequence, (Names{"FMT", "PARM", "UNIT", "MULT", "FMTU", "MSG", "CMD", "MSG", "RALY", "MODE"}));
    EXPECT_EQ(log.count("FMT"), logger.structures().size());
    EXPECT_EQ(log.count("FMTU"), logger.structures().size());
    EXPECT_EQ(log.count("UNIT"), 34u);
    EXPECT_EQ(log.count("MULT"), 14u);
    EXPECT_EQ(log.count("PARM"), QX_Param::count_parameters());
    EXPECT_EQ(log.last("PARM").text("Name"), "LOG_FILE_MB_FREE");
    EXPECT_EQ(log.last("PARM")["Value"], 500);

    const Names messages = log.messages();
    // An ASSERT, as the lines below index into the vector and step three places into it.
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[1], test::util().system_id);
    EXPECT_TRUE(messages[2].starts_with("Param space used: "));
    EXPECT_EQ(Names(messages.begin() + 3, messages.end()), (Names{"RC Protocol: Unknown", "New mission", "New rally"}));
    // Items 0 and 2 are logged and the unreadable item 1 is skipped without ending the mission.
    // CTot still tells the mission's full length, 3, and the last CNum is 2.
    EXPECT_EQ(log.count("CMD"), 2u);
    EXPECT_EQ(log.last("CMD")["CTot"], 3);
    EXPECT_EQ(log.last("CMD")["CNum"], 2);
    EXPECT_EQ(log.last("CMD")["Lat"], -353632610);
    EXPECT_EQ(log.last("RALY")["Alt"], -2);
    EXPECT_EQ(log.last("MODE")["ModeNum"], 19);
    EXPECT_EQ(log.last("MODE")["Rsn"], 2);

    // Writing the mission again adds its two readable items, 2 + 2 = 4, and leaves the rally
    // points at the 3 from the opening.
    logger.Write_EntireMission();
    const DecodedLog after_upload = flushed_log();
    EXPECT_EQ(after_upload.count("CMD"), 4u);
    EXPECT_EQ(after_upload.count("RALY"), 3u);
}

INSTANTIATE_TEST_SUITE_P(Buffers, OpeningSequence, testing::Values(200, 5));

// A second thread offers records from the start, while a small buffer stretches the opening
// sequence over many passes. None of its records may land among the opening ones, and the
// estimators are told to hold back until the sequence is done.
TEST_F(LogFile, OtherThreadsAndTheEstimatorsWaitForTheWholeOpeningSequence)
{
    start({{"LOG_DISARMED", 1}, {"LOG_REPLAY", 1}, {"LOG_FILE_BUFSIZE", 5}});
    EXPECT_FALSE(log_allows_ekf_start());
    test::spawn([] {
        // The count goes up whether or not the record is taken, so a record lost in mid-stream
        // leaves a gap. Records refused before the first one that is taken leave none.
        for (uint32_t count = 0;; ++count) {
            log_write(CountRecord{.count = count});
            hal.scheduler->delay(2);
        }
    });

    const DecodedLog log = flushed_log();

    const Names sequence = log.sequence();
    // find() returns the end when a name is absent, so a log without MSG fails here. A log without
    // CNT would pass this line, but not the count after it.
    EXPECT_GT(std::ranges::find(sequence, "CNT"), std::ranges::find(sequence, "MSG"));
    EXPECT_GT(expect_unbroken_count(log), 1000u);
    EXPECT_TRUE(log_allows_ekf_start());
}

TEST_F(LogFile, OpeningSequenceWaitsForSpareTime)
{
    start();
    {
        // The scope of this object is the test: while the scheduler stands with no task running,
        // three seconds of passes write nothing to the log. Once it is gone, the same log gets its
        // opening sequence.
        const QX_Scheduler no_task_running;
        arm();
        run_counting(3s);
        EXPECT_EQ(folder.read(name_of(1)), "");
    }
    EXPECT_GT(flushed_log().count("FMTU"), 0u);
}

// Follows one log through arming, the 15 s after disarming and a second arming. Without
// LOG_FILE_DSRMROT the second dive goes on in log 1.
TEST_F(LogFile, FollowsArmingAndKeepsCriticalRecordsBetweenDives)
{
    start();
    run(2s);
    EXPECT_FALSE(should_log(1));
    EXPECT_FALSE(logging_started());
    EXPECT_FALSE(logger.logging_failed());

    arm();
    EXPECT_TRUE(logging_started());
    // One wanted bit is enough: 0x06 passes because of 0x04, while 0x02 alone does not.
    EXPECT_TRUE(should_log(0x06));
    EXPECT_FALSE(should_log(0x02));
    run_counting(5s);
    disarm();
    // 14,999 ms and then 1 ms pin the end of logging to exactly 15 s after disarming.
    test::run_for(14999ms);
    EXPECT_TRUE(should_log(1));
    test::run_for(1ms);
    EXPECT_FALSE(should_log(1));

    // With logging over, an ordinary record is refused, yet the event written next still reaches
    // the file, where its Id is 163.
    EXPECT_FALSE(log_write(CountRecord{}));
    log_event(LogEvent::SURFACED);
    const DecodedLog log = flushed_log();
    EXPECT_EQ(log.last("EV")["Id"], 163);
    EXPECT_EQ(expect_unbroken_count(log), records_offered - 1); // the first came before the formats
    EXPECT_EQ(log.trailing_bytes(), 0u);

    arm();
    run(3s);
    EXPECT_FALSE(folder.contains(name_of(2)));
}

// With LOG_FILE_DSRMROT set, each arming begins a new log that carries its own formats, so it can
// be decoded without the ones before. The three dives cover rotation from a log still open and
// from one already closed.
TEST_F(LogFile, RotationGivesEachDiveALogThatDecodesAlone)
{
    start({{"LOG_FILE_DSRMROT", 1}});
    const auto dive = [this](test::Duration time_on_deck) {
        arm();
        run(5s, [] { log_write_named({.name = "DIVE", .labels = "D", .format = "f"}, 1.5f); });
        disarm();
        run(time_on_deck);
    };

    dive(3s); // armed again before the log has closed by itself
    // 17 s on deck outlasts the 15 s for which logging goes on after disarming, so here the log
    // closes without a new arming.
    dive(17s);
    EXPECT_FALSE(logging_started());
    dive(3s);

    for (const int number : {1, 2, 3}) {
        EXPECT_GT(read_log(number).count("DIVE"), 1000u) << number;
    }
    EXPECT_EQ(folder.read("LASTLOG.TXT"), "3\r\n");
}

// An arming that is refused opens logging as a dive would, so that the reason is on record, but
// for a limited time.
TEST_F(LogFile, RefusedArmingIsLoggedFor15Seconds)
{
    start();
    logger.arming_failure();
    run(2s);
    EXPECT_TRUE(log_write(CountRecord{}));

    // Switching writes off refuses records even while the 15 s are still running.
    logger.set_writes_enabled(false);
    EXPECT_FALSE(log_write(CountRecord{}));
    logger.set_writes_enabled(true);

    // 2 s + 13 s make up the 15 s since the refusal.
    run(13s);
    EXPECT_FALSE(log_write(CountRecord{}));
}

TEST_F(LogFile, WatchdogResetWhileArmedForcesLoggingAndDeletesNothing)
{
    store_logs({1});
    // 100 MB free is below the 500 MB that the logger wants at a start, so an ordinary start would
    // delete log 1 to make room. After a watchdog reset while armed it must not.
    disk.free_bytes = [] { return 100'000'000; };
    // These flags describe the boot, so they are set before start(). Nothing arms the vehicle
    // afterwards: should_log() is true below because of them alone.
    test::util().watchdog_reset = true;
    test::util().persistent_data.armed = true;

    start();

    EXPECT_TRUE(texts.heard("Forcing logging for watchdog reset"));
    EXPECT_TRUE(should_log(1));
    EXPECT_TRUE(folder.contains(name_of(1)));
}

TEST_F(LogFile, NumbersWrapReuseAnEmptyLogAndKeepAShortName)
{
    // Each row gives the last log, its contents and the file that the next dive must write. After
    // 7 comes 8; log 20 is empty, so its number is used again; 500 is the highest number and wraps
    // to 1; 42 is on disk under its short name and keeps it.
    const struct {
        int last;
        const char* contents;
        const char* expected;
    } cases[] = {{7, "x", "00000008.BIN"}, {20, "", "00000020.BIN"}, {500, "x", "00000001.BIN"}, {41, "x", "42.BIN"}};
    folder.write("42.BIN", "old");
    start({{"LOG_FILE_DSRMROT", 1}});

    for (const auto& row : cases) {
        folder.write(name_of(row.last), row.contents);
        folder.write("LASTLOG.TXT", std::to_string(row.last) + "\r\n");
        arm();
        run(3s);
        disarm();
        EXPECT_GT(DecodedLog::from_file(folder.path(row.expected)).count("FMT"), 0u) << row.expected;
        // stoi() stops at the first character that is no digit, so "8\r\n" and "00000008.BIN" both
        // give 8.
        EXPECT_EQ(std::stoi(folder.read("LASTLOG.TXT")), std::stoi(row.expected));
    }
}

// Another process may empty the note or write anything in it; the logs on the disk stay the vehicle's.
TEST_F(LogFile, ANoteThatNamesNoLogLeavesEveryLogInPlace)
{
    // Where logs exist, the next number comes from them and not from the note. In {1, 2, 499, 500}
    // the gap after 2 shows that numbering has wrapped, so 2 is the newest and 3 comes next. An
    // empty folder with a useless note starts at 1.
    const struct {
        std::vector<int> logs;
        const char* note;
        int next;
    } cases[] = {
        {{1, 2, 3}, "", 4},   {{1, 2, 3}, "garbage\r\n", 4}, {{1, 2, 3}, "9999\r\n", 4},     {{1, 2, 3}, "-2\r\n", 4},
        {{1, 2, 3}, "2x", 4}, {{1, 2, 499, 500}, "0", 3},    {{1, 2, 499, 500}, "\n7\n", 3}, {{}, "12ab", 1}};
    start({{"LOG_FILE_DSRMROT", 1}});

    for (const auto& row : cases) {
        // The folder is emptied for each row while the same logger goes on, so what it learnt of
        // the folder in one row must not decide the next.
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            std::filesystem::remove(entry.path());
        }
        for (const int number : row.logs) {
            folder.write(name_of(number), "log " + std::to_string(number));
        }
        folder.write("LASTLOG.TXT", row.note);
        EXPECT_EQ(logger.get_num_logs(), row.logs.size()) << row.note;

        arm();
        run(3s);
        disarm();
        // Gives the log's thread time to finish with the files before they are read.
        run(1s);
        for (const int number : row.logs) {
            // Compares inside EXPECT_TRUE, since EXPECT_EQ would print the whole contents, and an
            // overwritten log is long and binary.
            EXPECT_TRUE(folder.read(name_of(number)) == "log " + std::to_string(number)) << number << " " << row.note;
        }
        EXPECT_GT(DecodedLog::from_file(folder.path(name_of(row.next))).count("FMT"), 0u) << row.note;
        EXPECT_EQ(std::stoi(folder.read("LASTLOG.TXT")), row.next) << row.note;
    }
}

// On POSIX a file removed while open can still be written, so the writes alone would not tell that
// the log has gone. The logger has to notice the missing name and open a new log, which takes
// number 1 again in the empty folder.
TEST_F(LogFile, ALogRemovedWhileItIsWrittenIsFollowedByANewOne)
{
    start();
    arm();
    run_counting(3s);
    // The number of the next record to be offered. Records before it went to the removed file, so
    // the new log may not begin below it.
    const uint32_t removed_at = records_offered;
    std::filesystem::remove(folder.path(name_of(1)));
    run_counting(5s);

    const DecodedLog log = read_log(1);
    EXPECT_GT(log.count("FMT"), 0u);
    ASSERT_GT(expect_unbroken_count(log), 1000u);
    EXPECT_GE(log.all("CNT").front()["N"], removed_at);
    EXPECT_TRUE(console_said("was removed: starting a new log"));
}

// Links that another process puts at the names that the vehicle writes lead out of the folder; nothing there changes.
TEST_F(LogFile, WritesNothingThroughALinkAtALogsName)
{
    const test::TempFolder elsewhere;
    const std::string note = elsewhere.write("note", "3\r\n");
    const std::string precious = elsewhere.write("precious", "precious");
    store_logs({1, 2, 3});
    // store_logs() leaves a note of its own, and a link cannot be made at a name that exists.
    std::filesystem::remove(folder.path("LASTLOG.TXT"));
    std::filesystem::create_symlink(note, folder.path("LASTLOG.TXT"));
    std::filesystem::create_symlink(precious, folder.path(name_of(4)));
    start({{"LOG_FILE_DSRMROT", 1}});

    arm();
    run(3s);
    disarm();
    run(1s);

    EXPECT_EQ(elsewhere.read("note"), "3\r\n");
    EXPECT_EQ(elsewhere.read("precious"), "precious");
    // The link is replaced by a regular file; the file that it pointed to keeps its contents, as
    // checked above.
    EXPECT_FALSE(std::filesystem::is_symlink(folder.path(name_of(4))));
    EXPECT_GT(read_log(4).count("FMT"), 0u);
    EXPECT_EQ(folder.read("LASTLOG.TXT"), "4\r\n");
}

TEST_F(LogFile, APipeInPlaceOfTheNoteHoldsNothingUp)
{
    store_logs({1, 2, 3});
    std::filesystem::remove(folder.path("LASTLOG.TXT"));
    // Opening a pipe to read normally blocks until something opens it to write, and nothing here
    // does. The count of 3 below has to come from the folder's listing.
    ASSERT_EQ(mkfifo(folder.path("LASTLOG.TXT").c_str(), 0600), 0);
    start({{"LOG_FILE_DSRMROT", 1}});
    EXPECT_EQ(logger.get_num_logs(), 3);

    arm();
    run(3s);
    disarm();
    run(1s);
    EXPECT_GT(read_log(4).count("FMT"), 0u);
}

void write_dive()
{
    log_write_named({.name = "DIVE", .labels = "D", .format = "f"}, 1.5f);
}

// With a descriptor for the log and none for the note, the note would go on naming the log before, and each new log
// would take the number of the last one and truncate it.
TEST_F(LogFile, ADescriptorShortNeverCostsALog)
{
    SKIP_IF_THE_SANITIZER_NEEDS_DESCRIPTORS();
    store_logs({1});
    start({{"LOG_FILE_DSRMROT", 1}});
    {
        // The block ends with the descriptors given back, so what follows it checks the recovery.
        const DescriptorsTaken all_but_one(1);
        for (int dive = 0; dive < 3; ++dive) {
            arm();
            run(7s, write_dive); // the log waits 5 s after a failure to write the note
            disarm();
            run(3s);
        }
    }

    EXPECT_EQ(folder.read(name_of(1)), "log 1");
    // Three dives after log 1 give logs 2, 3 and 4, each with its own number although the note
    // stayed behind. The failure is still reported once, not once a dive.
    for (const int number : {2, 3, 4}) {
        EXPECT_GT(read_log(number).count("DIVE"), 100u) << number;
    }
    EXPECT_FALSE(folder.contains(name_of(5)));
    EXPECT_EQ(texts.count("Could not write LASTLOG.TXT: Too many open files"), 1u)
        << testing::PrintToString(texts.all());
    EXPECT_TRUE(console_said("Could not write LASTLOG.TXT: Too many open files\n"));

    // No dive is needed for the note to catch up: with descriptors free again, two seconds of
    // passes are enough.
    run(2s);
    EXPECT_EQ(folder.read("LASTLOG.TXT"), "4\r\n");
}

// Goes from no free descriptor, to one, to plenty. Each stage fails in a different place: the
// folder's listing first, then the note, then nothing.
TEST_F(LogFile, EachFailureToKeepTheLogIsSaidOnceUntilItWorks)
{
    SKIP_IF_THE_SANITIZER_NEEDS_DESCRIPTORS();
    store_logs({1});
    start();
    {
        const DescriptorsTaken none_free; // not even for the note that names the last log
        arm();
        // 12 s is more than two of the 5 s waits between tries, so a message repeated at each try
        // would show up more than once.
        run(12s, write_dive);
        EXPECT_FALSE(logging_started());
        EXPECT_EQ(texts.all(), Names{"Could not read log folder: Too many open files"});
    }
    {
        const DescriptorsTaken all_but_one(1);
        // With one descriptor the log can open, but the note cannot be written beside it. The note
        // therefore still says 1 after this block, though log 2 is being written.
        run(12s, write_dive);
        EXPECT_TRUE(logging_started());
        EXPECT_EQ(texts.count("Could not write LASTLOG.TXT: Too many open files"), 1u);
    }
    EXPECT_EQ(folder.read("LASTLOG.TXT"), "1\r\n");
    run(2s, write_dive);
    EXPECT_EQ(folder.read("LASTLOG.TXT"), "2\r\n");
    EXPECT_GT(read_log(2).count("DIVE"), 100u);
}

// Numbering afresh from 1 would overwrite the oldest log.
TEST_F(LogFile, AFolderThatCannotBeReadGivesNoLogANumber)
{
    store_logs({1, 2, 3});
    std::filesystem::remove(folder.path("LASTLOG.TXT"));
    start();

    // Listing alone fails; other calls work, so a logger that took the failed listing for an empty
    // folder could go on to open log 1.
    opendir_error = EMFILE;
    arm();
    run(12s, write_dive);
    EXPECT_FALSE(logging_started());
    EXPECT_EQ(texts.all(), Names{"Could not read log folder: Too many open files"});
    for (const int number : {1, 2, 3}) {
        EXPECT_EQ(folder.read(name_of(number)), "log " + std::to_string(number));
    }

    // The variable belongs to the process and would carry over into later tests. The checks before
    // this line are EXPECTs, which do not leave the test, so the reset is reached even when one of
    // them fails.
    opendir_error = 0;
    // 7 s covers the 5 s wait after the last failure and leaves time to record.
    run(7s, write_dive);
    EXPECT_GT(read_log(4).count("DIVE"), 100u);
    EXPECT_EQ(folder.read(name_of(1)), "log 1");
}

// The list's entries count from the oldest log, which only the folder's listing can tell, even while the note and the
// logs can be read.
TEST_F(LogFile, AListingThatCannotFindTheOldestLogIsNone)
{
    store_logs({1, 2, 3});
    // Makes log 1 longer than the "log N" of the others, 14 bytes against 5, so that its size
    // alone proves which file an entry stands for.
    folder.write(name_of(1), "the oldest log");
    start({{"LOG_FILE_DSRMROT", 1}});
    arm();
    run(3s); // a new log, after which the oldest is looked for again
    disarm();
    run(1s);

    opendir_error = EMFILE;
    // Asked twice on purpose: both answers must be nullopt, which is not the same as no logs,
    // while the failure is reported once.
    EXPECT_EQ(logger.get_num_logs(), std::nullopt);
    EXPECT_EQ(logger.get_num_logs(), std::nullopt);
    EXPECT_EQ(texts.all(), Names{"Could not read log folder: Too many open files"});

    opendir_error = 0;
    // The three stored logs and the one from the dive above. Entry 1 must be the oldest of them.
    EXPECT_EQ(logger.get_num_logs(), 4);
    uint32_t size = 0;
    uint32_t time_utc = 0;
    logger.get_log_info(1, size, time_utc);
    EXPECT_EQ(size, std::strlen("the oldest log"));
}

// A note that could not be written across a restart names a log before the newest; the log after the newest, at a
// wrap, is the oldest.
TEST_F(LogFile, ANoteBehindTheNewestLogIsRecoveredFromTheFolder)
{
    // In the first two rows the note lags behind log 3, which the file times show to be the
    // newest. In the third, log 4 is 9 h old and so the oldest one left from before a wrap: it is
    // not counted and its number is the next to be used. In the fourth, numbering has passed from
    // 500 to 1.
    const struct {
        std::vector<std::pair<int, int>> logs; ///< number, age in hours
        const char* note;
        int count;
        int next;
    } cases[] = {
        {{{1, 3}, {2, 2}, {3, 1}}, "1\r\n", 3, 4},
        {{{1, 3}, {2, 2}, {3, 1}}, "2\r\n", 3, 4},
        {{{1, 3}, {2, 2}, {3, 1}, {4, 9}}, "3\r\n", 3, 4},
        {{{499, 3}, {500, 2}, {1, 1}}, "499\r\n", 3, 2},
    };
    start({{"LOG_FILE_DSRMROT", 1}});

    for (const auto& row : cases) {
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            std::filesystem::remove(entry.path());
        }
        for (const auto& [number, age_h] : row.logs) {
            folder.write(name_of(number), "log " + std::to_string(number));
            // Set after the contents are written, as writing would make the file new again.
            std::filesystem::last_write_time(folder.path(name_of(number)),
                                             std::filesystem::file_time_type::clock::now() - std::chrono::hours(age_h));
        }
        folder.write("LASTLOG.TXT", row.note);
        EXPECT_EQ(logger.get_num_logs(), row.count) << row.note;

        arm();
        run(3s);
        disarm();
        run(1s);
        EXPECT_GT(DecodedLog::from_file(folder.path(name_of(row.next))).count("FMT"), 0u) << row.note;
        for (const auto& [number, age_h] : row.logs) {
            // The next log may take the number of an old one, as 4 does in the third row; the rest
            // must be untouched.
            EXPECT_TRUE(number == row.next || folder.read(name_of(number)) == "log " + std::to_string(number))
                << number << " " << row.note;
        }
    }
}

// A stall of the whole process, as a debugger or a starved board makes, is no stuck thread, however soon the main
// thread looks once it goes on.
TEST_F(LogFile, AStallOfTheWholeProcessLeavesTheLogGoingOn)
{
    start();
    arm();
    run_counting(3s);
    for (int stall = 0; stall < 3; ++stall) {
        // The clock jumps without a pass of the log's thread, and the main thread's check comes
        // straight after. A check that went by elapsed time alone would call the thread stuck.
        test::jump_to(test::now() + 5s);
        logger.periodic_tasks();
        run_counting(2s);
    }
    EXPECT_FALSE(texts.heard("stuck thread")) << testing::PrintToString(texts.all());
    EXPECT_FALSE(logger.logging_failed());

    const DecodedLog log = flushed_log();
    const std::vector<LogEntry> counts = log.all("CNT");
    ASSERT_FALSE(counts.empty());
    // Counting starts at 0, so the last record offered has the number records_offered - 1. Finding
    // it shows that the log still takes records after the third stall.
    EXPECT_EQ(counts.back()["N"], records_offered - 1);
}

// A stuck thread costs the current log, not logging as such. Log 1 ends with what it held, log 2
// starts when the thread moves again, and a later dive gets log 3 as usual.
TEST_F(LogFile, AStuckThreadThatMovesAgainIsTakenBack)
{
    start({{"LOG_FILE_DSRMROT", 1}});
    arm();
    run_counting(3s);
    disk.stalled = true;
    run_counting(5s);
    EXPECT_EQ(texts.all(), Names{"QX_Logger: stuck thread (fsync)"});
    EXPECT_TRUE(logger.logging_failed());

    disk.stalled = false;
    // Records offered while the thread was stuck are in neither log, so log 2 may not begin before
    // this number.
    const uint32_t moved_at = records_offered;
    run_counting(5s);
    EXPECT_EQ(texts.last(), "QX_Logger: thread resumed");
    EXPECT_FALSE(logger.logging_failed());
    EXPECT_GT(expect_unbroken_count(read_log(1)), 1000u); // with what it held when it stood, and no broken record
    const DecodedLog after = read_log(2);
    EXPECT_GT(expect_unbroken_count(after), 1000u);
    EXPECT_GE(after.all("CNT").front()["N"], moved_at);

    disarm();
    run(3s);
    arm();
    run_counting(3s);
    disarm();
    run(3s);
    EXPECT_GT(read_log(3).count("CNT"), 100u);
}

TEST_F(LogFile, WritesAtMost4096BytesEndingOnStorageBlocks)
{
    start();
    arm();
    run_counting(10s);

    ASSERT_GT(disk.synced_sizes.size(), 10u);
    int64_t previous = 0;
    for (const int64_t size : disk.synced_sizes) {
        EXPECT_EQ(size % 512, 0);
        // exchange() stores this size and returns the one before, so the difference is what was
        // written between two syncs. Sizes of 4096 and then 8192 give 4096, the largest step
        // allowed.
        EXPECT_LE(size - std::exchange(previous, size), 4096);
    }
}

TEST_F(LogFile, StartDeletesTheOldestLogsUntilThereIsRoom)
{
    store_logs({498, 499, 500, 1, 2});
    // Space appears only when log 500 goes. The oldest logs are removed in turn, 498, 499, then
    // 500, and deletion stops there with 1 and 2 kept.
    disk.free_bytes = [this] { return folder.contains(name_of(500)) ? 400'000'000 : 500'000'000; };

    start();

    EXPECT_FALSE(folder.contains(name_of(498)));
    EXPECT_TRUE(console_said("00000500.BIN) for minimum-space requirements (400MB < 500MB)\n"));
    ASSERT_EQ(logger.get_num_logs(), 2);
    char text[8] = {};
    // At most 7 bytes are read into 8 zeroed ones, so the text stays terminated. Entry 2 of the
    // remaining list is log 2, the newest.
    logger.get_log_data(2, 0, 0, 7, reinterpret_cast<uint8_t*>(text));
    EXPECT_STREQ(text, "log 2");
}

TEST_F(LogFile, SlowDiskCostsOrdinaryRecordsAndCountsThem)
{
    start({{"LOG_FILE_BUFSIZE", 8}});
    arm();
    run(3s);

    disk.stalled = true;
    const test::Duration before = test::now();
    // 2.5 s of stalled disk is enough to overflow the small buffer but too short for the thread to
    // be called stuck, as the last check confirms.
    run_counting(2500ms);
    EXPECT_EQ(test::now() - before, 2500ms) << "the main loop waited for the disk";
    // Written while the buffer has no room for ordinary records; it must reach the log all the
    // same.
    log_error(LogErrorSubsystem::LEAK_FAILSAFE, LogErrorCode::OCCURRED);
    disk.stalled = false;

    const DecodedLog log = flushed_log();
    const size_t lost = records_offered - log.count("CNT");
    EXPECT_GT(lost, 300u);
    // The allowed range is lost to lost + 2: with 400 CNT records missing, Dp may be 400, 401 or
    // 402.
    EXPECT_NEAR(log.last("DSF")["Dp"], lost + 1, 1); // up to two DSF records were lost too
    EXPECT_EQ(log.last("ERR")["Subsys"], 27);
    EXPECT_FALSE(logger.logging_failed());
}

// For 70 s the main loop keeps its pace, to the exact time on the clock, while the log's thread
// hangs in a sync. One text is sent for the whole stretch.
TEST_F(LogFile, StuckThreadIsReportedOnceAndNeverWaitedFor)
{
    start();
    arm();
    disk.stalled = true;

    const test::Duration before = test::now();
    run_counting(70s);

    EXPECT_EQ(test::now() - before, 70s);
    EXPECT_EQ(texts.all(), Names{"QX_Logger: stuck thread (fsync)"});
    EXPECT_TRUE(logger.logging_failed());
    EXPECT_FALSE(logger.CardInserted());
}

TEST_F(LogFile, ExitWaitsForTheTailOfTheLogOnlyWhileTheDiskTakesIt)
{
    start();
    arm();
    run_counting(3s);
    disk.stalled = true;

    const test::Duration before = test::now();
    test::shut_down();

    // The disk takes nothing here, so the exit gives up after about a second and does not wait for
    // the stall to end.
    EXPECT_LE(test::now() - before, 1010ms);
    EXPECT_FALSE(logging_started());
}

TEST_F(LogFile, FullDiskClosesTheLogUntilThereIsRoomAgain)
{
    start();
    arm();
    run_counting(2s);

    // Just short of 8 MiB, which is 8,388,608 bytes. The log closes, and no log 2 is opened while
    // the space is missing.
    disk.free_bytes = [] { return 8'388'000; };
    run_counting(15s);
    EXPECT_FALSE(logging_started());
    EXPECT_TRUE(logger.logging_failed());
    EXPECT_TRUE(console_said("Out of space for logging\n"));
    EXPECT_FALSE(folder.contains(name_of(2)));

    // Resets the whole simulated disk to its defaults, free space included. Logging resumes by
    // itself in a new log, without another arming.
    disk = {};
    run_counting(9s);
    EXPECT_FALSE(logger.logging_failed());
    EXPECT_GT(expect_unbroken_count(read_log(2)), 0u);
}

/// While it stands, every write that would make a file longer fails, as on a full disk.
class NoRoomToGrow {
public:
    NoRoomToGrow()
    {
        getrlimit(RLIMIT_FSIZE, &_limit);
        // Going over the limit raises SIGXFSZ, which kills the process by default. It must be
        // ignored before the limit drops, so that a write fails with an error instead.
        _handler = std::signal(SIGXFSZ, SIG_IGN);
        // The hard limit stays as it was, because a process without privileges may raise its soft
        // limit no further than that, and the destructor has to raise it again.
        const rlimit none{.rlim_cur = 0, .rlim_max = _limit.rlim_max};
        setrlimit(RLIMIT_FSIZE, &none);
    }
    ~NoRoomToGrow()
    {
        // The reverse of the constructor's order: the limit is lifted while the signal is still
        // ignored.
        setrlimit(RLIMIT_FSIZE, &_limit);
        std::signal(SIGXFSZ, _handler);
    }
    NoRoomToGrow(const NoRoomToGrow&) = delete;
    NoRoomToGrow& operator=(const NoRoomToGrow&) = delete;

private:
    rlimit _limit{};
    void (*_handler)(int) = SIG_DFL;
};

TEST_F(LogFile, FailingWritesCloseTheLogAfterTheTimeout)
{
    start();
    arm();
    // Stands until the end of the test and holds for the process as a whole, not just for the log.
    const NoRoomToGrow full;

    run_counting(5900ms);
    EXPECT_TRUE(logging_started());
    EXPECT_TRUE(logger.logging_failed());

    // 5.9 s of failing writes leave the log open but marked as failed; by 6.1 s it is closed.
    test::run_for(200ms);
    EXPECT_FALSE(logging_started());
}

// A sync that fails may have lost what the write took, as a worn card's does: the log is not on the disk, whatever the
// write said.
TEST_F(LogFile, AFailedSyncIsSaidOnceAndShowsUntilASyncWorks)
{
    start();
    arm();
    run_counting(3s);
    EXPECT_FALSE(logger.logging_failed());

    // Two rounds, because a failure is reported once while it lasts but again after a sync has
    // worked in between. The count of texts therefore equals the number of the round.
    for (int failure = 1; failure <= 2; ++failure) {
        disk.sync_error = EIO;
        run_counting(5s);
        EXPECT_TRUE(logger.logging_failed());
        EXPECT_EQ(texts.count("Log write failed: Input/output error"), failure) << testing::PrintToString(texts.all());

        disk.sync_error = 0;
        run_counting(3s);
        EXPECT_FALSE(logger.logging_failed());
        EXPECT_TRUE(logging_started());
    }
    EXPECT_EQ(texts.all().size(), 2u) << testing::PrintToString(texts.all());
    EXPECT_TRUE(console_said("Log write failed: Input/output error\n"));
    // The records themselves are unbroken: a failed sync raises the alarm but neither closes the
    // log nor drops records.
    EXPECT_GT(expect_unbroken_count(flushed_log()), 1000u);
}

TEST_F(LogFile, UnusableDirectoryHoldsArmingForASecondAndIsReportedOnce)
{
    // A path that leads through a regular file can be neither opened nor created, whatever the
    // rights of the user who runs the tests.
    test::util().log_directory = folder.write("a_file", "") + "/logs";
    start();

    const test::Duration before = test::now();
    arm();
    // Arming waits exactly one second for a log and then goes ahead without it.
    EXPECT_EQ(test::now() - before, 1s);
    EXPECT_TRUE(logger.logging_failed());
    EXPECT_TRUE(console_said("Log open fail for "));

    // Empties the console, so that the check after 12 s sees new reports only.
    test::console().take_sent();
    run(12s);
    EXPECT_FALSE(console_said("Log open fail for "));
}

TEST_F(LogFile, WithoutABackendNothingIsDue)
{
    start({{"LOG_BACKEND_TYPE", 4}, {"LOG_DISARMED", 1}});

    EXPECT_FALSE(should_log(1));
    EXPECT_FALSE(logger.logging_present());
    EXPECT_TRUE(logger.logging_failed());
    // Zero, and not the nullopt that an unreadable folder gives: without a backend there is
    // nothing that could fail to be read.
    EXPECT_EQ(logger.get_num_logs(), 0);
}

} // namespace
