// Parameters, files, device registers and serial ports.

#include "core/storage/storage.h"
#include "gcs/test/bench.h"
#include "mavlink/enums/mav_ftp_err.h"
#include "mavlink/enums/mav_ftp_opcode.h"
#include "mavlink/enums/serial_control_flag.h"
#include "mavlink/messages/device_op_read.h"
#include "mavlink/messages/device_op_read_reply.h"
#include "mavlink/messages/device_op_write.h"
#include "mavlink/messages/device_op_write_reply.h"
#include "mavlink/messages/file_transfer_protocol.h"
#include "mavlink/messages/meminfo.h"
#include "mavlink/messages/param_request_list.h"
#include "mavlink/messages/param_request_read.h"
#include "mavlink/messages/param_set.h"
#include "mavlink/messages/param_value.h"
#include "mavlink/messages/serial_control.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/util.h"
#include "sensors/positioning/gnss/gnss.h"
#include "tests/support/buses.h"
#include "tests/support/platform.h"
#include "tests/support/temp_folder.h"

#include <cmath>
#include <csignal>
#include <filesystem>
#include <set>
#include <sys/resource.h>

namespace test {

// Plays the ground station against the vehicle's MAVLink services: parameters, file transfer,
// device registers, serial control and port passthrough. The fixtures build on LinkBench, whose
// stations send requests and record what comes back. Helpers such as answers_to, exchange and
// control first forget old messages, then send one request, let the link work and return what
// arrived, so an assertion sees its own answers and not earlier ones. Many tests depend on elapsed
// time, so the durations given to run are chosen to fall just short of a limit or just past it.
// Trimmer is a small parameter group that the parameter tests switch on, set, guard and fail to
// store.
struct Trimmer {
    QX_HAS_PARAMS(Trimmer);
    QX_ParamInt8 enabled;
    QX_ParamFloat gain;
    QX_ParamInt32 device_id;
};

// While ENABLE is 0 the other two entries are left out of the listing, though they can still be
// read and set by name; that is why enabling the group raises the parameter count by 2. With the
// prefix TRIM_, the second name is 5 + 11 = 16 characters long, which fills the message's name
// field and leaves no room for a terminator.
QX_PARAM_TABLE(Trimmer) = {
    QX_PARAM(1, "ENABLE", enabled, 0).enable_switch(),
    QX_PARAM(2, "SIXTEEN_LET", gain, 0),
    QX_PARAM(3, "ID", device_id, 0).guarded(),
    QX_PARAM_END,
};

namespace {

class Parameters : public LinkBench {
protected:
    // Registers the group before a test calls start or params.load, so its names are known by the
    // time a station asks for them.
    Parameters() { params.add("TRIM_", trimmer); }

    std::vector<std::string> listed_names() const
    {
        // The link sends FORMAT_VERSION as entry 0, ahead of the names that params.names() gives,
        // so a position in this list is also the param_index on the wire. The list depends on
        // TRIM_ENABLE at the moment of the call.
        auto names = params.names();
        names.insert(names.begin(), "FORMAT_VERSION");
        return names;
    }

    static std::string name_of(const mavlink_param_value_t& value)
    {
        // A name of 16 characters has no zero byte at its end in param_id, so it must be
        // terminated before it can be read as a C string.
        return mavlink::terminated(value.param_id).data();
    }

    // Returns the values that reach the station within 200 ms of the request. Texts from before
    // the request are forgotten too, so a later check of station.texts() covers this request and
    // what follows it.
    std::vector<mavlink_param_value_t> answers_to(const auto& request)
    {
        station.forget();
        station.send(request);
        run(200ms);
        return station.all<mavlink_param_value_t>();
    }

    std::vector<mavlink_param_value_t> set(const char* name, float value)
    {
        // The type field stays 0, so the vehicle has to go by the type of its own parameter and
        // not by what the request claims.
        mavlink_param_set_t request{.target_system = 1, .target_component = 1, .param_value = value};
        mavlink::set_text(request.param_id, name);
        return answers_to(request);
    }

    // An index of -1 asks by name, as MAVLink defines it. With an index of 0 or more the name is
    // left empty and the index alone decides.
    std::vector<mavlink_param_value_t> read(const char* name, int16_t index = -1)
    {
        mavlink_param_request_read_t request{.target_system = 1, .target_component = 1, .param_index = index};
        mavlink::set_text(request.param_id, name);
        return answers_to(request);
    }

    Trimmer trimmer;
};

TEST_F(Parameters, AreListedWholeAfterTheBannerFiveAtATimeWhileTheStreamsYield)
{
    start({{"TRIM_ENABLE", 1}});
    station.send(mavlink_param_request_list_t{1, 1});
    run(800ms);
    // 40 values in 800 ms is eight groups of five, or 50 a second. A faster list would crowd out
    // other traffic on a port without flow control.
    EXPECT_EQ(station.count(mavlink_param_value_t::ID), 40u);
    EXPECT_EQ(station.count(mavlink_meminfo_t::ID), 2u);
    EXPECT_TRUE(station.heard(util().system_id));
    // The banner goes to the station that asked for the list, not to the others.
    EXPECT_TRUE(stations[1].texts().empty());

    run(2s);
    const auto names = listed_names();
    const auto values = station.all<mavlink_param_value_t>();
    ASSERT_EQ(values.size(), names.size());
    // Values must come in listing order with no gap or repeat: a station finds what it lost by
    // comparing the indexes it has with param_count.
    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(name_of(values[i]), names[i]);
        EXPECT_EQ(values[i].param_value, params.get(names[i]));
        EXPECT_EQ(values[i].param_index, i);
        EXPECT_EQ(values[i].param_count, names.size());
    }

    // With flow control the port itself holds the sender back, so the pacing is dropped. The whole
    // list fits into the 200 ms of answers_to, in which the paced list would send about ten
    // values.
    station.port.flow = MemoryPort::FLOW_CONTROL_ENABLE;
    EXPECT_EQ(answers_to(mavlink_param_request_list_t{1, 1}).size(), names.size());
}

TEST_F(Parameters, AreReadByNameOrIndex)
{
    start();
    const auto by_index = read("", 5).at(0);
    EXPECT_EQ(name_of(by_index), listed_names()[5]);
    EXPECT_EQ(by_index.param_index, 5);

    // The type number follows the field: the Int8 switch is sent as 2 and the float gain as 9.
    // TRIM_SIXTEEN_LET also shows that a name without a terminator is matched, and that a
    // parameter of a group that is switched off can be read.
    const std::pair<const char*, uint8_t> types[] = {
        {"TRIM_ENABLE", 2}, {"SR0_EXTRA1", 4}, {"SERIAL1_BAUD", 6}, {"TRIM_SIXTEEN_LET", 9}};
    for (const auto& [name, type] : types) {
        const auto value = read(name).at(0);
        EXPECT_EQ(name_of(value), name);
        EXPECT_EQ(value.param_value, params.get(name));
        EXPECT_EQ(value.param_type, type);
    }
    // An unknown name or an index past the end gets silence, not an error. An index of -2 is
    // neither a position nor the -1 that asks by name, so it is ignored as well.
    EXPECT_TRUE(read("NO_SUCH").empty());
    EXPECT_TRUE(read("", 9999).empty());
    EXPECT_TRUE(read("", -2).empty());
}

TEST_F(Parameters, ReserveRoomForAReplyThatDidNotFit)
{
    start();
    station.port.limit_tx(0);
    EXPECT_TRUE(read("SR0_EXTRA1").empty());
    // The overhead rises from the usual 12 bytes to 112, so 100 bytes of each buffer are held back
    // and other messages cannot keep taking the space that the reply waits for. The station talks
    // on channel 0, and the rise is seen on channel 1: the reserve is not limited to the full
    // link.
    EXPECT_EQ(packet_overhead_chan(MAVLINK_COMM_1), 112);

    station.port.limit_tx(std::nullopt);
    // Once there is room the reply goes out by itself, exactly once, and the reserve is dropped.
    run(2s);
    EXPECT_EQ(station.count(mavlink_param_value_t::ID), 1u);
    EXPECT_EQ(packet_overhead_chan(MAVLINK_COMM_1), 12);
}

// Replies to single reads wait in one queue for all stations, so one at the front that cannot be
// sent blocks those behind it. The test fixes both sides of the bargain: the blocked reply gets a
// while to go out, then it is discarded and the queue moves on.
TEST_F(Parameters, AStationThatTakesNothingHoldsUpTheRepliesToOthersOnlyForAWhile)
{
    start();
    Station& stalled = stations[1];
    stalled.port.limit_tx(0);
    mavlink_param_request_read_t request{.target_system = 1, .target_component = 1, .param_index = 3};
    stalled.send(request);
    run(100ms);

    const auto answers = read("SR0_EXTRA1");
    run(3s);
    // The station has not been told to forget since its read, so this list covers the first 200 ms
    // as well as the 3 s after it. One entry means that the reply was delayed but neither lost nor
    // doubled.
    const auto late_answers = station.all<mavlink_param_value_t>();
    EXPECT_TRUE(answers.empty()) << "the stalled reply still has its turn";
    ASSERT_EQ(late_answers.size(), 1u);
    EXPECT_EQ(name_of(late_answers[0]), "SR0_EXTRA1");
    EXPECT_EQ(read("SR0_EXTRA2").size(), 1u);
    run(2s);
    EXPECT_EQ(packet_overhead_chan(MAVLINK_COMM_0), 12) << "nor is room kept reserved on every channel";

    stalled.port.limit_tx(std::nullopt);
    run(1s);
    EXPECT_EQ(stalled.count(mavlink_param_value_t::ID), 0u) << "a reply that was given up is not sent late";
}

TEST_F(Parameters, AStationThatTakesNothingButKeepsAskingLeavesRoomForTheRepliesToOthers)
{
    start();
    Station& stalled = stations[1];
    stalled.port.limit_tx(0);
    const mavlink_param_request_read_t request{.target_system = 1, .target_component = 1, .param_index = 3};
    // Sends the same request every 20 ms, so 1 s makes 50 requests and 5 s makes 250. Each request
    // is followed by a run, which lets the vehicle take it in before the next.
    const auto keep_asking = [&](Duration duration) {
        for (Duration spent{}; spent < duration; spent += 20ms) {
            stalled.send(request);
            run(20ms);
        }
    };
    // Gives the stalled station time to fill whatever queue its requests share with those of
    // others before the second station asks.
    keep_asking(1s);

    station.forget();
    mavlink_param_request_read_t mine{.target_system = 1, .target_component = 1, .param_index = -1};
    mavlink::set_text(mine.param_id, "SR0_EXTRA1");
    // Sent by hand and not through read(), which would run the clock for 200 ms without the
    // stalled station asking, and so give the queue a pause that this test must not allow.
    station.send(mine);
    keep_asking(5s);
    const auto answers = station.all<mavlink_param_value_t>();
    ASSERT_EQ(answers.size(), 1u) << "asked once, while another station asked fifty times a second";
    EXPECT_EQ(name_of(answers[0]), "SR0_EXTRA1");
}

TEST_F(Parameters, AreSetStoredAndAnnouncedToEveryActiveStation)
{
    params.load();
    start();
    // A heartbeat makes a station active. Station 2 sends none, so it must not receive the
    // announcement below.
    stations[1].send(mavlink_heartbeat_t{});
    const size_t count = listed_names().size();

    const auto announced = set("TRIM_ENABLE", 1).at(0);
    // An announcement is no part of a list, so it carries index 65535 and not a position. Its
    // count is already the new one: count was taken while the group was off, and enabling it adds
    // SIXTEEN_LET and ID.
    EXPECT_EQ(std::tuple(announced.param_value, announced.param_index, announced.param_count),
              std::tuple(1, 65535, count + 2));
    EXPECT_TRUE(params.stored("TRIM_ENABLE"));
    EXPECT_EQ(stations[1].count(mavlink_param_value_t::ID), 1u);
    EXPECT_EQ(stations[2].count(mavlink_param_value_t::ID), 0u);

    // 0.25 has an exact binary form, so the float from the wire equals the double literal. A value
    // such as 0.1 would not compare equal here.
    EXPECT_EQ(set("TRIM_SIXTEEN_LET", 0.25).at(0).param_value, 0.25);
    EXPECT_TRUE(set("NO_SUCH", 1).empty());
}

TEST_F(Parameters, ThatAreNoNumbersAreAnsweredWithTheValueInForce)
{
    params.load();
    start();
    stations[1].send(mavlink_heartbeat_t{});
    const size_t count = listed_names().size();
    set("TRIM_SIXTEEN_LET", 0.25);
    set("TRIM_ENABLE", 1);
    // Drops the announcements of the two valid changes above, so that the count of 0 at the end
    // speaks of the refused values alone.
    stations[1].forget();

    const std::pair<const char*, float> in_force[] = {{"TRIM_SIXTEEN_LET", 0.25f}, {"TRIM_ENABLE", 1}};
    for (const auto& [name, value] : in_force) {
        // Not-a-number and both infinities are tried on a float and on an integer parameter, six
        // cases in all. Each must be answered, since a station that hears nothing would go on
        // asking.
        for (const float refused : {NAN, INFINITY, -INFINITY}) {
            const auto answers = set(name, refused);
            ASSERT_EQ(answers.size(), 1u) << name << " " << refused;
            EXPECT_EQ(name_of(answers[0]), name);
            EXPECT_EQ(answers[0].param_value, value);
            EXPECT_EQ(answers[0].param_index, 65535);
            EXPECT_EQ(answers[0].param_count, count + 2);
        }
    }
    EXPECT_EQ(trimmer.gain, 0.25);
    EXPECT_EQ(trimmer.enabled, 1);
    EXPECT_EQ(stations[1].count(mavlink_param_value_t::ID), 0u) << "nothing changed that others need hear of";
}

TEST_F(Parameters, ThatAreGuardedOrReadOnlyAreRefused)
{
    const TempFolder folder;
    // The defaults file has to be named before params.load() reads it. The folder object must live
    // to the end of the test, as the file lies in it.
    util().defaults_file = folder.write("defaults", "SR0_EXTRA2 7 @READONLY\n");
    params.load();
    start();

    // A refusal is answered with the value in force, 7 and not the 1 that was asked for, so the
    // station's display returns to the truth.
    EXPECT_EQ(set("SR0_EXTRA2", 1).at(0).param_value, 7);
    EXPECT_TRUE(station.heard("Param write denied (SR0_EXTRA2)"));
    EXPECT_EQ(set("TRIM_ID", 5).at(0).param_value, 0);
    // A guarded parameter is refused until BRD_OPTIONS is set to 4; the same request that gave 0
    // above then gives 5.
    params.set("BRD_OPTIONS", 4);
    EXPECT_EQ(set("TRIM_ID", 5).at(0).param_value, 5);
}

TEST_F(Parameters, ThatTheirOwnerRefusesAreAnsweredWithTheValueInForce)
{
    // The owner accepts values from -1 to 1. The test sets -1 first, which shows that the limit
    // itself passes, and then 1.5, which must leave -1 in force and not fall back to the default
    // of 0.
    QX_Param::set_value_check(trimmer.gain, [](float value) { return std::fabs(value) <= 1; });
    start();
    EXPECT_EQ(set("TRIM_SIXTEEN_LET", -1).at(0).param_value, -1);
    EXPECT_FALSE(station.heard("Param write denied (TRIM_SIXTEEN_LET)"));
    const auto answers = set("TRIM_SIXTEEN_LET", 1.5f);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].param_value, -1);
    EXPECT_TRUE(station.heard("Param write denied (TRIM_SIXTEEN_LET)"));
    EXPECT_EQ(trimmer.gain, -1);
}

/// Fills the parameter area after its header with records of a key that no table has, up to a sentinel at 3833: not
/// even a record of one byte fits after them.
void fill_parameter_area()
{
    Bytes area{0x50, 0x41, 6, 0};
    // The header takes 4 bytes and each record 8, so the loop stops after 478 records: 4 + 478 * 8
    // = 3828. The size must land exactly there for the next two lines to fit.
    while (area.size() < 3828) {
        area.insert(area.end(), {99, 3, 0, 0, 1, 2, 3, 4});
    }
    // This 5-byte record moves the end to 3833. One more of its size plus the 4-byte sentinel
    // would reach 3842, past the 3840 bytes of the area, so nothing can be appended.
    area.insert(area.end(), {99, 1, 1, 0, 5});
    area.insert(area.end(), {0xFF, 0xFF, 0x3F, 0x00});
    StorageAccess(StorageManager::StorageArea_Parameters).write_block(0, area.data(), area.size());
}

/// Records without an end, which leave no place to append one.
void damage_parameter_area()
{
    Bytes area{0x50, 0x41, 6, 0};
    // The fill byte is repeated up to the last byte of the area, so a search for the sentinel
    // finds none and there is no position at which a record could be added.
    area.resize(3840, 0x03);
    StorageAccess(StorageManager::StorageArea_Parameters).write_block(0, area.data(), area.size());
}

/// Holds up the I/O thread, as a slow card would, from `hold` until `release`. It lives as long as the I/O thread.
class IoStall {
public:
    // Registers the callback on the first call and only raises the flag on later ones, since a
    // second registration would run wait() twice.
    void hold()
    {
        if (!_registered) {
            _registered = true;
            hal.scheduler->register_io_process(QX_HAL::MemberProc::bind<&IoStall::wait>(this));
        }
        _held = true;
    }
    void release() { _held = false; }

private:
    // Runs as a callback on the I/O thread, so while it loops the saves waiting in the queue are
    // not written. The delay inside the loop lets time and the other threads go on; a bare loop
    // would stop them.
    void wait()
    {
        while (_held) {
            hal.scheduler->delay(1);
        }
    }

    bool _registered = false;
    bool _held = false;
};
// The scheduler keeps a pointer to this object after the registration, so it is a global and not a
// local or a fixture member, which would be gone when the test ends.
IoStall io_stall;

TEST_F(Parameters, ThatCannotBeStoredAreAnsweredWithTheValueInForceAndThePilotIsWarned)
{
    const std::pair<const char*, void (*)()> storages[] = {{"full", fill_parameter_area},
                                                           {"damaged", damage_parameter_area}};
    params.load();
    start();
    for (const auto& [storage, spoil] : storages) {
        // The area is spoiled after load and start, so the parameters themselves are in order and
        // the fault first shows when a value is to be saved.
        spoil();
        // A copy of the whole image: a failed save must leave every byte as it was, not half a
        // record.
        const auto before = test::storage().bytes;

        const auto answers = set("TRIM_SIXTEEN_LET", 0.25);
        ASSERT_EQ(answers.size(), 1u) << storage;
        EXPECT_EQ(name_of(answers[0]), "TRIM_SIXTEEN_LET");
        EXPECT_EQ(answers[0].param_value, 0.25) << storage;
        EXPECT_EQ(trimmer.gain, 0.25) << storage;
        EXPECT_TRUE(test::storage().bytes == before) << storage;
        // storage is a const char*, so one side is made a string to compare the text and not the
        // addresses.
        const std::string reason = storage == std::string("full") ? "storage full" : "bad storage";
        // The whole list is compared, so a second warning or any other text would fail. The set
        // before it forgot the warning of the previous round.
        EXPECT_EQ(station.texts(), std::vector<std::string>{"Param not saved, " + reason + " (TRIM_SIXTEEN_LET)"});
        run(1s);
    }
}

TEST_F(Parameters, ThatAreLostToAFullQueueInADiveAreAnsweredWithTheValueInForceAndThePilotIsWarned)
{
    params.load();
    start();
    io_stall.hold();
    // Lets the I/O thread enter IoStall::wait() before anything is queued. Otherwise it could
    // still write some of the saves and make room in the queue.
    run(50ms);
    util().set_soft_armed(true);
    trimmer.enabled.save();
    // The save above and these 29 make 30 waiting saves, which fill the queue, so that the next
    // one finds no room.
    for (int i = 0; i < 29; i++) {
        trimmer.device_id.save();
    }

    const auto answers = set("TRIM_SIXTEEN_LET", 0.25); // the main thread, armed, waits for no room

    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(name_of(answers[0]), "TRIM_SIXTEEN_LET");
    EXPECT_EQ(answers[0].param_value, 0.25);
    EXPECT_EQ(trimmer.gain, 0.25);
    EXPECT_EQ(station.texts(), std::vector<std::string>{"Param not saved, queue full (TRIM_SIXTEEN_LET)"});

    io_stall.release();
    // With the I/O thread free again the 30 queued saves are worked off. The one that found no
    // room must not turn up among them: it was lost, as the pilot was told, and not merely late.
    run(200ms);
    EXPECT_FALSE(params.stored("TRIM_SIXTEEN_LET"));
}

// Speaks the file transfer protocol as a ground station does. The members peer, session and seq
// decide who asks, in which session and with which number; a test changes them between calls to
// play another station, another session or a repeated request.
class Ftp : public LinkBench {
protected:
    struct Reply {
        // Compares all fields, the sequence number included, so two equal replies are the same
        // answer and not just the same outcome.
        bool operator==(const Reply&) const = default;

        uint16_t seq = 0;
        uint8_t opcode = 0;
        bool burst_complete = false;
        uint32_t offset = 0;
        std::string data;
    };

    Ftp()
    {
        // The temporary folder becomes the working directory before the link starts, so the
        // relative paths in the requests lead into it.
        folder.enter();
        start();
    }

    // Sends one request and returns all replies of the next 50 ms, which may be none or, for a
    // burst, a hundred. The payload holds the number in bytes 0 and 1, session in 2, opcode in 3,
    // size in 4, offset from 8 and data from 12. The data must not exceed the 239 bytes that
    // remain of 251.
    std::vector<Reply> exchange(uint8_t opcode, std::string data = "", uint32_t offset = 0, int size = -1)
    {
        mavlink_file_transfer_protocol_t request{.target_system = 1, .target_component = 1};
        std::memcpy(&request.payload[0], &seq, 2);
        request.payload[2] = session;
        request.payload[3] = opcode;
        // Normally the length of the data. A caller gives its own size to ask for so many bytes in
        // a read, which carries no data, or to state a length that does not match.
        request.payload[4] = size < 0 ? data.size() : size;
        std::memcpy(&request.payload[8], &offset, 4);
        std::memcpy(&request.payload[12], data.data(), data.size());
        peer->forget();
        peer->send(request);
        run(50ms);

        std::vector<Reply> replies;
        for (const auto& message : peer->all<mavlink_file_transfer_protocol_t>()) {
            const auto& in = message.payload;
            // A reply goes back to the ids of the station that asked, names the same session and
            // repeats the request's opcode in byte 5.
            EXPECT_EQ(std::tuple(message.target_system, message.target_component, in[2], in[5]),
                      std::tuple(peer->envelope.sysid, peer->envelope.compid, session, opcode));
            Reply& reply = replies.emplace_back(
                Reply{.opcode = in[3], .burst_complete = in[6] != 0, .data = {&in[12], &in[12] + in[4]}});
            std::memcpy(&reply.seq, &in[0], 2);
            std::memcpy(&reply.offset, &in[8], 4);
            // A reply carries the request's number plus 1, and the next request continues from
            // there: request 10, reply 11, next request 12. So seq - 2 is the number of the last
            // request when it had one reply. Without a reply seq stays as it is.
            seq = reply.seq + 1;
        }
        return replies;
    }

    /// The data of an Ack, or "Nak" and the error's numbers.
    std::string ask(uint8_t opcode, std::string data = "", uint32_t offset = 0, int size = -1)
    {
        // With no reply at all, at(0) throws and the test fails here, so ask is only for requests
        // that must be answered. Replies after the first are ignored.
        const Reply reply = exchange(opcode, data, offset, size).at(0);
        if (reply.opcode == MAV_FTP_OPCODE_ACK) {
            return reply.data;
        }
        // The numbers are the bytes of the reply's data: the error code and, for code 2, the errno
        // after it. A folder that is not empty gives Nak 2 followed by ENOTEMPTY.
        std::string refusal = "Nak";
        for (const char number : reply.data) {
            refusal += " " + std::to_string(number);
        }
        return refusal;
    }

    /// The entries of a folder, page by page.
    std::multiset<std::string> list(const std::string& path)
    {
        std::multiset<std::string> listed;
        // The offset of a list request counts entries, not bytes, so the number gathered so far
        // asks for the next page. A multiset keeps equal entries apart; a set would count them
        // once and ask for the same page again. Nak 6 marks the end.
        for (std::string page; (page = ask(MAV_FTP_OPCODE_LISTDIRECTORY, path, listed.size())) != "Nak 6";) {
            // The loop below relies on a zero byte at the end of the page. Without one, find would
            // give npos, npos + 1 wraps to 0 and the page would be read for ever. The limit of
            // 1000 stops a listing that never ends.
            if (page.empty() || page.back() != '\0' || listed.size() > 1000) {
                ADD_FAILURE() << "a page that is no listing: " << page;
                break;
            }
            // Steps from entry to entry: in a page of D. and D.., each followed by a zero byte, at
            // goes 0, 3, 7, and 7 is the size of the page.
            for (size_t at = 0; at < page.size(); at = page.find('\0', at) + 1) {
                listed.insert(&page[at]);
            }
        }
        return listed;
    }

    TempFolder folder;
    Station* peer = &station; ///< that sends the requests
    // Starts just below the limit so that the numbers wrap early in each test: request 65533,
    // reply 65534, request 65535, reply 0, request 1.
    uint16_t seq = 65533;
    uint8_t session = 0;
};

TEST_F(Ftp, WritesReadsChecksAndRemovesAFile)
{
    EXPECT_EQ(ask(MAV_FTP_OPCODE_CREATEDIRECTORY, "d"), "");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_CREATEDIRECTORY, "d"), "Nak 8");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_OPENFILEWO, "d/f"), "Nak 10");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_CREATEFILE, "d/f"), "");
    // The second half is written before the first, which shows that the offset decides where data
    // goes and not the order of the requests.
    EXPECT_EQ(ask(MAV_FTP_OPCODE_WRITEFILE, "6789", 5), "");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_WRITEFILE, "12345", 0), "");
    // The file is open for writing, so the read fails although the session is valid.
    EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 0, 4), "Nak 1");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_TERMINATESESSION), "");
    EXPECT_EQ(folder.read("d/f"), "123456789");

    EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 0, 4), "Nak 10");
    // Opening answers with the file's size in four bytes, low byte first, here 9. The string needs
    // its explicit length, as it would otherwise end at the first zero byte.
    EXPECT_EQ(ask(MAV_FTP_OPCODE_OPENFILERO, "d/f"), std::string("\x09\0\0\0", 4));
    // A read across the end returns what is left, 3 of the 100 bytes. A read that starts at the
    // end, as in the next line, is answered with the end-of-file error instead.
    EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 6, 100), "789");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 9, 100), "Nak 6");
    // One byte more than the 239 that a reply can carry, so the size is refused and not cut.
    EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 0, 240), "Nak 3");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_CALCFILECRC, "d/f"), "\x88\x2d\xfd\x2d");

    EXPECT_EQ(ask(MAV_FTP_OPCODE_REMOVEDIRECTORY, "d"), "Nak 2 " + std::to_string(ENOTEMPTY));
    // States a length of 1 for a path of three characters. The request is refused, where taking
    // the first character alone would name the folder d.
    EXPECT_EQ(ask(MAV_FTP_OPCODE_REMOVEFILE, "d/f", 0, 1), "Nak 3");
    const auto removed = exchange(MAV_FTP_OPCODE_REMOVEFILE, "d/f");
    // Sends the removal again under its old number. Carried out a second time it would say that
    // the file is missing, so the equal reply proves that the first answer was kept and sent
    // again.
    seq -= 2;
    EXPECT_EQ(exchange(MAV_FTP_OPCODE_REMOVEFILE, "d/f"), removed) << "a repeat gets the answer that was lost";
    EXPECT_FALSE(folder.contains("d/f"));

    EXPECT_EQ(ask(MAV_FTP_OPCODE_RENAME, "d"), "Nak 7");
    EXPECT_TRUE(station.heard("Unsupported FTP: 13"));
    // An acknowledgement is no request. It gets no reply at all, not even the error for an unknown
    // command.
    EXPECT_TRUE(exchange(MAV_FTP_OPCODE_ACK).empty());
}

TEST_F(Ftp, TellsAnOpcodeThatItDoesNotServeFromOneThatWentWrong)
{
    folder.write("f", "12345");
    constexpr uint8_t UNKNOWN_COMMAND = 7; // as the message definitions number it
    // Includes 127 and 130, the neighbours of 128 and 129 that mark replies, and 255, the largest
    // opcode that the byte can hold.
    for (const uint8_t opcode : {12, 13, 16, 127, 130, 255}) {
        EXPECT_EQ(ask(opcode, "f"), "Nak " + std::to_string(UNKNOWN_COMMAND)) << int{opcode};
        EXPECT_TRUE(station.heard("Unsupported FTP: " + std::to_string(opcode))) << int{opcode};
    }
    EXPECT_EQ(folder.read("f"), "12345");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_OPENFILERO, "missing"), "Nak 10") << "a request that goes wrong still says why";
}

TEST_F(Ftp, ReachesOnlyTheWorkingAndLogDirectories)
{
    const TempFolder outside;
    outside.write("secret", "key");
    // Both temporary folders lie in the same parent directory, so this relative path leads from
    // the working directory to the other folder.
    const std::string sibling = "../" + std::filesystem::path(outside.path()).filename().string();
    folder.write("inside", "12345");
    folder.write("sub/f", "");
    std::filesystem::create_directory_symlink(outside.path(), folder.path("link"));
    // Points to a file that does not exist yet. Creating a file through this link would place it
    // outside, and a check that looks only at existing targets would miss that.
    std::filesystem::create_symlink(outside.path("planted"), folder.path("dangling"));

    const std::string refused = "Nak 2 " + std::to_string(EACCES);
    const std::string five_bytes("\x05\0\0\0", 4);
    const struct {
        uint8_t opcode;
        std::string path;
        std::string answer;
    } cases[] = {
        {MAV_FTP_OPCODE_OPENFILERO, outside.path("secret"), refused},
        {MAV_FTP_OPCODE_OPENFILERO, sibling + "/secret", refused},
        {MAV_FTP_OPCODE_OPENFILERO, "sub/../" + sibling + "/secret", refused},
        {MAV_FTP_OPCODE_OPENFILERO, "link/secret", refused},
        {MAV_FTP_OPCODE_CALCFILECRC, "link/secret", refused},
        {MAV_FTP_OPCODE_LISTDIRECTORY, "/", refused},
        {MAV_FTP_OPCODE_LISTDIRECTORY, "..", refused},
        {MAV_FTP_OPCODE_CREATEFILE, "dangling", refused},
        {MAV_FTP_OPCODE_CREATEFILE, sibling + "/made", refused},
        {MAV_FTP_OPCODE_CREATEDIRECTORY, "link/made", refused},
        {MAV_FTP_OPCODE_REMOVEFILE, outside.path("secret"), refused},
        {MAV_FTP_OPCODE_OPENFILERO, folder.path("inside"), five_bytes},
        {MAV_FTP_OPCODE_OPENFILERO, "sub/../inside", five_bytes},
        {MAV_FTP_OPCODE_OPENFILERO, "missing/inside", "Nak 10"},
        {MAV_FTP_OPCODE_CREATEFILE, "sub/new", ""},
        {MAV_FTP_OPCODE_LISTDIRECTORY, "sub/", "D. D.. Ff\t0 Fnew\t0"},
    };
    // The host lists a folder in its own order.
    const auto in_order = [](std::string answer) {
        // Only a listing ends in a zero byte. A refusal passes through unchanged, so the same
        // comparison serves both.
        if (answer.empty() || answer.back() != '\0') {
            return answer;
        }
        std::set<std::string> entries;
        for (size_t at = 0; at < answer.size(); at = answer.find('\0', at) + 1) {
            entries.insert(&answer[at]);
        }
        std::string listed;
        for (const std::string& entry : entries) {
            listed += (listed.empty() ? "" : " ") + entry;
        }
        return listed;
    };
    for (const auto& row : cases) {
        const std::string answer = ask(row.opcode, row.path);
        EXPECT_EQ(row.opcode == MAV_FTP_OPCODE_LISTDIRECTORY ? in_order(answer) : answer, row.answer)
            << int{row.opcode} << " " << row.path;
        // Closes whatever a permitted open or create left open; otherwise the next open in this
        // session would be answered with Nak 1 whatever its path.
        ask(MAV_FTP_OPCODE_TERMINATESESSION);
    }
    EXPECT_EQ(outside.read("secret"), "key");
    EXPECT_FALSE(outside.contains("planted"));
    EXPECT_FALSE(outside.contains("made"));

    // The same path that was refused above is served once its target is the log directory, so the
    // decision rests on where a path leads and not on how it is written.
    util().log_directory = outside.path();
    EXPECT_EQ(ask(MAV_FTP_OPCODE_OPENFILERO, "link/secret"), std::string("\x03\0\0\0", 4)) << "the log directory";
}

TEST_F(Ftp, NeverTouchesTheStorageFileByAnyName)
{
    // As the simulator lays it out, the storage directory is the working one.
    util().storage_directory = folder.path();
    // 8080 + 32 + 8272 bytes make 16384, or 0x4000, which is the size that the last check of this
    // test expects. The block in the middle makes a partial overwrite visible when the contents
    // are compared.
    const std::string stored = std::string(8080, '\0') + std::string(32, 'k') + std::string(8272, '\0');
    folder.write("Kelvrin.stg", stored);
    folder.write("Kelvrin.stg.new", stored); // an image on its way to replace it
    folder.write("sub/f", "12");
    // A real folder of this name, so that the path through it and back leads to the storage file
    // on the host as well.
    std::filesystem::create_directory(folder.path("@ROMFS"));
    std::filesystem::create_symlink(folder.path("Kelvrin.stg"), folder.path("sub/link"));
    // A hard link has a name of its own and no target to follow, so neither the path nor the
    // resolved link gives it away; the file itself has to be compared.
    std::filesystem::create_hard_link(folder.path("Kelvrin.stg"), folder.path("sub/copy"));

    const std::string refused = "Nak 2 " + std::to_string(EACCES);
    const std::string missing = "Nak 10";
    const struct {
        uint8_t opcode;
        std::string path;
        std::string answer;
    } cases[] = {
        {MAV_FTP_OPCODE_OPENFILERO, "Kelvrin.stg", refused},
        {MAV_FTP_OPCODE_OPENFILERO, "./Kelvrin.stg", refused},
        {MAV_FTP_OPCODE_OPENFILERO, folder.path("Kelvrin.stg"), refused},
        {MAV_FTP_OPCODE_OPENFILERO, "sub/../Kelvrin.stg", refused},
        {MAV_FTP_OPCODE_OPENFILERO, "@ROMFS/../Kelvrin.stg", refused},
        {MAV_FTP_OPCODE_OPENFILERO, "sub/link", refused},
        {MAV_FTP_OPCODE_OPENFILERO, "sub/copy", refused},
        {MAV_FTP_OPCODE_OPENFILERO, "Kelvrin.stg.new", refused},
        {MAV_FTP_OPCODE_OPENFILERO, "sub/../Kelvrin.stg.new", refused},
        {MAV_FTP_OPCODE_REMOVEFILE, "Kelvrin.stg.new", refused},
        {MAV_FTP_OPCODE_OPENFILERO, "@SYS/../Kelvrin.stg", missing},
        {MAV_FTP_OPCODE_OPENFILERO, "@PARAM/../Kelvrin.stg", missing},
        {MAV_FTP_OPCODE_OPENFILERO, "@MISSION/../Kelvrin.stg", missing},
        {MAV_FTP_OPCODE_CALCFILECRC, "Kelvrin.stg", refused},
        {MAV_FTP_OPCODE_CREATEFILE, "Kelvrin.stg", refused},
        {MAV_FTP_OPCODE_OPENFILEWO, "sub/copy", refused},
        {MAV_FTP_OPCODE_CREATEDIRECTORY, "Kelvrin.stg", refused},
        {MAV_FTP_OPCODE_REMOVEFILE, "Kelvrin.stg", refused},
        {MAV_FTP_OPCODE_REMOVEFILE, "sub/copy", refused},
        {MAV_FTP_OPCODE_REMOVEDIRECTORY, "./Kelvrin.stg", refused},
        {MAV_FTP_OPCODE_OPENFILERO, "sub/f", std::string("\x02\0\0\0", 4)},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(ask(row.opcode, row.path), row.answer) << int{row.opcode} << " " << row.path;
        ask(MAV_FTP_OPCODE_TERMINATESESSION);
    }
    // Both folders are listed before the loop starts. The first search also covers the name that
    // ends in .new, and the second shows that the hard link is hidden too.
    for (const std::string& listed :
         {ask(MAV_FTP_OPCODE_LISTDIRECTORY, "."), ask(MAV_FTP_OPCODE_LISTDIRECTORY, "sub")}) {
        EXPECT_EQ(listed.find("Kelvrin.stg"), std::string::npos) << listed;
        EXPECT_EQ(listed.find("copy"), std::string::npos) << listed;
    }
    // Compared inside EXPECT_TRUE so that a failure does not print two images of 16384 bytes.
    EXPECT_TRUE(folder.read("Kelvrin.stg") == stored) << "the file is as it was";

    // Nor may a peer put a file or folder where the next image is to be written, which would stop the saving.
    std::filesystem::remove(folder.path("Kelvrin.stg.new"));
    EXPECT_EQ(ask(MAV_FTP_OPCODE_CREATEDIRECTORY, "Kelvrin.stg.new"), refused);
    EXPECT_EQ(ask(MAV_FTP_OPCODE_CREATEFILE, "Kelvrin.stg.new"), refused);
    // Closes the file in case the create above was accepted, so that a failure there does not
    // spoil the open at the end of the test.
    ask(MAV_FTP_OPCODE_TERMINATESESSION);
    EXPECT_FALSE(std::filesystem::exists(folder.path("Kelvrin.stg.new")));

    // With the storage file elsewhere, a file of that name in the working directory is an ordinary file.
    util().storage_directory = folder.path("@ROMFS");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_OPENFILERO, "Kelvrin.stg"), std::string("\0\x40\0\0", 4));
}

TEST_F(Ftp, BurstsToTheEndOfTheFileOrAHundredChunks)
{
    std::string contents;
    for (int i = 0; i < 500; i++) {
        // The pattern repeats after 251 bytes and the chunks are 239 long, so a chunk from a wrong
        // offset differs from the expected one.
        contents += static_cast<char>(i % 251);
    }
    folder.write("f", contents);
    ask(MAV_FTP_OPCODE_OPENFILERO, "f");

    seq = 10;
    // A size of 0 in the request means full chunks. The 500 bytes come as 239, 239 and 22, at
    // offsets 0, 239 and 478, numbered 11 to 13 after request 10. The end-of-file error at offset
    // 500 then closes the burst.
    const std::vector<Reply> expected{{11, 128, false, 0, contents.substr(0, 239)},
                                      {12, 128, false, 239, contents.substr(239, 239)},
                                      {13, 128, false, 478, contents.substr(478)},
                                      {14, 129, false, 500, "\x06"}};
    EXPECT_EQ(exchange(MAV_FTP_OPCODE_BURSTREADFILE), expected);

    const auto burst = exchange(MAV_FTP_OPCODE_BURSTREADFILE, "", 50, 4);
    ASSERT_EQ(burst.size(), 100u);
    EXPECT_FALSE(burst[98].burst_complete);
    // The burst stops after 100 chunks although the file goes on. The request had number 15, so
    // the last reply has 115, and its offset is 50 + 99 * 4 = 446. Only this reply carries the
    // completion mark, which tells the station to ask for more.
    EXPECT_EQ(burst[99], (Reply{115, 128, true, 446, contents.substr(446, 4)}));

    station.forget();
    run(400ms);
    EXPECT_EQ(station.count(mavlink_meminfo_t::ID), 1u) << "the streams yield";
}

TEST_F(Ftp, ListsADirectoryInPages)
{
    std::multiset<std::string> expected{"D.", "D..", "Dlogs"};
    folder.write("logs/inner", "");
    // The entries take 773 bytes with their zero bytes, so at 239 a page the listing needs at
    // least four requests. Each file's length differs, which ties the size in an entry to its
    // name.
    for (size_t i = 0; i < 30; i++) {
        const std::string name = "a-rather-long-name-" + std::to_string(i);
        folder.write(name, std::string(i, 'x'));
        expected.insert("F" + name + "\t" + std::to_string(i));
    }
    EXPECT_EQ(list("."), expected);
}

TEST_F(Ftp, ListsPastAnEntryTooLongForAnyReply)
{
    // Each S stands for one of the two entries with 240-character names, which exceed the 239
    // bytes of a reply. They must still be counted, as the next request's offset is the number of
    // entries received; dropping them would shift the pages after them.
    std::multiset<std::string> expected{"D.", "D..", "S", "S"};
    for (size_t i = 0; i < 40; i++) {
        const std::string name = "file-" + std::to_string(i);
        folder.write(name, "12");
        expected.insert("F" + name + "\t2");
    }
    folder.write(std::string(240, 'f'), "12");
    std::filesystem::create_directory(folder.path(std::string(240, 'd')));

    EXPECT_EQ(list("."), expected);
}

TEST_F(Ftp, KeepsAFileForItsSessionUntilThatFallsSilent)
{
    folder.write("a", "first");
    folder.write("b", "second");
    ask(MAV_FTP_OPCODE_OPENFILERO, "a");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_OPENFILERO, "b"), "Nak 1");

    session = 1;
    // Ending a session that holds nothing succeeds but leaves session 0 and its file alone, as the
    // refusal in the next line shows.
    EXPECT_EQ(ask(MAV_FTP_OPCODE_TERMINATESESSION), "");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_OPENFILERO, "b"), "Nak 4");
    // After 3 s without use the file of session 0 may be taken over. The read then proves that b
    // is the file now open, not a.
    run(3s);
    ask(MAV_FTP_OPCODE_OPENFILERO, "b");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 0, 9), "second");

    // The same rule lets a session replace its own silent file, where a second open without the
    // pause is answered with Nak 1 as above.
    run(3s);
    ask(MAV_FTP_OPCODE_OPENFILERO, "a");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 0, 9), "first");
}

TEST_F(Ftp, ResetsTheOpenSessionWhicheverSessionTheResetNames)
{
    folder.write("a", "first");
    folder.write("b", "second");
    // Tries the session that holds the file, the one that opens next and one that was never used.
    // If a reset closed only the session it names, the open of b would be refused with Nak 4 in
    // the last two rounds.
    for (const uint8_t reset_session : {0, 1, 200}) {
        session = 0;
        ASSERT_EQ(ask(MAV_FTP_OPCODE_OPENFILERO, "a"), std::string("\x05\0\0\0", 4));
        session = reset_session;
        EXPECT_EQ(ask(MAV_FTP_OPCODE_RESETSESSION), "") << int{reset_session};
        session = 1;
        EXPECT_EQ(ask(MAV_FTP_OPCODE_OPENFILERO, "b"), std::string("\x06\0\0\0", 4)) << int{reset_session};
        EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 0, 9), "second") << int{reset_session};
        EXPECT_EQ(ask(MAV_FTP_OPCODE_TERMINATESESSION), "");
    }
}

TEST_F(Ftp, KeepsEachStationsSessionsApartWhateverTheirNumbers)
{
    folder.write("a", "first");
    folder.write("b", "second");
    Station& pilot = station;
    Station& other = stations[1];
    // The system id tells the two stations apart, as both use session 0.
    other.envelope.sysid = 200;
    const std::string six_bytes("\x06\0\0\0", 4);

    // Both stations number their sessions from 0.
    ASSERT_EQ(ask(MAV_FTP_OPCODE_OPENFILERO, "a"), std::string("\x05\0\0\0", 4));
    peer = &other;
    EXPECT_EQ(ask(MAV_FTP_OPCODE_OPENFILERO, "b"), "Nak 4") << "in use";
    EXPECT_EQ(ask(MAV_FTP_OPCODE_RESETSESSION), "");
    peer = &pilot;
    EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 0, 9), "first") << "another station's reset leaves the file open";

    // Longer than the 3 s after which an idle file can be taken over. The pilot's read just before
    // restarted that time.
    run(3300ms);
    peer = &other;
    EXPECT_EQ(ask(MAV_FTP_OPCODE_OPENFILERO, "b"), six_bytes) << "taken over";
    peer = &pilot;
    EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 0, 9), "Nak 4");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_WRITEFILE, "12345", 0), "Nak 4");
    peer = &other;
    EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 0, 9), "second");

    run(3300ms);
    peer = &pilot;
    // The error is now a missing file and not a session in use: the other station has fallen
    // silent in its turn, so nothing blocks the pilot, but it has no file open.
    EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 0, 9), "Nak 10") << "the pilot's file is gone, and no other is read";

    // A station that goes away while it writes holds the file until it has been silent for 3 s, however often
    // another station asks in the meantime.
    peer = &other;
    ASSERT_EQ(ask(MAV_FTP_OPCODE_CREATEFILE, "left"), "");
    ASSERT_EQ(ask(MAV_FTP_OPCODE_WRITEFILE, "partial", 0), "");
    peer = &pilot;
    // Each ask takes 50 ms and each wait 1 s, so the attempts come about 0, 1 and 2.1 s after the
    // last write and are refused. The create after the loop comes at about 3.15 s and succeeds.
    for (int second = 0; second < 3; second++) {
        EXPECT_EQ(ask(MAV_FTP_OPCODE_CREATEFILE, "mine"), "Nak 4") << second;
        run(1s);
    }
    ASSERT_EQ(ask(MAV_FTP_OPCODE_CREATEFILE, "mine"), "");
    peer = &other;
    EXPECT_EQ(ask(MAV_FTP_OPCODE_WRITEFILE, "late", 0), "Nak 4");
    peer = &pilot;
    ASSERT_EQ(ask(MAV_FTP_OPCODE_WRITEFILE, "12345", 0), "");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_TERMINATESESSION), "");
    // The take-over closed the file with what had been written, and the late write reached neither
    // file.
    EXPECT_EQ(folder.read("left"), "partial");
    EXPECT_EQ(folder.read("mine"), "12345");
}

TEST_F(Ftp, ServesRequestsThatUseNoOpenFileWhoeverHoldsOne)
{
    folder.write("a", "first");
    folder.write("sub/f", "12");
    std::filesystem::create_directory(folder.path("empty"));
    Station& pilot = station;
    Station& other = stations[1];
    other.envelope.sysid = 200;
    ASSERT_EQ(ask(MAV_FTP_OPCODE_OPENFILERO, "a"), std::string("\x05\0\0\0", 4));
    ASSERT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 0, 2), "fi");

    // While the pilot reads, and once it has paused for longer than a take-over waits.
    peer = &other;
    // Runs the same requests twice, the second time after a pause of more than 3 s. None of them
    // needs an open file, so none may take the pilot's, even when it could be taken over.
    for (const std::string when : {"while in use", "after a pause"}) {
        folder.write("gone", "");
        EXPECT_EQ(ask(MAV_FTP_OPCODE_NONE), "") << when;
        EXPECT_EQ(list("sub"), (std::multiset<std::string>{"D.", "D..", "Ff\t2"})) << when;
        EXPECT_EQ(ask(MAV_FTP_OPCODE_CALCFILECRC, "a"), "\x4a\x19\x53\x54") << when;
        EXPECT_EQ(ask(MAV_FTP_OPCODE_CREATEDIRECTORY, "made"), "") << when;
        EXPECT_EQ(ask(MAV_FTP_OPCODE_REMOVEDIRECTORY, "made"), "") << when;
        EXPECT_EQ(ask(MAV_FTP_OPCODE_REMOVEFILE, "gone"), "") << when;
        EXPECT_EQ(ask(MAV_FTP_OPCODE_TRUNCATEFILE, "a"), "Nak 7") << when;
        run(3300ms);
    }
    EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 0, 9), "Nak 10") << "no file of its own to read";
    EXPECT_FALSE(folder.contains("gone"));

    peer = &pilot;
    // The pilot has been idle for more than 6 s by now. Silence alone does not close a file; it
    // only allows another open to replace it.
    EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 2, 9), "rst") << "the pilot's file is still open";
}

TEST_F(Ftp, AnswersARepeatWithTheReplyKeptForItsStation)
{
    Station& pilot = station;
    const mavlink::Envelope pilot_ids = pilot.envelope;
    stations[1].envelope.sysid = 200;
    // Gives a third station the pilot's own ids, so that only the link tells the two apart.
    stations[2].envelope = pilot_ids;
    const struct {
        const char* who;
        Station* station;
        uint8_t compid;
    } others_between[] = {
        {"another system on another link", &stations[1], pilot_ids.compid},
        {"another component on the same link", &pilot, 191},
        {"the same system and component on another link", &stations[2], pilot_ids.compid},
    };
    for (const auto& between : others_between) {
        folder.write("mine", "");
        const std::vector<Reply> removed = exchange(MAV_FTP_OPCODE_REMOVEFILE, "mine");
        ASSERT_EQ(removed.at(0).opcode, MAV_FTP_OPCODE_ACK) << between.who;
        // The number of the removal: its single reply carried one more, and exchange then moved
        // seq on by another one.
        const uint16_t repeated_seq = seq - 2;

        peer = between.station;
        peer->envelope.compid = between.compid;
        // Sets the other station on numbers of its own. Its three requests would replace the
        // pilot's reply if only one reply, or only a few, were kept for all stations.
        seq = 7;
        EXPECT_EQ(ask(MAV_FTP_OPCODE_REMOVEFILE, "missing"), "Nak 10") << between.who;
        EXPECT_EQ(ask(MAV_FTP_OPCODE_CREATEDIRECTORY, "made"), "") << between.who;
        EXPECT_EQ(ask(MAV_FTP_OPCODE_REMOVEDIRECTORY, "made"), "") << between.who;
        // In the second case the peer is the pilot's own station with another component id, so the
        // id must be put back before the pilot repeats its request.
        peer->envelope.compid = pilot_ids.compid;

        peer = &pilot;
        seq = repeated_seq;
        EXPECT_EQ(exchange(MAV_FTP_OPCODE_REMOVEFILE, "mine"), removed) << between.who << ": the first answer";
    }
}

TEST_F(Ftp, KeepsAFileHeldOnlyByRepliesThatServeIt)
{
    folder.write("a", "first");
    folder.write("b", "second");
    Station& pilot = station;
    Station& other = stations[1];
    other.envelope.sysid = 200;
    const std::string six_bytes("\x06\0\0\0", 4);

    // The pilot's station restarts while it reads, and opens again in the session it had, once a second, without a
    // reset. Its refusals do not keep the forgotten file open.
    ASSERT_EQ(ask(MAV_FTP_OPCODE_OPENFILERO, "a"), std::string("\x05\0\0\0", 4));
    ASSERT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 0, 9), "first");
    std::vector<std::string> answers;
    // Each attempt comes about 1.05 s after the one before, so the third is the first to come more
    // than 3 s after the read. If the refusals counted as use, no attempt would ever succeed; the
    // limit of four rounds ends the loop in that case.
    for (int second = 1; second <= 4 && (answers.empty() || answers.back() != six_bytes); second++) {
        run(1s);
        answers.push_back(ask(MAV_FTP_OPCODE_OPENFILERO, "b"));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"Nak 1", "Nak 1", six_bytes}));
    EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 0, 9), "second");

    // A holder that only lists, and writes to a file open for reading, leaves a waiting station the file once it has
    // been idle for 3 s.
    answers.clear();
    // A round takes 1 s and three requests of 50 ms, so the other station asks about 1.15, 2.3 and
    // 3.45 s after the pilot's last read. Neither the pilot's listings nor its refused writes
    // prolong the hold.
    for (int second = 1; second <= 4 && (answers.empty() || answers.back() != std::string("\x05\0\0\0", 4)); second++) {
        run(1s);
        peer = &pilot;
        EXPECT_NE(ask(MAV_FTP_OPCODE_LISTDIRECTORY, "."), "Nak 6");
        EXPECT_EQ(ask(MAV_FTP_OPCODE_WRITEFILE, "12345"), "Nak 1");
        peer = &other;
        answers.push_back(ask(MAV_FTP_OPCODE_OPENFILERO, "a"));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"Nak 4", "Nak 4", std::string("\x05\0\0\0", 4)}));
    EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 0, 9), "first");

    // Reading keeps it, however long.
    for (int second = 1; second <= 4; second++) {
        run(1s);
        EXPECT_EQ(ask(MAV_FTP_OPCODE_READFILE, "", 1, 1), "i") << second;
        peer = &pilot;
        EXPECT_EQ(ask(MAV_FTP_OPCODE_OPENFILERO, "b"), "Nak 4") << second;
        peer = &other;
    }
}

TEST_F(Ftp, ReportsAnUploadThatIsRefusedOrCutShort)
{
    ask(MAV_FTP_OPCODE_CREATEFILE, "@PARAM/param.pck");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_WRITEFILE, "no parameters"), "");
    // The contents are judged when the session ends, as the file is only then complete. The write
    // before it is acknowledged, so a station must look at this reply to learn that the upload
    // failed.
    EXPECT_EQ(ask(MAV_FTP_OPCODE_TERMINATESESSION), "Nak 2 " + std::to_string(EINVAL));

    ASSERT_EQ(ask(MAV_FTP_OPCODE_CREATEFILE, "f"), "");
    rlimit usual{};
    getrlimit(RLIMIT_FSIZE, &usual);
    const rlimit tight{4, usual.rlim_max};
    // Writing past the limit raises this signal, whose default action ends the process. Ignored,
    // it leaves the write to fail with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &tight);
    const std::string answer = ask(MAV_FTP_OPCODE_WRITEFILE, "12345678");
    // The limit holds for the whole process, so it is lifted before the answer is checked and
    // anything else is written. Of the 8 bytes only 4 fitted, and such a partial write must be
    // reported as a failure.
    setrlimit(RLIMIT_FSIZE, &usual);
    EXPECT_EQ(answer, "Nak 2 " + std::to_string(EFBIG));
}

/// A parameter file of 16-bit values, each entry with its whole name.
std::string packed(std::initializer_list<std::pair<std::string, int16_t>> entries)
{
    std::string file = {'\x1B', '\x67', char(entries.size()), '\0', '\0', '\0'};
    for (const auto& [name, value] : entries) {
        // The high four bits hold the name's length less 1, so SR0_EXTRA1 with 10 characters gives
        // 0x90. The low four bits stay 0, as no part of the name is shared with the entry before.
        file += {char(VarType_Int16), char((name.size() - 1) << 4)};
        file += name;
        file += {char(value & 0xFF), char(value >> 8)};
    }
    // Filled in last, when the length is known. The header takes 6 bytes and an entry with a
    // 10-character name 14, so two entries give 34. Count and length are written as one byte each,
    // and the file must also fit into a single write of 239 bytes.
    file[4] = char(file.size());
    return file;
}

TEST_F(Ftp, ReportsAnUploadOfParametersThatCannotBeStored)
{
    fill_parameter_area();
    const auto before = test::storage().bytes;
    ASSERT_EQ(ask(MAV_FTP_OPCODE_CREATEFILE, "@PARAM/param.pck"), "");
    ASSERT_EQ(ask(MAV_FTP_OPCODE_WRITEFILE, packed({{"SR0_EXTRA1", 7}, {"SR0_EXTRA2", 8}})), "");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_TERMINATESESSION), "Nak 2 " + std::to_string(ENOSPC));
    // One warning names the first parameter that could not be saved, though neither of the two
    // was.
    EXPECT_EQ(station.texts(), std::vector<std::string>{"Param not saved, storage full (SR0_EXTRA1)"});
    EXPECT_EQ(std::pair(params.get("SR0_EXTRA1"), params.get("SR0_EXTRA2")), std::pair(7.0f, 8.0f))
        << "in force until the next start";
    EXPECT_TRUE(test::storage().bytes == before);
}

TEST_F(Ftp, RefusesAnUploadWholeAndNamesTheValuesThatItMayNotTake)
{
    util().defaults_file = folder.write("defaults", "SR0_EXTRA2 7 @READONLY\nSR0_EXTRA3 7 @READONLY\n");
    params.load();
    const float in_force = params.get("SR0_EXTRA1");
    ASSERT_EQ(ask(MAV_FTP_OPCODE_CREATEFILE, "@PARAM/param.pck"), "");
    // SR0_EXTRA1 may be changed, SR0_EXTRA2 may not, and SR0_EXTRA3 is read-only but already has
    // the value 7. The second entry alone makes the whole file fail.
    ASSERT_EQ(ask(MAV_FTP_OPCODE_WRITEFILE, packed({{"SR0_EXTRA1", 5}, {"SR0_EXTRA2", 1}, {"SR0_EXTRA3", 7}})), "");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_TERMINATESESSION), "Nak 2 " + std::to_string(EACCES));
    EXPECT_EQ(station.texts(), std::vector<std::string>{"Param write denied (SR0_EXTRA2)"})
        << "a value that it already has is no refusal";
    // SR0_EXTRA1 comes before the refused entry and is still unchanged, so the entries are checked
    // before the first is applied.
    EXPECT_EQ(std::tuple(params.get("SR0_EXTRA1"), params.get("SR0_EXTRA2")), std::tuple(in_force, 7.0f));
    EXPECT_FALSE(params.stored("SR0_EXTRA1"));

    ASSERT_EQ(ask(MAV_FTP_OPCODE_CREATEFILE, "@PARAM/param.pck"), "");
    ASSERT_EQ(ask(MAV_FTP_OPCODE_WRITEFILE, packed({{"SR0_EXTRA1", 5}, {"SR0_EXTRA3", 7}})), "");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_TERMINATESESSION), "");
    EXPECT_EQ(params.get("SR0_EXTRA1"), 5);
}

TEST_F(Ftp, RefusesAnUploadWholeForAValueThatTheOwnerOfItsParameterRefuses)
{
    QX_Param::set_value_check(*QX_Param::find("SR0_EXTRA1", nullptr), [](float value) { return value <= 20; });
    const auto in_force = std::tuple(params.get("SR0_EXTRA1"), params.get("SR0_EXTRA2"));
    ASSERT_EQ(ask(MAV_FTP_OPCODE_CREATEFILE, "@PARAM/param.pck"), "");
    // The acceptable value comes first and the refused 50 after it. Applying entry by entry would
    // leave SR0_EXTRA2 at 8.
    ASSERT_EQ(ask(MAV_FTP_OPCODE_WRITEFILE, packed({{"SR0_EXTRA2", 8}, {"SR0_EXTRA1", 50}})), "");
    EXPECT_EQ(ask(MAV_FTP_OPCODE_TERMINATESESSION), "Nak 2 " + std::to_string(EACCES));
    EXPECT_EQ(station.texts(), std::vector<std::string>{"Param write denied (SR0_EXTRA1)"});
    EXPECT_EQ(std::tuple(params.get("SR0_EXTRA1"), params.get("SR0_EXTRA2")), in_force);
    EXPECT_FALSE(params.stored("SR0_EXTRA2"));
}

TEST_F(Ftp, SendsTheBannerWithThePackedParametersAndCanBeSwitchedOff)
{
    ask(MAV_FTP_OPCODE_OPENFILERO, "@PARAM/param.pck");
    EXPECT_TRUE(station.heard(util().system_id));

    params.set("BRD_OPTIONS", 2);
    // With BRD_OPTIONS at 2 even the empty command gets no reply, so a station notices by its own
    // timeout that there is no service.
    EXPECT_TRUE(exchange(MAV_FTP_OPCODE_NONE).empty());
    EXPECT_TRUE(station.heard("failed to initialize MAVFTP"));
}

using DeviceOps = LinkBench;

TEST_F(DeviceOps, ReadRegistersOrSayWhyNot)
{
    RegisterMap chip;
    chip.set(0x75, {1, 2, 3, 4});
    attach_i2c(1, 0x40, chip);
    // 40 characters fill the message's bus name completely, so the receiver cannot rely on a
    // terminator when it looks up the device.
    const std::string longest_name(40, 'n');
    attach_spi(longest_name.c_str(), chip);
    remove_i2c_bus(2);
    start();

    // The rows cover an I2C register read, a raw read (register 255), an SPI read by bus name, an
    // unknown bus type, a bus that is not there, an address without a device and a count of 129,
    // one more than the 128 bytes that a reply can carry.
    const struct {
        uint8_t bus_type, bus, address, reg, count, result;
        Bytes data;
    } cases[] = {
        {0, 1, 0x40, 0x75, 2, 0, {1, 2}}, {0, 1, 0x40, 255, 3, 0, {1, 2, 3}}, {1, 0, 0, 0x76, 1, 0, {2}},
        {2, 1, 0x40, 0x75, 1, 1, {}},     {0, 2, 0x40, 0x75, 1, 2, {}},       {0, 1, 0x41, 0x75, 1, 4, {}},
        {0, 1, 0x40, 0x75, 129, 4, {}},
    };
    uint32_t id = 0;
    for (const auto& [bus_type, bus, address, reg, count, result, data] : cases) {
        mavlink_device_op_read_t request{1, 1, ++id, bus_type, bus, address, {}, reg, count};
        request.busname.fill('n');
        station.send(request);
        run();
        const auto reply = station.last<mavlink_device_op_read_reply_t>();
        // A raw read names no register, so its reply gives 0 as the start and not 255. The id, new
        // for each row, shows that the reply belongs to this request.
        EXPECT_EQ(std::tuple(reply.request_id, reply.result, reply.regstart),
                  std::tuple(id, result, reg == 255 ? 0 : reg));
        EXPECT_EQ(Bytes(reply.data.begin(), reply.data.begin() + reply.count), data) << id;
    }
}

TEST_F(DeviceOps, WriteRegisterByRegisterOrRaw)
{
    RegisterMap chip;
    attach_i2c(1, 0x40, chip);
    start();
    const auto write = [&](uint8_t reg, uint8_t count) {
        station.send(mavlink_device_op_write_t{1, 1, 0, 0, 1, 0x40, {}, reg, count, {7, 8, 9}});
        run();
        return station.last<mavlink_device_op_write_reply_t>().result;
    };
    EXPECT_EQ(write(0x10, 3), 0);
    EXPECT_EQ(write(255, 3), 0);
    EXPECT_EQ(write(0x10, 129), 4);
    // With a register the three bytes go out as three transfers to 0x10, 0x11 and 0x12; with 255
    // they go out as one transfer without an address. The refused count of 129 adds nothing to the
    // list.
    EXPECT_EQ(chip.sent, (std::vector<Bytes>{{0x10, 7}, {0x11, 8}, {0x12, 9}, {7, 8, 9}}));
    chip.failing = true;
    EXPECT_EQ(write(0x10, 1), 4);
}

class SerialControl : public LinkBench {
protected:
    SerialControl() { start(); }

    // Fills the whole data field with x, so count alone decides how many reach the port. Handling
    // the input directly returns the replies at once, without running the clock as the other
    // helpers do. In these tests device 0 is serial port 1, device 2 is port 3, and 100 + n is
    // port n.
    std::vector<mavlink_serial_control_t> control(mavlink_serial_control_t request)
    {
        station.forget();
        request.data.fill('x');
        station.send(request);
        link.update_receive();
        return station.all<mavlink_serial_control_t>();
    }

    QX_GPS gps;
};

TEST_F(SerialControl, WritesToAPortAndRelaysItsAnswer)
{
    serial(3).on_write = [](auto) { serial(3).feed(std::string(100, 'y')); };
    const auto replies = control({.device = 2,
                                  .flags = SERIAL_CONTROL_FLAG_RESPOND | SERIAL_CONTROL_FLAG_MULTI,
                                  .timeout = 20,
                                  .baudrate = 9600,
                                  .count = 3});
    EXPECT_EQ(serial(3).take_text(), "xxx");
    EXPECT_EQ(serial(3).baud, 9600u);
    ASSERT_EQ(replies.size(), 2u);
    // The 100 bytes are split at the 70 that a message holds. The first part keeps the timeout of
    // 20 and the second has 0. In the second, index 29 is the last byte received and the rest is
    // zero, not a remnant of the first part.
    EXPECT_EQ(std::tuple(replies[0].flags, replies[0].count, replies[0].timeout), std::tuple(1, 70, 20));
    EXPECT_EQ(std::tuple(replies[1].count, replies[1].timeout, replies[1].data[29], replies[1].data[30]),
              std::tuple(30, 0, 'y', 0));

    // A count of 71 is more than the data field holds, and a message marked as a reply is no
    // request. Both are dropped whole, so nothing is written.
    control({.device = 105, .count = 71});
    control({.device = 105, .flags = SERIAL_CONTROL_FLAG_REPLY, .count = 1});
    EXPECT_EQ(serial(5).take_text(), "");
}

TEST_F(SerialControl, WaitsForASlowPortButNotForAStalledOne)
{
    constexpr uint8_t FLAGS = SERIAL_CONTROL_FLAG_BLOCKING | SERIAL_CONTROL_FLAG_RESPOND;
    std::string taken;
    serial(5).limit_tx(20);
    // The port takes 20 bytes at a time, so 70 bytes need it emptied at least three times, which
    // this task does while control blocks the main thread.
    spawn([&] { run_for(180ms, 60ms, [&] { taken += serial(5).take_text(); }); });
    EXPECT_EQ(control({.device = 105, .flags = FLAGS, .count = 70}).at(0).count, 0);
    EXPECT_EQ(taken + serial(5).take_text(), std::string(70, 'x'));

    const Duration before = now();
    // Nobody empties the port this time, so the blocking write has to give up with bytes left
    // over, or the whole link would wait for a port that never drains.
    control({.device = 105, .flags = FLAGS, .count = 70});
    EXPECT_LT(now() - before, 200ms);
}

TEST_F(SerialControl, BorrowsAnotherChannelsPortButNeverItsOwn)
{
    control({.device = 100, .flags = SERIAL_CONTROL_FLAG_EXCLUSIVE, .baudrate = 9600});
    // Locking the channel that carries the request would cut the station off from the port it
    // needs to give back, and a new baud rate would do the same.
    EXPECT_FALSE(channel(0).locked());
    EXPECT_EQ(serial(0).baud, 115200u);

    control({.device = 101, .flags = SERIAL_CONTROL_FLAG_EXCLUSIVE});
    serial(1).take_sent();
    const Bytes unread = stations[1].send(mavlink_heartbeat_t{});
    run(2s);
    EXPECT_TRUE(serial(1).sent().empty());
    // While the port is lent, the channel neither writes to it nor reads from it: the heartbeat
    // stays in the buffer for the borrower.
    EXPECT_EQ(serial(1).available(), unread.size());

    // A request without the exclusive flag returns the port. It was borrowed as device 101 and is
    // returned as device 0, since both numbers lead to the same port.
    control({.device = 0});
    run();
    EXPECT_GT(stations[1].count(mavlink_heartbeat_t::ID), 0u);
}

TEST_F(SerialControl, NeverTakesAStationsLinkAwayDuringADive)
{
    util().set_soft_armed(true);
    // Tries the same port under both of its numbers, so that neither is a way around the refusal.
    // The three bytes must not be written either, as they would land in the middle of the
    // station's frames.
    for (const uint8_t device : {0, 101}) {
        control({.device = device, .flags = SERIAL_CONTROL_FLAG_EXCLUSIVE, .baudrate = 9600, .count = 3});
        EXPECT_FALSE(channel(1).locked()) << +device;
        EXPECT_EQ(serial(1).baud, 57600u) << +device;
    }
    stations[1].forget();
    channel(1).handled.clear();
    stations[1].send(mavlink_heartbeat_t{});
    run(2s);
    EXPECT_GT(stations[1].count(mavlink_heartbeat_t::ID), 0u) << "and nothing was written between its frames";
    EXPECT_FALSE(channel(1).handled.empty());

    util().set_soft_armed(false);
    control({.device = 0, .flags = SERIAL_CONTROL_FLAG_EXCLUSIVE});
    util().set_soft_armed(true);
    // Removes what was sent before, so the text below can only come from the request made while
    // armed.
    serial(1).take_sent();
    control({.device = 0, .flags = SERIAL_CONTROL_FLAG_EXCLUSIVE, .count = 3});
    EXPECT_TRUE(channel(1).locked());
    EXPECT_EQ(serial(1).take_text(), "xxx") << "a port that was lent before the dive stays in use";
    control({.device = 0});
    EXPECT_FALSE(channel(1).locked()) << "and can be given back";
}

using Passthru = LinkBench;

TEST_F(Passthru, BridgesTwoPortsAfterASecondUntilTheFirstFallsSilent)
{
    start();
    // The timeout is set to 3 s and the second port to 5; the first port keeps its default.
    params.set({{"SERIAL_PASS2", 5}, {"SERIAL_PASSTIMO", 3}});
    run(900ms);
    EXPECT_TRUE(station.heard("Passthru enabled"));
    // At 900 ms the bridge is announced but not yet working; the wait of a second leaves time for
    // the message to reach the station before its port is taken over.
    EXPECT_EQ(serial(5).take_text(), "");
    run(2s);
    EXPECT_EQ(serial(5).baud, 57600u);

    station.forget();
    const std::string long_text(200, 'a');
    serial(0).feed(long_text);
    serial(5).feed("reply");
    // 2.9 s after the last data from the first port the bridge still stands. The next 200 ms go
    // past the limit of 3 s.
    run(2900ms);
    EXPECT_EQ(serial(5).take_text(), long_text);
    EXPECT_EQ(serial(0).take_text(), "reply");

    run(200ms);
    EXPECT_TRUE(station.heard("Passthru timed out"));
    // The choice is reset to -1, so the bridge does not come back until a station asks for it
    // again.
    EXPECT_EQ(params.get("SERIAL_PASS2"), -1);
}

TEST_F(Passthru, GivesAPortBackWhenAnotherIsChosen)
{
    start();
    params.set({{"SERIAL_PASS1", 5}, {"SERIAL_PASS2", 0}, {"SERIAL_PASSTIMO", 0}});
    run(1100ms);
    station.forget();
    // A timeout of 0 means none: after a minute of silence the station's port is still bridged,
    // which the missing heartbeats show.
    run(60s);
    EXPECT_EQ(station.count(mavlink_heartbeat_t::ID), 0u);

    params.set("SERIAL_PASS2", 6);
    run(1100ms);
    // The message arrives over the port that was just released, so it works for the station again.
    // The new bridge then joins ports 5 and 6.
    EXPECT_TRUE(station.heard("Passthru disabled"));
    serial(5).feed("hello");
    run();
    EXPECT_EQ(serial(6).take_text(), "hello");
}

} // namespace
} // namespace test
