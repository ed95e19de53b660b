#include "mavlink/messages/global_position_int.h"
#include "mavlink/messages/gps_global_origin.h"
#include "mavlink/messages/gps_raw_int.h"
#include "mavlink/messages/home_position.h"
#include "sensors/positioning/gnss/test/frames.h"
#include "sim/peers/serial_peer.h"
#include "tests/support/dive.h"
#include "tests/support/mission_items.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace test {
namespace {

using namespace frames;
using enum control_mode_t;

constexpr uint8_t RECEIVER_PORT = 3;
constexpr int64_t MOST_LATITUDE = 900'000'000;
constexpr int64_t MOST_LONGITUDE = 1'800'000'000;

using Epoch = Bytes (*)(uint32_t itow_ms);

/// A receiver whose frames are sound, whatever they say. It speaks five times a second.
class ScriptedReceiver : public sim::SerialPeer {
public:
    ScriptedReceiver(const sim::World& world, Epoch epoch) : SerialPeer(world, sim::Noise(1)), _epoch(epoch) {}

    bool quiet = false;

private:
    void speak(std::vector<uint8_t>& output) override
    {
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
    std::optional<ScriptedReceiver> receiver;
    Dive dive({{"GPS_TYPE", GetParam().type}, {"SERIAL3_PROTOCOL", 5}},
              {.prepare = [&](SimulatedBoard& board, TempFolder&) {
                  receiver.emplace(board.world, GetParam().epoch);
                  board.connect(*receiver, RECEIVER_PORT);
              }});
    dive.run(20s);
    ASSERT_TRUE(dive.heard(std::string("GPS 1: detected as ") + GetParam().driver));

    const auto raws = dive.received<mavlink_gps_raw_int_t>();
    ASSERT_GT(raws.size(), 20u);
    EXPECT_EQ(raws.back().fix_type, 1) << "the receiver is there, and has no fix";
    for (const mavlink_gps_raw_int_t& raw : raws) {
        EXPECT_LE(raw.fix_type, 1);
        EXPECT_LE(std::abs(int64_t{raw.lat}), MOST_LATITUDE);
        EXPECT_LE(std::abs(int64_t{raw.lon}), MOST_LONGITUDE);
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

TEST_P(ImpossibleFixAfterAGoodOne, LeavesPositionHoldWhereItWas)
{
    std::optional<ScriptedReceiver> liar;
    Dive dive({}, {.gnss = true, .prepare = [&](SimulatedBoard& board, TempFolder&) {
                       liar.emplace(board.world, GetParam().epoch);
                       liar->quiet = true;
                       board.connect(*liar, RECEIVER_PORT);
                   }});
    dive.arm();
    dive.hold_depth(2);
    dive.set_mode(POSHOLD);
    const sim::Vector held = dive.hull().position_m();

    dive.board().gnss.dead = true;
    liar->quiet = false;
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

} // namespace
} // namespace test
