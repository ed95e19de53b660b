/*
 * Checks the FrSky protocols, the text queue and fair scheduler beneath them, and the MAVlite
 * requests they carry. Radio plays the pilot's receiver: it polls a sensor, lets the protocol's
 * thread answer and parses the reply. Requests arrive in uplink packets and are carried out when
 * the test calls serve_radio_requests() in the place of the main thread. Recorder stands in for a
 * real protocol where the scheduler and queue are tested alone.
 */
#include "accessories/telemetry/frsky/frsky.h"
#include "accessories/telemetry/frsky/parameters.h"
#include "accessories/telemetry/frsky/passthrough.h"
#include "accessories/telemetry/telemetry.h"
#include "accessories/telemetry/test/bench.h"
#include "control/terrain/terrain.h"
#include "sensors/positioning/minor/rpm.h"

using namespace test;

namespace {

constexpr uint32_t LONGITUDE_WORD = 0x80000000 | 89'550'000; // 149 degrees and 15 minutes east
// In ten-thousandths of a minute, after the last two digits of the 1e-7 degrees are dropped:
// 351'234'560 / 100 = 3'512'345, times 6 is 21'074'070. The top bit marks a longitude and the next
// one south.
constexpr uint32_t LATITUDE_WORD = 0x40000000 | 21'074'070;  // 35 degrees and 7.407 minutes south

struct Radio : Bench {
    explicit Radio(int protocol, Params::Settings fitted = {}) : Bench(protocol, fitted)
    {
        params.add("FRSKY_", ids);
        telemetry::start_radio_protocols();
        run_for(5ms);
    }

    Bytes poll(uint8_t sensor) { return exchange({0x7E, sensor}); }

    /// The words that so many polls bring, by appid.
    std::map<int, std::vector<uint32_t>> words(int polls, uint8_t sensor = 0x1B)
    {
        std::map<int, std::vector<uint32_t>> found;
        // Each poll lasts 12 ms, so the number of polls also sets how much time the protocol sees:
        // 600 make 7.2 s.
        while (polls-- > 0) {
            const SportAnswer answer = SportAnswer::parse(poll(sensor));
            found[answer.appid].push_back(answer.data);
        }
        return found;
    }

    /// The text chunks that come, without their repeats.
    std::vector<uint32_t> chunks(int polls)
    {
        std::vector<uint32_t> found = words(polls)[0x5000];
        // Joins neighbours alone, so equal chunks that follow each other within one text also
        // become one.
        found.erase(std::unique(found.begin(), found.end()), found.end());
        return found;
    }

    /// The MAVlite packets that answer what was put on the bus.
    std::vector<Bytes> ask(const Bytes& uplink)
    {
        // The uplink needs time in the protocol's thread before the request waits for the main
        // thread. The reply then goes out a packet at a time on polls of 0x34, the polled form of
        // id 20.
        exchange(uplink, 50ms);
        telemetry::serve_radio_requests();
        std::vector<Bytes> packets;
        for (int polls = 0; polls < 50; polls++) {
            if (const SportAnswer answer = SportAnswer::parse(poll(0x34)); answer.frame == 0x32) {
                packets.push_back(answer.mavlite_packet());
            }
        }
        return packets;
    }

    std::vector<Bytes> ask(uint8_t id, const Bytes& payload) { return ask(sport_uplink(mavlite_packets(id, payload))); }

    QX_Frsky_Parameters ids;
};

/// A protocol that only notes what it is asked to send.
struct Recorder : QX_RCTelemetry {
    void setup_wfq_scheduler() override
    {
        // A larger weight means fewer slots: 400 gets a quarter of what 100 gets. The last entry
        // also waits at least 50 ms between turns.
        append_wfq_entry(100, 0);
        append_wfq_entry(100, 0);
        append_wfq_entry(400, 50);
    }
    void process_packet(uint8_t index) override { sent.at(index)++; }

    std::vector<std::string> take_texts()
    {
        std::vector<std::string> all;
        for (; const Text* text = current_text(); release_text()) {
            // A text of full length may have no terminator, so the length is bounded. The copy is
            // made before release_text() gives up the place.
            all.emplace_back(text->characters.data(), strnlen(text->characters.data(), Text::MAX_LENGTH));
        }
        return all;
    }

    std::array<int, 3> sent{};
};

TEST(FairQueue, SharesTheSlotsByWeightAndKeepsMinimumPeriods)
{
    Bench bench(-1);
    Recorder queue;
    queue.init();
    EXPECT_EQ(queue.run_wfq_scheduler(false), 2) << "of equals, the last";
    EXPECT_EQ(queue.run_wfq_scheduler(true), 1);

    run_for(9s, 10ms, [&] { queue.run_wfq_scheduler(true); });
    EXPECT_NEAR(queue.sent[0], 400, 20);
    EXPECT_NEAR(queue.sent[1], 400, 20);
    EXPECT_NEAR(queue.sent[2], 100, 20);

    queue.set_entry_enabled(0, false);
    queue.set_entry_enabled(1, false);
    // Lets the 50 ms of entry 2 pass, so it is ready once. Called again at the same moment, the
    // scheduler has nothing to run and answers 255.
    run_for(50ms);
    EXPECT_EQ(queue.run_wfq_scheduler(true), 2);
    EXPECT_EQ(queue.run_wfq_scheduler(true), 255);
    EXPECT_TRUE(queue.process_scheduler_entry(2));
    EXPECT_FALSE(queue.process_scheduler_entry(1));
    EXPECT_FALSE(queue.process_scheduler_entry(15));
}

TEST(FairQueue, KeepsTheNewestTextsAndWarnsOfFaultsSparingly)
{
    using Texts = std::vector<std::string>;
    Bench bench(-1);
    Recorder queue;
    queue.init();
    // init() has already queued the firmware's name, so these five fill a queue of five and push
    // it out. The last is cut from 60 characters to 50.
    for (const std::string& text : Texts{"1", "2", "3", "4", std::string(60, 'x')}) {
        queue.queue_message(MAV_SEVERITY_INFO, text.c_str());
    }
    EXPECT_EQ(queue.take_texts(), (Texts{"1", "2", "3", "4", std::string(50, 'x')}));

    bench.link.unhealthy = 0x1000000 | 0x08 | 0x04;
    bench.ahrs.variance = 1;
    run_for(14s, 100ms, [&] { queue.run_wfq_scheduler(true); });
    EXPECT_EQ(queue.take_texts(), (Texts{"Bad Compass Health", "Bad Compass Health", "Error velocity variance",
                                         "Error pos vert variance"}));
}

TEST(FairQueue, AFullQueueGivesUpItsLeastSevereTextAndOfEqualsTheOldest)
{
    using Texts = std::vector<std::string>;
    // In the first case the name, the leak and 1 to 3 fill the five places; 4 then pushes out the
    // name and 5 pushes out 1. In the second, ALERT pushes out the DEBUG text and the last INFO
    // the name. In the third, 5 replaces the name, the chatter is lost at once and 6 takes the
    // place of error 1.
    const struct {
        std::vector<std::pair<MAV_SEVERITY, std::string>> queued; ///< after the firmware's name, at INFO
        Texts kept;
    } cases[] = {
        {{{MAV_SEVERITY_CRITICAL, "Leak Detected"},
          {MAV_SEVERITY_INFO, "1"},
          {MAV_SEVERITY_INFO, "2"},
          {MAV_SEVERITY_INFO, "3"},
          {MAV_SEVERITY_INFO, "4"},
          {MAV_SEVERITY_INFO, "5"}},
         {"Leak Detected", "2", "3", "4", "5"}},
        {{{MAV_SEVERITY_WARNING, "w"},
          {MAV_SEVERITY_ERROR, "e"},
          {MAV_SEVERITY_DEBUG, "d"},
          {MAV_SEVERITY_NOTICE, "n"},
          {MAV_SEVERITY_ALERT, "a"},
          {MAV_SEVERITY_INFO, "i"}},
         {"w", "e", "n", "a", "i"}},
        // The new text is the least severe of all, so it is the one that goes.
        {{{MAV_SEVERITY_ERROR, "1"},
          {MAV_SEVERITY_ERROR, "2"},
          {MAV_SEVERITY_ERROR, "3"},
          {MAV_SEVERITY_ERROR, "4"},
          {MAV_SEVERITY_ERROR, "5"},
          {MAV_SEVERITY_INFO, "chatter"},
          {MAV_SEVERITY_EMERGENCY, "6"}},
         {"2", "3", "4", "5", "6"}},
    };
    Bench bench(-1);
    for (const auto& [queued, kept] : cases) {
        Recorder queue;
        queue.init();
        for (const auto& [severity, text] : queued) {
            queue.queue_message(severity, text.c_str());
        }
        EXPECT_EQ(queue.take_texts(), kept);
    }
}

TEST(FrSky, StoresItsSensorIdsUplinkFirstThenTheMainDownlink)
{
    // Stored values are found by key and element number, so the numbers 1 to 4 must stay with
    // their names, or a saved id would be read back as another.
    constexpr uint16_t KEY = 200;
    QX_Frsky_Parameters ids;
    Params params;
    params.add("FRSKY_", ids, KEY);
    const std::pair<const char*, uint32_t> places[] = {
        {"FRSKY_UPLINK_ID", 1}, {"FRSKY_DNLINK_ID", 2}, {"FRSKY_DNLINK1_ID", 3}, {"FRSKY_DNLINK2_ID", 4}};
    int8_t id = 1;
    for (const auto& [name, element] : places) {
        params.save(name, id);
        EXPECT_EQ(stored_value(KEY, element, VarType_Int8), id) << name;
        id++;
    }
}

TEST(FrSky, LeavesNothingBehindWhenItCannotStart)
{
    scheduler().refuse_threads = true;
    Radio radio(10);
    run_for(100ms);
    EXPECT_EQ(QX::frsky_telem(), nullptr);
    EXPECT_EQ(QX_Frsky_SPort::get_singleton(), nullptr);
    EXPECT_EQ(QX::frsky_passthrough_telem(), nullptr);
}

TEST(FrSkyD, StreamsItsItemsAndThePositionOnlyWithAFix)
{
    Radio& radio = Bench::keep<Radio>(3);
    // 0x05 holds 12 satellites x 10 + status 4, and 35 degrees 7.4073 minutes is split into 3507
    // and 4073.
    const std::map<int, int> expected = {{0x05, 124},    {0x02, 19},     {0x04, 75},  {0x39, 166},  {0x28, 125},
                                         {0x10, 0xFFFD}, {0x21, 0},      {0x14, 270}, {0x13, 3507}, {0x1B, 4073},
                                         {0x23, 'S'},    {0x12, 14915},  {0x1A, 0},   {0x22, 'E'},  {0x11, 2},
                                         {0x19, 0},      {0x01, 0xFFFD}, {0x09, 0}};
    EXPECT_EQ(d_items(radio.exchange({}, 1s)), expected);
    EXPECT_EQ(radio.port.baud, 9600U);

    radio.gps.set_force_disable_gps(true);
    // With home at -50 this is 0x5D5E m and 25 cm above home. Both bytes of the whole metres need
    // stuffing: 0x5E is sent as 0x5D 0x3E and 0x5D as 0x5D 0x3D. The 20 bytes skipped below are
    // five items of 4 bytes.
    radio.ahrs.location.alt = 0x5D5E * 100 + 25 - 50;
    EXPECT_EQ(slice(radio.exchange({}, 200ms), 20), (Bytes{0x5E, 0x10, 0x5D, 0x3E, 0x5D, 0x3D, 0x5E, 0x21, 25, 0}));
    const std::map<int, int> items = d_items(radio.exchange({}, 1s));
    EXPECT_EQ(items.size(), 8U);
    EXPECT_EQ(items.at(0x05), 121);
}

TEST(SPort, AnswersEachSensorsItemsInTurn)
{
    Radio& radio = Bench::keep<Radio>(4);
    EXPECT_EQ(radio.poll(0xE4), Bytes{});
    const QX_RPM::Sensor shafts[] = {{1, 0x7E7D, 1}, {1, 129, 1}};
    QX_RPM rpm(shafts, 0.5f);

    // The checksum adds the bytes, folds the carry back in and is taken from 0xFF: the sum is
    // 0x3F0, 0xF0 + 3 = 0xF3, which leaves 0x0C.
    EXPECT_EQ(radio.poll(0x00), (Bytes{0x10, 0x0F, 0x01, 0xD4, 0xFE, 0xFF, 0xFF, 0x0C})) << "3 m deep is -300 cm";
    // Each sensor goes round its own list and starts again at the end, so the third answered poll
    // of 0xE4 brings the first shaft back.
    const std::tuple<uint8_t, uint16_t, int64_t> ANSWERS[] = {{0x00, 0x011F, 100},
                                                              {0x00, 0x010F, -300},
                                                              {0x22, 0x060F, 75},
                                                              {0x22, 0x021F, 1660},
                                                              {0x22, 0x020F, 125},
                                                              {0x22, 0x060F, 75},
                                                              {0x83, 0x0800, LONGITUDE_WORD},
                                                              {0x83, 0x0800, LATITUDE_WORD},
                                                              {0x83, 0x083F, 2000},
                                                              {0x83, 0x082F, -350},
                                                              {0x83, 0x084F, 27000},
                                                              {0xC6, 0x041F, 124},
                                                              {0xC6, 0x040F, 19},
                                                              {0xE4, 0x050E, 0x7E7D},
                                                              {0xE4, 0x050F, 129},
                                                              {0xE4, 0x050E, 0x7E7D}};
    for (const auto& [sensor, appid, data] : ANSWERS) {
        EXPECT_EQ(radio.poll(sensor), sport_frame(0x10, appid, data)) << std::hex << appid;
    }
}

TEST(SPort, HoldsAPushedPacketForItsOwnPoll)
{
    Radio& radio = Bench::keep<Radio>(4);
    QX_Frsky_SPort& sport = *QX_Frsky_SPort::get_singleton();
    EXPECT_TRUE(sport.sport_telemetry_push(0x48, 0x10, 0x5100, 0x20));
    EXPECT_FALSE(sport.sport_telemetry_push(0x48, 0x10, 0x5100, 2));
    EXPECT_EQ(radio.poll(0xE9), Bytes{});

    radio.port.limit_tx(18);
    EXPECT_EQ(radio.poll(0x48), Bytes{});
    // With 18 bytes free the poll is not answered but remembered: one more byte of room releases
    // the packet without a new poll.
    radio.port.limit_tx(19);
    // 0x10 + 0x51 + 0x20 = 0x81, and 0xFF less that is 0x7E, the byte that opens a poll, so it
    // goes out as 0x7D 0x5E.
    EXPECT_EQ(radio.exchange({}), (Bytes{0x10, 0x00, 0x51, 0x20, 0, 0, 0, 0x7D, 0x5E})) << "the checksum is stuffed";
    EXPECT_EQ(radio.poll(0x48), Bytes{});
}

TEST(SPort, PacksNumbersAndIds)
{
    // Each row is the number, its digits, the bits for the power of ten and the packed result.
    // -150 becomes 15 x 10: 15 << 1 | 1 = 0x1F, with the sign at 0x100. 9999 rounds up to 100 x
    // 100, which is 100 << 2 | 2 = 402. Numbers that are too large are held at the largest value,
    // and an unsupported format gives 0.
    const std::array<int32_t, 4> NUMBERS[] = {
        {99, 2, 1, 198},     {-150, 2, 1, 0x11F},    {1264, 2, 1, 0xFD},        {1270, 2, 1, 0xFF},
        {999, 2, 2, 401},    {9999, 2, 2, 402},      {10000, 2, 2, 43},         {-127000, 2, 2, 0x3FF},
        {999, 3, 1, 1998},   {1005, 3, 1, 203},      {10235, 3, 1, 0x7FF},      {-10239, 3, 1, 0xFFF},
        {99999, 3, 2, 4002}, {1023500, 3, 2, 0xFFF}, {INT32_MIN, 3, 2, 0x1FFF}, {5, 4, 1, 0},
        {5, 2, 0, 0}};
    for (const auto& [number, digits, power, packed] : NUMBERS) {
        EXPECT_EQ(QX_Frsky_SPort::prep_number(number, digits, power), packed) << number;
    }
    for (const auto& [id, polled] : {std::pair{1, 0xA1}, {3, 0x83}, {7, 0x67}, {13, 0x0D}, {20, 0x34}, {27, 0x1B}}) {
        EXPECT_EQ(QX_Frsky_SPort::calc_sensor_id(id), polled);
    }
}

TEST(SPort, ParserPassesOverEmptyPollsRepeatsAndDamage)
{
    const Bytes first = Bytes{0x7E, 0x0D} + sport_frame(0x30, 0x7E7D, 1);
    Bytes damaged = Bytes{0x7E, 0x0D} + sport_frame(0x30, 1, 2);
    damaged[5] ^= 1;

    QX_Frsky_SPortParser parser;
    std::vector<std::array<uint32_t, 3>> found;
    // An empty poll, a packet cut short, the packet, its repeat, the damaged one and the packet
    // again. The repeat is dropped, but after the damage the same packet counts as new, which
    // makes two.
    for (const uint8_t byte : Bytes{0x7E, 0x22, 0x7E, 0x83, 0x10} + first + first + damaged + first) {
        if (sport_packet_t packet; parser.process_byte(packet, byte)) {
            found.push_back({packet.sensor, packet.appid, packet.data});
        }
    }
    EXPECT_EQ(found, (std::vector<std::array<uint32_t, 3>>(2, {0x0D, 0x7E7D, 1})));
}

TEST(Passthrough, PacksTheVehiclesState)
{
    Radio& radio = Bench::keep<Radio>(10);
    QX_Notify::flags.armed = QX_Notify::flags.gcs_failsafe = true;
    auto words = radio.words(600);

    // In 0x5005 the climb of 10 dm/s packs to 20, the speed of 20 dm/s to 40, and the yaw of 270.5
    // degrees, in steps of 0.2, to 1353. In 0x5003 the 125 tenths of an ampere round to 13 x 10,
    // so 13 << 1 | 1 = 27. In 0x5004 the way back to home, 126.9 degrees in steps of 3, is 42.
    const std::pair<int, uint32_t> EXPECTED[] = {
        {0x5006, 850 | 475 << 11},
        {0x5005, 20 | 40 << 9 | 1353 << 17},
        {0x5001, 20 | 1 << 8 | 1 << 12},
        {0x5002, 12 | 3 << 4 | 24 << 6 | 1 << 14 | (0x200U | 35 * 4) << 22},
        {0x5003, 166 | 27 << 9 | 2500 << 17},
        {0x5004, 50 * 4 | (0x1000 | 30 * 4) << 12 | 42 << 25},
    };
    for (const auto& [appid, word] : EXPECTED) {
        EXPECT_EQ(words.at(appid).back(), word) << std::hex << appid;
    }
    words[0x0800].resize(4);
    EXPECT_EQ(words[0x0800], (std::vector{LONGITUDE_WORD, LATITUDE_WORD, LONGITUDE_WORD, LATITUDE_WORD}));
    words[0x5007].resize(5);
    EXPECT_EQ(words[0x5007], (std::vector<uint32_t>{12, 4 << 24 | 10000, 6 << 24 | 3, 1 << 24 | 12, 4 << 24 | 10000}));
    EXPECT_EQ(words.count(0x5008) + words.count(0x500A) + words.count(0x500B), 0U);

    analog_in().set_voltage(4, -1.25f);
    radio.battery.read();
    radio.battery.reset_remaining_mask(1, 75);
    EXPECT_EQ(radio.words(100).at(0x5003).back(), 166U | 27 << 9 | 2500 << 17) << "a charging current has no sign";
}

TEST(Passthrough, AddsTheWordsOfWhatIsFitted)
{
    Radio& radio = Bench::keep<Radio>(10);
    const QX_RPM::Sensor shafts[] = {{1, -1234, 1}, {1, 2500, 1}};
    QX_RPM rpm(shafts, 0.5f);
    QX_Terrain terrain;
    radio.params.add("TERRAIN_", terrain);
    radio.params.set("TERRAIN_ENABLE", 1);
    const auto words = radio.words(300);
    // Speeds go out in tens, the first shaft in the low half: -1234 becomes -123 and 2500 becomes
    // 250.
    EXPECT_EQ(words.at(0x500A).back(), 250U << 16 | uint16_t(-123));
    EXPECT_EQ(words.at(0x500B).back(), 1U << 13) << "no data here";
}

TEST(Passthrough, ReportsASecondBattery)
{
    const Params::Settings second_battery = {
        {"BATT2_MONITOR", 3}, {"BATT2_VOLT_PIN", 3}, {"BATT2_VOLT_MULT", 10}, {"BATT2_CAPACITY", 5000}};
    // Must be set before Radio is made, as its constructor reads the battery: 1.48 V x 10 = 14.8
    // V.
    analog_in().set_voltage(3, 1.48f);
    Radio& radio = Bench::keep<Radio>(10, second_battery);
    auto words = radio.words(600);
    EXPECT_EQ(words.at(0x5008).back(), 148U) << "14.8 V, and neither current nor charge is measured";
    EXPECT_EQ(words.at(0x5003).back(), 166U | 27 << 9 | 2500 << 17);
    words[0x5007].resize(5);
    EXPECT_EQ(words[0x5007], (std::vector<uint32_t>{12, 4 << 24 | 10000, 5 << 24 | 5000, 6 << 24 | 3, 1 << 24 | 12}));
}

TEST(Passthrough, AnswersOnlyAFreshPollOfItsOwnIds)
{
    Radio& radio = Bench::keep<Radio>(10);
    run_for(2s);
    EXPECT_EQ(radio.poll(0x22), Bytes{});
    // Its own poll is followed at once by one for another sensor, so an answer would come too late
    // and is not sent.
    EXPECT_EQ(radio.exchange({0x7E, 0x1B, 0x7E, 0x22}), Bytes{});
    const auto words = radio.words(100, 0x67);
    EXPECT_TRUE(words.contains(0x5006));
    EXPECT_FALSE(words.contains(0x0800));

    QX_Frsky_SPort::get_singleton()->sport_telemetry_push(0x22, 0x10, 0x5100, -7);
    EXPECT_EQ(radio.poll(0x22), sport_frame(0x10, 0x5100, -7));
}

TEST(Passthrough, SendsTextsInChunksWithTheSeverityInTheLast)
{
    Radio& radio = Bench::keep<Radio>(10);
    // Drains the texts queued at the start, so that what comes next is the test's own.
    radio.words(400);
    telemetry::queue_status_text(MAV_SEVERITY_NOTICE, "Leak!");
    // Each chunk is sent four times. The severity is spread over the top bits of the last chunk's
    // lower three bytes: NOTICE is 5, binary 101, which sets 0x80 and 0x800000.
    EXPECT_EQ(radio.words(100)[0x5000], (std::vector<uint32_t>{0x4C65616B, 0x4C65616B, 0x4C65616B, 0x4C65616B,
                                                               0x21800080, 0x21800080, 0x21800080, 0x21800080}));
    telemetry::queue_status_text(MAV_SEVERITY_CRITICAL, "Leak");
    telemetry::queue_status_text(MAV_SEVERITY_INFO, std::string(55, 'A').c_str());
    // The word Leak fills a chunk exactly, so an empty one follows to carry CRITICAL, 2, as
    // 0x8000. The 55 letters are cut to 50: twelve full chunks, which chunks() joins into one, and
    // a last one with two letters.
    EXPECT_EQ(radio.chunks(400), (std::vector<uint32_t>{0x4C65616B, 0x00008000, 0x41414141, 0x41418000 | 0x00800000}));
}

TEST(Passthrough, HandsItsPacketsToAnotherLink)
{
    Bench& bench = Bench::keep<Bench>(-1);
    std::array<sport_packet_t, 15> packets;
    uint8_t count = 0;
    util().set_soft_armed(true);
    EXPECT_FALSE(QX_Frsky_Telem::get_telem_data(packets.data(), count, 15));
    util().set_soft_armed(false);
    ASSERT_TRUE(QX_Frsky_Telem::get_telem_data(packets.data(), count, 15));
    EXPECT_EQ(count, 10);
    EXPECT_EQ(packets[1].data, 850U | 475 << 11);
    EXPECT_TRUE(scheduler().threads_created.empty());

    // An unknown command, whose acknowledgement is offered twice.
    QX_Frsky_SPort_Passthrough& passthrough = *QX::frsky_passthrough_telem();
    EXPECT_FALSE(passthrough.set_telem_data(0x10, 0, 0));
    // The bytes are sequence 0, length 3, message 76 and the payload 1, 0, 0. The second packet
    // has sequence 1 and the checksum, the sum of the bytes before it: 0 + 3 + 76 + 1 + 1 = 81.
    // The 85 in the reply is formed the same way.
    EXPECT_TRUE(passthrough.set_telem_data(0x31, 3 << 8, 76 | 1 << 8));
    EXPECT_TRUE(passthrough.set_telem_data(0x30, 81 << 8 | 1, 0));
    bench.exchange({}, 50ms);
    telemetry::serve_radio_requests();
    std::vector<Bytes> replies;
    for (int round = 0; round < 6; round++) {
        QX_Frsky_Telem::get_telem_data(packets.data(), count, 15);
        if (const sport_packet_t& last = packets[count - 1]; last.frame == 0x32) {
            replies.push_back(little(2, {last.appid}) + little(4, {last.data}));
        }
    }
    const Bytes first{0, 3, 77, 1, 0, 3}, second{1, 85, 0, 0, 0, 0};
    EXPECT_EQ(replies, (std::vector{first, first, second, second}));
}

struct Guarded {
    QX_HAS_PARAMS(Guarded);
    QX_ParamInt16 id;
};
QX_PARAM_TABLE(Guarded) = {QX_PARAM(1, "ID", id, 0).guarded(), QX_PARAM_END};

TEST(MAVlite, ReadsAndWritesParameters)
{
    Radio& radio = Bench::keep<Radio>(10);
    Guarded device;
    radio.params.add("DEV_", device);

    const Bytes longest = ascii("FRSKY_DNLINK1_ID");
    EXPECT_EQ(radio.ask(20, longest), mavlite_packets(22, real(20) + longest));
    // The answer carries the value now held, not the one asked for: an integer parameter cuts
    // 4500.7 to 4500. A denied write is likewise answered with the old value.
    EXPECT_EQ(radio.ask(23, real(4500.7f) + ascii("BATT_CAPACITY")),
              mavlite_packets(22, real(4500) + ascii("BATT_CAPACITY")));
    EXPECT_TRUE(radio.params.stored("BATT_CAPACITY"));

    EXPECT_EQ(radio.ask(23, real(7) + ascii("DEV_ID")), mavlite_packets(22, real(0) + ascii("DEV_ID")));
    EXPECT_EQ(radio.texts.last(), "Param write denied (DEV_ID)");
    radio.params.set("BRD_OPTIONS", 4);
    EXPECT_EQ(radio.ask(23, real(8) + ascii("DEV_ID")), mavlite_packets(22, real(8) + ascii("DEV_ID")));
    EXPECT_EQ(radio.ask(23, real(40000) + ascii("DEV_ID")), mavlite_packets(22, real(32767) + ascii("DEV_ID")));
    QX_Param::set_value_check(device.id, [](float value) { return value >= 0; });
    radio.texts.clear();
    EXPECT_EQ(radio.ask(23, real(-5) + ascii("DEV_ID")), mavlite_packets(22, real(32767) + ascii("DEV_ID")));
    EXPECT_EQ(radio.texts.last(), "Param write denied (DEV_ID)");

    EXPECT_TRUE(radio.ask(20, ascii("NOPE")).empty());
    EXPECT_EQ(radio.texts.last(), "Param read failed (NOPE)");

    radio.texts.clear();
    // A value that is not finite changes nothing and, unlike a denied write, raises no text.
    for (const float refused : {NAN, INFINITY, -INFINITY}) {
        EXPECT_EQ(radio.ask(23, real(refused) + ascii("BATT_CAPACITY")),
                  mavlite_packets(22, real(4500) + ascii("BATT_CAPACITY")))
            << refused;
    }
    EXPECT_EQ(radio.params.get("BATT_CAPACITY"), 4500);
    EXPECT_TRUE(radio.texts.empty());
}

TEST(MAVlite, DropsWhatIsDamagedShortOrNotForIt)
{
    Radio& radio = Bench::keep<Radio>(10);
    const std::vector<Bytes> good = mavlite_packets(23, real(1) + ascii("BATT_CAPACITY"));
    std::vector<Bytes> corrupt = good;
    corrupt[0][3] ^= 1;

    // Here "a missing parameter" announces two values and brings one. No case may leave a reply or
    // a text, and the good message afterwards shows that the parser has recovered.
    const std::pair<const char*, Bytes> CASES[] = {
        {"a gap", sport_uplink({good[0], good[2], good[3]})},
        {"a wrong checksum", sport_uplink(corrupt)},
        {"another sensor", sport_uplink(good, 0x8E)},
        {"another frame", sport_uplink(good, 0x0D, 0x31)},
        {"too long", sport_uplink(mavlite_packets(20, Bytes(32, 'A')))},
        {"half a value", sport_uplink(mavlite_packets(23, {0, 0}))},
        {"a missing parameter", sport_uplink(mavlite_packets(76, Bytes{1, 0, 2} + real(0)))},
        {"eight parameters", sport_uplink(mavlite_packets(76, Bytes{1, 0, 8} + Bytes(28)))},
    };
    radio.texts.clear();
    for (const auto& [what, uplink] : CASES) {
        EXPECT_TRUE(radio.ask(uplink).empty()) << what;
    }
    EXPECT_TRUE(radio.texts.empty());

    radio.exchange(sport_uplink(good), 100ms);
    EXPECT_EQ(radio.params.get("BATT_CAPACITY"), 10000) << "only the main thread acts";
    telemetry::serve_radio_requests();
    EXPECT_EQ(radio.params.get("BATT_CAPACITY"), 1);
}

TEST(MAVlite, QueuesAllOfAMessageOrNone)
{
    ObjectBuffer_TS<sport_packet_t> queue(8);
    // A message takes its length plus 3 bytes, five to a packet: 7 needs two packets and 31 needs
    // seven. Together they exceed the eight places, so the second is refused and none of it is
    // queued.
    EXPECT_TRUE(QX_Frsky_MAVlite_MAVliteToSPort::process(queue, {.msgid = 22, .length = 7}));
    EXPECT_FALSE(QX_Frsky_MAVlite_MAVliteToSPort::process(queue, {.msgid = 22, .length = 31}));
    EXPECT_EQ(queue.available(), 2U);
}

} // namespace
