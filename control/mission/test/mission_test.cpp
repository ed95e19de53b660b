/*
 * Exercises QX_Mission with a scripted position, storage and parameters. A Rig plays the vehicle:
 * its callbacks note the index of each command offered to it, refuse takeoffs and report a command
 * as finished unless its index is held. The sequencer tests load items, hold some indexes, step
 * update() through run() and compare the indexes started. Mission storage and saved parameters
 * outlast a Rig, so a second one that loads its parameters shows what a restart keeps.
 */
#include "control/mission/mission.h"

#include "mavlink/enums/mav_cmd.h"
#include "mavlink/message.h"
#include "mavlink/messages/mission_item.h"
#include "mavlink/messages/mission_item_int.h"
#include "platform/hal/hal.h"
#include "platform/hal/util.h"
#include "tests/support/bytes.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/platform.h"
#include "tests/support/scripted_position.h"
#include "tests/support/status_texts.h"
#include "vehicle/actuators/payloads.h"

#include <gtest/gtest.h>
#include <set>

namespace {

using Item = mavlink_mission_item_int_t;
using Indexes = std::vector<int>;
using test::Bytes;
using test::ScriptedPosition;

Item item(uint16_t command, float p1 = 0, float p2 = 0, float p3 = 0, float p4 = 0)
{
    return {.command = command, .param1 = p1, .param2 = p2, .param3 = p3, .param4 = p4};
}

// The coordinates are in 1e-7 degrees, and their last digits are too fine for a float, so a
// conversion through one would show. -12.25 m is a whole number of centimetres and survives
// storage unchanged.
Item placed(Item base, int32_t x = -335'000'001, int32_t y = 1'515'000'002, float z = -12.25f, uint8_t frame = 3)
{
    base.x = x;
    base.y = y;
    base.z = z;
    base.frame = frame;
    return base;
}

Item waypoint(double north_m = 10, float up_m = 0)
{
    const Location location = ScriptedPosition::at(north_m, 0);
    return placed(item(MAV_CMD_NAV_WAYPOINT), location.lat, location.lng, up_m);
}

Item jump(float target, float repeats)
{
    return item(MAV_CMD_DO_JUMP, target, repeats);
}

// Neither a navigation command nor one with a position, so it serves as a plain do command.
const Item DO = item(MAV_CMD_DO_CHANGE_SPEED);
const Item REFUSED = item(MAV_CMD_NAV_TAKEOFF);

/// A vehicle that notes what it is told, and finishes every command at once except those that are held.
struct Rig {
    bool start(const Mission_Command& command)
    {
        started.push_back(command.index);
        return command.id != REFUSED.command;
    }
    bool verify(const Mission_Command& command) { return !held.contains(command.index); }
    void complete() { completions++; }

    explicit Rig(const std::vector<Item>& items = {})
    {
        mission.init();
        // Index 0 belongs to home, so a filler goes there and the first item gets index 1. Without
        // items the mission stays empty.
        if (!items.empty()) {
            append(waypoint(0));
        }
        for (const Item& each : items) {
            append(each);
        }
    }

    void append(const Item& added) { EXPECT_TRUE(mission.set_item(mission.num_commands(), added)) << added.command; }

    Indexes run(int steps = 200)
    {
        while (steps-- > 0) {
            mission.update();
        }
        return std::exchange(started, {});
    }

    ScriptedPosition ahrs;
    test::StatusTexts texts;
    QX_Mission mission{QX_Mission::CommandCallback::bind<&Rig::start>(this),
                       QX_Mission::CommandCallback::bind<&Rig::verify>(this),
                       Functor<void>::bind<&Rig::complete>(this)};
    test::Params params{"MIS_", mission};
    Indexes started;
    std::set<int> held;
    int completions = 0;
};

// Reaches the mission area past QX_Mission, to see or spoil the raw bytes.
constexpr StorageAccess AREA(StorageManager::StorageArea_Mission);

Bytes stored(size_t offset, size_t length)
{
    Bytes bytes(length);
    AREA.read_block(bytes.data(), offset, length);
    return bytes;
}

TEST(MissionStore, GivesEveryCommandBackAfterARestart)
{
    // clang-format off
    const std::vector<Item> items = {
        placed(item(16, 7)), placed(item(17, 0, 0, -300)), placed(item(18, 255, 0, -255, 1)),
        placed(item(19, 90, 0, -1, 1)), item(20), placed(item(21, 5, 0, 0, -1)), placed(item(22, 15)),
        placed(item(30, 2)), placed(item(31, 0, -40, 0, 1)), placed(item(82, 3)), item(83, 1.5, -2.5, 200),
        placed(item(84), 1, 2, 82999, 0), placed(item(85), -900'000'000, -1'800'000'000, -82999, 10),
        placed(item(92, 1)), item(93, -1, 23, -1, 59), placed(item(94, 2.5)), item(112, 1.5), item(114, 7.5),
        item(115, 270.5, 10.5, -1, 1), item(176, 9), item(177, 300, -1), item(178, 1, 0.75, -1),
        placed(item(179, 1)), item(181, 3, 1), item(182, 2, -1, 0.5), item(183, 9, 1900),
        item(184, 10, 1100, -300, 2.5), placed(item(189)), placed(item(191)), item(194, 1), placed(item(201, 3)),
        placed(item(202, 1, 500, 28, 6400), 200, 9, 0.5, 0), placed(item(203, 1, 2, -3, 4), 5, 250, 0, 0),
        item(205, -45.5, 1.5, 90.5), item(206, 2.5, 0, 1), item(207, 2), item(208, 2), item(210, 1), item(211, 1, 1),
        item(212, 1), item(213, 12.5, 0.5, 1), item(215, 40), item(216, 1), item(217, 65535, 1.5, 2.5, 3.5),
        item(218, 300, 2), item(222, 60, -20.5, -1.5, 30.5), item(223, 1, 1, 2.5), item(3000, 4),
        item(42600, 1, 2, -3.5, 0.3f),
    };
    // clang-format on
    {
        // Gone before the second rig is built; just storage and saved parameters carry over.
        Rig before(items);
    }
    Rig rig;
    // The count lives in a parameter, so without this the new rig would report no commands.
    rig.params.load();

    ASSERT_EQ(rig.mission.num_commands(), items.size() + 1);
    for (uint16_t index = 1; index <= items.size(); index++) {
        Item expected = items[index - 1];
        expected.seq = index;
        expected.target_system = expected.target_component = expected.autocontinue = 1;
        Item read;
        EXPECT_TRUE(rig.mission.get_item(index, read));
        EXPECT_EQ(mavlink::encode(read), mavlink::encode(expected)) << "command " << expected.command;
    }
}

TEST(MissionStore, KeepsItsRecordLayout)
{
    const std::pair<Item, Bytes> cases[] = {
        {placed(item(18, 2, 0, -44, 1), 0x01020304, -2, -0.015f, 10),
         {18, 2, 44, 0x2D, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF}},
        {item(184, 9, 0x0708, -2, 1), {184, 0, 0, 9, 8, 7, 0xFE, 0xFF, 0, 0, 0x80, 0x3F, 0, 0, 0}},
        {item(42600, 1, 2, 1, -2), {0, 0x68, 0xA6, 0, 0, 1, 2, 0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0}},
        {item(183, 257.9f, -5), {183, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // The item at index 1 is overwritten by each case, so a record must also clear what the one
    // before it left behind.
    Rig rig({DO});
    EXPECT_EQ(stored(0, 4), (Bytes{0xAE, 0x65, 0, 0}));
    for (const auto& [written, record] : cases) {
        ASSERT_TRUE(rig.mission.set_item(1, written));
        // Record 1 begins after 4 bytes of version and the 15 of home's record.
        EXPECT_EQ(stored(19, 15), record);
    }
}

TEST(MissionStore, HoldsHomeAnd654Commands)
{
    // With home at index 0 the last slot is 654: index 655 would append and finds no room, while
    // 654 can still be replaced.
    Rig rig(std::vector<Item>(654, DO));
    EXPECT_FALSE(rig.mission.set_item(655, DO));
    EXPECT_TRUE(rig.mission.set_item(654, jump(1, 1)));
    EXPECT_TRUE(rig.mission.contains_item(MAV_CMD_DO_JUMP));
    EXPECT_FALSE(rig.mission.contains_item(MAV_CMD_NAV_WAYPOINT)) << "home does not count";

    rig.mission.truncate(2);
    Item read;
    EXPECT_FALSE(rig.mission.set_item(3, DO));
    EXPECT_FALSE(rig.mission.get_item(2, read));
    EXPECT_EQ(read.command, 65535);

    // The write to index 0 is accepted, yet reading it back gives home as a waypoint.
    ASSERT_TRUE(rig.mission.set_item(0, DO));
    ASSERT_TRUE(rig.mission.get_item(0, read));
    EXPECT_EQ(read.command, MAV_CMD_NAV_WAYPOINT);
    EXPECT_EQ(read.x, ScriptedPosition::HOME.lat);
}

TEST(MissionStore, IsEmptiedAtStartByAForeignFormatOrOnRequestButNeverWhileRunning)
{
    Rig rig({waypoint()});
    // A number other than the current format makes init() empty the store; the mission is not
    // running, so clear() agrees.
    AREA.write_uint32(0, 26029);
    rig.mission.init();
    EXPECT_EQ(rig.mission.num_commands(), 0);

    // The first fills home's place and the second is the command to fly; with home alone the
    // mission would complete at once and could be cleared.
    rig.append(waypoint());
    rig.append(waypoint());
    rig.mission.start_or_resume();
    EXPECT_FALSE(rig.mission.clear());

    rig.mission.stop();
    rig.params.set("MIS_OPTIONS", 1);
    rig.mission.init();
    EXPECT_TRUE(rig.texts.heard("Clearing Mission"));
    EXPECT_EQ(rig.mission.num_commands(), 0);
}

TEST(MissionStore, KeepsItsCountWhenTheArmedLoopFindsTheSaveQueueFull)
{
    // Each change begins with a count of 3, home and two do commands, and is paired with the count
    // expected after the restart.
    const std::pair<std::function<void(QX_Mission&)>, int> cases[] = {
        {[](QX_Mission& mission) { EXPECT_TRUE(mission.set_item(3, DO)); }, 4},
        {[](QX_Mission& mission) { mission.truncate(2); }, 2},
        {[](QX_Mission& mission) { EXPECT_TRUE(mission.clear()); }, 0},
    };
    for (const auto& each : cases) {
        {
            Rig before;
            before.params.load();
            ASSERT_TRUE(before.mission.clear());
            before.append(waypoint(0));
            before.append(DO);
            before.append(DO);
            // Gives the I/O side time to store the count of 3, so that a lost change would show as
            // 3 afterwards.
            test::run_for(40ms);

            // Thirty saves that do not merge fill the queue before the I/O thread comes round; then the vehicle stops.
            hal.util->set_soft_armed(true);
            qx_var_type type{};
            QX_Param::find("MIS_RESTART", &type)->save();
            for (int save = 0; save < 29; save++) {
                QX_Param::find("MIS_OPTIONS", &type)->save();
            }
            // With the queue full the count cannot be saved here; it stays flagged until the
            // shutdown process stores it. The rig has to be alive for that, since the process
            // finds it through _singleton.
            each.first(before.mission);
            test::shut_down();
            hal.util->set_soft_armed(false);
        }
        Rig rig;
        rig.params.load();
        EXPECT_EQ(rig.mission.num_commands(), each.second) << "row " << &each - cases;
    }
}

TEST(MissionConversion, SaysWhatIsWrongWithAnItem)
{
    // The second value is the MAV_MISSION_RESULT, 0 for accepted. In these rows a bad param1 to
    // param4 gives 6 to 9, and a bad x, y or z gives 10 to 12. NaN in param4 passes for some
    // commands and not for others. The last row is a command without a position, whose x, z and
    // frame are not judged.
    const std::pair<Item, int> cases[] = {
        {item(0), 5},
        {item(200), 3},
        {item(5001), 3},
        {item(16, NAN), 6},
        {item(16, 0, NAN), 7},
        {item(16, 0, 0, INFINITY), 8},
        {item(16, 0, 0, 0, NAN), 0},
        {item(16, 0, 0, 0, -INFINITY), 9},
        {item(17, 0, 0, 0, NAN), 9},
        {item(85, 0, 0, NAN, NAN), 0},
        {item(84, 0, 0, NAN), 8},
        {item(18, 256, 0, 10), 6},
        {item(18, 2, 0, 300), 8},
        {item(18, 2, 0, -256), 8},
        {item(177, 1e30f, -1e30f), 0},
        {placed(item(16), 900'000'001), 10},
        {placed(item(16), 0, INT32_MIN), 11},
        {placed(item(16), 0, 0, -83000), 12},
        {placed(item(16), 0, 0, NAN), 12},
        {placed(item(16), 0, 0, 0, 1), 2},
        {placed(item(183), INT32_MAX, 0, NAN, 1), 0},
    };
    for (const auto& each : cases) {
        Mission_Command command;
        EXPECT_EQ(QX_Mission::mavlink_int_to_mission_cmd(each.first, command), each.second) << "row " << &each - cases;
    }
}

TEST(MissionConversion, ScalesPositionsButNotCameraSettingsBetweenTheTwoItemForms)
{
    Item whole;
    mavlink_mission_item_t real{.command = 16, .param2 = 3, .x = 47.5f, .y = -180};
    EXPECT_EQ(QX_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(real, whole), 0);
    EXPECT_EQ(std::tuple(whole.x, whole.y, whole.param2), std::tuple(475'000'000, -1'800'000'000, 3));
    EXPECT_EQ(QX_Mission::convert_MISSION_ITEM_INT_to_MISSION_ITEM(whole, real), 0);
    EXPECT_EQ(std::pair(real.x, real.y), std::pair(47.5f, -180.0f));

    // x is a camera setting in this command, so 200 stays 200, although it would be out of range
    // as a latitude.
    EXPECT_EQ(QX_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT({.command = 203, .x = 200}, whole), 0);
    EXPECT_EQ(whole.x, 200);
    EXPECT_EQ(QX_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT({.command = 16, .x = NAN}, whole), 10);
    EXPECT_EQ(QX_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT({.command = 16, .y = 181}, whole), 11);
}

TEST(MissionSequencer, StartsCommandsInOrderAndEnds)
{
    const Item WP = waypoint();
    // Expected lists hold an index as often as it was offered to the vehicle, refusals included.
    // Two repeats mean three passes. In the inner-jump case the jump at 3 is spent in the first
    // pass, so after the outer jump command 2 runs just once: 1, 2, 2, 1, 2. A jump to index 0 or
    // past the end finishes the mission.
    const std::tuple<const char*, std::vector<Item>, Indexes> cases[] = {
        {"counted jump", {WP, WP, jump(1, 2), WP}, {1, 2, 1, 2, 1, 2, 4}},
        {"an inner jump's count is not renewed", {WP, WP, jump(2, 1), jump(1, 1)}, {1, 2, 2, 1, 2}},
        {"refused command", {WP, REFUSED, WP}, {1, 2, 3}},
        {"jump to home", {WP, jump(0, 1), WP}, {1}},
        {"jump past the end", {WP, jump(4, 1), WP}, {1}},
        {"jumps in a circle", {WP, jump(3, -1), jump(2, -1), WP}, {1}},
        {"endless do commands", {DO, jump(1, -1), WP}, {1}},
        {"endless refusals", {REFUSED, jump(1, -1), WP}, Indexes(256, 1)},
    };
    for (const auto& [name, items, expected] : cases) {
        Rig rig(items);
        rig.mission.start_or_resume();
        EXPECT_EQ(rig.run(), expected) << name;
        EXPECT_EQ(rig.mission.state(), QX_Mission::MISSION_COMPLETE) << name;
        EXPECT_EQ(rig.completions, 1) << name;
    }
}

TEST(MissionSequencer, AnnouncesCommandsAndCountsFifteenJumps)
{
    std::vector<Item> items;
    for (int i = 0; i < 16; i++) {
        items.insert(items.end(), {waypoint(), jump(float(2 * i + 1), 2)});
    }
    Rig rig(items);
    rig.mission.start_or_resume();

    // Fifteen waypoints run three times each. The sixteenth jump finds no free tracker and counts
    // as done, so its waypoint runs once, which makes 46.
    EXPECT_EQ(rig.run().size(), 15 * 3 + 1u);
    const auto texts = rig.texts.all();
    EXPECT_EQ(
        std::vector(texts.begin(), texts.begin() + 4),
        (std::vector<std::string>{"Mission: 1 WP", "Mission: 2 Jump 1/2", "Mission: 1 WP", "Mission: 2 Jump 2/2"}));
}

TEST(MissionSequencer, RunsDoCommandsOneByOneBesideTheLegAndDropsThoseLeftAtItsEnd)
{
    Rig rig({DO, DO, DO, waypoint(), waypoint()});
    // Command 1 is started on the way to waypoint 4, and 2 has to wait until 1 is released.
    // Releasing 4 ends the leg, so 2 is dropped unfinished and 3 is never started.
    rig.held = {1, 2, 4, 5};
    rig.mission.start_or_resume();
    EXPECT_EQ(rig.run(), (Indexes{1, 4}));
    rig.held.erase(1);
    EXPECT_EQ(rig.run(), Indexes{2});
    rig.held.erase(4);
    EXPECT_EQ(rig.run(), Indexes{5});
    EXPECT_EQ(rig.mission.get_prev_nav_cmd_index(), 4);
}

TEST(MissionSequencer, ResumesOrRestartsAsConfigured)
{
    Rig rig({waypoint(), DO, waypoint()});
    rig.held = {2, 3};
    rig.mission.start_or_resume();
    rig.run();

    rig.mission.stop();
    rig.mission.start_or_resume();
    EXPECT_EQ(rig.run(), (Indexes{2, 3}));

    rig.mission.stop();
    rig.params.set("MIS_RESTART", 1);
    rig.mission.start_or_resume();
    EXPECT_EQ(rig.run(), (Indexes{1, 2, 3}));
}

TEST(MissionSequencer, GoesToAChosenCommandAtOnceOrOnResuming)
{
    Rig rig({waypoint(), DO, waypoint(), DO, jump(4, -1)});
    rig.held = {1, 3};
    EXPECT_FALSE(rig.mission.set_current_cmd(6));
    // The loop between 4 and 5 holds no navigation command, so the search runs to its limit and
    // leaves no current command.
    EXPECT_FALSE(rig.mission.set_current_cmd(4)) << "no navigation command ever follows";
    EXPECT_EQ(rig.mission.get_current_nav_index(), 65535);

    EXPECT_TRUE(rig.mission.set_current_cmd(2));
    EXPECT_EQ(rig.mission.get_current_nav_index(), 3);
    EXPECT_EQ(rig.run(), Indexes{});
    rig.mission.resume();
    EXPECT_EQ(rig.run(), (Indexes{2, 3}));

    EXPECT_TRUE(rig.mission.set_current_cmd(0));
    EXPECT_EQ(rig.run(), Indexes{1});
    // The same target while running ends the mission, which calls the completion callback.
    EXPECT_FALSE(rig.mission.set_current_cmd(4));
    EXPECT_EQ(rig.completions, 1);
}

TEST(MissionSequencer, GoesBackAlongTheTrackOnResuming)
{
    // Interrupted 250 m north, on the way from 200 m to 300 m.
    const struct {
        // The 75 m case uses 50 m to reach 200 m and 25 m more on the leg before, where the
        // altitude is three quarters of the way from 0 to -10 m. 999 m is more than the whole
        // track, so the oldest waypoint is the target.
        float repeat_m, north_m, up_m;
        Indexes started;
    } cases[] = {{30, 220, -12, {4, 5}}, {75, 175, -7.5, {3, 4, 5}}, {999, 0, 0, {2, 3, 4, 5}}};

    for (const auto& expected : cases) {
        // Command 1 sets the distance to go back and has to run before the waypoints, as the
        // history is kept from then on.
        Rig rig({item(215, expected.repeat_m), waypoint(0), waypoint(100), waypoint(200, -10), waypoint(300, -20)});
        rig.held = {5};
        rig.ahrs.position_neu_m = {250, 0, 0};
        rig.mission.start_or_resume();
        rig.run();
        rig.mission.stop();
        rig.mission.resume();

        const Location target = rig.mission.get_current_nav_cmd().content.location;
        EXPECT_LT(target.get_distance(ScriptedPosition::at(expected.north_m, 0)), 0.05);
        EXPECT_NEAR(target.alt, expected.up_m * 100, 1);
        // The first index is that of the waypoint behind the point; those after it are flown again
        // up to the interrupted 5.
        EXPECT_EQ(rig.run(), expected.started);
        EXPECT_EQ(rig.texts.count("Mission: Returned to interrupted WP"), 1u);
    }
}

// A first return leaves a worked-out point behind; the second interruption, without a known
// position, must not go back to that old point.
TEST(MissionSequencer, StartsTheInterruptedCommandAgainWhenItCannotGoBack)
{
    Rig rig({item(215, 30), waypoint(0), waypoint(100), waypoint(200), waypoint(300), waypoint(400)});
    rig.held = {5};
    rig.ahrs.position_neu_m = {250, 0, 0};
    rig.mission.start_or_resume();
    rig.run();
    rig.mission.stop();
    rig.mission.resume();
    ASSERT_EQ(rig.run(), (Indexes{4, 5})) << "back 30 m, and on again";

    rig.held = {6};
    rig.ahrs.position_neu_m = {350, 0, 0};
    ASSERT_EQ(rig.run(), Indexes{6});
    rig.ahrs.has_position = false; // the last step before leaving AUTO knew no position
    // One step is enough to zero the exit position. The position that returns afterwards comes too
    // late, as resume() does not ask for it.
    rig.run(1);
    rig.mission.stop();
    rig.ahrs.has_position = true;
    rig.mission.resume();

    EXPECT_EQ(rig.mission.get_current_nav_index(), 6);
    EXPECT_LT(rig.mission.get_current_nav_cmd().content.location.get_distance(ScriptedPosition::at(400, 0)), 0.05);
    EXPECT_EQ(rig.run(), Indexes{6});
}

TEST(MissionSequencer, WorksPayloadsItselfWhenTheyAreFitted)
{
    Rig rig;
    const auto start = [&](const Item& started) {
        Mission_Command command;
        QX_Mission::mavlink_int_to_mission_cmd(started, command);
        return rig.mission.start_command(command);
    };
    for (const Item& unfitted :
         {item(181), item(203), item(208, 1), item(211), item(216), item(217), item(218, 0, 3)}) {
        // Rig::start() would accept all of these, so false shows that the mission itself turns
        // down a payload that is not there.
        EXPECT_FALSE(start(unfitted)) << unfitted.command;
    }

    QX_Gripper gripper(true, nullptr);
    QX_Parachute parachute;
    JQ_Sprayer sprayer(true);
    EXPECT_TRUE(start(item(211, 1, 1)) && rig.texts.heard("Gripper Grabbed"));
    EXPECT_TRUE(start(item(208, 1)) && start(item(208, 2)) && parachute.released());
    EXPECT_TRUE(start(item(216, 1)) && sprayer.running());
    EXPECT_FALSE(start(item(211, 1, 2)) || start(item(208, 3)));
    EXPECT_EQ(rig.started, Indexes{}) << "none of them is the vehicle's";
}

} // namespace
