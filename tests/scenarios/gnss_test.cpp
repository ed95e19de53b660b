/*
 * Puts scripted receivers on a serial port of the simulated vehicle and checks which of their
 * fixes reach the station, the estimator and position hold. The receivers derive from
 * sim::SerialPeer and work out from the world's clock, whenever they are asked to speak, which
 * frames or sentences are due. One kind sends well-formed frames with impossible contents, one
 * sends NMEA at the pace of its baud rate, and one speaks at a single rate and can lose its sky.
 * Each test connects its receiver in the prepare hook, runs a Dive and goes through the messages
 * that the station received.
 */
#include "mavlink/messages/global_position_int.h"
#include "mavlink/messages/gps_global_origin.h"
#include "mavlink/messages/gps_raw_int.h"
#include "mavlink/messages/home_position.h"
#include "sensors/positioning/gnss/test/frames.h"
#include "sim/peers/serial_peer.h"
#include "tests/support/dive.h"
#include "tests/support/mission_items.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace test {
namespace {

using namespace frames;
using enum control_mode_t;

constexpr uint8_t RECEIVER_PORT = 3;
// MAVLink gives these angles in units of 1e-7 degrees, so this is 90 degrees.
constexpr int64_t MOST_LATITUDE = 900'000'000;
constexpr int64_t MOST_LONGITUDE = 1'800'000'000;

using Epoch = Bytes (*)(uint32_t itow_ms);

/// A receiver whose frames are sound, whatever they say. It speaks five times a second.
class ScriptedReceiver : public sim::SerialPeer {
public:
    ScriptedReceiver(const sim::World& world, Epoch epoch) : SerialPeer(world, sim::Noise(1)), _epoch(epoch) {}

    // Epochs are still counted while it is quiet, so nothing is made up for when it speaks again.
    bool quiet = false;

private:
    void speak(std::vector<uint8_t>& output) override
    {
        // One set of frames per 200 ms: at 1.3 s the epoch is 6 and the time of week is NOON_MS +
        // 1200. Epoch 0 equals the initial _last_epoch, so the first output comes at 200 ms.
        const uint64_t epoch = _world.time_us / 200'000;
        if (epoch != _last_epoch && !quiet) {
            output = _epoch(NOON_MS + uint32_t(epoch * 200));
        }
        _last_epoch = epoch;
    }

    const Epoch _epoch;
    uint64_t _last_epoch = 0;
};

Bytes erb_fix(uint32_t itow_ms, double latitude_deg, double height_m)
{
    // All four messages carry the same time of week, as parts of one epoch. Each le call writes
    // little-endian values one after another from a byte offset: four doubles from byte 4 end at
    // byte 36, where the next call starts. The longitude comes before the latitude.
    return erb(3, Fields(9).le<uint32_t>(0, itow_ms).le<uint16_t>(4, WEEK).le<uint8_t>(6, 1, 1, SATELLITES)) +
           erb(4, Fields(12).le<uint32_t>(0, itow_ms).le<uint16_t>(4, 200, 190, 150, 125)) +
           erb(2, Fields(60)
                      .le<uint32_t>(0, itow_ms)
                      .le<double>(4, sim::HOME_LONGITUDE_DEG, latitude_deg, 30, height_m)
                      .le<uint32_t>(36, 1500, 2500, 7, 7)) +
           erb(5, Fields(28).le<int32_t>(0, itow_ms, 0, 0, 0, 0, 0, 30));
}

/// The velocity is north, east and up, in m/s.
Bytes sbf_fix(uint32_t itow_ms, double latitude_deg, float north_ms)
{
    // The angles go out in radians, so a latitude of 95 degrees becomes about 1.658. Longitude and
    // height stay plausible, which leaves latitude_deg and north_ms as the values that a test can
    // falsify.
    return sbf(4001, itow_ms, Fields(24).le<uint16_t>(12, 125, 150)) +
           sbf(5908, itow_ms, Fields(48).le<float>(8, 0.01, 0.09, 0.04)) +
           sbf(4007, itow_ms,
               Fields(88)
                   .le<uint8_t>(6, 4)
                   .le<double>(8, latitude_deg * RADIANS, sim::HOME_LONGITUDE_DEG * RADIANS, 30)
                   .le<float>(32, 0, north_ms, 0, 0)
                   .le<uint8_t>(66, SATELLITES)
                   .le<uint16_t>(82, 300, 500));
}

/// `place` is the four position terms: latitude, hemisphere, longitude, hemisphere.
Bytes nmea_fix(const std::string& place)
{
    // Both sentences carry the same fixed time, noon, and the same place, so they belong together
    // as one fix, and the clock they show does not advance.
    return nmea("GNRMC,120000.00,A," + place + ",0.00,0.00,010621,,,A") +
           nmea("GPGGA,120000.00," + place + ",1,12,0.8,-1.0,M,0.0,M,,");
}

struct Nonsense {
    const char* label;
    int type;
    const char* driver;
    Epoch epoch;
};

// clang-format off
const Nonsense NONSENSE[] = {
    {"ErbBeyondTheSouthPole", 13, "ERB",  [](uint32_t t) { return erb_fix(t, -1000, -1); }},
    {"ErbInSpace",            13, "ERB",  [](uint32_t t) { return erb_fix(t, sim::HOME_LATITUDE_DEG, 1e6); }},
    {"SbfBeyondTheNorthPole", 10, "SBF",  [](uint32_t t) { return sbf_fix(t, 95, 0); }},
    {"SbfFasterThanAnyone",   10, "SBF",  [](uint32_t t) { return sbf_fix(t, sim::HOME_LATITUDE_DEG, 5000); }},
    {"NmeaBeyondTheSouthPole", 5, "NMEA", [](uint32_t) { return nmea_fix("9530.00000,S,00000.00000,E"); }},
    {"NmeaNanPosition",        5, "NMEA", [](uint32_t) { return nmea_fix("nan,N,nan,E"); }},
    {"NmeaLettersForAPosition",5, "NMEA", [](uint32_t) { return nmea_fix("abcd.efg,N,xyz,W"); }},
    {"NmeaSeventyFiveMinutes", 5, "NMEA", [](uint32_t) { return nmea_fix("5075.00000,N,00000.00000,E"); }},
};
// clang-format on

class ImpossibleFix : public testing::TestWithParam<Nonsense> {};
INSTANTIATE_TEST_SUITE_P(, ImpossibleFix, testing::ValuesIn(NONSENSE), [](const auto& row) { return row.param.label; });

TEST_P(ImpossibleFix, IsNoFixToTheStationTheEstimatorAndPositionHold)
{
    // Declared before the dive, so it is destroyed after the dive whose board it is connected to.
    // It stays empty until the prepare hook supplies the world that its constructor needs.
    std::optional<ScriptedReceiver> receiver;
    Dive dive({{"GPS_TYPE", GetParam().type}, {"SERIAL3_PROTOCOL", 5}},
              {.prepare = [&](SimulatedBoard& board, TempFolder&) {
                  receiver.emplace(board.world, GetParam().epoch);
                  board.connect(*receiver, RECEIVER_PORT);
              }});
    dive.run(20s);
    // Without a detected driver, the checks below would also pass for a receiver that was never
    // understood.
    ASSERT_TRUE(dive.heard(std::string("GPS 1: detected as ") + GetParam().driver));

    const auto raws = dive.received<mavlink_gps_raw_int_t>();
    ASSERT_GT(raws.size(), 20u);
    EXPECT_EQ(raws.back().fix_type, 1) << "the receiver is there, and has no fix";
    for (const mavlink_gps_raw_int_t& raw : raws) {
        EXPECT_LE(raw.fix_type, 1);
        // Widened to 64 bits first, because the absolute value of the lowest 32-bit number does
        // not fit in 32 bits.
        EXPECT_LE(std::abs(int64_t{raw.lat}), MOST_LATITUDE);
        EXPECT_LE(std::abs(int64_t{raw.lon}), MOST_LONGITUDE);
        // Centimetres per second: a vehicle at rest must not be shown at 1 m/s or more.
        EXPECT_LT(raw.vel, 100);
    }
    for (const mavlink_global_position_int_t& position : dive.received<mavlink_global_position_int_t>()) {
        EXPECT_LE(std::abs(int64_t{position.lat}), MOST_LATITUDE);
        EXPECT_LE(std::abs(int64_t{position.lon}), MOST_LONGITUDE);
    }
    EXPECT_TRUE(dive.received<mavlink_gps_global_origin_t>().empty()) << "the estimator took an origin";
    EXPECT_TRUE(dive.received<mavlink_home_position_t>().empty());

    EXPECT_FALSE(dive.try_mode(POSHOLD));
    dive.arm();
    EXPECT_FALSE(dive.try_mode(POSHOLD));
    dive.run(5s);
    EXPECT_LT(dive.hull().velocity_ms().length(), 0.1);
}

// All of these speak NMEA. SeventyFiveMinutes would be 1.25 degrees east if the minutes were
// simply divided by 60, which lies within the range of longitudes, so a check of the range alone
// would let it through.
struct Liar {
    const char* label;
    Epoch epoch;
};

// clang-format off
const Liar LIARS[] = {
    {"BeyondTheSouthPole", [](uint32_t) { return nmea_fix("9530.00000,S,00000.00000,E"); }},
    {"NanPosition",        [](uint32_t) { return nmea_fix("nan,N,nan,E"); }},
    {"LettersForAPosition",[](uint32_t) { return nmea_fix("abcd.efg,N,xyz,W"); }},
    {"SeventyFiveMinutes", [](uint32_t) { return nmea_fix("5000.00000,N,00075.00000,E"); }},
};
// clang-format on

class ImpossibleFixAfterAGoodOne : public testing::TestWithParam<Liar> {};
INSTANTIATE_TEST_SUITE_P(, ImpossibleFixAfterAGoodOne, testing::ValuesIn(LIARS),
                         [](const auto& row) { return row.param.label; });

// A good receiver brings the vehicle into POSHOLD, then falls dead as the liar starts to speak.
// The vehicle has to stay where it was, and no lie may reach the reports.
TEST_P(ImpossibleFixAfterAGoodOne, LeavesPositionHoldWhereItWas)
{
    std::optional<ScriptedReceiver> liar;
    Dive dive({}, {.gnss = true, .prepare = [&](SimulatedBoard& board, TempFolder&) {
                       liar.emplace(board.world, GetParam().epoch);
                       // Silent during the start, so that the fix and the held position come from
                       // the good receiver.
                       liar->quiet = true;
                       board.connect(*liar, RECEIVER_PORT);
                   }});
    dive.arm();
    dive.hold_depth(2);
    dive.set_mode(POSHOLD);
    const sim::Vector held = dive.hull().position_m();

    dive.board().gnss.dead = true;
    liar->quiet = false;
    // Drops the reports of the good receiver's fixes, which would fail the checks on the fix type
    // below.
    dive.forget();
    dive.run(10s);

    EXPECT_LT(std::hypot(dive.hull().north_m() - held.x, dive.hull().east_m() - held.y), 1.0);
    for (const mavlink_gps_raw_int_t& raw : dive.received<mavlink_gps_raw_int_t>()) {
        EXPECT_LE(raw.fix_type, 1);
        // The last good fix stays in place, until a receiver that completes no fix is timed out and its record cleared.
        const bool cleared = raw.lat == 0 && raw.lon == 0;
        EXPECT_TRUE(cleared || std::abs(raw.lat - latitude(held.x)) <= 100) << raw.lat;
    }
    for (const mavlink_global_position_int_t& position : dive.received<mavlink_global_position_int_t>()) {
        EXPECT_NEAR(position.lat, latitude(held.x), 100);
    }
    for (const mavlink_gps_global_origin_t& origin : dive.received<mavlink_gps_global_origin_t>()) {
        EXPECT_NEAR(origin.latitude, latitude(0), 100) << "the origin moved";
    }
}

/// One second of a receiver's sentences, as bodies between "$" and "*", for its time of day (hhmmss.ss).
using Second = std::vector<std::string> (*)(const std::string& time);

/// A receiver that gives a fix once a second, and sends each second's sentences from its start at its baud rate.
class WireSpeedReceiver : public sim::SerialPeer {
public:
    WireSpeedReceiver(const sim::World& world, uint32_t baud, Second second)
        : SerialPeer(world, sim::Noise(1)), _baud(baud), _second(second)
    {
    }

private:
    static constexpr uint64_t US_PER_S = 1'000'000;
    static constexpr uint64_t BITS_PER_BYTE = 10; ///< with the start and stop bits

    void speak(std::vector<uint8_t>& output) override
    {
        const uint64_t second = _world.time_us / US_PER_S;
        // A new second discards the old buffer and starts the next one from its first byte. The
        // check on the size below keeps a second's sentences within what the line can carry in
        // that time.
        if (second != _current) {
            _current = second;
            _sent = 0;
            _bytes.clear();
            for (const std::string& body : _second(time_of_day(second))) {
                _bytes = _bytes + nmea(body);
            }
            EXPECT_LE(_bytes.size(), _baud / BITS_PER_BYTE) << "a second's sentences take longer than a second";
        }
        // Bytes that the line has carried since the second began: at 9600 baud and 250 ms in,
        // 250000 * 9600 / 10 / 1000000 = 240. Multiplying before dividing avoids rounding too
        // early, and 64 bits hold the product.
        const uint64_t due = (_world.time_us % US_PER_S) * _baud / BITS_PER_BYTE / US_PER_S;
        const size_t end = std::min<size_t>(_bytes.size(), due);
        // Hands over the part between what was sent and what is due, so a sentence may arrive cut
        // in the middle, as on a real line. Time does not run backwards within a second, so end is
        // never below _sent.
        output.assign(_bytes.begin() + _sent, _bytes.begin() + end);
        _sent = end;
    }

    static std::string time_of_day(uint64_t second)
    {
        constexpr uint64_t NOON_S = 12 * 3600;
        // Starts at noon and wraps at midnight: second 61 gives 120101.00.
        const uint64_t of_day = (NOON_S + second) % (24 * 3600);
        char text[16];
        std::snprintf(text, sizeof text, "%02u%02u%02u.00", unsigned(of_day / 3600), unsigned(of_day / 60 % 60),
                      unsigned(of_day % 60));
        return text;
    }

    const uint32_t _baud;
    const Second _second;
    uint64_t _current = UINT64_MAX;
    Bytes _bytes;
    size_t _sent = 0;
};

/// The simulator's home, where an acoustic positioning system that speaks NMEA would put the vehicle.
const std::string PLACE = "5000.00000,N,00000.00000,E";

std::string gga(const std::string& talker, const std::string& time, const char* satellites)
{
    return talker + "GGA," + time + "," + PLACE + ",1," + satellites + ",0.9,-2.0,M,47.0,M,,";
}

std::string rmc(const std::string& time)
{
    return "GPRMC," + time + ",A," + PLACE + ",0.10,45.00,010624,,,A";
}

const std::string VTG = "GPVTG,45.00,T,,M,0.10,N,0.19,K,A";
const std::string GSA = "GPGSA,A,3,02,05,07,09,13,16,20,27,30,,,,1.6,0.9,1.3";
const std::string GLONASS_GSA = "GLGSA,A,3,65,71,72,,,,,,,,,,1.6,0.9,1.3";
const std::vector<std::string> GSV = {"GPGSV,3,1,11,02,45,083,42,05,30,150,38,07,12,310,30,09,65,220,45",
                                      "GPGSV,3,2,11,13,22,045,35,16,51,270,44,20,08,190,21,27,33,115,40",
                                      "GPGSV,3,3,11,30,17,330,28,31,05,010,,32,02,100,"};
const std::string GLONASS_GSV = "GLGSV,1,1,03,65,40,060,39,71,25,200,33,72,58,290,41";
/// What a receiver may add of its own: its state and its antenna's.
const std::vector<std::string> OWN = {"PXYZ,STATUS,1,0,3,07,0042", "PXYZ,ANTENNA,OK,4.9"};

// Lets a row in the table below chain its lists in the order of sending. The first list is taken
// by value, so shared constants such as GSV stay unchanged.
std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The order in which second lists its sentences decides how much lies between GGA and RMC, and
// with it, at the given baud rate, the time that passes between them.
struct Receiver {
    const char* label;
    uint32_t baud;
    Second second;
    uint8_t satellites; ///< in every fix; 0 for a receiver that gives none
};

// clang-format off
const Receiver RECEIVERS[] = {
    {"SatellitesBetween9600", 9600, [](const std::string& t) { return std::vector{gga("GP", t, "09"), GSA} + GSV + std::vector{rmc(t)}; }, 9},
    {"SatellitesBetween4800", 4800, [](const std::string& t) { return std::vector{gga("GP", t, "09"), GSA} + GSV + std::vector{rmc(t)}; }, 9},
    {"ThenVtg9600",           9600, [](const std::string& t) { return std::vector{gga("GP", t, "09"), GSA} + GSV + std::vector{rmc(t), VTG}; }, 9},
    {"ThenVtg4800",           4800, [](const std::string& t) { return std::vector{gga("GP", t, "09"), GSA, GSV[0], GSV[1], rmc(t), VTG}; }, 9},
    {"VtgFirst9600",          9600, [](const std::string& t) { return std::vector{VTG, gga("GP", t, "09"), GSA} + GSV + std::vector{rmc(t)}; }, 9},
    {"OwnSentences9600",      9600, [](const std::string& t) { return std::vector{gga("GP", t, "09")} + OWN + std::vector{GSA, rmc(t)}; }, 9},
    {"OwnSentences4800",      4800, [](const std::string& t) { return std::vector{gga("GP", t, "09")} + OWN + std::vector{GSA, rmc(t)}; }, 9},
    {"TwoConstellations9600", 9600, [](const std::string& t) { return std::vector{gga("GP", t, "04"), gga("GL", t, "03"), GSA, GLONASS_GSA} + GSV + std::vector{GLONASS_GSV, rmc(t)}; }, 7},
    {"TwoConstellations4800", 4800, [](const std::string& t) { return std::vector{gga("GP", t, "04"), gga("GL", t, "03"), GSA, GLONASS_GSA, GLONASS_GSV, rmc(t)}; }, 7},
    {"RmcFirst4800",          4800, [](const std::string& t) { return std::vector{rmc(t), VTG, gga("GP", t, "09"), GSA} + GSV; }, 9},
    // Joined by their arrival alone: side by side, with times that are empty or differ.
    {"RmcFirst9600",          9600, [](const std::string& t) { return std::vector{rmc(t), gga("GP", t, "09"), GSA} + GSV; }, 9},
    {"WithoutTimes9600",      9600, [](const std::string&) { return std::vector{rmc(""), gga("GP", "", "09"), GSA} + GSV; }, 9},
    {"TimesThatDiffer9600",   9600, [](const std::string& t) { return std::vector{gga("GP", t, "09"), rmc(t.substr(0, 6) + ".50"), GSA} + GSV; }, 9},
    // Nothing completes a fix here, and none is shown.
    {"GgaAlone9600",          9600, [](const std::string& t) { return std::vector{gga("GP", t, "09"), GSA} + GSV; }, 0},
    {"WithoutTimesApart9600", 9600, [](const std::string&) { return std::vector{gga("GP", "", "09"), GSA} + GSV + std::vector{rmc("")}; }, 0},
};
// clang-format on

class NmeaAtWireSpeed : public testing::TestWithParam<Receiver> {};
INSTANTIATE_TEST_SUITE_P(, NmeaAtWireSpeed, testing::ValuesIn(RECEIVERS),
                         [](const auto& row) { return row.param.label; });

// With satellites at 0 the receiver must still be detected but never show a fix; otherwise there
// has to be a fix each second from the first one on, with no renewed detection.
TEST_P(NmeaAtWireSpeed, GivesTheStationAFixEverySecondOrNone)
{
    std::optional<WireSpeedReceiver> receiver;
    Dive dive({{"GPS_TYPE", 5}, {"SERIAL3_PROTOCOL", 5}}, {.prepare = [&](SimulatedBoard& board, TempFolder&) {
                  receiver.emplace(board.world, GetParam().baud, GetParam().second);
                  board.connect(*receiver, RECEIVER_PORT);
              }});
    dive.run(40s);
    ASSERT_TRUE(dive.heard("GPS 1: detected as NMEA"));

    const auto raws = dive.received<mavlink_gps_raw_int_t>();
    ASSERT_GT(raws.size(), 40u);
    if (GetParam().satellites == 0) {
        for (const mavlink_gps_raw_int_t& raw : raws) {
            EXPECT_LE(raw.fix_type, 1);
        }
        return;
    }

    EXPECT_EQ(dive.times_heard("GPS 1: detected as NMEA"), 1) << "the receiver was given up";
    EXPECT_EQ(raws.back().fix_type, 3);
    // With two constellations the GGA sentences name 4 and 3 satellites, and the station must see
    // their sum of 7.
    EXPECT_EQ(raws.back().satellites_visible, GetParam().satellites);
    std::vector<uint64_t> fix_times_us;
    for (const mavlink_gps_raw_int_t& raw : raws) {
        // The station may hear of the same fix more than once, so a repeated time is skipped and
        // each fix is noted once.
        if (raw.fix_type >= 3 && (fix_times_us.empty() || raw.time_usec != fix_times_us.back())) {
            fix_times_us.push_back(raw.time_usec);
        }
    }
    ASSERT_GT(fix_times_us.size(), 20u);
    for (size_t i = 1; i < fix_times_us.size(); i++) {
        EXPECT_NEAR(double(fix_times_us[i] - fix_times_us[i - 1]), 1e6, 1e5) << "a second without a fix";
    }
}

/// A receiver at the far end of a line of one rate: it is heard, and hears, only while the vehicle runs its port at
/// that rate. Once a second it sends that second's sentences as its sky allows.
class ReceiverOnALine : public sim::SerialPeer {
public:
    // NONE sends sentences that say there is no fix, DAMAGED sends the same ones with a wrong
    // checksum, and SILENT sends nothing.
    enum class Sky { NONE, FIX, DAMAGED, SILENT };

    ReceiverOnALine(const sim::World& world, uint32_t baud) : SerialPeer(world, sim::Noise(1)), _baud(baud) {}

    Sky sky = Sky::NONE;
    Bytes heard; ///< all that the vehicle sent

private:
    static constexpr uint64_t US_PER_S = 1'000'000;

    void hear(std::span<const uint8_t> received) override
    {
        heard.insert(heard.end(), received.begin(), received.end());
    }

    void speak(std::vector<uint8_t>& output) override
    {
        const uint64_t second = _world.time_us / US_PER_S;
        // A wrong rate returns before _last_second is noted, so the receiver speaks on the first
        // pass at the right rate, even within the same second.
        if (second == _last_second || test::serial(RECEIVER_PORT).baud != _baud) {
            return;
        }
        _last_second = second;
        char time[16];
        std::snprintf(time, sizeof time, "12%02u%02u.00", unsigned(second / 60 % 60), unsigned(second % 60));
        const std::vector<std::string> no_fix = {std::string("GPRMC,") + time + ",V,,,,,,,010624,,,N",
                                                 "GPVTG,,T,,M,,N,,K,N",
                                                 std::string("GPGGA,") + time + ",,,,,0,00,99.99,,,,,,",
                                                 "GPGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99", "GPGSV,1,1,00"};
        const std::vector<std::string> fix = {rmc(time), VTG, gga("GP", time, "09"), GSA};
        if (sky == Sky::SILENT) {
            return;
        }
        for (const std::string& body : sky == Sky::FIX ? fix : no_fix) {
            Bytes sentence = nmea(body);
            if (sky == Sky::DAMAGED) {
                // The sentence ends in two checksum digits, CR and LF, so size() - 3 is the last
                // digit. Flipping its lowest bit turns '4' into '5', for example, while the text
                // itself stays intact.
                sentence[sentence.size() - 3] ^= 0x01; // the checksum's last digit
            }
            output.insert(output.end(), sentence.begin(), sentence.end());
        }
    }

    const uint32_t _baud;
    uint64_t _last_second = UINT64_MAX;
};

struct LostReceiver {
    const char* label;
    ReceiverOnALine::Sky sky;
};

class NmeaWithoutAFix : public testing::TestWithParam<LostReceiver> {};
INSTANTIATE_TEST_SUITE_P(, NmeaWithoutAFix,
                         testing::Values(LostReceiver{"FallsSilent", ReceiverOnALine::Sky::SILENT},
                                         LostReceiver{"SendsDamagedSentences", ReceiverOnALine::Sky::DAMAGED}),
                         [](const auto& row) { return row.param.label; });

// At the surface after power-up, and whenever it loses the sky, a receiver sends sentences that say it has no fix. The
// station sees a receiver without a fix, at the last fix's place and time, and the vehicle leaves the receiver alone:
// it neither changes the line's rate nor sends the set-up meant for every kind of receiver. Only a receiver that falls
// silent, or whose sentences are lost, is given up, after 4 s as before.
TEST_P(NmeaWithoutAFix, IsShownAsAReceiverWithoutAFixAndLeftAlone)
{
    std::optional<ReceiverOnALine> receiver;
    Dive dive({{"GPS_TYPE", 5}, {"SERIAL3_PROTOCOL", 5}}, {.prepare = [&](SimulatedBoard& board, TempFolder&) {
                  receiver.emplace(board.world, 9600);
                  board.connect(*receiver, RECEIVER_PORT);
              }});
    test::MemoryPort& port = test::serial(RECEIVER_PORT);
    dive.run(15s);
    ASSERT_TRUE(dive.heard("GPS 1: detected as NMEA at 9600 baud"));
    dive.run(1s);
    // Detection has opened the port already; from here on the count must not move, which also
    // catches a reopening at the same rate.
    const uint32_t begins = port.begin_count;
    // Looks back to the last dive.forget() for messages, but to the last clearing of heard for
    // bytes, so the second call covers the ten seconds with a fix as well.
    const auto expect_left_alone = [&](const char* phase) {
        EXPECT_FALSE(dive.heard("GPS 1: detected")) << phase << ": given up and found again";
        EXPECT_EQ(receiver->heard, Bytes{}) << phase << ": sent to the receiver";
        EXPECT_EQ(std::pair(port.baud, port.begin_count), std::pair(9600u, begins)) << phase;
    };

    // Detection sends bytes and messages of its own, so both records are emptied before the phase
    // that must stay quiet.
    receiver->heard.clear();
    dive.forget();
    dive.run(30s);
    expect_left_alone("before the first fix");
    const auto before_a_fix = dive.received<mavlink_gps_raw_int_t>();
    ASSERT_GT(before_a_fix.size(), 40u);
    for (const mavlink_gps_raw_int_t& raw : before_a_fix) {
        // No fix has been made yet, so there is no time or place to keep: type 1 with zeros.
        ASSERT_EQ(std::tuple(raw.fix_type, raw.time_usec, raw.lat, raw.lon), std::tuple(1, 0, 0, 0));
    }

    receiver->sky = ReceiverOnALine::Sky::FIX;
    dive.run(10s);
    const mavlink_gps_raw_int_t fix = dive.received<mavlink_gps_raw_int_t>().back();
    ASSERT_EQ(fix.fix_type, 3);

    receiver->sky = ReceiverOnALine::Sky::NONE;
    dive.forget();
    dive.run(30s);
    expect_left_alone("once the sky was lost");
    const auto after_a_fix = dive.received<mavlink_gps_raw_int_t>();
    ASSERT_GT(after_a_fix.size(), 40u);
    // The last report must say that there is no fix, whereas the loop accepts a higher type,
    // because the fix may still be shown for a moment after the sky is lost.
    EXPECT_EQ(after_a_fix.back().fix_type, 1);
    for (const mavlink_gps_raw_int_t& raw : after_a_fix) {
        EXPECT_GE(raw.fix_type, 1);
        EXPECT_EQ(std::tuple(raw.time_usec, raw.lat, raw.lon), std::tuple(fix.time_usec, fix.lat, fix.lon))
            << "the last fix's time and place";
    }

    receiver->sky = GetParam().sky;
    dive.forget();
    // The receiver speaks once a second, so its last good sentence is up to 1 s old when the sky
    // changes. Giving up 4 s after that sentence falls between 3 s and 4 s from here: at 2.9 s the
    // receiver must still be there, at 4.1 s it must be gone.
    dive.run(2900ms);
    for (const mavlink_gps_raw_int_t& raw : dive.received<mavlink_gps_raw_int_t>()) {
        EXPECT_EQ(raw.fix_type, 1) << "given up too soon";
    }
    dive.run(1200ms);
    EXPECT_EQ(dive.received<mavlink_gps_raw_int_t>().back().fix_type, 0);
    dive.run(3s);
    // In the earlier phases any byte sent was a failure; here it shows that the search for a
    // receiver has begun again.
    EXPECT_NE(receiver->heard, Bytes{}) << "detection sends its set-up again";
}

} // namespace
} // namespace test
