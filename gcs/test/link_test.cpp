// Channels, routing, the send scheduler, status texts and signing.

#include "core/internal_error/internal_error.h"
#include "core/scheduler/scheduler.h"
#include "gcs/log_records.h"
#include "gcs/routing.h"
#include "gcs/services.h"
#include "gcs/test/bench.h"
#include "mavlink/messages/extended_sys_state.h"
#include "mavlink/messages/hwstatus.h"
#include "mavlink/messages/meminfo.h"
#include "mavlink/messages/message_interval.h"
#include "mavlink/messages/param_request_list.h"
#include "mavlink/messages/ping.h"
#include "mavlink/messages/radio_status.h"
#include "mavlink/messages/request_data_stream.h"
#include "mavlink/messages/setup_signing.h"
#include "mavlink/messages/statustext.h"
#include "mavlink/messages/system_time.h"
#include "mavlink/messages/timesync.h"
#include "mavlink/signing.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "tests/support/captured_log.h"
#include "tests/support/platform.h"

#include <algorithm>
#include <set>

namespace test {
namespace {

using mavlink::Version;

// Bit 10 of a port's SERIALn_OPTIONS keeps broadcasts off it. It is a float because the settings
// are given as parameter values.
constexpr float PRIVATE_PORT = 1 << 10;
constexpr uint32_t HEARTBEAT = mavlink_heartbeat_t::ID;
constexpr uint32_t MEMINFO = mavlink_meminfo_t::ID;
constexpr uint32_t SYSTEM_TIME = mavlink_system_time_t::ID;

using Channels = LinkBench;

TEST_F(Channels, OpenOnTheFirstFivePortsAndWakeTheirRadios)
{
    std::vector<uint32_t> bauds;
    // Notes the baud rate at the moment of each write, since the rate read after opening no longer
    // shows what the wake-up bytes were sent at.
    serial(1).on_write = [&](auto) { bauds.push_back(serial(1).baud); };
    // With SERIAL2 off, channel 2 falls to SERIAL3. Ports 0, 1, 3, 5 and 6 then fill the five
    // channels, and SERIAL7 gets none although it asks for MAVLink.
    open_channels({{"SERIAL2_PROTOCOL", -1},
                   {"SERIAL3_PROTOCOL", 1},
                   {"SERIAL5_PROTOCOL", 2},
                   {"SERIAL6_PROTOCOL", 2},
                   {"SERIAL7_PROTOCOL", 2}});

    ASSERT_EQ(link.num_gcs(), 5);
    EXPECT_EQ(&channel(2).get_uart(), &serial(3));
    EXPECT_EQ(serial(1).take_text(), "0 0 0 ");
    // The three wake-up writes go out at 115200, and the port must be back at its own 57600
    // afterwards, or the link would be unreadable.
    EXPECT_EQ(bauds, std::vector<uint32_t>(3, 115200));
    EXPECT_EQ(serial(1).baud, 57600u);
    EXPECT_EQ(serial(7).take_text(), "");

    // Channel 5 is one past the last. Asking for it gives a null pointer and records an internal
    // error.
    EXPECT_EQ(link.chan(5), nullptr);
    EXPECT_TRUE(QX::internalerror().has(QX_InternalError::error_t::gcs_offset));
}

TEST_F(Channels, MoveToVersion2WhenSpokenToInItUnlessThePortForbids)
{
    // Station 0 speaks version 1 and is answered in it. Station 1 speaks version 2 and moves its
    // channel up. Station 2 does so as well, but its port is set to version 1 and stays there.
    start({{"SERIAL2_PROTOCOL", 1}});
    stations[0].envelope.version = Version::V1;
    for (Station& each : stations) {
        each.send(mavlink_radio_status_t{});
    }
    run(200ms);

    const Version expected[] = {Version::V1, Version::V2, Version::V1};
    for (size_t i = 0; i < stations.size(); i++) {
        stations[i].listen();
        // Looks at the latest frame, because those sent before the station was heard may be in
        // another version.
        EXPECT_EQ(stations[i].frames.back().version, expected[i]) << i;
    }
}

TEST_F(Channels, LeaveWhatExceedsTheBudgetForTheNextPassAndSurviveReentry)
{
    // Answering the first request uses up the time for receiving, so one pass handles one message
    // and the other eight must stay in the port for later passes.
    start();
    // Answering takes 6 ms, during which the delay callback receives.
    station.port.on_write = [](auto) { hal.scheduler->delay(6); };
    for (int64_t stamp = 1; stamp <= 9; stamp++) {
        station.send(mavlink_timesync_t{.ts1 = stamp});
    }
    link.update_receive();
    EXPECT_EQ(channel(0).handled.size(), 1u);

    // The 6 ms delay inside each write is longer than the 5 ms from which the callback runs, so
    // update_receive() is entered again while it is still answering. Each stamp must come back
    // once and in order, with nothing lost, doubled or overtaken.
    hal.scheduler->register_delay_callback([] { gcs().update_receive(); }, 5);
    for (int pass = 0; pass < 9; pass++) {
        link.update_receive();
    }
    std::vector<int64_t> answered;
    for (const auto& answer : station.all<mavlink_timesync_t>()) {
        answered.push_back(answer.ts1);
    }
    EXPECT_EQ(answered, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(Channels, AnswerATimeRequestToTheSystemAndComponentThatAsked)
{
    start();
    // Two components of one system share station 0, and another system follows on station 2. The
    // answer must therefore name the sender of the request itself, not the one last known on the
    // channel.
    const struct {
        size_t station;
        mavlink::Envelope sender;
    } CASES[] = {
        {0, {.sysid = 255, .compid = 190}}, {0, {.sysid = 255, .compid = 191}}, {2, {.sysid = 42, .compid = 7}}};
    int64_t stamp = 1000;
    for (const auto& row : CASES) {
        Station& station = stations[row.station];
        station.envelope.sysid = row.sender.sysid;
        station.envelope.compid = row.sender.compid;
        station.forget();
        // A tc1 of zero marks a request. The stamp is different in each row, so it tells which
        // answer belongs to it.
        station.send(mavlink_timesync_t{.tc1 = 0, .ts1 = ++stamp});
        run(50ms);
        const auto answers = station.all<mavlink_timesync_t>();
        // The vehicle also sends time requests of its own, so the answer is picked by its stamp
        // and not by being the latest.
        const auto answer = std::ranges::find(answers, stamp, &mavlink_timesync_t::ts1);
        ASSERT_NE(answer, answers.end());
        EXPECT_GT(answer->tc1, 0);
        EXPECT_EQ(std::tuple(answer->target_system, answer->target_component),
                  std::tuple(row.sender.sysid, row.sender.compid));
    }
}

TEST_F(Channels, LogTheRoundTripOfTheirOwnTimeRequestAndTheirStatistics)
{
    CapturedLog log;
    start();
    // Long enough for the vehicle to have sent its own request, recognisable by its tc1 of zero.
    // The stamp is in nanoseconds, made of whole microseconds plus 1 in the last digits for
    // channel 0.
    run(8460ms);
    const auto request = station.last<mavlink_timesync_t>();
    EXPECT_EQ(request.tc1, 0);
    EXPECT_EQ(request.ts1 % 1000, 1);

    run(40ms);
    // A stamp that is one too high does not match what this channel asked, so this reply must
    // leave no record. The next one matches, which makes one TSYN record for two replies.
    station.send(mavlink_timesync_t{.tc1 = 5, .ts1 = request.ts1 + 1});
    station.send(mavlink_timesync_t{.tc1 = 5, .ts1 = request.ts1});
    // Dividing by 1000 turns the stamp into microseconds, the unit of now().count(). The vehicle
    // should measure about the same time, within 5 ms.
    const double round_trip_us = now().count() - request.ts1 / 1000;
    Bytes damaged = station.frame(mavlink_heartbeat_t{});
    // The last byte belongs to the checksum, so the frame arrives whole but does not verify. It
    // must show as dropped and not as received.
    damaged.back() ^= 1;
    station.port.feed(damaged);
    run(1100ms);

    ASSERT_EQ(log.all("TSYN").size(), 1u);
    EXPECT_NEAR(log.all("TSYN")[0]["RTT"], round_trip_us, 5000);
    const auto records = log.all<LinkStatsRecord>();
    // A round of statistics writes one record for each of the three channels, so the third from
    // the end is channel 0 in the latest round. Its two received packets are the two replies.
    const LogEntry& first_channel = records.at(records.size() - 3);
    EXPECT_EQ(first_channel["rxp"], 2);
    EXPECT_GE(first_channel["rxdp"], 1);
    EXPECT_EQ(first_channel["flags"], 2 + 4);
}

/// A ground station on channel 0, another vehicle on channel 1 and our own gimbal on channel 2.
class Routing : public LinkBench {
protected:
    // The heartbeats teach the routing table which system and component sit behind which channel,
    // and run() lets them be handled before a test sends anything. Without them no targeted
    // message would find its way.
    void introduce(Params::Settings settings = {})
    {
        start(settings);
        stations[1].envelope = {.sysid = 7, .compid = 1};
        stations[2].envelope = {.sysid = 1, .compid = 154};
        stations[0].send(mavlink_heartbeat_t{.type = MAV_TYPE_GCS});
        stations[1].send(mavlink_heartbeat_t{.type = MAV_TYPE_SURFACE_BOAT});
        stations[2].send(mavlink_heartbeat_t{.type = MAV_TYPE_GIMBAL});
        run();
    }

    /// The ports on which the very same bytes come out, and "L" if the vehicle handles the message.
    template <typename Message>
    std::string destinations(uint8_t from, const Message& message)
    {
        // Throws away what already waits in the ports, so that whatever is found there afterwards
        // comes from this one message.
        for (Station& each : stations) {
            each.port.take_sent();
        }
        channel(from).handled.clear();
        const Bytes bytes = stations[from].send(message);
        // Receives without a sending pass, because the vehicle's own streams would otherwise mix
        // with the relayed bytes and turn an answer into a question mark.
        link.update_receive();

        std::string reached;
        for (size_t i = 0; i < stations.size(); i++) {
            if (const Bytes& out = stations[i].port.sent(); !out.empty()) {
                // Relayed frames must be identical byte for byte. A question mark stands for
                // output that differs, so a changed or doubled frame fails the comparison.
                reached += out == bytes ? std::to_string(i) : "?";
            }
        }
        return channel(from).handled.empty() ? reached : reached + "L";
    }
};

TEST_F(Routing, FollowsTheTargetAndSpreadsNoSigningKey)
{
    introduce();
    // An unknown component of a known system still follows that system: 7/99 goes to channel 1,
    // and 1/99 stays with the vehicle. The unknown system 8 goes nowhere, and 255/190 is not sent
    // back to the channel it came from. The two columns differ where a broadcast would spread: a
    // signing key goes on only if its target leads to one place.
    const struct {
        uint8_t system, component;
        const char *ping, *key;
    } cases[] = {
        {0, 0, "12L", "L"}, {0, 154, "12L", "L"}, {1, 0, "2L", "L"}, {1, 1, "L", "L"}, {1, 154, "2", "2"},
        {1, 99, "L", "L"},  {7, 0, "1", "1"},     {7, 99, "1", "1"}, {8, 1, "", ""},   {255, 190, "", ""},
    };
    for (const auto& [system, component, ping, key] : cases) {
        SCOPED_TRACE(testing::Message() << +system << "/" << +component);
        EXPECT_EQ(destinations(0, mavlink_ping_t{.target_system = system, .target_component = component}), ping);
        EXPECT_EQ(destinations(0, mavlink_setup_signing_t{system, component}), key);
    }
    // MEMINFO has no target, so it is spread like a broadcast. RADIO_STATUS describes the link it
    // came in on and would mean nothing on another.
    EXPECT_EQ(destinations(1, mavlink_meminfo_t{}), "02L");
    EXPECT_EQ(destinations(1, mavlink_radio_status_t{}), "L");

    // A frame that bears the vehicle's own identity must not be relayed again, or a loop in the
    // wiring would send it round and round.
    stations[1].envelope = {.sysid = 1, .compid = 1};
    EXPECT_EQ(destinations(1, mavlink_meminfo_t{}), "L") << "our own frame, looped back";
}

TEST_F(Routing, NeverCrowdsTheVehiclesOwnMessagesOffASlowLink)
{
    introduce();
    Station& pilot = stations[0];
    Station& chatty = stations[2]; // a component that talks faster than the pilot's radio can carry
    // The port holds 600 bytes and is emptied once in each tenth of a second. Even at 13 bytes,
    // the shortest frame, 400 pings need 5200, so the relayed traffic alone would fill the port
    // many times over.
    pilot.port.limit_tx(600);
    pilot.forget();
    for (int tenth = 0; tenth < 50; tenth++) {
        for (int i = 0; i < 400; i++) {
            chatty.send(mavlink_ping_t{});
        }
        run(100ms);
        pilot.listen(); // the radio has sent what waited
    }
    EXPECT_GT(pilot.count(mavlink_ping_t::ID), 100u) << "what others send is still relayed";
    // Five seconds have passed, which makes 5 heartbeats and 10 time messages at their usual
    // rates. One or two may be missing, but the relayed pings must not starve them.
    EXPECT_GE(pilot.count(HEARTBEAT), 4u);
    EXPECT_GE(pilot.count(SYSTEM_TIME), 8u);
}

TEST_F(Routing, RelaysHeartbeatsOnlyWhereTheyAreNews)
{
    introduce();
    EXPECT_EQ(destinations(2, mavlink_heartbeat_t{}), "01L");

    // The gimbal's identity now also speaks on channel 1, though it is already known on channel 2.
    // Its heartbeat goes to channel 0 but not to channel 2, where it would tell the gimbal of
    // itself.
    stations[1].envelope = stations[2].envelope;
    EXPECT_EQ(destinations(1, mavlink_heartbeat_t{}), "0L");

    // After this call, heartbeats skip channel 2 and still reach channel 1.
    mavlink_routing().stop_forwarding_heartbeats_to(MAVLINK_COMM_2);
    EXPECT_EQ(destinations(0, mavlink_heartbeat_t{}), "1L");
}

TEST_F(Routing, LeavesPrivateChannelsOut)
{
    // A private channel works in both directions: its broadcasts are handled by the vehicle but
    // not relayed, and broadcasts from others do not come out on it.
    introduce({{"SERIAL1_OPTIONS", PRIVATE_PORT}});
    EXPECT_EQ(destinations(1, mavlink_ping_t{}), "L");
    EXPECT_EQ(destinations(0, mavlink_heartbeat_t{}), "2L");

    // With channel 2 private as well, a broadcast from channel 0 has nowhere left to go. A message
    // that names the gimbal is still delivered, since privacy stops spreading and not addressing.
    GCS_MAVLINK::set_channel_private(MAVLINK_COMM_2);
    EXPECT_EQ(destinations(0, mavlink_ping_t{}), "L");
    EXPECT_EQ(destinations(0, mavlink_ping_t{.target_system = 1, .target_component = 154}), "2");
}

TEST_F(Routing, FindsComponentsAndStopsLearningAtTwenty)
{
    introduce();
    uint8_t sysid = 0, compid = 0;
    mavlink_channel_t chan{};
    ASSERT_TRUE(mavlink_routing().find_by_mavtype(MAV_TYPE_GIMBAL, sysid, compid, chan));
    EXPECT_EQ(std::tuple(sysid, compid, chan), std::tuple(1, 154, MAVLINK_COMM_2));

    // Components are those that share the vehicle's system id. The gimbal is one; the boat on
    // channel 1 is another system and must not get the request.
    mavlink_routing().send_to_components(mavlink_param_request_list_t{});
    EXPECT_EQ(stations[2].count(mavlink_param_request_list_t::ID), 1u);
    EXPECT_EQ(stations[1].count(mavlink_param_request_list_t::ID), 0u);

    // introduce() has taught three senders. Systems 104 to 120 are 17 more and fill the table at
    // 20, so 121 comes too late and a message to it is dropped.
    for (uint8_t system = 104; system <= 121; system++) {
        stations[1].envelope.sysid = system;
        stations[1].send(mavlink_heartbeat_t{});
    }
    run();
    EXPECT_EQ(destinations(0, mavlink_ping_t{.target_system = 120}), "1");
    EXPECT_EQ(destinations(0, mavlink_ping_t{.target_system = 121}), "");
}

class Streams : public LinkBench {
protected:
    // Starts from an empty record, so that after the call station.count() and station.frames
    // describe the same stretch of time for other messages too.
    size_t count_in(Duration duration, uint32_t msgid)
    {
        station.forget();
        run(duration);
        return station.count(msgid);
    }

    int set_interval(float msgid, float interval_us)
    {
        return command(MAV_CMD_SET_MESSAGE_INTERVAL, {msgid, interval_us});
    }

    // Asks the vehicle instead of looking into it, so it tests the reply as well. It returns -1
    // for a stopped message and 0 for one that has no interval to report.
    int32_t interval_us(float msgid)
    {
        command(MAV_CMD_GET_MESSAGE_INTERVAL, {msgid});
        return station.last<mavlink_message_interval_t>().interval_us;
    }
};

TEST_F(Streams, AreSilentForASecondAndThenKeepTheirRates)
{
    // Only opens the channels, so that the silent first second itself can be observed.
    open_channels({{"SR1_EXTRA1", 3}, {"SR1_EXT_STAT", 2000}});
    EXPECT_EQ(count_in(1s, MEMINFO), 0u);
    // Moves the counting window away from the moments when messages fall due, so that a message on
    // its edge does not change the counts. Over 70 s they then show 1, 2 and 10 messages a second.
    run(550ms);
    stations[1].forget();

    EXPECT_EQ(count_in(70s, HEARTBEAT), 70u);
    EXPECT_EQ(station.count(SYSTEM_TIME), 140u);
    EXPECT_EQ(station.count(MEMINFO), 700u);
    EXPECT_EQ(station.count(mavlink_hwstatus_t::ID), 700u);
    // Three a second makes 210. The period of a third of a second is not a whole number of
    // milliseconds, so one more or less is allowed.
    EXPECT_NEAR(stations[1].count(MEMINFO), 210, 1);
    // A rate of 2000 Hz would need a period below a millisecond, and the stream sends nothing
    // instead of flooding the link.
    EXPECT_EQ(stations[1].count(SYSTEM_TIME), 0u);
}

TEST_F(Streams, KeepTheirRatesWhenTheClockWraps)
{
    // The clock starts 3 s short of its wrap, so the counted seconds run across it. A comparison
    // of absolute times would stall there or send in a burst.
    start_before_wrap(3s);
    start();
    EXPECT_EQ(count_in(3s, MEMINFO), 30u);
    EXPECT_EQ(station.count(HEARTBEAT), 3u);
}

TEST_F(Streams, FollowIntervalRequests)
{
    start();
    // The rows build on each other: after -1 has stopped the message, 0 brings back its default of
    // 100 ms. NAN counts as 0. 9e9 is held at 60 s, so nothing falls due within two seconds.
    const struct {
        float requested_us;
        int32_t reported_us;
        size_t in_two_seconds;
    } cases[] = {{250000, 250000, 8}, {-1, -1, 0}, {0, 100000, 20}, {9e9, 60000000, 0}, {NAN, 100000, 20}};
    for (const auto& [requested_us, reported_us, in_two_seconds] : cases) {
        SCOPED_TRACE(requested_us);
        EXPECT_EQ(set_interval(MEMINFO, requested_us), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(interval_us(MEMINFO), reported_us);
        EXPECT_EQ(count_in(2s, MEMINFO), in_two_seconds);
        // HWSTATUS keeps its 10 a second throughout, which shows that changing one message does
        // not disturb others that ran at the same rate.
        EXPECT_EQ(station.count(mavlink_hwstatus_t::ID), 20u);
    }

    // PING, id 4, can be received but is not something that the vehicle sends on a schedule. The
    // request fails with a text, and the reported interval is 0.
    EXPECT_EQ(set_interval(4, 1000), MAV_RESULT_FAILED);
    EXPECT_TRUE(station.heard("No qx_message for mavlink id (4)"));
    EXPECT_EQ(interval_us(4), 0);
    EXPECT_EQ(set_interval(245, 0), MAV_RESULT_FAILED) << "in no stream, so without a default";
    EXPECT_EQ(link.set_message_interval(3, MEMINFO, 1000), MAV_RESULT_FAILED) << "no MAVLink port";

    QX_Scheduler tasks; // 50 Hz, and no time to send in: the reply is direct
    EXPECT_EQ(link.set_message_interval(0, MEMINFO, 1), MAV_RESULT_ACCEPTED);
    // A 50 Hz loop has a period of 20000 us. Divided by 800 that is 25 ms, and times 1000 it is
    // 25000 us: a message may come at most once in one and a quarter loops, so the 1 us asked for
    // is raised to that.
    EXPECT_EQ(interval_us(MEMINFO), tasks.get_loop_period_us() / 800 * 1000);
    EXPECT_EQ(count_in(1s, MEMINFO), 0u);
}

TEST_F(Streams, FreeTheirBucketsAndShareOneOnlyWhenAllTenAreTaken)
{
    start();
    // Twenty different intervals in turn, each cancelled at once. If stopping a message did not
    // free its bucket, the ten would run out here and the exact intervals below could not be kept.
    for (int i = 0; i < 20; i++) {
        set_interval(MEMINFO, 200000 + i * 1000);
        set_interval(MEMINFO, -1);
    }
    // Eight messages with intervals of 1 to 8 s. Each must get a bucket of its own, as a shared
    // one would report the interval of another.
    const float quiet_ids[] = {46, 62, 85, 87, 108, 164, 194, 245};
    for (int i = 0; i < 8; i++) {
        set_interval(quiet_ids[i], (i + 1) * 1e6f);
        EXPECT_EQ(interval_us(quiet_ids[i]), (i + 1) * 1000000);
    }
    // The ten are taken now, so 2.9 s joins the nearest interval, 3 s. The request is still
    // accepted, and the reply gives the interval that is really used.
    EXPECT_EQ(set_interval(MEMINFO, 2.9e6), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(interval_us(MEMINFO), 3000000);
}

TEST_F(Streams, StartAtOnceEvenBehindAVerySlowOne)
{
    // A rate of -5 ends up as the longest interval, 60 s. The message set next must count from its
    // own start and not wait for that one to fall due.
    start({{"SR0_EXTRA1", 0}, {"SR0_EXT_STAT", -5}});
    EXPECT_EQ(interval_us(SYSTEM_TIME), 60000000);
    set_interval(MEMINFO, 100000);
    EXPECT_EQ(count_in(1s, MEMINFO), 10u);
}

TEST_F(Streams, FollowTheOldStreamRequestWithoutSavingIt)
{
    start();
    // Stream 10 is the one whose rate SR0_EXTRA1 holds. The parameter follows the request and
    // reads 4, but it is not stored, so the old rate returns after a restart.
    station.send(mavlink_request_data_stream_t{.req_stream_id = 10, .req_message_rate = 4, .start_stop = 1});
    EXPECT_EQ(count_in(2100ms, MEMINFO), 8u);
    EXPECT_EQ(params.get("SR0_EXTRA1"), 4);
    EXPECT_FALSE(params.stored("SR0_EXTRA1"));

    // Stream 0 means all of them. Heartbeats belong to none and go on, and the two in two seconds
    // must be the only frames.
    station.send(mavlink_request_data_stream_t{.req_stream_id = 0, .req_message_rate = 4, .start_stop = 0});
    EXPECT_EQ(count_in(2s, HEARTBEAT), 2u);
    EXPECT_EQ(station.frames.size(), 2u);
}

TEST_F(Streams, WaitForAStalledPortWithoutCuttingAFrameOrHoldingUpTheOthers)
{
    start();
    // Lets the routing table learn channel 1, so the pings below are relayed there.
    stations[1].send(mavlink_heartbeat_t{});
    stations[1].port.limit_tx(150);
    for (int i = 0; i < 20; i++) {
        // A time with its bits all set cannot be trimmed from the end of the payload, so each ping
        // takes at least 20 bytes. Twenty of them overfill the 150 bytes of room on channel 1.
        station.send(mavlink_ping_t{.time_usec = UINT64_MAX});
    }
    EXPECT_EQ(count_in(5s, MEMINFO), 50u);

    // Asked for while channel 1 has no room. The message must stay pending and go out once, as
    // soon as there is room again.
    link.send_message(MSG_EXTENDED_SYS_STATE);
    run();
    stations[1].forget();
    stations[1].port.limit_tx(std::nullopt);
    run(50ms);
    EXPECT_EQ(stations[1].count(mavlink_extended_sys_state_t::ID), 1u);
    EXPECT_LE(stations[1].count(MEMINFO), 3u) << "missed turns are not made up for";
    // The parser has seen the whole byte stream of the stalled port. Had a frame been started
    // without room for its end, it would be counted here.
    EXPECT_EQ(stations[1].parser.dropped_count(), 0);
}

TEST_F(Streams, AreCutDownToHeartbeatsInsideTheDelayCallback)
{
    start();
    // The callback runs during the 2 s delay, while the rest of the program waits. Two heartbeats
    // show that the vehicle is alive, and there must be no other frame.
    hal.scheduler->register_delay_callback([] { gcs().update_send(); }, 5);
    hal.scheduler->delay(2000);
    EXPECT_EQ(station.count(HEARTBEAT), 2u);
    EXPECT_EQ(station.frames.size(), 2u);
}

using StatusTexts = LinkBench;

TEST_F(StatusTexts, AreCutIntoNumberedChunks)
{
    start();
    station.send(mavlink_heartbeat_t{});
    run();
    // A receiver knows the end of a text by a chunk that is not full. 100 characters therefore
    // need a third, empty chunk after two full ones. 300 are cut to 256, which is five chunks of
    // 50 and one of 6. The id counts the texts that were split; those in one chunk have 0.
    const struct {
        size_t length;
        std::vector<size_t> chunks;
        uint16_t id;
    } cases[] = {
        {0, {0}, 0}, {50, {50}, 0}, {51, {50, 1}, 1}, {100, {50, 50, 0}, 2}, {300, {50, 50, 50, 50, 50, 6}, 3}};

    for (const auto& [length, chunks, id] : cases) {
        SCOPED_TRACE(length);
        CapturedLog log;
        std::string text;
        for (size_t i = 0; i < length; i++) {
            // The letters repeat after 23, which does not divide 50, so chunks that were swapped
            // or sent twice would show.
            text += static_cast<char>('a' + i % 23);
        }
        station.forget();
        send_text(MAV_SEVERITY_WARNING, "%s", text.c_str());
        run();

        const auto received = station.all<mavlink_statustext_t>();
        ASSERT_EQ(received.size(), chunks.size());
        for (size_t i = 0; i < chunks.size(); i++) {
            // For 100 characters the last start is 100, the very end of the text. substr() allows
            // that and gives an empty string.
            EXPECT_EQ(station.texts()[i], text.substr(50 * i, chunks[i]));
            EXPECT_EQ(std::tuple(received[i].severity, received[i].id, received[i].chunk_seq), std::tuple(4, id, i));
        }
        // The log takes the first 50 characters of the text and is not given the other chunks.
        EXPECT_EQ(log.messages(), std::vector{text.substr(0, 50)});
    }
}

TEST_F(StatusTexts, ReachEveryoneAtOnceDuringStartUpAndLaterOnlyThoseWhoListen)
{
    // Before the vehicle is initialised, texts go straight to each port, even a private one, and
    // no run() is needed to see them.
    link.initialised = false;
    open_channels({{"SERIAL2_OPTIONS", PRIVATE_PORT}, {"SR1_EXTRA1", 0}, {"SR1_EXT_STAT", 0}});
    send_text(MAV_SEVERITY_INFO, "early");
    EXPECT_TRUE(stations[2].heard("early"));
    gcs().update_send(); // as the delays of the start-up do, long before any link streams
    send_text(MAV_SEVERITY_INFO, "still starting");

    link.initialised = true;
    // Gets past the silent first second, after which channel 0 streams and counts as listening.
    // Channel 1 has its streams off and is silent until its heartbeat, so it misses this text.
    run(1500ms);
    send_text(MAV_SEVERITY_INFO, "streaming");
    stations[1].send(mavlink_heartbeat_t{});
    run();
    // Sent through one channel, so it reaches that station alone.
    channel(1).send_text(MAV_SEVERITY_INFO, "yours");
    run();

    using Texts = std::vector<std::string>;
    EXPECT_EQ(stations[0].texts(), (Texts{"early", "still starting", "streaming"}));
    EXPECT_EQ(stations[1].texts(), (Texts{"early", "still starting", "yours"}));
    EXPECT_EQ(stations[2].texts(), (Texts{"early", "still starting"}));
}

TEST_F(StatusTexts, WaitForRoomUntilTheyArePushedOutOrStale)
{
    start();
    // Two ports stall while 31 texts are sent. The queue holds 30, so "0" is pushed out. Channel 1
    // opens after 4 s and gets the rest, while channel 2 opens 2.2 s later, when they are too old
    // to send.
    stations[1].port.limit_tx(0);
    stations[2].port.limit_tx(0);
    for (int i = 0; i <= 30; i++) {
        send_text(MAV_SEVERITY_INFO, "%d", i);
        run();
    }
    run(4s);
    stations[1].port.limit_tx(std::nullopt);
    run(2200ms);
    stations[2].port.limit_tx(std::nullopt);
    run();

    EXPECT_EQ(stations[0].texts().size(), 31u);
    ASSERT_EQ(stations[1].texts().size(), 30u);
    EXPECT_EQ(stations[1].texts().front(), "1");
    EXPECT_TRUE(stations[2].texts().empty());
}

TEST_F(StatusTexts, ThatMatterMostOutlastAFloodOfLesserOnes)
{
    using Texts = std::vector<std::string>;
    start();
    Station& pilot = stations[1];
    Station& hostile = stations[2];
    // The heartbeat from the ground station's system marks channel 1 as the pilot's, whose texts
    // the queue then protects.
    pilot.send(mavlink_heartbeat_t{});
    run();
    pilot.port.limit_tx(0); // a radio that is busy for a moment
    send_text(MAV_SEVERITY_NOTICE, "Depth hold");
    send_text(MAV_SEVERITY_EMERGENCY, "Leak Detected");
    for (int i = 0; i < 30; i++) {
        // The banner is meant for the station that asked. The pilot's two texts must neither be
        // pushed out by it nor be followed by it.
        hostile.send(mavlink_param_request_list_t{1, 1}); // each one asks for the banner anew
    }
    run(100ms);
    EXPECT_FALSE(hostile.texts().empty());
    pilot.port.limit_tx(std::nullopt);
    run();
    EXPECT_EQ(pilot.texts(), (Texts{"Depth hold", "Leak Detected"}));

    pilot.forget();
    pilot.port.limit_tx(0);
    // One warning and 30 lesser texts are one more than the queue holds. The warning stays
    // although it is the oldest, and "0", the oldest of the least severe, is lost.
    send_text(MAV_SEVERITY_WARNING, "Battery low");
    for (int i = 0; i < 30; i++) {
        send_text(MAV_SEVERITY_INFO, "%d", i);
    }
    pilot.port.limit_tx(std::nullopt);
    run();
    const auto texts = pilot.texts();
    ASSERT_EQ(texts.size(), 30u);
    EXPECT_EQ(Texts(texts.begin(), texts.begin() + 2), (Texts{"Battery low", "1"}))
        << "among equals, the oldest makes way";
    EXPECT_EQ(texts.back(), "29");
}

TEST_F(StatusTexts, ReachAStationThatReadsWhileAnotherTakesNothing)
{
    using Texts = std::vector<std::string>;
    start();
    Station& pilot = stations[0];
    Station& stalled = stations[2]; // another system's station that stopped reading, as a hostile one may
    pilot.send(mavlink_heartbeat_t{});
    stalled.envelope.sysid = 42;
    stalled.send(mavlink_heartbeat_t{});
    run();
    stalled.port.limit_tx(0);
    for (int i = 0; i < 30; i++) {
        // The run after each text lets the pilot read it at once, so the queue fills with 30 texts
        // that only the stalled station still lacks.
        send_text(MAV_SEVERITY_CRITICAL, "PreArm: %d", i);
        run();
    }
    ASSERT_EQ(pilot.texts().size(), 30u) << "the pilot's station has read them all";
    pilot.forget();

    // A warning ranks below the queued texts, so severity alone would drop it. The pilot has read
    // those already, which lets one of them go instead.
    send_text(MAV_SEVERITY_WARNING, "Battery low");
    run();
    EXPECT_EQ(pilot.texts(), (Texts{"Battery low"})) << "texts the pilot has seen make way for one not yet seen";
}

TEST_F(StatusTexts, ThatAnyStationMayStillOweThePilotStayUntilThePilotIsHeard)
{
    start();
    Station& reader = stations[0];
    Station& stalled = stations[2];
    // No station has sent a heartbeat here, so the pilot could be on any channel, the stalled one
    // included. The 30 texts it lacks are protected, and the lesser warning is the one that is
    // lost.
    stalled.port.limit_tx(0);
    for (int i = 0; i < 30; i++) {
        send_text(MAV_SEVERITY_CRITICAL, "PreArm: %d", i);
        run();
    }
    ASSERT_EQ(reader.texts().size(), 30u);

    send_text(MAV_SEVERITY_WARNING, "Battery low");
    run();
    stalled.port.limit_tx(std::nullopt);
    run();
    EXPECT_EQ(stalled.texts().size(), 30u);
    EXPECT_EQ(stalled.texts().front(), "PreArm: 0");
    EXPECT_FALSE(stalled.heard("Battery low"));
}

TEST_F(StatusTexts, ThatThePilotHasYetToGetOutlastALesserTextThatAnotherStationReads)
{
    start();
    Station& pilot = stations[1];
    Station& other = stations[2];
    pilot.send(mavlink_heartbeat_t{});
    other.envelope.sysid = 42;
    other.send(mavlink_heartbeat_t{});
    run();

    // The emergency and 29 warnings fill the queue, and the pilot lacks all 30. That another
    // station has read them does not make them free to go, so the later and less severe "Lights 1"
    // is dropped.
    pilot.port.limit_tx(0); // a radio that is busy for a moment
    send_text(MAV_SEVERITY_EMERGENCY, "Leak Detected");
    for (int i = 0; i < 29; i++) {
        send_text(MAV_SEVERITY_WARNING, "Depth %d", i);
    }
    run();
    ASSERT_EQ(other.texts().size(), 30u) << "the other station has read them all";
    send_text(MAV_SEVERITY_INFO, "Lights 1");
    run();
    pilot.port.limit_tx(std::nullopt);
    run();

    const auto texts = pilot.texts();
    ASSERT_EQ(texts.size(), 30u);
    EXPECT_EQ(texts.front(), "Leak Detected");
    EXPECT_EQ(texts.back(), "Depth 28");
}

TEST_F(StatusTexts, ThatThePilotHasYetToGetOutlastTheOldestLesserTextWhileAnotherStationReadsThemAll)
{
    // In each row the new text is at least as severe as the warning or critical text queued first.
    // It must displace "Info 0", the oldest of the least severe, and not the first text merely
    // because that is older.
    const struct {
        MAV_SEVERITY queued;
        MAV_SEVERITY added;
    } CASES[] = {
        {MAV_SEVERITY_CRITICAL, MAV_SEVERITY_CRITICAL},
        {MAV_SEVERITY_WARNING, MAV_SEVERITY_WARNING},
        {MAV_SEVERITY_WARNING, MAV_SEVERITY_ERROR},
    };
    start();
    Station& pilot = stations[1];
    Station& other = stations[2];
    pilot.send(mavlink_heartbeat_t{});
    other.envelope.sysid = 42;
    other.send(mavlink_heartbeat_t{});
    run();

    for (const auto& row : CASES) {
        SCOPED_TRACE(row.added);
        pilot.port.limit_tx(0);
        send_text(row.queued, "Unseen");
        for (int i = 0; i < 29; i++) {
            send_text(MAV_SEVERITY_INFO, "Info %d", i);
        }
        run();
        ASSERT_EQ(other.texts().size(), 30u) << "the other station has read them all";
        send_text(row.added, "Added");
        run();
        pilot.port.limit_tx(std::nullopt);
        run();

        const auto texts = pilot.texts();
        ASSERT_EQ(texts.size(), 30u);
        EXPECT_EQ(texts.front(), "Unseen");
        EXPECT_EQ(texts[1], "Info 1") << "the oldest of the least severe made way";
        EXPECT_EQ(texts.back(), "Added");
        // Both records are emptied for the next row. The queue is already empty by then, as the
        // pilot's port was opened and run.
        pilot.forget();
        other.forget();
    }
}

TEST_F(StatusTexts, AFullQueueGivesUpTheLeastSevereOfWhatThePilotIsNotOwedThenTheOldest)
{
    // One bit for each channel, as the queue's masks have it. Channels 1 and 2 are kept stalled
    // while a row fills the queue.
    constexpr uint8_t READER = 1 << 0; // channel 0 reads every text at once
    constexpr uint8_t ONE = 1 << 1;
    constexpr uint8_t TWO = 1 << 2;
    constexpr uint8_t UNKNOWN = StatusTextSink::ALL_CHANNELS;
    // Cannot be mistaken for the position of a queued text, which runs from 0 to 29.
    constexpr int NEW_TEXT = -1;
    constexpr bool SEEN = true; ///< the reader has had it
    constexpr bool UNSEEN = false;
    constexpr auto EMERGENCY = MAV_SEVERITY_EMERGENCY;
    constexpr auto CRITICAL = MAV_SEVERITY_CRITICAL;
    constexpr auto ERROR = MAV_SEVERITY_ERROR;
    constexpr auto WARNING = MAV_SEVERITY_WARNING;
    constexpr auto INFO = MAV_SEVERITY_INFO;

    struct Queued {
        size_t count;
        MAV_SEVERITY severity;
        uint8_t owed_by; ///< the stalled channels that have yet to send it
        bool seen;
    };
    // A full queue gives up a text that the pilot is not owed, if there is one, counting the new
    // text too. Among those the least severe goes, and then the oldest. In "PilotHasOnlyTheSecond"
    // a critical text is lost before 28 warnings, since the pilot still lacks the warnings. Where
    // the pilot is owed them all, as in "AnEqualSeenByAnother", severity and age decide alone.
    // Whether another station has seen a text makes no difference.
    const struct {
        const char* label;
        std::vector<Queued> queue; ///< oldest first, 30 texts named "0" to "29"
        uint8_t pilot_channels;
        MAV_SEVERITY severity;
        int dropped;                              ///< the text that is lost, or the new one
        uint8_t new_text_to = READER | ONE | TWO; ///< the channels that the new text is for
    } CASES[] = {
        {"PilotOwesAMoreImportantText", {{1, EMERGENCY, ONE, SEEN}, {29, WARNING, ONE, SEEN}}, ONE, INFO, NEW_TEXT},
        {"PilotNotYetHeard", {{1, EMERGENCY, ONE, SEEN}, {29, WARNING, ONE, SEEN}}, UNKNOWN, INFO, NEW_TEXT},
        {"PilotOnTwoChannels", {{1, EMERGENCY, TWO, SEEN}, {29, WARNING, ONE, SEEN}}, ONE | TWO, INFO, NEW_TEXT},
        {"PilotHasAll", {{1, EMERGENCY, ONE, SEEN}, {29, WARNING, ONE, SEEN}}, READER, INFO, 1},
        {"PilotIsNeverSentThem", {{1, EMERGENCY, ONE, SEEN}, {29, WARNING, ONE, SEEN}}, TWO, INFO, 1},
        {"PilotHasOnlyTheSecond",
         {{1, EMERGENCY, ONE, SEEN}, {1, CRITICAL, TWO, SEEN}, {28, WARNING, ONE, SEEN}},
         ONE,
         INFO,
         1},
        {"PilotHasOneThatNoStationHasSeen",
         {{1, CRITICAL, TWO, UNSEEN}, {1, CRITICAL, ONE, SEEN}, {28, WARNING, ONE, SEEN}},
         TWO,
         INFO,
         2},
        {"AnEqualSeenByAnother",
         {{1, EMERGENCY, ONE, SEEN}, {1, INFO, ONE, SEEN}, {28, WARNING, ONE, SEEN}},
         ONE,
         INFO,
         1},
        {"TheOldestOfTheLeastImportant", {{1, EMERGENCY, ONE, UNSEEN}, {29, INFO, ONE, UNSEEN}}, ONE, WARNING, 1},
        {"NoneSeenAndAllMoreImportant", {{30, CRITICAL, ONE, UNSEEN}}, TWO, WARNING, 0},
        {"PilotOwesACriticalThatAnotherHasSeen", {{1, CRITICAL, ONE, SEEN}, {29, INFO, ONE, SEEN}}, ONE, CRITICAL, 1},
        {"PilotOwesAWarningThatAnotherHasSeen", {{1, WARNING, ONE, SEEN}, {29, INFO, ONE, SEEN}}, ONE, WARNING, 1},
        {"AnErrorAndAWarningThatAnotherHasSeen", {{1, WARNING, ONE, SEEN}, {29, INFO, ONE, SEEN}}, ONE, ERROR, 1},
        {"AllEqualAndOwed", {{30, WARNING, ONE, SEEN}}, ONE, WARNING, 0},
        {"ANewTextThatThePilotIsNotOwed",
         {{1, WARNING, ONE, SEEN}, {29, INFO, ONE, SEEN}},
         ONE,
         EMERGENCY,
         NEW_TEXT,
         READER | TWO},
        {"ANewTextForAnotherAmongSomeThePilotHas",
         {{1, WARNING, ONE, SEEN}, {1, CRITICAL, TWO, SEEN}, {28, INFO, ONE, SEEN}},
         ONE,
         EMERGENCY,
         1,
         READER | TWO},
    };

    start();
    // The texts are pushed straight into the queue, because send_text() would choose the channels
    // and the pilot's mask itself.
    StatusTextQueue& queue = link.services().texts;
    for (const auto& row : CASES) {
        SCOPED_TRACE(row.label);
        stations[1].port.limit_tx(0);
        stations[2].port.limit_tx(0);
        std::vector<std::string> names;
        for (const Queued& queued : row.queue) {
            for (size_t i = 0; i < queued.count; i++) {
                names.push_back(std::to_string(names.size()));
                // The pilot's mask does not matter while there is still room, as nothing has to
                // go. The run lets channel 0 read a text that is for it too, after which just the
                // stalled channel owes it.
                queue.push(queued.severity, names.back().c_str(), queued.owed_by | (queued.seen ? READER : 0), UNKNOWN);
                run();
            }
        }
        ASSERT_EQ(names.size(), 30u);

        queue.push(row.severity, "new", row.new_text_to, row.pilot_channels);
        stations[1].port.limit_tx(std::nullopt);
        stations[2].port.limit_tx(std::nullopt);
        run();

        // Starts with all 31 names and takes away what either stalled station receives. Each text
        // is meant for at least one of the two, so what remains is exactly what the queue gave up.
        std::set<std::string> lost(names.begin(), names.end());
        lost.insert("new");
        for (Station* const stalled : {&stations[1], &stations[2]}) {
            for (const std::string& text : stalled->texts()) {
                lost.erase(text);
            }
            stalled->forget();
        }
        const std::string dropped = row.dropped == NEW_TEXT ? "new" : names.at(row.dropped);
        EXPECT_EQ(lost, std::set<std::string>{dropped});
    }
}

TEST_F(StatusTexts, FromOthersAreLoggedWithTheirSender)
{
    CapturedLog log;
    start();
    mavlink_statustext_t message;
    // The percent sign must arrive in the log as it is: a received text used as a format would
    // read an argument that is not there. The prefix is GCS for our own ground station and the
    // system and component for others.
    mavlink::set_text(message.text, "100%s");
    station.send(message);
    station.envelope = {.sysid = 42, .compid = 1};
    station.send(message);
    run();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"GCS:100%s", "SRC=42/1:100%s"}));
}

class Signing : public LinkBench {
protected:
    // Where the signing record begins in storage. Within it the timestamp takes eight bytes from
    // offset 8, and the key follows from offset 16.
    static constexpr size_t RECORD = 8064;
    // Signing timestamps count steps of 10 us, so a minute is 60 / 0.00001 = 6,000,000.
    static constexpr uint64_t MINUTE = 6'000'000;
    static constexpr std::array<uint8_t, 32> KEY{9, 8, 7};

    // Feeds the raw bytes, so the same frame can be played again with its old signature and
    // timestamp. Whether the channel handled it tells if it was let in.
    bool accepts(uint8_t index, const Bytes& frame)
    {
        channel(index).handled.clear();
        stations[index].port.feed(frame);
        run();
        return !channel(index).handled.empty();
    }

    /// True when the next frame that a station gets carries a good signature; the peer's clock then follows it.
    bool vehicle_signs(uint8_t index)
    {
        stations[index].forget();
        run(100ms);
        const Bytes bytes = stations[index].port.take_sent();
        // A fresh parser that starts at the first byte sent since forget(). It checks the
        // signature with the peer's key and moves the peer's timestamp on, which the tests then
        // read as the vehicle's signing time.
        mavlink::Parser strict;
        strict.feed(bytes);
        mavlink_message_t message;
        return strict.next(message, &peer);
    }

    static uint64_t stored_timestamp()
    {
        uint64_t timestamp = 0;
        std::memcpy(&timestamp, &storage().bytes[RECORD + 8], sizeof timestamp);
        return timestamp;
    }

    mavlink::SigningStreams peer_streams;
    mavlink::Signing peer{.secret_key = KEY, .streams = &peer_streams};
};

TEST_F(Signing, ShutsOutUnsignedForgedAndReplayedFramesExceptOnChannel0)
{
    start();
    Station& remote = stations[1];
    remote.send(mavlink_setup_signing_t{1, 1, KEY, 1000});
    run();
    ASSERT_TRUE(vehicle_signs(1));
    // A second is 100,000 steps, and vehicle_signs() ran for a tenth of one. A vehicle that signed
    // from a clock of its own would be far off the 1000 it was given.
    EXPECT_LT(peer.timestamp, 1000 + MINUTE / 60) << "it signs from the station's own time";
    const Bytes record(&storage().bytes[RECORD], &storage().bytes[RECORD + 19]);
    // The timestamp 1000 is stored low byte first, as 0xe8 and 3, followed by the first three
    // bytes of the key.
    EXPECT_EQ(record, (Bytes{0xd1, 0xfc, 0x52, 0x38, 0, 0, 0, 0, 0xe8, 3, 0, 0, 0, 0, 0, 0, 9, 8, 7}));

    // Once signing is on, an unsigned heartbeat is refused on channel 1, while an unsigned
    // RADIO_STATUS still passes. Channel 0 goes on accepting unsigned frames.
    EXPECT_FALSE(accepts(1, remote.frame(mavlink_heartbeat_t{})));
    EXPECT_TRUE(accepts(1, remote.frame(mavlink_radio_status_t{})));
    EXPECT_TRUE(accepts(0, remote.frame(mavlink_heartbeat_t{})));

    remote.envelope.signing = &peer;
    const Bytes genuine = remote.frame(mavlink_heartbeat_t{});
    EXPECT_TRUE(accepts(1, genuine));
    // A timestamp counts once. The same bytes are refused when repeated, and also on channel 2,
    // where this frame has not been seen before.
    EXPECT_FALSE(accepts(1, genuine));
    EXPECT_FALSE(accepts(2, genuine));
    // One changed byte at the end of the key is enough to spoil the signature, so the key must be
    // used over its full length.
    peer.secret_key[31] = 1;
    EXPECT_FALSE(accepts(1, remote.frame(mavlink_heartbeat_t{})));

    // Sent on channel 0, which takes unsigned frames, so that being armed is the only reason for
    // the refusal. Channel 1 must keep its signing.
    util().set_soft_armed(true);
    station.send(mavlink_setup_signing_t{1, 1});
    run();
    EXPECT_TRUE(station.heard("ERROR: Won't setup signing when armed"));
    EXPECT_TRUE(channel(1).signing_enabled());

    util().set_soft_armed(false);
    station.send(mavlink_setup_signing_t{1, 1});
    // Longer than the 30 s between saves. Signing is off now, and a periodic save that still ran
    // would write a timestamp over the cleared record.
    run(31s);
    EXPECT_TRUE(accepts(1, station.frame(mavlink_heartbeat_t{})));
    EXPECT_EQ(stored_timestamp(), 0u) << "or signing would be back after a restart";
}

TEST_F(Signing, IsSetUpOnlyByTheGroundStationThatFliesTheVehicle)
{
    start();
    Station& other = stations[2];
    // The request comes from a system that is not our ground station, so neither the channel nor
    // the storage may change. The same request from station 1 is then obeyed.
    other.envelope.sysid = 42; // another vehicle, or anyone on the network
    other.send(mavlink_setup_signing_t{1, 1, KEY, 1000});
    run();
    EXPECT_FALSE(channel(1).signing_enabled());
    EXPECT_EQ(storage().bytes[RECORD], 0) << "no key was stored";
    EXPECT_TRUE(accepts(1, stations[1].frame(mavlink_heartbeat_t{}))) << "the pilot's station is not shut out";

    stations[1].send(mavlink_setup_signing_t{1, 1, KEY, 1000});
    run();
    EXPECT_TRUE(channel(1).signing_enabled());
    // The key arrived on channel 1, but signing starts on the other links as well.
    EXPECT_TRUE(vehicle_signs(2));
}

// A restart can follow a save at once, or by as much as a save period (30 s) and a late heartbeat: it must land
// beyond that, and no more, and count on from the stored time, which has passed, or it would run further ahead of the
// station's true clock after each restart.
TEST_F(Signing, ResumesASavePeriodAheadAndSavesItsClockSoonAndThenEvery30Seconds)
{
    constexpr uint64_t STORED = 5;
    constexpr uint64_t SECOND = MINUTE / 60;
    const Bytes record{0xd1, 0xfc, 0x52, 0x38, 0, 0, 0, 0, STORED, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7};
    // Written before start(), which is when the vehicle loads its key and timestamp.
    std::copy(record.begin(), record.end(), &storage().bytes[RECORD]);
    const auto started = now();
    start({{"BRD_RTC_TYPES", 2}});
    // The stored time plus the time since the start, in steps of 10 us. It is the honest clock
    // that the saved values must not pass.
    const auto clock = [&] { return STORED + uint64_t(std::chrono::microseconds(now() - started).count()) / 10; };

    EXPECT_TRUE(vehicle_signs(0)) << "the first link too, before its station has spoken";
    ASSERT_TRUE(vehicle_signs(1));
    EXPECT_GT(peer.timestamp, STORED + 30 * SECOND);
    EXPECT_LT(peer.timestamp, STORED + 40 * SECOND);
    run(1s);
    EXPECT_GT(stored_timestamp(), STORED) << "a restart now would sign again what this run has signed";
    EXPECT_LE(stored_timestamp(), clock());

    // A minute after the start, the lead of a save period has been used up. The timestamps no
    // longer run ahead and keep within a second of the clock.
    run(59s);
    ASSERT_TRUE(vehicle_signs(1));
    EXPECT_NEAR(double(peer.timestamp), double(clock()), double(SECOND)) << "it signs by the clock";
    int saves = 0;
    // Looks once a second for 90 s. Three changes mean a save every 30 s. At no look may the
    // stored time be ahead of the clock, nor more than 31 s behind it.
    for (int second = 0; second < 90; second++) {
        const uint64_t before = stored_timestamp();
        run(1s);
        saves += stored_timestamp() != before;
        EXPECT_LE(stored_timestamp(), clock());
        EXPECT_GE(stored_timestamp() + 31 * SECOND, clock());
    }
    EXPECT_EQ(saves, 3) << "saved every 30 s";

    constexpr uint64_t SECONDS = 300'000'000;
    // MAVLink counts signing time from the start of 2015, which is 1420070400 in Unix seconds.
    // 300,000,000 s later is that number times 100,000 in steps of 10 us. It is saved at once,
    // without waiting for the period, and the extra 500 us do not show in it.
    station.send(mavlink_system_time_t{.time_unix_usec = (1420070400 + SECONDS) * 1'000'000 + 500});
    run();
    EXPECT_EQ(stored_timestamp(), SECONDS * 100'000);
}

TEST_F(Signing, TakeTheTimeOnlyFromTheGroundStationOrTheVehiclesOwnComponents)
{
    const Bytes record{0xd1, 0xfc, 0x52, 0x38, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7};
    std::copy(record.begin(), record.end(), &storage().bytes[RECORD]);
    start({{"BRD_RTC_TYPES", 2}});
    constexpr uint64_t EPOCH_S = 1420070400;
    const auto time_message = [](uint64_t seconds) {
        return mavlink_system_time_t{.time_unix_usec = (EPOCH_S + seconds) * 1'000'000};
    };

    // Another vehicle on the network, whose clock is far ahead: the pilot's station would be refused after a
    // restart, its signatures being older than the stored timestamp by decades.
    constexpr uint64_t FAR_AHEAD_S = 3'000'000'000;
    station.envelope = {.sysid = 42, .compid = 1};
    station.send(time_message(FAR_AHEAD_S));
    // Runs past a save period, so that a wrongly accepted time would have reached the storage by
    // now.
    run(31s);
    constexpr uint64_t NOW_S = 300'000'000;
    EXPECT_LT(stored_timestamp(), NOW_S * 100'000);

    // Our own system id with another component. Its time is accepted and stored within 600 ms, far
    // sooner than the next periodic save would need to come.
    station.envelope = {.sysid = 1, .compid = 191}; // a companion computer in the hull
    station.send(time_message(NOW_S));
    run(600ms);
    EXPECT_EQ(stored_timestamp(), NOW_S * 100'000);
    // The vehicle's own time report follows the accepted time. The 40 s allow for the time that
    // passes between setting the clock and the report.
    EXPECT_NEAR(station.last<mavlink_system_time_t>().time_unix_usec / 1e6, EPOCH_S + NOW_S, 40);
}

} // namespace
} // namespace test
