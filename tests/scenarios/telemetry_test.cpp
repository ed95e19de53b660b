/*
 * Plays the device at the far end of a simulated serial port and checks what the vehicle tells it
 * and does for it. The port's protocol is chosen by a SERIALn_PROTOCOL parameter given to the
 * Dive; bytes then go in and come out through converse(), on which the polling and Mavlite helpers
 * build. Depths are compared with the simulated hull's own, and effects on the vehicle are read
 * back over MAVLink or from the simulation. The last test uses no such port and works over MAVLink
 * and an on-screen display object.
 */
#include "accessories/osd/osd.h"
#include "accessories/telemetry/test/peers.h"
#include "mavlink/messages/gps_raw_int.h"
#include "mavlink/messages/osd_param_config.h"
#include "mavlink/messages/osd_param_config_reply.h"
#include "mavlink/messages/param_request_read.h"
#include "mavlink/messages/param_value.h"
#include "tests/support/dive.h"
#include "tests/support/platform.h"

#include <algorithm>

using namespace test;

namespace {

constexpr uint8_t PORT = 2;

// Output from before the request is thrown away first, so the result holds only what was sent
// during the wait. An empty request just listens.
Bytes converse(Dive& dive, const Bytes& request, Duration wait = 15ms, uint8_t port = PORT)
{
    serial(port).take_sent();
    serial(port).feed(request);
    dive.run(wait);
    return serial(port).take_sent();
}

SportAnswer poll(Dive& dive, uint8_t sensor)
{
    return SportAnswer::parse(converse(dive, {0x7E, sensor}));
}

/// The last value of each appid that so many polls bring.
std::map<int, uint32_t> poll_words(Dive& dive, uint8_t sensor, int polls)
{
    // A later answer overwrites an earlier one with the same appid. An appid that never came is
    // missing from the map, so the tests' at() throws instead of comparing a made-up zero.
    std::map<int, uint32_t> words;
    while (polls-- > 0) {
        const SportAnswer answer = poll(dive, sensor);
        words[answer.appid] = answer.data;
    }
    return words;
}

// The reply comes piecemeal in answers to later polls, mixed with ordinary telemetry: only frames
// 0x32 belong to it. Fifty polls of 15 ms give the vehicle 750 ms to finish.
std::vector<Bytes> ask_over_mavlite(Dive& dive, uint8_t id, const Bytes& payload)
{
    converse(dive, sport_uplink(mavlite_packets(id, payload)), 100ms);
    std::vector<Bytes> packets;
    for (int polls = 0; polls < 50; polls++) {
        if (const SportAnswer answer = poll(dive, 0x1B); answer.frame == 0x32) {
            packets.push_back(answer.mavlite_packet());
        }
    }
    return packets;
}

/// Takes the vehicle, which knows its position, to about 3.5 m, and gives its true depth.
double submerge(Dive& dive)
{
    dive.arm();
    dive.hold_depth(3.5);
    return dive.hull().depth_m();
}

TEST(Telemetry, FrSkyDShowsTheDepthAsANegativeAltitude)
{
    Dive dive({{"SERIAL2_PROTOCOL", 3}}, {.gnss = true});
    const double depth_m = submerge(dive);
    const std::map<int, int> items = d_items(converse(dive, {}, 1100ms));
    // The value is in whole metres: at 3.5 m the expectation is -3.0, and 0.8 either way lets only
    // -3 pass. The cast restores the sign of the 16-bit field.
    EXPECT_NEAR(int16_t(items.at(0x10)), 0.5 - depth_m, 0.8);
    EXPECT_EQ(items.at(0x21), 0);
    EXPECT_EQ(items.at(0x02), 2);
    EXPECT_NEAR(items.at(0x39), 160, 1);
    EXPECT_EQ(items.at(0x23), 'N');
}

TEST(Telemetry, SPortShowsTheDepthInSignedCentimetres)
{
    Dive dive({{"SERIAL2_PROTOCOL", 4}}, {.gnss = true});
    const double depth_m = submerge(dive);
    EXPECT_NEAR(int32_t(poll_words(dive, 0x00, 4).at(0x010F)), -100 * depth_m, 40);
    EXPECT_LT(int32_t(poll_words(dive, 0x83, 10).at(0x082F)), -200);
    EXPECT_NEAR(poll_words(dive, 0x22, 3).at(0x021F), 1600, 10);
}

TEST(Telemetry, PassthroughCarriesTheStateAndTheStatusTexts)
{
    Dive dive({{"SERIAL2_PROTOCOL", 10}}, {.gnss = true, .sounder = true});
    const double depth_m = submerge(dive);
    const std::map<int, uint32_t> words = poll_words(dive, 0x1B, 1200);
    // The mask keeps the low five bits and bit 8, so the word's other fields cannot upset the
    // comparison.
    EXPECT_EQ(words.at(0x5001) & 0x11F, 0x100U | 3) << "armed, in ALT_HOLD";
    EXPECT_NEAR(words.at(0x5001) >> 19 & 0x7F, 31, 8) << "about half throttle";
    EXPECT_TRUE(words.at(0x5004) >> 24 & 1) << "below home";
    // The field counts tenths of a metre without a sign, so 3.5 m reads 35; the bit checked above
    // carries the direction.
    EXPECT_NEAR(words.at(0x5004) >> 14 & 0x3FF, 10 * depth_m, 4);
    EXPECT_NEAR(words.at(0x5006) & 0x7FF, 900, 10) << "level";
    EXPECT_NE(words.at(0x5006) >> 21, 0U) << "the range to the bottom";

    dive.board().set_leak(true);
    std::string text;
    for (uint32_t polls = 0, last = 0; polls < 400; polls++) {
        // A text word may be sent several times running, so it is taken only when it differs from
        // the one before. The exchange runs only for appid 0x5000, which keeps other words from
        // resetting that memory.
        if (const SportAnswer answer = poll(dive, 0x1B);
            answer.appid == 0x5000 && std::exchange(last, answer.data) != answer.data) {
            // Four characters travel in a word, the first in the top byte; the mask clears the top
            // bit of each, which is not part of the character.
            const Bytes characters = big(4, {answer.data & 0x7F7F7F7F});
            text.append(characters.begin(), characters.end());
        }
    }
    EXPECT_NE(text.find("Leak Detected"), std::string::npos) << text;
}

TEST(Telemetry, MavliteSetsAParameterAndCommandsTheVehicle)
{
    Dive dive({{"SERIAL2_PROTOCOL", 10}});
    const Bytes setting = real(250) + ascii("PILOT_SPEED_UP");
    EXPECT_EQ(ask_over_mavlite(dive, 23, setting), mavlite_packets(22, setting));
    mavlink_param_request_read_t request{.target_system = 1, .target_component = 1, .param_index = -1};
    mavlink::set_text(request.param_id, "PILOT_SPEED_UP");
    // The echo alone would not prove that the parameter changed, so it is read again over the
    // other link.
    dive.send(request);
    EXPECT_EQ(dive.next<mavlink_param_value_t>().param_value, 250);

    // Parameters left out of the braces are zero, yet three are always sent, as the count byte
    // says. The answer repeats the command, low byte first, followed by the result.
    const auto expect_result = [&](uint16_t command, std::array<float, 3> p, uint8_t result) {
        EXPECT_EQ(ask_over_mavlite(dive, 76, little(2, {command}) + Bytes{3} + real(p[0]) + real(p[1]) + real(p[2])),
                  mavlite_packets(77, little(2, {command}) + Bytes{result}))
            << command << " " << p[0];
    };
    expect_result(176, {2}, 0);
    expect_result(176, {77}, 4);
    expect_result(176, {NAN}, 4);
    EXPECT_EQ(dive.mode(), control_mode_t::ALT_HOLD);
    expect_result(207, {1}, 0);
    expect_result(207, {-1}, 4);
    // Read after the refused -1, so it also shows that the refusal left the accepted 1 in place.
    EXPECT_EQ(dive.param("FENCE_ENABLE"), 1);
    expect_result(207, {0}, 0);
    expect_result(241, {1, 0, 1}, 4);
    expect_result(241, {0, 0, 1}, 0);
    EXPECT_TRUE(dive.heard("Barometer calibration complete"));

    dive.arm();
    // The same request was accepted a moment ago; only arming has changed.
    expect_result(241, {0, 0, 1}, 2);
    expect_result(246, {1}, 4);
    EXPECT_EQ(scheduler().reboots, 0U);
    dive.disarm();
    converse(dive, sport_uplink(mavlite_packets(76, Bytes{246, 0, 1} + real(1))), 1s);
    EXPECT_EQ(scheduler().reboots, 1U);
}

TEST(Telemetry, MavliteIsToldThatTheDepthSensorKeepsItsSurfaceUnderWater)
{
    Dive dive({{"SERIAL2_PROTOCOL", 10}}, {.gnss = true});
    submerge(dive);
    const float surface_pa = dive.param("BARO2_GND_PRESS");
    // Held before disarming, so that the hull is still under water when the calibration is asked
    // for.
    dive.hull().set_held(true);
    dive.disarm();
    dive.forget();
    const Bytes calibration = little(2, {241}) + Bytes{3} + real(0) + real(0) + real(1);
    EXPECT_EQ(ask_over_mavlite(dive, 76, calibration), mavlite_packets(77, little(2, {241}) + Bytes{1}));
    EXPECT_TRUE(dive.heard("Depth sensor under water: reference kept"));
    EXPECT_FALSE(dive.heard("Barometer calibration complete"));
    EXPECT_EQ(dive.param("BARO2_GND_PRESS"), surface_pa);
}

TEST(Telemetry, MspHottAndNmeaShowTheDepthTogether)
{
    Dive dive({{"SERIAL2_PROTOCOL", 32}, {"SERIAL5_PROTOCOL", 27}, {"SERIAL6_PROTOCOL", 20}}, {.gnss = true});
    const double depth_m = submerge(dive);

    using Framing = Bytes (*)(char, const Bytes&);
    // The plus turns each lambda into a plain function pointer; three different closure types
    // could not share one initializer list.
    for (const Framing framed : {+[](char way, const Bytes&data) { return msp_v1(way, 109, data); },
                                 +[](char way, const Bytes&data) { return msp_v2(way, 109, data); },
                                 +[](char way, const Bytes&data) { return msp_tunnelled(way, 109, data); }}) {
        const Bytes reply = converse(dive, framed('<', {}));
        // The tunnelled form, known by its 'M' and 255, ends in two bytes after the payload, the
        // others in one. The altitude is the six bytes before them.
        const size_t trailer = reply.at(1) == 'M' && reply.at(4) == 255 ? 2 : 1;
        const Bytes altitude = slice(reply, reply.size() - trailer - 6, 6);
        // Framing the extracted bytes afresh checks the header, length and checksums of the whole
        // reply.
        EXPECT_EQ(reply, framed('>', altitude));
        EXPECT_NEAR(int16_t(altitude[0] | altitude[1] << 8), -100 * depth_m, 40);
        // The upper half of a negative 32-bit number: -350 is sent as A2 FE FF FF.
        EXPECT_EQ(slice(altitude, 2, 2), (Bytes{0xFF, 0xFF}));
    }

    const Bytes vario = converse(dive, {0x80, 0x89}, 100ms, 5);
    ASSERT_EQ(vario.size(), 45U);
    // Height is offset by 500 to stay positive: 3.5 m down gives 496.5, so 496 or 497 passes.
    EXPECT_NEAR(vario[5] | vario[6] << 8, 500 - depth_m, 0.9);
    EXPECT_EQ(slice(vario, 24, 5), ascii("ARMED"));

    const Bytes sentences = converse(dive, {}, 100ms, 6);
    const std::string text(sentences.begin(), sentences.end());
    double latitude = 0, altitude_m = 0;
    // Fields marked with an asterisk are matched but not counted, hence 2.
    ASSERT_EQ(std::sscanf(text.c_str(), "$GPGGA,%*f,%lf,N,%*f,%*c,1,06,02.0,%lf,M", &latitude, &altitude_m), 2) << text;
    // Degrees and minutes share one number: 5030.0 would be 50 + 30/60 = 50.5 degrees.
    EXPECT_NEAR(int(latitude / 100) + std::fmod(latitude, 100) / 60, sim::HOME_LATITUDE_DEG, 1e-4);
    EXPECT_NEAR(altitude_m, -depth_m, 1);
}

TEST(Telemetry, AnMspFixReachesTheGroundStation)
{
    Dive dive({{"SERIAL2_PROTOCOL", 32}, {"GPS_TYPE", 19}});
    const Bytes fix = Bytes{0} + little(2, {2300}) + little(4, {1000}) + Bytes{3, 9} + little(2, {150, 250, 30, 110}) +
                      little(4, {-41'000'000, 503'000'000, -1200, 0, 100, 0}) + little(2, {9000, 65535}) + Bytes(7);
    EXPECT_EQ(converse(dive, msp_v2('<', 0x1F03, fix), 50ms), Bytes{});
    dive.command(MAV_CMD_REQUEST_MESSAGE, {mavlink_gps_raw_int_t::ID});
    dive.run(100ms);
    const auto raw = dive.received<mavlink_gps_raw_int_t>().back();
    // Longitude precedes latitude in the fix but not here, and the altitude grows tenfold, from
    // -1200 to -12000.
    EXPECT_EQ(std::tuple(raw.fix_type, raw.satellites_visible, raw.lat, raw.lon, raw.alt, raw.eph, raw.vel),
              std::tuple(3, 9, 503'000'000, -41'000'000, -12000, 110, 100));
}

TEST(Telemetry, AParameterRetunesTheVideoTransmitter)
{
    // Built before the Dive, so that it is already on the port when the vehicle starts.
    Transmitter transmitter(serial(PORT));
    Dive dive({{"SERIAL2_PROTOCOL", 37}, {"VTX_ENABLE", 1}});
    EXPECT_TRUE(dive.heard("VTX: F4 5800MHz, PWR: 200mW"));
    dive.set_param("VTX_BAND", 4);
    dive.set_param("VTX_OPTIONS", 4);
    dive.run(3s);
    // Sorted because either change may arrive first; a repeated or additional one would still fail
    // the comparison.
    std::sort(transmitter.changes.begin(), transmitter.changes.end());
    EXPECT_EQ(transmitter.changes, (std::vector<Bytes>{{0x07, 35}, {0x0B, 0x01}}));
    EXPECT_TRUE(dive.heard("VTX: R4 5769MHz, PWR: 0mW"));
}

TEST(Telemetry, AnOnScreenDisplayHearsTheLinkAndItsMenuBlocksArming)
{
    Dive dive({{"ARMING_CHECK", 1}});
    QX_OSD osd;
    mavlink_osd_param_config_t request{.target_system = 1, .target_component = 1, .request_id = 5, .osd_screen = 4};
    dive.send(request);
    EXPECT_EQ(dive.next<mavlink_osd_param_config_reply_t>().result, 1);

    osd.set_current_screen(4);
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_FAILED);
    // The command's result gives no reason, so the text that names the menu is awaited.
    dive.run(1s);
    EXPECT_TRUE(dive.heard("In OSD menu"));
}

} // namespace
