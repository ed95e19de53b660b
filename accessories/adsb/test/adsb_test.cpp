/*
 * Drives the aircraft list and both transponder drivers on a bench whose clock the tests move, and
 * compares exact lists, texts and bytes. In the fixture, hear() feeds one report and returns who
 * is then listed, while update() moves the clock, passes on the vehicle's state and returns what
 * was sent. Tests that expect listed aircraft call update() first, so that the vehicle's position
 * is known. Within a test, the timings build on the steps before.
 */
#include "accessories/adsb/adsb.h"
#include "accessories/adsb/drivers/sagetech.h"
#include "accessories/adsb/log_records.h"
#include "accessories/telemetry/test/bench.h"
#include "gcs/wire.h"
#include "platform/hal/system.h"
#include "tests/support/captured_log.h"

using namespace test;

namespace {

using Addresses = std::vector<uint32_t>;

struct Adsb : testing::Test, Bench {
    Adsb() : Bench(35) { adsb.settings.type = QX_ADSB::Type::UAVIONIX; }

    QX_ADSB::adsb_vehicle_t report(uint32_t address, double north_m, int32_t above_m = 0) const
    {
        Location there = ahrs.location;
        there.offset(north_m, 0);
        return {.icao_address = address,
                .latitude = there.lat,
                .longitude = there.lng,
                .altitude_mm = there.alt * 10 + above_m * 1000,
                .flags = 1,
                .received_ms = QX_HAL::millis()};
    }

    /// Who is listed after the report.
    Addresses hear(const QX_ADSB::adsb_vehicle_t& heard)
    {
        adsb.handle_adsb_vehicle(heard);
        Addresses listed;
        for (const auto& vehicle : adsb.vehicles()) {
            listed.push_back(vehicle.icao_address);
        }
        return listed;
    }

    Bytes update(Duration later = 0ms)
    {
        run_for(later);
        adsb.update(own);
        return port.take_sent();
    }

    QX_ADSB adsb;
    QX_ADSB::OwnState own{ahrs.location};
};

// Finds the check bytes in another way than the driver: the byte at index i counts size - i times
// in the running sum, and the remainder is taken once at the end. The bytes 1, 2 give 2 + 2 = 4
// and 1 + 2 = 3.
Bytes sagetech_frame(uint8_t type, uint8_t id, const Bytes& payload)
{
    const Bytes covered = Bytes{0xA5, 0x01, type, id, uint8_t(payload.size())} + payload;
    size_t sum = 0, weighted = 0;
    for (size_t i = 0; i < covered.size(); i++) {
        sum += covered[i];
        weighted += covered[i] * (covered.size() - i);
    }
    return covered + Bytes{uint8_t(weighted % 255), uint8_t(sum % 255), 0x5A};
}

TEST_F(Adsb, KeepsTheNearestAircraftAndTheChosenOne)
{
    CapturedLog log;
    adsb.settings.list_size = 3;
    adsb.settings.list_radius_m = 5000;
    adsb.settings.chosen_address = 9;
    adsb.settings.logging = QX_ADSB::Logging::CHOSEN_AIRCRAFT;
    update();
    // Four times the radius, but listed as the chosen address.
    hear(report(9, 20000));
    hear(report(1, 1000));
    EXPECT_EQ(hear(report(2, 2000)), (Addresses{9, 1, 2}));
    // The list is full, and its furthest aircraft apart from the chosen one, at 2000 m, is nearer
    // than this one.
    EXPECT_EQ(hear(report(3, 3000)), (Addresses{9, 1, 2}));
    // At 4000 m aircraft 1 becomes the furthest that may go, so the next report from 3 takes its
    // place.
    hear(report(1, 4000));
    EXPECT_EQ(hear(report(3, 3000)), (Addresses{9, 3, 2}));
    // With its own position unknown, the vehicle lists no newcomer, even at 10 m, and keeps those
    // it has.
    own.location = {};
    update();
    EXPECT_EQ(hear(report(4, 10)), (Addresses{9, 3, 2}));

    Addresses forwarded;
    for (QX_ADSB::adsb_vehicle_t next; adsb.next_report(next);) {
        forwarded.push_back(next.icao_address);
    }
    // Reports are forwarded whether or not the aircraft got a place.
    EXPECT_EQ(forwarded, (Addresses{9, 1, 2, 3, 1, 3, 4}));
    ASSERT_EQ(log.all<AdsbRecord>().size(), 1U);
    EXPECT_EQ(log.all<AdsbRecord>()[0]["ICAO_address"], 9);
}

TEST_F(Adsb, AnUnfitReportTakesItsAircraftOffTheList)
{
    adsb.settings.list_radius_m = 5000;
    adsb.settings.list_altitude_band_m = 300;
    // Puts the clock past 5001 ms, so that the stale time below does not fall under zero.
    update(10s);
    hear(report(1, 100));
    auto stale = report(2, 100), invalid = stale;
    stale.received_ms -= 5001;
    invalid.flags = 4 | 8;
    for (const auto& unfit : {stale, invalid, report(2, 5010), report(2, 100, -301)}) {
        // Puts aircraft 2 back just inside both limits, so that each unfit report has something to
        // remove.
        EXPECT_EQ(hear(report(2, 4990, 300)), (Addresses{1, 2}));
        EXPECT_EQ(hear(unfit), Addresses{1});
    }
    // One more than the largest 24-bit address.
    EXPECT_EQ(hear(report(0x1000000, 100)), Addresses{1});
    hear(report(2, 100));
    adsb.settings.ignored_address = 1;
    EXPECT_EQ(hear(report(1, 100)), Addresses{2});
}

TEST_F(Adsb, FailsOnceWithoutItsPort)
{
    adsb.settings.type = QX_ADSB::Type::SAGETECH;
    params.set("SERIAL2_PROTOCOL", -1);
    EXPECT_FALSE(adsb.check_startup());
    EXPECT_EQ(hear(report(1, 100)), Addresses{});
    EXPECT_EQ(texts.count("ADSB: Unable to initialize ADSB driver"), 1U);
}

TEST_F(Adsb, TellsAMavlinkTransceiverWhoAndWhereWhileItIsHeard)
{
    mavlink_wire(MAVLINK_COMM_2).open(port);
    adsb.settings.squawk = 700;
    adsb.settings.rf_capabilities = 3;
    adsb.settings.max_speed_knots = 76;
    adsb.settings.rf_select = 3;
    adsb.transceiver_heartbeat = {MAVLINK_COMM_2, 0};
    EXPECT_EQ(slice(update(200ms), 7, 43), little(3, {10002}) +
                                               little(4, {0, -351'234'560, 1'492'500'000, -3500, INT32_MAX, 1500}) +
                                               little(2, {200, 250, 100, 0, 200, 8, 700}) + (Bytes{4, 12}));
    EXPECT_EQ(update(199ms), Bytes{});
    EXPECT_EQ(slice(update(5s), 7, 23), little(3, {10001}) + little(4, {1 << 28}) + Bytes(2) + ascii("0700") +
                                            Bytes(4) + (Bytes{0x72, 0, 0, 0, 0, 3}));
    // The steps now add up to 15399 ms without a new heartbeat, past the limit of 15000.
    EXPECT_EQ(update(10s), Bytes{});
    update(1s);
    EXPECT_EQ(texts.count("ADSB: Transceiver heartbeat timed out"), 1U);
}

TEST_F(Adsb, KeepsASerialTransponderInformed)
{
    adsb.settings = {.type = QX_ADSB::Type::SAGETECH, .callsign = {"KELV1"}, .rf_select = 2, .squawk = 1200};
    EXPECT_EQ(update(), sagetech_frame(2, 0, ascii("KELV1") + Bytes(5)));
    // The clock has not moved, but a call sends one message at most, so the operating message
    // follows here.
    EXPECT_EQ(update(), sagetech_frame(3, 1, {0xB0, 0x04, 0x80, 0x00, 2, 0, 0, 0}));
    EXPECT_EQ(update(999ms), Bytes{});
    const Bytes position = ascii("14915.000003507.40736003.89090.0000\x02");
    EXPECT_EQ(update(1ms), sagetech_frame(4, 2, position + Bytes(10, ' ') + Bytes(6)));

    adsb.settings.rf_capabilities = 1;
    own = {ahrs.location, true};
    own.location.alt = 100'000;
    set_clock();
    EXPECT_EQ(update(), sagetech_frame(3, 3, {0xB0, 0x04, 33, 0, 2, 0, 0, 0})) << "1000 m is 3281 feet";
    EXPECT_EQ(update(200ms), sagetech_frame(4, 4, position + ascii("123456.989") + Bytes(6)));
}

TEST(SagetechFramer, FindsSoundFramesAmongNoise)
{
    Bytes damaged = sagetech_frame(0x91, 1, {1, 2, 3});
    // Byte 6 lies in the payload, so the checksum has to show the damage.
    damaged[6] ^= 1;
    SagetechFramer framer;
    std::vector<std::pair<int, size_t>> found;
    // A stray A5 stands right before a real opening, and the last payload repeats that byte at the
    // greatest length.
    for (const uint8_t byte :
         Bytes{0x01, 0xA5} + sagetech_frame(0x80, 0, {}) + damaged + sagetech_frame(0x92, 2, Bytes(255, 0xA5))) {
        if (framer.feed(byte)) {
            found.emplace_back(framer.type(), framer.payload().size());
        }
    }
    EXPECT_EQ(found, (std::vector<std::pair<int, size_t>>{{0x80, 0}, {0x92, 255}}));
}

} // namespace
