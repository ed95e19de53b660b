// Missions, fences and rally points on the link of the running vehicle.

#include "control/fence/fence.h"
#include "control/mission/mission.h"
#include "control/rally/rally.h"
#include "core/filesystem/filesystem.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/enums/mav_mission_result.h"
#include "mavlink/messages/attitude.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/fence_fetch_point.h"
#include "mavlink/messages/fence_point.h"
#include "mavlink/messages/fence_status.h"
#include "mavlink/messages/mission_ack.h"
#include "mavlink/messages/mission_clear_all.h"
#include "mavlink/messages/mission_count.h"
#include "mavlink/messages/mission_current.h"
#include "mavlink/messages/mission_item.h"
#include "mavlink/messages/mission_item_int.h"
#include "mavlink/messages/mission_request.h"
#include "mavlink/messages/mission_request_int.h"
#include "mavlink/messages/mission_request_list.h"
#include "mavlink/messages/mission_write_partial_list.h"
#include "mavlink/messages/param_set.h"
#include "mavlink/messages/rally_fetch_point.h"
#include "mavlink/messages/rally_point.h"
#include "mavlink/messages/servo_output_raw.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "tests/support/dive.h"
#include "tests/support/mavlink_peer.h"

#include <gtest/gtest.h>

namespace {

using Item = mavlink_mission_item_int_t;

// These are the mission_type values of the protocol, and the tests also use them as indices: the
// file names, the ids in reported_id() and the test names are all laid out in this order.
constexpr uint8_t MISSION = 0, FENCE = 1, RALLY = 2;
// Both components send as system 255, so the vehicle has to tell two senders apart by component
// and not by system alone.
constexpr uint8_t OWN_COMPONENT = 190, OTHER_COMPONENT = 191;

// The delay goes into param1, where the tests look for it to recognise an item. The position is in
// degrees times 1e7, so 475'000'000 is 47.5 degrees.
Item waypoint(uint16_t seq, float delay_s = 0)
{
    return {1, 1, seq, 3, MAV_CMD_NAV_WAYPOINT, 0, 1, delay_s, 0, 0, 0, 475'000'000, 85'000'000, -2, MISSION};
}

// The target index is param1 and the repeat count param2. The fields left out are zero, which also
// makes the list type MISSION.
Item jump(uint16_t seq, float target)
{
    return {1, 1, seq, 0, MAV_CMD_DO_JUMP, 0, 1, target, 1};
}

// The radius is param1, the mark by which a fence item is recognised. Frame 0 is accepted by the
// vehicle, whereas the tests pass frame 1 to get a refusal.
Item circle(uint16_t seq, float radius_m, uint8_t frame = 0)
{
    return {1, 1, seq, frame, MAV_CMD_NAV_FENCE_CIRCLE_INCLUSION, 0, 0, radius_m, 0, 0, 0, 1, 2, 0, FENCE};
}

// The latitude depends on the index, so item 2 lies at 12, the place that change_on_board() gives
// the same point. The mark of a rally point is its altitude, not param1.
Item rally_point(uint16_t seq, float alt_m)
{
    return {1, 1, seq, 3, MAV_CMD_NAV_RALLY_POINT, 0, 0, 0, 0, 0, 0, 10 + seq, 20, alt_m, RALLY};
}

mavlink_mission_count_t count(uint16_t items, uint8_t type = MISSION)
{
    return {1, 1, items, type};
}

// Both ends belong to the range: (2, 2) replaces one item and (1, 3) asks for three, beginning
// with item 1.
mavlink_mission_write_partial_list_t partial(int16_t first, int16_t last, uint8_t type = MISSION)
{
    return {1, 1, first, last, type};
}

struct Station : test::Dive {
    Station(const test::Settings& settings = {}) : Dive(settings, {.wait_for_estimator = false, .prepare = {}}) {}

    /// The vehicle's answers in short: "count 3", "request 0", "ack 14".
    template <typename Message>
    std::string ask(const Message& message, uint8_t component = OWN_COMPONENT)
    {
        // Older messages are dropped first, so what is noted after the 100 ms came after this
        // message. An empty result means that the vehicle sent none of the three kinds of answer.
        forget();
        send(message, 255, component);
        run(100ms);
        std::string answers;
        const auto note = [&](const char* what, int value) {
            answers += (answers.empty() ? "" : ", ") + (what + std::to_string(value));
        };
        // Answers are put in order of kind and not of arrival: counts, then requests, then
        // acknowledgements. The expected texts depend on this, as in "count 2, ack 1".
        for (const auto& answer : received<mavlink_mission_count_t>()) {
            note("count ", answer.count);
        }
        for (const auto& answer : received<mavlink_mission_request_t>()) {
            note("request ", answer.seq);
        }
        for (const auto& answer : received<mavlink_mission_ack_t>()) {
            note("ack ", answer.type);
            // Every acknowledgement is also checked for its addressee and list type, so a message
            // passed to ask() must have a mission_type field, and an answer sent to another
            // component fails the test that asked.
            EXPECT_EQ(answer.target_component, component);
            EXPECT_EQ(answer.mission_type, message.mission_type);
        }
        return answers;
    }

    std::string list(uint8_t type) { return ask(mavlink_mission_request_list_t{1, 1, type}); }

    Item fetch(uint16_t seq, uint8_t type)
    {
        send(mavlink_mission_request_int_t{1, 1, seq, type});
        return next<Item>();
    }
};

TEST(ItemTransfer, BelongsToOneSenderWhoMayStartAgain)
{
    Station station;
    // The number after "ack" is a MAV_MISSION_RESULT: 0 accepted, 1 error, 13 wrong sequence, 14
    // denied. No upload is open yet, so an item on its own is an error.
    EXPECT_EQ(station.ask(waypoint(0)), "ack 1");
    EXPECT_EQ(station.ask(count(3)), "request 0");
    EXPECT_EQ(station.ask(waypoint(0)), "request 1");
    // Item 1 is due, so item 0 is out of sequence. This does not end the upload: the messages
    // after it are still denied because of it.
    EXPECT_EQ(station.ask(waypoint(0)), "ack 13");
    EXPECT_EQ(station.ask(waypoint(1), OTHER_COMPONENT), "ack 14");
    EXPECT_EQ(station.ask(count(1), OTHER_COMPONENT), "ack 14");
    EXPECT_EQ(station.ask(partial(0, 0), OTHER_COMPONENT), "ack 14");
    // Even the station that owns the upload cannot list the mission while it runs, nor clear it. A
    // new count from the same sender, however, starts the upload again from item 0.
    EXPECT_EQ(station.list(MISSION), "ack 14");
    EXPECT_EQ(station.ask(mavlink_mission_clear_all_t{1, 1}), "ack 1");

    EXPECT_EQ(station.ask(count(2)), "request 0");
    EXPECT_EQ(station.ask(waypoint(0)), "request 1");
    // The last item comes as a MISSION_ITEM, with degrees as floats, after a first item in the
    // integer form. One upload may mix the two: 47.5 is read back below as 475'000'000.
    const mavlink_mission_item_t final_item{1, 1, 1, 3, 16, 0, 1, 7, 0, 0, 0, 47.5, 8.5, -2};
    EXPECT_EQ(station.ask(final_item), "ack 0");
    EXPECT_TRUE(station.heard("Flight plan received"));
    EXPECT_EQ(station.ask(final_item), "ack 0") << "its acceptance again, for a station that missed it";
    EXPECT_EQ(station.fetch(1, MISSION).x, 475'000'000);
    // The form of the request decides the form of the answer: MISSION_REQUEST brings the float
    // item, and MISSION_REQUEST_INT, used by fetch(), the integer one.
    station.send(mavlink_mission_request_t{1, 1, 1});
    EXPECT_EQ(station.next<mavlink_mission_item_t>().y, 8.5);
    EXPECT_EQ(station.ask(mavlink_mission_request_int_t{1, 1, 10}), "count 2, ack 1");

    // A count of zero has no items to ask for, so it is accepted at once and leaves the mission
    // empty.
    EXPECT_EQ(station.ask(count(0)), "ack 0");
    EXPECT_EQ(station.list(MISSION), "count 0");
}

/// The I/O thread writes the storage file back before it serves saves, so a card that is slow to sync holds them up.
bool disk_stalled = false;

// Registered as an I/O process, this keeps the I/O thread from its other work for as long as the
// flag is set, and returns at once otherwise. The delay in the loop gives up the time to other
// threads.
void hold_up_the_io_thread()
{
    while (disk_stalled) {
        hal.scheduler->delay_microseconds(1000);
    }
}

TEST(ItemTransfer, AnArmedUploadIsKeptWhenSavesWaitForASlowDisk)
{
    // The vehicle in this block runs and ends first; the one started after it has only what the
    // first left in storage, which shows whether the upload was really saved.
    test::Dive::earlier([] {
        Station station;
        station.arm();
        hal.scheduler->register_io_process(Functor<void>::bind<hold_up_the_io_thread>());
        disk_stalled = true;
        station.run(100ms);

        // The station writes back a page of settings that it has read: more saves than the queue holds.
        for (const char* limit : {"MIN", "MAX"}) {
            for (int output = 1; output <= 16; output++) {
                const std::string name = "SERVO" + std::to_string(output) + "_" + limit;
                // Each limit is written back with the value that it already has, so no setting
                // changes, but two limits for 16 outputs make 32 writes.
                mavlink_param_set_t message{
                    .target_system = 1, .target_component = 1, .param_value = station.param(name.c_str())};
                mavlink::set_text(message.param_id, name.c_str());
                station.send(message);
            }
        }
        station.run(100ms);
        station.upload({waypoint(0), waypoint(1, 5), waypoint(2, 7)});
        EXPECT_TRUE(station.armed());

        // The disk has to be released before this vehicle ends, with time to write: the items
        // uploaded during the stall are still waiting for the I/O thread.
        disk_stalled = false;
        station.run(1s);
    });
    Station station;
    EXPECT_EQ(station.list(MISSION), "count 3");
    EXPECT_EQ(station.fetch(2, MISSION).param1, 7);
}

TEST(ItemTransfer, RefusesWhatTheMissionCannotHold)
{
    Station station;
    // One item more than the limit of 655 is refused for lack of space, result 4, before any item
    // is asked for.
    EXPECT_EQ(station.ask(count(656)), "ack 4");
    EXPECT_TRUE(station.heard("Only 655 items are supported"));
    // This station was made without a QX_Rally object, so rally points are an unsupported list,
    // result 3, just like the unknown type 255.
    EXPECT_EQ(station.list(RALLY), "ack 3");
    EXPECT_EQ(station.ask(count(1, 255)), "ack 3");

    station.upload({waypoint(0), jump(1, 2), waypoint(2)});
    // With items 0 to 2 stored, the first range starts below zero, the second ends before it
    // starts and the third runs past the end of the list.
    for (const auto& range : {partial(-1, 1), partial(2, 1), partial(1, 4)}) {
        EXPECT_EQ(station.ask(range), "ack 1");
        EXPECT_TRUE(station.heard("Flight plan update rejected"));
    }
    // A jump may go neither to item 0 nor past the end: with three items the last index is 2, so 3
    // is already too far. Each refusal ends the update, and the next round has to open another.
    for (const float target : {0, 3}) {
        EXPECT_EQ(station.ask(partial(1, 1)), "request 1");
        EXPECT_EQ(station.ask(jump(1, target)), "ack 1");
    }
    // An update may start right after the last item, which appends to the list: index 3 on a list
    // of three makes it four long.
    EXPECT_EQ(station.ask(partial(3, 3)), "request 3");
    EXPECT_EQ(station.ask(waypoint(3, 9)), "ack 0");
    EXPECT_EQ(station.list(MISSION), "count 4");

    Item order = waypoint(0);
    // The value of current alone changes the answer here: the same waypoint is an error with 2 and
    // unsupported with 3.
    order.current = 2;
    EXPECT_EQ(station.ask(order), "ack 1") << "not in GUIDED";
    order.current = 3;
    EXPECT_EQ(station.ask(order), "ack 3");
}

TEST(ItemTransfer, AsksEverySecondWithSlowerStreamsAndGivesUpAfterEight)
{
    Station station;
    // The interval is in microseconds, so attitude is asked for ten times a second. In the 7.9 s
    // counted below that would be 79 messages; about 20 means that the stream runs at a quarter of
    // its rate during an upload.
    station.command(MAV_CMD_SET_MESSAGE_INTERVAL, {float(mavlink_attitude_t::ID), 100'000});
    station.upload({circle(0, 30)});
    station.ask(count(2, FENCE));
    station.ask(circle(0, 40));
    // The ask() before this dropped older messages and ran for 100 ms, which brought the first
    // request for item 1. One more in each of the next seven seconds makes eight, and the timeout
    // falls just after this wait.
    station.run(7800ms);
    EXPECT_EQ(station.received<mavlink_mission_request_t>().size(), 8u);
    EXPECT_NEAR(station.received<mavlink_attitude_t>().size(), 20, 2);

    EXPECT_EQ(station.next<mavlink_mission_ack_t>().type, 15);
    station.run(100ms);
    EXPECT_TRUE(station.heard("Fence upload timeout"));
    // Item 0 of the upload that broke off had a radius of 40, so 30 shows that the stored fence
    // was not touched.
    EXPECT_EQ(station.fetch(0, FENCE).param1, 30);
}

TEST(ItemTransfer, ChangesTheFenceOnlyWhenAWholeValidListHasCome)
{
    Station station;
    station.upload({circle(0, 30), circle(1, 40.5), circle(2, 50)});

    // Each of these ends the upload before it.
    EXPECT_EQ(station.ask(count(5, FENCE)), "request 0");
    // A count that is too large is refused and also closes the upload before it, which is why the
    // circle sent next is an error and not taken as item 0.
    EXPECT_EQ(station.ask(count(85, FENCE)), "ack 4");
    EXPECT_EQ(station.ask(circle(0, 1)), "ack 1");
    EXPECT_EQ(station.ask(count(5, FENCE)), "request 0");
    // The fence holds items 0 to 2, so an update that begins at 4 would leave a gap at 3.
    EXPECT_EQ(station.ask(partial(4, 4, FENCE)), "ack 1");
    EXPECT_EQ(station.ask(count(1, FENCE)), "request 0");
    EXPECT_EQ(station.ask(circle(0, 1, 1)), "ack 2");
    EXPECT_EQ(station.ask(count(1, FENCE)), "request 0");
    EXPECT_EQ(station.ask(circle(0, NAN)), "ack 1");

    // Only item 1 is replaced. The 30 and the 50 around it must come through the update, and also
    // through all the refused uploads above.
    EXPECT_EQ(station.ask(partial(1, 1, FENCE)), "request 1");
    EXPECT_EQ(station.ask(circle(1, 45)), "ack 0");
    EXPECT_EQ(station.list(FENCE), "count 3");
    for (const auto& [seq, radius_m] : {std::pair{0, 30}, {1, 45}, {2, 50}}) {
        EXPECT_EQ(station.fetch(uint16_t(seq), FENCE).param1, radius_m);
    }

    EXPECT_EQ(station.ask(mavlink_mission_clear_all_t{1, 1, FENCE}), "ack 0");
    EXPECT_EQ(station.list(FENCE), "count 0");

    // The older FENCE_POINT message carries its own count, 5 here, so the vehicle's total is set
    // to the same number before point 2 is sent.
    station.set_param("FENCE_TOTAL", 5);
    station.send(mavlink_fence_point_t{1, 1, 2, 5, 47.5, 8.5});
    station.send(mavlink_fence_fetch_point_t{1, 1, 2});
    EXPECT_EQ(station.next<mavlink_fence_point_t>().lat, 47.5);
}

TEST(ItemTransfer, CarriesRallyPointsOnAVehicleThatKeepsThem)
{
    // The rally object has to exist before the vehicle starts and outlive it, hence its place
    // above the station. Without it the vehicle answers that rally points are not supported.
    QX_Rally rally;
    Station station;
    station.upload({rally_point(0, -5), rally_point(1, 7)});
    EXPECT_EQ(station.list(RALLY), "count 2");
    EXPECT_EQ(station.fetch(0, RALLY).z, -5);
    // The altitude is kept as a 16-bit integer of metres, whose largest value is 32767, so 40000
    // does not fit, and NaN is no altitude. Result 12 names the seventh parameter, which is z.
    for (const float alt_m : {40000.0f, NAN}) {
        station.ask(partial(1, 1, RALLY));
        EXPECT_EQ(station.ask(rally_point(1, alt_m)), "ack 12");
    }

    station.send(mavlink_rally_point_t{1, 1, 1, 2, 30, 40, 8, 9, 18000, 1});
    // With two points stored, a count of 3 is wrong, and in the next message index 2 is one past
    // the last. The point fetched afterwards must still be the one from the first message.
    station.send(mavlink_rally_point_t{1, 1, 1, 3});
    station.send(mavlink_rally_point_t{1, 1, 2, 2});
    station.send(mavlink_rally_fetch_point_t{1, 1, 1});
    // Comparing the encoded messages checks all the fields at once. Only the target differs from
    // what was sent: the answer is addressed to the station.
    EXPECT_EQ(mavlink::encode(station.next<mavlink_rally_point_t>()),
              mavlink::encode(mavlink_rally_point_t{255, OWN_COMPONENT, 1, 2, 30, 40, 8, 9, 18000, 1}));
    station.run(100ms);
    EXPECT_TRUE(station.heard("Bad rally point count") && station.heard("Bad rally point ID"));
}

/// One kind of list, for uploads that break off or are refused part of the way.
struct ListKind {
    uint8_t type;
    Item (*item)(uint16_t seq, float mark); ///< an item told apart from others by its mark
    // A pointer to a member lets the same tests read param1 for missions and fences and z for
    // rally points.
    float Item::*mark;
    float mavlink_mission_item_t::*float_mark; ///< the same, as MISSION_ITEM carries it
    Item refused;                              ///< an item that the vehicle turns down, at index 2
    int refusal;
    const char* timeout_text;
    uint16_t first_kept; ///< the mission's item 0 is home, whatever was sent
};

// The order follows the type numbers. Item 2 is refused for a different reason in each row: a jump
// to item 0, a frame that fences do not support, an altitude of NaN. The fence needs a lambda
// because circle() has a third argument, which a pointer to a function of two cannot leave to its
// default.
const ListKind LIST_KINDS[] = {
    {MISSION, waypoint, &Item::param1, &mavlink_mission_item_t::param1, jump(2, 0), MAV_MISSION_ERROR,
     "Mission upload timeout", 1},
    {FENCE, [](uint16_t seq, float radius_m) { return circle(seq, radius_m); }, &Item::param1,
     &mavlink_mission_item_t::param1, circle(2, 1, 1), MAV_MISSION_UNSUPPORTED_FRAME, "Fence upload timeout", 0},
    {RALLY, rally_point, &Item::z, &mavlink_mission_item_t::z, rally_point(2, NAN), MAV_MISSION_INVALID_PARAM7,
     "Rally upload timeout", 0},
};

const std::vector<float> STORED_MARKS{10, 11, 12, 13};

/// The marks of the list as a download gives it, item by item.
std::vector<float> marks_of(Station& station, const ListKind& kind)
{
    const std::string count = station.list(kind.type);
    std::vector<float> marks;
    for (uint16_t seq = 0; seq < STORED_MARKS.size(); seq++) {
        // An item below first_kept is not fetched but filled in with the expected mark, so that
        // the whole vector can be compared with STORED_MARKS for each kind.
        marks.push_back(seq < kind.first_kept ? STORED_MARKS[seq] : station.fetch(seq, kind.type).*kind.mark);
    }
    EXPECT_EQ(count, "count 4") << int{kind.type};
    return marks;
}

using StoredList = testing::TestWithParam<ListKind>;

TEST_P(StoredList, StaysAsItWasUntilAnUploadIsWhole)
{
    const ListKind& kind = GetParam();
    const std::string answer_to_refusal = "ack " + std::to_string(kind.refusal);
    test::Dive::earlier([&] {
        QX_Rally rally;
        Station station;
        std::vector<Item> stored;
        for (uint16_t seq = 0; seq < STORED_MARKS.size(); seq++) {
            // Item 2 is stored with the mark 2 at first, and only the update that follows gives it
            // 12. The later comparisons with STORED_MARKS thus prove that a whole update is kept.
            stored.push_back(kind.item(seq, seq == 2 ? 2 : STORED_MARKS[seq]));
        }
        station.upload(stored);
        EXPECT_EQ(station.ask(partial(2, 2, kind.type)), "request 2");
        EXPECT_EQ(station.ask(kind.item(2, 12)), "ack 0") << "an update that is whole";

        EXPECT_EQ(station.ask(count(4, kind.type)), "request 0");
        EXPECT_EQ(station.ask(kind.item(0, 20)), "request 1");
        // Single items can be read during an upload, though the list cannot be counted. The answer
        // is 11, from the stored list, and not part of the new one.
        station.send(mavlink_mission_request_t{1, 1, 1, kind.type});
        EXPECT_EQ(station.next<mavlink_mission_item_t>().*kind.float_mark, 11) << "while the upload runs";
        // Longer than the eight seconds after which the vehicle gives up, counted from its last
        // item.
        station.run(9s);
        EXPECT_TRUE(station.heard(kind.timeout_text));
        EXPECT_EQ(station.received<mavlink_mission_ack_t>().back().type, MAV_MISSION_OPERATION_CANCELLED);
        EXPECT_EQ(marks_of(station, kind), STORED_MARKS) << "after a timeout";

        EXPECT_EQ(station.ask(count(4, kind.type)), "request 0");
        EXPECT_EQ(station.ask(kind.item(0, 30)), "request 1");
        EXPECT_EQ(station.ask(kind.item(1, 31)), "request 2");
        EXPECT_EQ(station.ask(kind.refused), answer_to_refusal);
        EXPECT_EQ(marks_of(station, kind), STORED_MARKS) << "after a refusal";

        // Item 1 is taken before item 2 is refused. If the update wrote items as they came, 41
        // would now stand beside the old 12 and 13.
        EXPECT_EQ(station.ask(partial(1, 3, kind.type)), "request 1");
        EXPECT_EQ(station.ask(kind.item(1, 41)), "request 2");
        EXPECT_EQ(station.ask(kind.refused), answer_to_refusal);
        EXPECT_EQ(marks_of(station, kind), STORED_MARKS) << "after a refused update";

        EXPECT_EQ(station.ask(count(2, kind.type)), "request 0");
        EXPECT_EQ(station.ask(kind.item(0, 50)), "request 1");
        EXPECT_EQ(station.ask(count(3, kind.type)), "request 0") << "it starts again";
        // The upload that started again is left to time out, so the restarted vehicle below also
        // has to show the marks from before it.
        station.run(9s);
    });
    // A vehicle that keeps no rally points has no settings for them either, so that none outlast a restart.
    if (kind.type != RALLY) {
        Station station;
        EXPECT_EQ(marks_of(station, kind), STORED_MARKS) << "after a restart";
    }
}

uint32_t reported_id(Station& station, const ListKind& kind);

TEST_P(StoredList, AcceptsTheFinalItemAgainForAStationThatMissedItsAcceptance)
{
    const ListKind& kind = GetParam();
    const std::string answer_to_refusal = "ack " + std::to_string(kind.refusal);
    QX_Rally rally;
    Station station;
    // Each acceptance names the list that the vehicle then holds, as it reports it.
    const auto names_the_list = [&] {
        // The id is taken from the last acknowledgement before reported_id() sends its own
        // request. Zero does not count as a name, so two missing ids cannot pass as equal.
        const uint32_t named = station.received<mavlink_mission_ack_t>().back().opaque_id;
        return named != 0 && named == reported_id(station, kind);
    };
    EXPECT_EQ(station.ask(count(3, kind.type)), "request 0");
    EXPECT_EQ(station.ask(kind.item(0, 10)), "request 1");
    EXPECT_EQ(station.ask(kind.item(1, 11)), "request 2");
    EXPECT_EQ(station.ask(kind.item(2, 12)), "ack 0");
    EXPECT_TRUE(names_the_list());
    for (int repeat = 0; repeat < 3; repeat++) {
        EXPECT_EQ(station.ask(kind.item(2, 12)), "ack 0") << "the final item, sent again after the station's timeout";
        EXPECT_TRUE(names_the_list()) << "for the station that lost the first acceptance";
    }
    // A repeat is accepted only if index, content and sender all match the final item; each of
    // these three differs in one of them and is treated as an item without an upload.
    EXPECT_EQ(station.ask(kind.item(1, 11)), "ack 1") << "an earlier item";
    EXPECT_EQ(station.ask(kind.item(2, 13)), "ack 1") << "another item in the final one's place";
    EXPECT_EQ(station.ask(kind.item(2, 12), OTHER_COMPONENT), "ack 1") << "from another sender";
    EXPECT_EQ(station.list(kind.type), "count 3");

    EXPECT_EQ(station.ask(partial(1, 1, kind.type)), "request 1");
    EXPECT_EQ(station.ask(kind.item(1, 21)), "ack 0");
    EXPECT_EQ(station.ask(kind.item(1, 21)), "ack 0") << "the final item of an update";
    EXPECT_TRUE(names_the_list());
    // Only the latest transfer can be confirmed again: the update has taken the place of the
    // upload before it, although item 2 is still stored just as it was sent.
    EXPECT_EQ(station.ask(kind.item(2, 12)), "ack 1") << "the final item of the upload before";

    EXPECT_EQ(station.ask(count(3, kind.type)), "request 0");
    EXPECT_EQ(station.ask(kind.item(0, 30)), "request 1");
    EXPECT_EQ(station.ask(kind.item(1, 31)), "request 2");
    EXPECT_EQ(station.ask(kind.refused), answer_to_refusal);
    // A refused upload leaves nothing to confirm again, neither its own last item nor, in the next
    // line, the final item of the update accepted before it.
    EXPECT_EQ(station.ask(kind.refused), "ack 1") << "the final item of an upload that was refused";
    EXPECT_EQ(station.ask(kind.item(1, 21)), "ack 1");

    EXPECT_EQ(station.ask(partial(2, 2, kind.type)), "request 2");
    EXPECT_EQ(station.ask(kind.item(2, 42)), "ack 0");
    EXPECT_EQ(station.ask(mavlink_mission_clear_all_t{1, 1, kind.type}), "ack 0");
    EXPECT_EQ(station.ask(kind.item(2, 42)), "ack 1") << "once the list has been cleared";
}

// A system id of its own: the uploads come from system 255, so target_system shows which answers
// on the shared link were meant for the download.
constexpr uint8_t DOWNLOADER = 200;

// Marks run on from the first, so the tens tell the upload and the units the index: a 22 is item 2
// of the plan that began at 20. A download that mixed two lists would show at once.
std::vector<Item> plan(const ListKind& kind, float first_mark)
{
    std::vector<Item> items;
    for (uint16_t seq = 0; seq < 4; seq++) {
        items.push_back(kind.item(seq, first_mark + seq));
    }
    return items;
}

/// What the downloading station was sent since it last asked: "count 4", "mark 11", "ack 15".
std::string downloader_heard(Station& station, const ListKind& kind)
{
    // As in ask(), the answers stand in order of kind and not of arrival. Those to the uploading
    // station are left out, though they arrive on the same link.
    std::vector<std::string> heard;
    for (const auto& count : station.received<mavlink_mission_count_t>()) {
        if (count.target_system == DOWNLOADER) {
            heard.push_back("count " + std::to_string(count.count));
        }
    }
    for (const auto& item : station.received<Item>()) {
        if (item.target_system == DOWNLOADER) {
            heard.push_back("mark " + std::to_string(int(item.*kind.mark)));
        }
    }
    for (const auto& item : station.received<mavlink_mission_item_t>()) {
        if (item.target_system == DOWNLOADER) {
            heard.push_back("mark " + std::to_string(int(item.*kind.float_mark)));
        }
    }
    for (const auto& ack : station.received<mavlink_mission_ack_t>()) {
        if (ack.target_system == DOWNLOADER) {
            heard.push_back("ack " + std::to_string(ack.type));
        }
    }
    std::string text;
    for (const std::string& answer : heard) {
        text += (text.empty() ? "" : ", ") + answer;
    }
    return text;
}

template <typename Message>
std::string downloader_asks(Station& station, const ListKind& kind, const Message& message)
{
    station.forget();
    station.send(message, DOWNLOADER, OWN_COMPONENT);
    station.run(100ms);
    return downloader_heard(station, kind);
}

std::string take(Station& station, const ListKind& kind, uint16_t seq)
{
    return downloader_asks(station, kind, mavlink_mission_request_int_t{1, 1, seq, kind.type});
}

/// The list's id as a download begins, from its count.
uint32_t count_anew(Station& station, const ListKind& kind)
{
    // Asking for the list also begins a new download, which is why some callers ignore the id:
    // after a change, items are refused until the list has been counted again.
    EXPECT_EQ(downloader_asks(station, kind, mavlink_mission_request_list_t{1, 1, kind.type}), "count 4");
    const auto counts = station.received<mavlink_mission_count_t>();
    // Without a count the result is 0, which the callers' comparisons reject, instead of a read
    // from an empty vector.
    return counts.empty() ? 0 : counts.back().opaque_id;
}

/// The list's id as the vehicle reports it beside the mission's progress.
uint32_t reported_id(Station& station, const ListKind& kind)
{
    station.send(mavlink_command_long_t{.target_system = 1,
                                        .target_component = 1,
                                        .command = MAV_CMD_REQUEST_MESSAGE,
                                        .param1 = mavlink_mission_current_t::ID});
    const auto current = station.next<mavlink_mission_current_t>();
    // The ids are put in the order of the list types, so the type serves as the index.
    return std::array{current.mission_id, current.fence_id, current.rally_points_id}.at(kind.type);
}

/// Another station's upload, one item at a time.
template <typename Send>
void upload_meanwhile(Station& station, const std::vector<Item>& items, Send send)
{
    // Cleared here, the received messages afterwards hold this upload's acknowledgement as the
    // last one, which the callers read. The list must not be empty, since the type is taken from
    // its first item.
    station.forget();
    send(mavlink_mission_count_t{1, 1, uint16_t(items.size()), items[0].mission_type});
    station.run(100ms);
    for (const Item& item : items) {
        send(item);
        station.run(100ms);
    }
}

/// Item 2 of the list that the second upload made, changed by the vehicle itself, as a script or a mission file does.
void change_on_board(const ListKind& kind, float mark)
{
    if (kind.type == MISSION) {
        ASSERT_TRUE(QX::mission()->set_item(2, kind.item(2, mark)));
    } else if (kind.type == FENCE) {
        std::vector<JQ_PolyFenceItem> fence;
        // write_fence() takes the whole fence, so the other circles are given again from the plan
        // that starts at 30. Only item 2 gets the new mark: 30, 31, 42, 33.
        for (const Item& item : plan(kind, 30)) {
            fence.push_back({.type = JQ_PolyFenceType::CIRCLE_INCLUSION,
                             .lat = item.x,
                             .lng = item.y,
                             .radius_m = item.seq == 2 ? mark : item.param1});
        }
        ASSERT_TRUE(QX::fence()->polyfence().write_fence(fence.data(), uint16_t(fence.size())));
    } else {
        ASSERT_TRUE(QX::rally()->set_rally_point_with_index(2, {.lat = 12, .lng = 20, .alt_m = int16_t(mark)}));
    }
}

TEST_P(StoredList, ADownloadThatAChangeOvertakesIsEndedAndNeverMixesTwoLists)
{
    const ListKind& kind = GetParam();
    QX_Rally rally;
    Station station;
    test::MavlinkPeer second_link(test::serial(2), 255, 160);
    station.upload(plan(kind, 10));

    const uint32_t first_id = count_anew(station, kind);
    EXPECT_NE(first_id, 0u);
    EXPECT_EQ(reported_id(station, kind), first_id);
    EXPECT_EQ(take(station, kind, 1), "mark 11");
    upload_meanwhile(station, plan(kind, 20),
                     [&](const auto& message) { station.send(message, 255, OTHER_COMPONENT); });
    const auto accepted = station.received<mavlink_mission_ack_t>().back();
    EXPECT_EQ(accepted.type, MAV_MISSION_ACCEPTED);
    const uint32_t second_id = accepted.opaque_id;
    EXPECT_NE(second_id, first_id);
    EXPECT_EQ(take(station, kind, 2), "ack 15") << "another station's upload on the same link";
    // The refusal does not end with the first answer. Item 3 is refused too, until count_anew()
    // begins a download of the second list.
    EXPECT_EQ(take(station, kind, 3), "ack 15") << "for as long as the station goes on";
    EXPECT_EQ(count_anew(station, kind), second_id);
    EXPECT_EQ(reported_id(station, kind), second_id);
    EXPECT_EQ(take(station, kind, 2), "mark 22");

    // The second link has its own peer, so the change reaches the vehicle on a port other than the
    // one that carries the download.
    upload_meanwhile(station, plan(kind, 30), [&](const auto& message) { second_link.send(message); });
    EXPECT_EQ(second_link.take<mavlink_mission_ack_t>().back().type, MAV_MISSION_ACCEPTED);
    EXPECT_EQ(take(station, kind, 3), "ack 15") << "another station's upload on another link";
    count_anew(station, kind);
    EXPECT_EQ(take(station, kind, 1), "mark 31");

    change_on_board(kind, 42);
    EXPECT_EQ(take(station, kind, 3), "ack 15") << "a change on board";
    count_anew(station, kind);
    EXPECT_EQ(take(station, kind, 2), "mark 42");

    // Two whole uploads, each sent without waiting for requests, in the very moment that counts the list.
    const auto upload_at_once = [&](float first_mark) {
        station.send(count(4, kind.type), 255, OTHER_COMPONENT);
        for (const Item& item : plan(kind, first_mark)) {
            station.send(item, 255, OTHER_COMPONENT);
        }
    };
    // The four steps go out without running the vehicle in between, so they wait in this order:
    // upload, request for the list, upload, request for item 1. The count belongs to the first
    // list and the item would come from the second, hence "count 4, ack 15".
    station.forget();
    upload_at_once(50);
    station.send(mavlink_mission_request_list_t{1, 1, kind.type}, DOWNLOADER, OWN_COMPONENT);
    upload_at_once(60);
    station.send(mavlink_mission_request_t{1, 1, 1, kind.type}, DOWNLOADER, OWN_COMPONENT);
    station.run(100ms);
    EXPECT_EQ(downloader_heard(station, kind), "count 4, ack 15");

    // A station that says that it has the whole list is one that downloads nothing, and is given what it asks for.
    count_anew(station, kind);
    downloader_asks(station, kind, mavlink_mission_ack_t{1, 1, MAV_MISSION_ACCEPTED, kind.type});
    // After a change on board an open download would get "ack 15" here, as above. The
    // acknowledgement has closed it, so the item is simply given.
    change_on_board(kind, 72);
    EXPECT_EQ(take(station, kind, 2), "mark 72");
}

TEST_P(StoredList, AFileDownloadThatAChangeOvertakesGivesTheListThatItCounted)
{
    const ListKind& kind = GetParam();
    QX_Rally rally;
    Station station;
    station.upload(plan(kind, 10));

    // A station's download over FTP, or a script's read: the header and two items, then the rest after another
    // station's upload of another list of the same length.
    const char* const names[] = {"@MISSION/mission.dat", "@MISSION/fence.dat", "@MISSION/rally.dat"};
    QX_Filesystem& files = QX::FS();
    const int fd = files.open(names[kind.type], O_RDONLY);
    ASSERT_GE(fd, 0);
    constexpr size_t HEADER_SIZE = 10;
    std::vector<uint8_t> file(HEADER_SIZE + 2 * Item::LENGTH);
    ASSERT_EQ(files.read(fd, file.data(), uint32_t(file.size())), int32_t(file.size()));
    upload_meanwhile(station, plan(kind, 20),
                     [&](const auto& message) { station.send(message, 255, OTHER_COMPONENT); });
    ASSERT_EQ(station.received<mavlink_mission_ack_t>().back().type, MAV_MISSION_ACCEPTED);
    // There is room for four items although two are left: the read has to stop at the end of the
    // list that was counted when the file was opened.
    std::vector<uint8_t> rest(4 * Item::LENGTH);
    const int32_t read = files.read(fd, rest.data(), uint32_t(rest.size()));
    files.close(fd);
    ASSERT_EQ(read, int32_t(2 * Item::LENGTH));
    file.insert(file.end(), rest.begin(), rest.begin() + read);

    // The number of items stands in bytes 8 and 9 of the header, low byte first: 4 and 0 give 4.
    EXPECT_EQ(file[8] | file[9] << 8, 4);
    for (uint16_t seq = kind.first_kept; seq < 4; seq++) {
        mavlink_message_t frame{};
        // Items lie in the file as message payloads, one after another, so each can be copied into
        // a frame and decoded. Item 2 starts at 10 + 2 * LENGTH, the first byte read after the
        // other station's upload; it must show 12 and not 22.
        std::copy_n(file.begin() + HEADER_SIZE + seq * Item::LENGTH, Item::LENGTH, frame.payload.begin());
        EXPECT_EQ(mavlink::decode<Item>(frame).*kind.mark, 10 + seq) << "item " << seq;
    }
}

std::string name_of(const testing::TestParamInfo<ListKind>& kind)
{
    return std::vector<std::string>{"Mission", "Fence", "Rally"}.at(kind.param.type);
}

INSTANTIATE_TEST_SUITE_P(ItemTransfer, StoredList, testing::ValuesIn(LIST_KINDS), name_of);

TEST(ItemTransfer, TellsTheCountOnlyForAnItemBeyondIt)
{
    Station station;
    station.upload({waypoint(0), waypoint(1)});
    // A count larger than the storage area holds, as storage written by an older release could have.
    QX_Param::set_by_name("MIS_TOTAL", 700);
    // Index 660 is below the count of 700, though past the 655 items that can be stored, so the
    // answer is an error without a count. Index 700 is the first one beyond the count, and there
    // the count is told as well.
    EXPECT_EQ(station.ask(mavlink_mission_request_int_t{1, 1, 660}), "ack 1");
    EXPECT_EQ(station.ask(mavlink_mission_request_t{1, 1, 660}), "ack 1");
    EXPECT_EQ(station.ask(mavlink_mission_request_int_t{1, 1, 700}), "count 700, ack 1");
}

TEST(FenceCommand, SwitchesOnAFenceThatExistsWhichThenReportsItsFloor)
{
    test::Dive dive({{"FENCE_TYPE", 4}, {"FENCE_ALT_MIN", -1}});
    dive.command(MAV_CMD_SET_MESSAGE_INTERVAL, {float(mavlink_fence_status_t::ID), 200'000});
    // Type 4 has no fence to switch on, as no items were uploaded. Type 8, set below, is the
    // floor, which needs only FENCE_ALT_MIN.
    EXPECT_EQ(dive.command(MAV_CMD_DO_FENCE_ENABLE, {1}), MAV_RESULT_FAILED);
    EXPECT_EQ(dive.command(MAV_CMD_DO_FENCE_ENABLE, {3}), MAV_RESULT_FAILED);
    dive.set_param("FENCE_TYPE", 8);
    dive.arm();
    // The status was asked for every 200 ms, yet none comes while no fence is on.
    EXPECT_TRUE(dive.received<mavlink_fence_status_t>().empty());

    EXPECT_EQ(dive.command(MAV_CMD_DO_FENCE_ENABLE, {1}), MAV_RESULT_ACCEPTED);
    // Three metres down is below the floor at -1 m, so one breach of the lowest altitude is
    // reported.
    dive.hold_depth(3);
    const auto status = dive.next<mavlink_fence_status_t>();
    EXPECT_EQ(std::tuple(status.breach_status, status.breach_type, status.breach_count), std::tuple(1, 1, 1));

    // The value 2 switches off the floor alone, which ends the breach.
    EXPECT_EQ(dive.command(MAV_CMD_DO_FENCE_ENABLE, {2}), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(dive.next<mavlink_fence_status_t>().breach_status, 0);
}

TEST(ServoCommand, DrivesAFreeOutputButNoThruster)
{
    Station station;
    station.command(MAV_CMD_SET_MESSAGE_INTERVAL, {float(mavlink_servo_output_raw_t::ID), 100'000});
    // Output 1 drives a thruster and is refused; output 12 has no function and may be set.
    EXPECT_EQ(station.command(MAV_CMD_DO_SET_SERVO, {1, 1700}), MAV_RESULT_FAILED);
    EXPECT_EQ(station.command(MAV_CMD_DO_SET_SERVO, {12, 1700}), MAV_RESULT_ACCEPTED);
    station.run(100ms);
    EXPECT_EQ(station.next<mavlink_servo_output_raw_t>().servo12_raw, 1700);

    // One repeat with a period of 2 s holds 1200 for the first second and then goes back to 1500.
    // The checks at about 0.5 s and 1.5 s fall in the middle of the two halves.
    EXPECT_EQ(station.command(MAV_CMD_DO_REPEAT_SERVO, {12, 1200, 1, 2}), MAV_RESULT_ACCEPTED);
    station.run(500ms);
    EXPECT_EQ(station.next<mavlink_servo_output_raw_t>().servo12_raw, 1200);
    station.run(1s);
    EXPECT_EQ(station.next<mavlink_servo_output_raw_t>().servo12_raw, 1500);
}

} // namespace
