// MSP and HoTT.

#include "accessories/osd/osd.h"
#include "accessories/telemetry/hott/hott.h"
#include "accessories/telemetry/msp/framing.h"
#include "accessories/telemetry/msp/msp.h"
#include "accessories/telemetry/test/bench.h"
#include "core/common/firmware_version.h"
#include "core/internal_error/internal_error.h"
#include "sensors/inertial/airspeed/airspeed.h"
#include "sensors/inertial/compass/test/bench.h"
#include "sensors/positioning/minor/rssi.h"
#include "sensors/positioning/rangefinder/rangefinder.h"

using namespace test;

namespace {

constexpr int GENERIC = 32;
constexpr int DJI = 33;

// Plays the display end of an MSP port on the given protocol number, with the QX_MSP under test
// initialised and run for 15 ms.
struct Goggles : Bench {
    explicit Goggles(int protocol) : Bench(protocol)
    {
        params.add("MSP", msp);
        msp.init();
        run_for(15ms);
    }

    /// The payload of a sound reply.
    Bytes ask(uint8_t command)
    {
        const Bytes reply = exchange(msp_v1('<', command), 10ms);
        // The fourth byte is the payload length and the payload starts at the sixth. A missing
        // reply throws here.
        const Bytes payload = slice(reply, 5, reply.at(3));
        EXPECT_EQ(reply, msp_v1('>', command, payload));
        return payload;
    }

    QX_MSP msp;
};

TEST(MspFraming, AnswersInTheFramingOfTheRequest)
{
    Goggles& peer = Bench::keep<Goggles>(GENERIC);
    // Written out in full, which also checks msp_v1: 3 ^ 1 ^ 0 ^ 1 ^ 42 is 29 hex.
    EXPECT_EQ(peer.exchange({'$', 'M', '<', 0, 1, 1}), (Bytes{'$', 'M', '>', 3, 1, 0, 1, 42, 0x29}));
    EXPECT_EQ(peer.exchange(msp_v2('<', 1, {9})), msp_v2('>', 1, {0, 1, 42}));
    EXPECT_EQ(peer.exchange(msp_tunnelled('<', 1)), msp_tunnelled('>', 1, {0, 1, 42}));
    EXPECT_EQ(peer.exchange(msp_tunnelled('<', 0x1234, {1, 2})), msp_tunnelled('>', 0x1234));
    // A payload of 192 bytes is still accepted; the next test shows 193 ignored.
    EXPECT_EQ(peer.exchange(msp_v1('<', 6, Bytes(192))), msp_v1('>', 6));
    for (const uint8_t needs_a_display : {10, 84, 105, 106}) {
        // These are refused with '!' rather than left unanswered. The DJI tests create a QX_OSD
        // and get replies to 10, 84 and 106.
        EXPECT_EQ(peer.exchange(msp_v1('<', needs_a_display)), msp_v1('!', needs_a_display));
    }
}

TEST(MspFraming, IsSilentToBadFramesAndRecovers)
{
    Goggles& peer = Bench::keep<Goggles>(GENERIC);
    // Flips one bit of the last byte, the check, and leaves the rest intact.
    const auto damaged = [](Bytes frame) { return frame.back() ^= 1, frame; };
    // The entries break an outer or an inner check, end a tunnelled frame before its check, exceed
    // the payload limit, use the reply direction, set a flag, or name a command that gets no
    // reply.
    const Bytes UNANSWERED[] = {
        damaged(msp_v1('<', 1)),        damaged(msp_v2('<', 1)),
        damaged(msp_tunnelled('<', 1)), msp_v1('<', 255, damaged(slice(msp_v2('<', 1), 3))),
        msp_v1('<', 255, Bytes(5)),     msp_v1('<', 1, Bytes(193)),
        msp_v2('<', 1, Bytes(193)),     msp_v1('>', 1),
        msp_v2('<', 1, {}, 1),          msp_v2('<', 0x1F07),
        msp_v2('<', 0x1F02, Bytes(9)),
    };
    for (const Bytes& frame : UNANSWERED) {
        // A good request follows each bad frame directly, so the single reply shows both the
        // silence and that the parser found its place again.
        EXPECT_EQ(peer.exchange(frame + msp_v1('<', 2)), msp_v1('>', 2, ascii("QWIX")))
            << testing::PrintToString(frame);
    }
}

TEST(MspFraming, SendsLongFramesWholeOrNotAtAll)
{
    MemoryPort& line = serial(2);
    MSP::msp_port_s port{.uart = &line};
    Bytes payload(300, 0x11);
    MSP::msp_packet_s packet{.payload = {payload.data(), payload.data() + 300}, .command = 101};

    // One frame is 3 + 1 + 1 + 2 + 300 + 1 = 308 bytes, so 615 is one short of two and the second
    // must not be started.
    line.limit_tx(615);
    EXPECT_EQ(msp_serial_encode(&port, &packet, MSP::MSP_V1), 308U);
    EXPECT_EQ(msp_serial_encode(&port, &packet, MSP::MSP_V1), 0U);
    // A length byte of 255 announces a 16-bit length after the command: 2C 01 is 300. The payload
    // is an even number of equal bytes and cancels out of the XOR.
    EXPECT_EQ(line.take_sent(), (Bytes{'$', 'M', '>', 255, 101, 0x2C, 1} + payload + Bytes{255 ^ 101 ^ 0x2C ^ 1}));

    MSP::sbuf_s three_bytes{payload.data(), payload.data() + 3};
    // Four bytes do not fit into three: the write must leave the buffer untouched and raise the
    // internal error.
    sbuf_write_u32(&three_bytes, 0);
    EXPECT_EQ(payload[0], 0x11);
    EXPECT_TRUE(QX::internalerror().has(QX_InternalError::error_t::flow_of_ctrl));
}

TEST(Msp, ReportsTheVehiclesState)
{
    Goggles& peer = Bench::keep<Goggles>(GENERIC);
    // Command 110 is refused until a QX_RSSI exists; the table below then expects an answer to it.
    EXPECT_EQ(peer.exchange(msp_v1('<', 110)), msp_v1('!', 110));
    EXPECT_EQ(peer.ask(247), little(2, {1900}) + (Bytes{1, 0, 0, 0, 0, 0, 0}));
    QX_RSSI rssi;
    Bench::set_clock();
    EXPECT_EQ(peer.ask(247), little(2, {2024}) + (Bytes{2, 29, 12, 34, 56}) + little(2, {792}));

    const Bytes firmware = ascii(QX::fwversion().fw_string);
    // Units differ between replies: 166 is in tenths of a volt and 1660 in hundredths, and 108
    // gives roll and pitch in tenths of a degree but the heading in whole degrees.
    const std::pair<uint8_t, Bytes> REPLIES[] = {
        {3, {4, 2, 0}},
        {4, ascii("QWIX") + Bytes(4) + Bytes{uint8_t(firmware.size())} + firmware},
        {5, ascii("Jan 01 198000:00:00") + ascii(QX::fwversion().fw_hash_str)},
        {150, Bytes(16) + Bytes{1, 1, 0, 0, 0, 0}},
        {107, little(2, {50, 126}) + Bytes{1}},
        {108, little(2, {-100, 50, 270})},
        {109, little(4, {-300}) + little(2, {100})},
        {110, Bytes{166} + little(2, {2500, 0, 1250, 1660})},
        {130, Bytes{4} + little(2, {10000}) + Bytes{166} + little(2, {2500, 1250}) + Bytes{0} + little(2, {1660})},
        {160, ascii("0123456789ab")},
    };
    for (const auto& [command, payload] : REPLIES) {
        EXPECT_EQ(peer.ask(command), payload) << int(command);
    }
    // The parameter takes precedence over the cell count of 4 expected above.
    peer.params.set("MSP_OSD_NCELLS", 6);
    // This option starts the pushing on a DJI port, so the silence that follows is due to the
    // protocol.
    peer.params.set("MSP_OPTIONS", 1);
    EXPECT_EQ(peer.ask(130).at(0), 6);
    EXPECT_EQ(peer.exchange({}, 1s), Bytes{}) << "only a DJI port pushes";
}

TEST(Msp, PassesOnSensorMessagesUnlessTheyAreShort)
{
    Goggles& peer = Bench::keep<Goggles>(GENERIC);
    RangeFinder& rangefinder = Bench::keep<RangeFinder>();
    peer.params.add("RNGFND", rangefinder);
    peer.params.add("BARO", peer.baro);
    peer.params.set("RNGFND1_TYPE", 32);
    rangefinder.init(Rotation::PITCH_270);
    peer.baro.handle_msp({});
    peer.baro.init();

    const std::pair<uint16_t, Bytes> MESSAGES[] = {
        {0x1F01, Bytes{255} + little(4, {2340})},
        {0x1F03, Bytes(7) + Bytes{3, 5} + Bytes(43)},
        {0x1F05, Bytes(5) + real(123456) + little(2, {-150})},
    };
    const auto readings_after = [&](size_t missing_bytes) {
        for (const auto& [command, payload] : MESSAGES) {
            // Cuts the end off the payload while the frame itself stays valid, so the refusal can
            // only come from the payload's length.
            peer.exchange(msp_v2('<', command, slice(payload, 0, payload.size() - missing_bytes)));
        }
        rangefinder.update();
        peer.baro.update();
        return std::tuple<int, int, float, float>(rangefinder.distance_cm_orient(Rotation::PITCH_270),
                                                  peer.gps.num_sats(), peer.baro.get_pressure(),
                                                  peer.baro.get_temperature());
    };
    // The short messages go first, while the readings still have their starting values. After full
    // ones, a wrongly accepted short message could go unnoticed.
    EXPECT_EQ(readings_after(1), std::tuple(0, 12, 0.0f, 0.0f));
    EXPECT_EQ(readings_after(0), std::tuple(234, 5, 123456.0f, -1.5f));
}

TEST(Msp, PassesOnCompassAndWaterSpeedMessagesUnlessTheyAreShort)
{
    Goggles& peer = Bench::keep<Goggles>(GENERIC);
    Surroundings& surroundings = Bench::keep<Surroundings>();
    Compass& compass = Bench::keep<Compass>(surroundings);
    QX_Airspeed& water_speed = Bench::keep<QX_Airspeed>();
    peer.params.add("COMPASS_", compass, CompassBench::PARAMETER_KEY);
    peer.params.add("ARSPD", water_speed);
    peer.params.set({{"ARSPD_TYPE", 14}, {"ARSPD_OFFSET", 0}});
    water_speed.init();

    // Instance 0; 4 ms; the field in milligauss, or the differential pressure in pascals and 12.5 degrees.
    const Bytes field = Bytes{0} + little(4, {4}) + little(2, {210, -20, 450});
    const Bytes pressure = Bytes{0} + little(4, {4}) + real(30) + little(2, {1250});
    // This full message precedes init and must leave no field behind, as the zero vector expected
    // below shows.
    peer.exchange(msp_v2('<', 0x1F04, field));
    compass.init();

    const auto readings_after = [&](size_t missing_bytes) {
        peer.exchange(msp_v2('<', 0x1F04, slice(field, 0, field.size() - missing_bytes)) +
                      msp_v2('<', 0x1F06, slice(pressure, 0, pressure.size() - missing_bytes)));
        compass.read();
        water_speed.update(false);
        float temperature_c = 0;
        static_cast<void>(water_speed.get_temperature(temperature_c));
        return std::tuple(compass.get_field(0), water_speed.get_differential_pressure(), temperature_c);
    };
    EXPECT_EQ(readings_after(1), std::tuple(Vector3f(), 0.0f, 0.0f));
    EXPECT_EQ(readings_after(0), std::tuple(Vector3f(210, -20, 450), 30.0f, 12.5f));
}

TEST(MspDji, PushesWhatItHasAndStillHearsASlowRequest)
{
    Goggles& peer = Bench::keep<Goggles>(DJI);
    QX_Notify::flags.armed = QX_Notify::flags.ekf_bad = true;
    EXPECT_EQ(peer.ask(2), ascii("BTFL"));
    // Two flags are raised above, and two bits, 0 and 4, are set in the seventh byte.
    EXPECT_EQ(peer.ask(101), Bytes(6) + Bytes{0x11} + Bytes(9) + (Bytes{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(peer.exchange({}, 1s), Bytes{});

    peer.params.set("MSP_OPTIONS", 1);
    Bytes stream;
    for (const uint8_t byte : msp_v1('<', 3)) {
        // The six bytes of the request are spread over three seconds, with pushed frames going out
        // between them.
        stream = stream + peer.exchange({byte}, 500ms);
    }
    std::map<int, int> counts;
    // A frame is its payload plus six bytes: three leading characters, length, command and check.
    for (size_t at = 0; at < stream.size(); at += stream.at(at + 3) + 6U) {
        counts[stream.at(at + 4)]++;
    }
    // Over three seconds the counts give rates: 15 is five a second and 3 is one a second. The
    // single command 3 is the reply to the slow request.
    EXPECT_EQ(counts, (std::map<int, int>{{3, 1}, {101, 6}, {107, 12}, {108, 15}, {109, 12}, {130, 6}, {247, 3}}));
}

TEST(MspDji, GivesTheDisplaysLayoutAndBlinksWhatIsWrong)
{
    QX_OSD& osd = Bench::keep<QX_OSD>();
    // Column 3 of row 2 is sent as 2115: 2 * 32 + 3, plus 2048 to mark the item as shown.
    osd.screens[0].items[1] = osd.screens[0].items[7] = {true, 3, 2};
    Goggles& peer = Bench::keep<Goggles>(DJI);
    const auto layout = [](int voltage, int mode) {
        return Bytes{1, 0, 1, 0, 0, 0, 0, 58, 0, 0} + little(2, {0, voltage, 0, 0, 0, 0, 0, mode}) + Bytes(100) +
               Bytes{24} + Bytes(48) + Bytes{2, 0, 0, 0, 0, 8, 2, 16, 8, 2, 0, 0, 1, 1, 0};
    };
    QX_Notify::flags.battery_failsafe = true;
    EXPECT_EQ(peer.ask(84), layout(2115, 0));
    run_for(700ms);
    // A blinking item is hidden by sending position 0, and the two items take turns.
    EXPECT_EQ(peer.ask(84), layout(0, 2115));

    // Latitude and longitude are in units of 1e-7 degrees, so these are -35.123456 and 149.25.
    EXPECT_EQ(peer.ask(106), (Bytes{2, 12}) + little(4, {-351'234'560, 1'492'500'000}) + little(2, {-3, 200, 9000}));
    peer.gps.set_force_disable_gps(true);
    // The satellite count is still given, while the fix and the 14 bytes after the count go to
    // zero.
    EXPECT_EQ(peer.ask(106), (Bytes{0, 12}) + Bytes(14));
}

TEST(MspDji, ScrollsTheStatusTextThenShowsTheWind)
{
    QX_OSD& osd = Bench::keep<QX_OSD>();
    Goggles& peer = Bench::keep<Goggles>(DJI);
    run_for(3s);
    peer.notify.send_text("Leak\tdetected");
    std::string first_letters;
    // The window shows 11 of the text's 13 characters, so there are three positions to scroll
    // through. Letters are raised and the tab becomes a space.
    EXPECT_EQ(peer.ask(10), ascii("LEAK DETECT"));
    for (int step = 0; step < 16; step++, run_for(190ms)) {
        // Sampled every 190 ms, the window rests at either end and passes quickly over the middle
        // position, both on the way there and on the way back.
        first_letters += char(peer.ask(10).at(0));
    }
    EXPECT_EQ(first_letters, "LLLLLLEAAAAAAELL");

    run_for(10s);
    // From here on the replies are filled with zeros to 15 bytes, of which an arrow takes three in
    // UTF-8.
    EXPECT_EQ(peer.ask(10), ascii("      ") + Bytes(9));
    osd.settings.shows_wind = true;
    EXPECT_EQ(peer.ask(10), ascii(" ---m/s") + Bytes(8));
    peer.ahrs.wind_ms = {3, 0, 0};
    EXPECT_EQ(peer.ask(10), ascii(" 3m/s\u2192") + Bytes(7)) << "north is to the right";
    osd.settings.units = QX_OSD::Units::IMPERIAL;
    osd.settings.options = 2;
    // 3 m/s is 9.8 ft/s, shown as 10, and option 2 turns the arrow round.
    EXPECT_EQ(peer.ask(10), ascii(" 10f/s\u2190") + Bytes(6));
}

struct HottReceiver : Bench {
    HottReceiver() : Bench(27)
    {
        hott.init();
        run_for(5ms);
        // One wire carries both directions, so everything sent comes back as input and must not be
        // taken for a poll.
        port.on_write = [this](std::span<const uint8_t> echo) { port.feed(echo); };
    }

    /// The answer, without its checksum.
    Bytes poll(uint8_t sensor)
    {
        const Bytes answer = exchange({0x80, sensor}, 100ms);
        const Bytes packet = slice(answer, 0, 44);
        // What follows the 44 bytes must be exactly one byte, the low eight bits of their sum.
        EXPECT_EQ(slice(answer, 44), Bytes{uint8_t(std::accumulate(packet.begin(), packet.end(), 0))});
        return packet;
    }

    QX_Hott_Telem hott;
};

TEST(Hott, AnswersAsThreeSensors)
{
    HottReceiver& receiver = Bench::keep<HottReceiver>();
    Bench::set_clock();
    // A position is degrees times 100 plus minutes, then the fraction: 35.123456 degrees is 35
    // degrees 7.4074 minutes, sent as 3507 and 4074. Altitude is offset by 500 and climb by 30000,
    // so -3 m is 497 and 100 cm/s is 30100.
    EXPECT_EQ(receiver.poll(0x8A),
              (Bytes{0x7C, 0x8A, 0, 0xA0, 0, 0, 45, 7, 0, 1} + little(2, {3507, 4074}) + Bytes{0} +
               little(2, {14915, 0, 50, 497, 30100}) + Bytes{123, 12, '4', 153, 0, 0, 25, 12, 34, 56, 0} +
               little(2, {2000}) + Bytes{150, 0, 0, '4', 1, 0x7D}));
    EXPECT_EQ(receiver.poll(0x8E), (Bytes{0x7C, 0x8E, 0, 0xE0} + Bytes(16) + little(2, {166, 0}) + Bytes{20, 0} +
                                    little(2, {497, 125, 166, 250, 30100}) + Bytes{123, 0, 0, 0, 0, 7, 0, 0x7D}));
    // The last three of these values are the climb over one, three and ten seconds: 100, 300 and
    // 1000 cm above the offset.
    EXPECT_EQ(receiver.poll(0x89),
              (Bytes{0x7C, 0x89, 0, 0x90, 0} + little(2, {497, 500, 497, 30100, 30300, 31000}) + Bytes(7) +
               ascii("DISARM") + Bytes{0} + ascii("CK:FAIL") + Bytes{0, 0, 0, 135, 1, 0x7D}));

    util().set_soft_armed(true);
    receiver.ahrs.location.alt = 150;
    const Bytes vario = receiver.poll(0x89);
    // An altitude of 1.5 m is rounded to 2 and gives 502. It is also the new maximum, while the
    // minimum keeps the 497 of the earlier poll.
    EXPECT_EQ(slice(vario, 5, 6), little(2, {502, 502, 497}));
    EXPECT_EQ(slice(vario, 24, 14), ascii("ARMED") + Bytes(9));

    // A further byte after the request, an address that none of the three sensors has, and a wrong
    // first byte must all go unanswered.
    for (const Bytes& not_for_us : {Bytes{0x80, 0x89, 0x7C}, Bytes{0x80, 0x8D}, Bytes{0x7F, 0x89}}) {
        EXPECT_EQ(receiver.exchange(not_for_us, 100ms), Bytes{});
    }
}

} // namespace
