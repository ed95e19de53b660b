/*
 * Drives the files under @MISSION through open, lseek, read, write and close and compares their
 * bytes with what the vehicle holds. The builders file_of and waypoints make a 10-byte header
 * followed by 38-byte records, which upload and download then move. Writes are expected to be
 * taken as they come; the verdict on an upload arrives with close, so upload returns that result.
 * The fixture's delays reads the stored commands back to show what an accepted or refused upload
 * left behind.
 */
#include "control/fence/fence.h"
#include "control/mission/mission.h"
#include "control/rally/rally.h"
#include "core/filesystem/filesystem.h"
#include "tests/support/bytes.h"
#include "tests/support/clock.h"
#include "tests/support/scripted_position.h"

#include <gtest/gtest.h>

namespace {

using test::Bytes;

constexpr const char* MISSION = "@MISSION/mission.dat";

// Copied whole into the file, so the order and widths of the fields are the format: 16 + 8 + 4 + 4
// + 6 = 38 bytes. Unpacked, alignment would pad it to 40.
struct [[gnu::packed]] Record {
    float param1 = 0, param2 = 0, param3 = 0, param4 = 0;
    int32_t x = 0, y = 0;
    float z = 0;
    uint16_t seq = 0, command = 0;
    uint8_t system = 1, component = 1, frame = 0, current = 0, autocontinue = 1, mission_type = 0;
};

// The header words are a fixed mark, the kind of list (0 mission, 1 fence, 2 rally), options,
// first index and item count. The count is the caller's to give, so a test can make it disagree
// with the records.
Bytes file_of(std::array<uint16_t, 5> header, const std::vector<Record>& records)
{
    Bytes bytes(10 + 38 * records.size());
    std::memcpy(bytes.data(), header.data(), 10);
    for (size_t i = 0; i < records.size(); i++) {
        std::memcpy(&bytes[10 + 38 * i], &records[i], 38);
    }
    return bytes;
}

/// Waypoints that are told apart by their delays.
Bytes waypoints(const std::vector<float>& delays, uint16_t options = 0, uint16_t start = 0)
{
    std::vector<Record> records;
    for (const float delay : delays) {
        records.push_back({.param1 = delay, .command = 16});
    }
    return file_of({0x763D, 0, options, start, uint16_t(delays.size())}, records);
}

bool upload(const Bytes& bytes, const char* path = MISSION)
{
    const int fd = QX::FS().open(path, O_WRONLY);
    EXPECT_EQ(QX::FS().write(fd, bytes.data(), uint32_t(bytes.size())), int32_t(bytes.size()));
    return QX::FS().close(fd) == 0;
}

/// In pieces that cut across the items.
Bytes download(const char* path = MISSION, off_t from = 0)
{
    const int fd = QX::FS().open(path, O_RDONLY);
    QX::FS().lseek(fd, from, SEEK_SET);
    Bytes bytes;
    uint8_t piece[23];
    for (int32_t length = 0; (length = QX::FS().read(fd, piece, sizeof piece)) > 0;) {
        bytes.insert(bytes.end(), piece, piece + length);
    }
    EXPECT_EQ(QX::FS().close(fd), 0);
    return bytes;
}

bool obey(const Mission_Command&)
{
    return true;
}

struct MissionFile : testing::Test {
    /// Those of the commands after home.
    std::vector<int> delays() const
    {
        std::vector<int> found;
        Mission_Command command;
        // Index 0 is home, so this starts at 1 and ends at the first index that cannot be read.
        for (uint16_t index = 1; mission.read_cmd_from_storage(index, command); index++) {
            found.push_back(command.p1);
        }
        return found;
    }

    test::ScriptedPosition ahrs;
    QX_Mission mission{QX_Mission::CommandCallback::bind<obey>(), nullptr, nullptr};
};

TEST_F(MissionFile, ComesBackAsItWasWrittenFromAnyOffset)
{
    const Location home = ahrs.get_home();
    const Bytes file =
        file_of({0x763D, 0, 0, 0, 3}, {{.x = home.lat, .y = home.lng, .command = 16},
                                       {.param1 = 5, .x = 1, .y = -2, .z = -3.5, .seq = 1, .command = 16, .frame = 3},
                                       {.param1 = 1, .param2 = 4, .seq = 2, .command = 177}});
    ASSERT_TRUE(upload(file));
    EXPECT_EQ(download(), file);
    EXPECT_EQ(download(MISSION, 30), Bytes(file.begin() + 30, file.end()));
    // In 16 bits, item 65536 would wrap to 0 and give home again; the read must find the end
    // instead.
    EXPECT_EQ(download(MISSION, 10 + 38 * 65536), Bytes{});
}

TEST_F(MissionFile, ReplacesOrPatchesTheMissionEvenWhileItRuns)
{
    ASSERT_TRUE(upload(waypoints({0, 1, 2, 3})));
    // Option 1 patches from index 3: of 0, 1, 2, 3 the last is replaced by 7 and 8 is appended,
    // leaving 1, 2, 7, 8 after home.
    ASSERT_TRUE(upload(waypoints({7, 8}, 1, 3)));
    EXPECT_EQ(delays(), (std::vector{1, 2, 7, 8}));

    mission.start_or_resume();
    ASSERT_TRUE(upload(waypoints({0, 5, 6})));
    EXPECT_EQ(delays(), (std::vector{5, 6}));

    mission.stop();
    ASSERT_TRUE(upload(waypoints({0, 9})));
    EXPECT_EQ(delays(), std::vector{9});
    EXPECT_EQ(mission.get_current_nav_index(), QX_Mission::NO_INDEX);
}

TEST_F(MissionFile, ChangesNothingForABadUpload)
{
    const Record GOOD{.param1 = 9, .command = 16};
    // The header must fit the records exactly, so two records fail under a count of 3 and of 1. A
    // start other than 0 needs option 1, and a patch from 4 would leave a gap after the three
    // stored items.
    const Bytes cases[] = {
        {0x3D, 0x76, 0, 0},
        file_of({0x763E, 0, 0, 0, 2}, {GOOD, GOOD}),
        file_of({0x763D, 0, 0, 0, 3}, {GOOD, GOOD}),
        file_of({0x763D, 0, 0, 0, 1}, {GOOD, GOOD}),
        file_of({0x763D, 0, 0, 0, 3}, {GOOD, GOOD, {.command = 16, .frame = 1}}),
        file_of({0x763D, 0, 0, 0, 3}, {GOOD, GOOD, {.param1 = 3, .command = 177}}),
        file_of({0x763D, 0, 0, 0, 3}, {GOOD, GOOD, {.param1 = 0, .command = 177}}),
        waypoints({9}, 0, 1),
        waypoints({9}, 1, 4),
        waypoints(std::vector<float>(656, 9)),
    };
    ASSERT_TRUE(upload(waypoints({0, 1, 2})));
    for (const Bytes& bad : cases) {
        EXPECT_FALSE(upload(bad)) << "row " << &bad - cases;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_FALSE(upload(waypoints({0, 9}), "@MISSION/fence.dat"));
    EXPECT_EQ(delays(), (std::vector{1, 2}));

    const int fd = QX::FS().open(MISSION, O_WRONLY);
    // A 16-bit count allows items up to 65534, so the first offset lies just past the largest
    // file; from the second, two bytes would overflow a 32-bit position.
    for (const off_t offset : {off_t{10 + 38 * 65535}, off_t{UINT32_MAX}}) {
        QX::FS().lseek(fd, offset, SEEK_SET);
        EXPECT_EQ(QX::FS().write(fd, "ab", 2), -1);
    }
}

TEST_F(MissionFile, HasFourSlotsAndOneUploadUntilThatIsAbandoned)
{
    EXPECT_EQ(QX::FS().open("@MISSION/other.dat", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);

    const Bytes abandoned = waypoints({0, 1});
    const int fd = QX::FS().open(MISSION, O_WRONLY);
    QX::FS().write(fd, abandoned.data(), uint32_t(abandoned.size()));
    EXPECT_EQ(QX::FS().open(MISSION, O_WRONLY), -1);
    for (int reader = 1; reader <= 3; reader++) {
        EXPECT_EQ(QX::FS().open(MISSION, O_RDONLY), fd + reader);
    }
    EXPECT_EQ(QX::FS().open(MISSION, O_RDONLY), -1);
    EXPECT_EQ(errno, ENFILE);

    test::run_for(30001ms);
    // The idle upload's slot goes to a new one that has received nothing: its close fails, and the
    // abandoned items never reach the mission.
    EXPECT_EQ(QX::FS().open(MISSION, O_WRONLY), fd);
    EXPECT_EQ(QX::FS().close(fd), -1);
    EXPECT_EQ(mission.num_commands(), 0);
}

TEST_F(MissionFile, HasFenceAndRallyFilesBesideIt)
{
    EXPECT_EQ(download("@MISSION/rally.dat"), file_of({0x763D, 2, 0, 0, 0}, {}));

    JQ_Fence fence;
    const JQ_PolyFenceItem circle{JQ_PolyFenceType::CIRCLE_EXCLUSION, 1, 2, 0, 30};
    fence.polyfence().write_fence(&circle, 1);
    // The fields are given by position: 30 is param1, 1 and 2 are x and y, and the final 1 is
    // mission_type, matching the header's second word.
    EXPECT_EQ(download("@MISSION/fence.dat"),
              file_of({0x763D, 1, 0, 0, 1}, {{30, 0, 0, 0, 1, 2, 0, 0, 5004, 0, 0, 0, 0, 0, 1}}));

    QX_Rally rally;
    rally.append({3, 4, -5});
    EXPECT_EQ(download("@MISSION/rally.dat"),
              file_of({0x763D, 2, 0, 0, 1}, {{0, 0, 0, 0, 3, 4, -5, 0, 5100, 0, 0, 3, 0, 0, 2}}));
}

} // namespace
