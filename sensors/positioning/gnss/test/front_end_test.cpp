/*
 * Runs a GPS front end on a simulated clock and checks what it makes of position messages, serial
 * receivers and correction data. Fixtures derived from Bench set the parameters, let time pass,
 * hand in messages or bytes, and then read the result from the state queries, outgoing MAVLink
 * messages, status texts, log or port. Time is shared by everything in a test, so the length of
 * each run decides which time-outs have expired, and steps cannot be reordered freely. Many
 * expected figures follow from one baseline fix with a velocity of 4 m/s north and 3 m/s east. The
 * later tests cover selection and blending of two receivers, detection on a port, and the
 * reassembly of corrections.
 */
#include <functional>
#include <numeric>

#include "accessories/notify/flags.h"
#include "accessories/telemetry/msp/sensor_data.h"
#include "core/rtc/rtc.h"
#include "mavlink/messages/gps2_raw.h"
#include "mavlink/messages/gps_inject_data.h"
#include "mavlink/messages/gps_input.h"
#include "mavlink/messages/gps_raw_int.h"
#include "mavlink/messages/gps_rtcm_data.h"
#include "mavlink/messages/hil_gps.h"
#include "sensors/positioning/external_ahrs/sensor_data.h"
#include "sensors/positioning/gnss/framing/rtcm3_parser.h"
#include "sensors/positioning/gnss/gps_time.h"
#include "sensors/positioning/gnss/test/bench.h"

namespace {

using namespace frames;
using enum QX_GPS::GPS_Type;

// The baseline fix. Its horizontal velocity of 4 and 3 m/s gives a ground speed of 5 m/s and a
// course of atan2(3, 4) = 36.87 degrees, which other tests expect. The altitude of -12.5 m becomes
// -1250 in the centimetres of a location. Yaw stays zero unless a test sets it.
mavlink_gps_input_t gps_input(uint32_t itow_ms = NOON_MS)
{
    return {.time_week_ms = itow_ms,
            .time_week = WEEK,
            .fix_type = 3,
            .lat = LATITUDE,
            .lon = LONGITUDE,
            .alt = -12.5f,
            .hdop = 1.25f,
            .vdop = 1.5f,
            .vn = 4,
            .ve = 3,
            .vd = 0.5f,
            .speed_accuracy = 0.25f,
            .horiz_accuracy = 1.5f,
            .vert_accuracy = 2.5f,
            .satellites_visible = SATELLITES};
}

/// An underwater positioning system that reports in GPS_INPUT.
struct Feed : Bench {
    // The second spent here is part of the expected figures: the first report with the default
    // pause arrives at 1200 ms, which is the time several tests look for.
    Feed() : Bench({{"GPS_TYPE", GPS_TYPE_MAV}}) { run(1s); }

    // Waits first and delivers afterwards, so the message arrives at the end of the pause. The
    // explicit update then processes it before the state of the first receiver is read.
    QX_GPS::GPS_State report(const mavlink_gps_input_t& input, test::Duration pause = 200ms)
    {
        run(pause);
        from_ground(input);
        gps.update();
        return gps.get_state(0);
    }

    /// Fixes that the sender dates at the given interval, and that arrive at it.
    void stream(int count, std::chrono::milliseconds interval)
    {
        while (count-- > 0) {
            // The date is worked out before report() lets the interval pass, so the interval is
            // added in advance. At 3000 ms with an interval of 200 ms, the fix is dated noon plus
            // 3200 ms and also arrives at 3200 ms, which means that it shows no link delay.
            report(gps_input(NOON_MS + QX_HAL::millis() + interval.count()), interval);
        }
    }
};

TEST(GpsInput, ReachesTheQueriesTheGroundTheLogAndTheClock)
{
    // The clock is cleared before the fixture exists, so a time found in it later must have come
    // from the fix.
    QX_RTC& clock = unset_clock();
    Feed feed;
    EXPECT_EQ(feed.texts.all(), std::vector<std::string>{"GPS 1: specified as MAV"});
    mavlink_gps_input_t input = gps_input();
    // In GPS_INPUT a yaw of zero means that none is available, so north is sent as 36000
    // hundredths of a degree.
    input.yaw = 36000;
    feed.report(input);

    EXPECT_EQ(feed.gps.num_sensors(), 1);
    EXPECT_EQ(feed.gps.location(), Location(LATITUDE, LONGITUDE, -1250, Location::AltFrame::ABSOLUTE));
    EXPECT_EQ(feed.gps.velocity(), Vector3f(4, 3, 0.5f));
    EXPECT_EQ(QX_Notify::flags.gps_fix_status, 3);
    EXPECT_EQ(QX_Notify::flags.gps_satellites, SATELLITES);
    uint64_t utc_us = 0;
    EXPECT_TRUE(clock.get_utc_usec(utc_us));
    // The seconds leave 43,200 when divided by the 86,400 of a day, which is noon in UTC.
    EXPECT_EQ(utc_us, 1'609'502'400'000'000u);

    feed.gps.send_mavlink_gps_raw(MAVLINK_COMM_1);
    const mavlink_gps_raw_int_t raw = feed.to_ground<mavlink_gps_raw_int_t>().value();
    // GPS_RAW_INT has units of its own: altitude in millimetres, so -12.5 m is -12500, and
    // accuracies likewise, so 1.5 m is 1500. DOPs are in hundredths and speed is in cm/s. The
    // course of 36.8699 degrees is cut to 3686, not rounded to 3687.
    EXPECT_EQ(std::tuple(raw.time_usec, raw.fix_type, raw.lat, raw.lon, raw.alt),
              std::tuple(1'200'000u, 3, LATITUDE, LONGITUDE, -12500));
    EXPECT_EQ(std::tuple(raw.eph, raw.epv, raw.vel, raw.cog, raw.yaw), std::tuple(125, 150, 500, 3686, 36000));
    EXPECT_EQ(std::tuple(raw.h_acc, raw.v_acc, raw.vel_acc), std::tuple(1500u, 2500u, 250u));
    // With a single receiver configured, the request for the second one's message must send
    // nothing.
    feed.gps.send_mavlink_gps2_raw(MAVLINK_COMM_1);
    EXPECT_FALSE(feed.to_ground<mavlink_gps2_raw_t>());

    const LogEntry fix = feed.log.all<GpsRecord>().at(0);
    const LogEntry accuracy = feed.log.all<GpsAccuracyRecord>().at(0);
    EXPECT_EQ(std::tuple(fix["GWk"], fix["Lng"], fix["Alt"], fix["VZ"], fix["U"]),
              std::tuple(WEEK, LONGITUDE, -1250, 0.5, 1));
    // The log holds the accuracies in hundredths: 1.5 m is 150 and 0.25 m/s is 25. The message
    // brings no yaw accuracy, so the 10 is a figure that the front end supplies.
    EXPECT_EQ(std::tuple(accuracy["HAcc"], accuracy["VAcc"], accuracy["SAcc"], accuracy["YAcc"]),
              std::tuple(150, 250, 25, 10));
}

TEST(GpsClock, ATimeOfWeekOfAWeekOrMoreSetsNoClock)
{
    const struct {
        const char* label;
        QX_GPS::GPS_Type type;
        std::function<void(Bench&, uint32_t itow_ms)> report;
    } SOURCES[] = {
        {"GPS_INPUT", GPS_TYPE_MAV,
         [](Bench& bench, uint32_t itow_ms) {
             bench.run(200ms);
             bench.from_ground(gps_input(itow_ms));
             bench.gps.update();
         }},
        {"u-blox", GPS_TYPE_UBLOX,
         [](Bench& bench, uint32_t itow_ms) {
             bench.receive(ubx_timegps(itow_ms) + ubx_dop(itow_ms) + ubx_pvt(itow_ms));
         }},
    };
    for (const auto& [label, type, report] : SOURCES) {
        // The first value is the smallest that is out of range, since a time of week must be below
        // the length of a week. The second would be a believable noon if it were reduced by one
        // week, and the third is the largest the field can hold.
        for (const uint32_t itow_ms : {gps_time::WEEK_MS, gps_time::WEEK_MS + NOON_MS, UINT32_MAX}) {
            SCOPED_TRACE(std::string(label) + " at " + std::to_string(itow_ms));
            QX_RTC& clock = unset_clock();
            Bench bench({{"GPS_TYPE", type}});
            if (type == GPS_TYPE_UBLOX) {
                // The receiver has to be detected from epochs with the same bad time. A good epoch
                // here would set the clock before the check and spoil it.
                ASSERT_TRUE(bench.detect(ubx_timegps(itow_ms) + ubx_dop(itow_ms) + ubx_pvt(itow_ms)));
            }
            report(bench, itow_ms);
            // Only the time is refused. The position in the same report still counts as a 3D fix.
            ASSERT_EQ(bench.gps.status(), GPS_OK_FIX_3D);
            uint64_t utc_us = 0;
            EXPECT_FALSE(clock.get_utc_usec(utc_us)) << "the clock was set to " << utc_us;
            EXPECT_EQ(bench.gps.time_epoch_usec(), 0u);

            // A good time from the same source must set the clock afterwards, which shows that the
            // refusal does not last and that the source can set the clock at all. The tolerance is
            // one second.
            report(bench, NOON_MS);
            ASSERT_TRUE(clock.get_utc_usec(utc_us));
            EXPECT_NEAR(double(utc_us), 1'609'502'400e6, 1e6);
        }
    }
}

TEST(GpsInput, KeepsWhatIsIgnoredOrNotFinite)
{
    Feed feed;
    feed.report(gps_input());

    // All eight ignore flags are set, while the fields hold a plausible 9, so a field that slipped
    // through would show up in the comparison.
    const mavlink_gps_input_t ignored{.ignore_flags = 0xFF,
                                      .fix_type = 3,
                                      .lat = LATITUDE,
                                      .lon = LONGITUDE,
                                      .alt = 9,
                                      .hdop = 9,
                                      .vdop = 9,
                                      .vn = 9,
                                      .ve = 9,
                                      .vd = 9,
                                      .speed_accuracy = 9,
                                      .horiz_accuracy = 9,
                                      .vert_accuracy = 9};
    // No flag is set here, so the values themselves must give the fields away. The velocity has
    // finite north and down parts around an east part that is not a number.
    const mavlink_gps_input_t broken{.fix_type = 3,
                                     .lat = LATITUDE,
                                     .lon = LONGITUDE,
                                     .alt = NAN,
                                     .hdop = INFINITY,
                                     .vdop = NAN,
                                     .vn = 9,
                                     .ve = NAN,
                                     .vd = 9,
                                     .speed_accuracy = NAN,
                                     .horiz_accuracy = INFINITY,
                                     .vert_accuracy = -INFINITY};
    for (const mavlink_gps_input_t& input : {ignored, broken}) {
        const QX_GPS::GPS_State fix = feed.report(input);
        // The DOPs, speed and accuracies stay at the figures of the first report. Altitude is the
        // exception: it comes back as 0 and not as the earlier -1250.
        EXPECT_EQ(std::tuple(fix.location.alt, fix.hdop, fix.vdop, fix.ground_speed), std::tuple(0, 125, 150, 5));
        // One bad horizontal component discards the whole velocity, including the finite 9 for
        // down. Otherwise old and new components would be mixed.
        EXPECT_EQ(fix.velocity, Vector3f(4, 3, 0.5f));
        EXPECT_EQ(std::tuple(fix.speed_accuracy, fix.horizontal_accuracy, fix.vertical_accuracy),
                  std::tuple(0.25, 1.5, 2.5));
    }
    // A bad vertical component alone is treated differently: the new horizontal velocity is taken
    // and down becomes 0, not the earlier 0.5.
    EXPECT_EQ(feed.report({.fix_type = 3, .lat = LATITUDE, .lon = LONGITUDE, .vn = 1, .ve = 2, .vd = NAN}).velocity,
              Vector3f(1, 2, 0));
}

TEST(GpsInput, IsDatedByTheSendersClockWhenTheLinkDelaysIt)
{
    Feed feed;
    // A week has 604,800,000 ms, so this fix is dated 100 ms before its end.
    feed.report(gps_input(604'799'900));
    const uint32_t first_ms = feed.gps.last_fix_time_ms();

    mavlink_gps_input_t next_week = gps_input(100);
    next_week.time_week++;
    // By the sender's clock this fix is 100 + 100 = 200 ms after the first, across the change of
    // week, but it arrives 320 ms after it. The expected step of 200 ms shows that the 120 ms of
    // extra link delay is taken out.
    feed.report(next_week, 320ms);
    EXPECT_EQ(feed.gps.last_fix_time_ms(), first_ms + 200);
}

TEST(GpsInput, IsUnhealthyWhenLateOrSlowAndKeepsItsDriverThroughSilence)
{
    Feed feed;
    feed.run(2s); // A shorter wait for the first fix would count as an interval.
    feed.stream(10, 200ms);
    EXPECT_TRUE(feed.gps.is_healthy());
    // One interval of 260 ms is forgiven, and the second in a row is not. A single punctual fix is
    // then enough to restore health.
    feed.stream(1, 260ms);
    EXPECT_TRUE(feed.gps.is_healthy());
    feed.stream(1, 260ms);
    EXPECT_FALSE(feed.gps.is_healthy());
    feed.stream(1, 200ms);
    EXPECT_TRUE(feed.gps.is_healthy());
    // Each of these intervals is shorter than the 260 ms that was forgiven above, so it is their
    // persistence that makes the receiver unhealthy.
    feed.stream(40, 240ms);
    EXPECT_FALSE(feed.gps.is_healthy());

    // The last fix is still held when it is exactly 4 s old and is gone at the next step of 20 ms.
    // The status falls to NO_FIX and not to NO_GPS, because the driver remains.
    feed.run(4s);
    EXPECT_EQ(feed.gps.status(), GPS_OK_FIX_3D);
    feed.run(20ms);
    EXPECT_EQ(feed.gps.status(), NO_FIX);
    EXPECT_TRUE(feed.gps.location().is_zero());
    EXPECT_EQ(feed.report(gps_input()).status, GPS_OK_FIX_3D);
    // The text comes when the driver is set up, so a count of one shows that the silence did not
    // cause a second set-up.
    EXPECT_EQ(feed.texts.count("specified as"), 1u);
}

TEST(GpsInput, ObeysThePilotsSwitches)
{
    Feed feed;
    feed.params.set("GPS_DELAY_MS", 251);
    mavlink_gps_input_t input = gps_input();
    input.yaw = 9000;
    feed.report(input);
    float yaw_deg = 0;
    float accuracy_deg = 0;
    uint32_t time_ms = 0;
    EXPECT_TRUE(feed.gps.gps_yaw_deg(0, yaw_deg, accuracy_deg, time_ms));
    // The yaw is dated back by the configured delay: the report arrives at 1200 ms, and 1200 - 251
    // = 949 ms. The accuracy of 10 degrees is not in the message.
    EXPECT_EQ(std::tuple(yaw_deg, accuracy_deg, time_ms), std::tuple(90, 10, 1200u - 251));

    feed.gps.set_force_disable_gps(true);
    feed.gps.set_force_disable_yaw(true);
    // The sender's time moves on with the pause, so the report would count as a new fix if the
    // switch were off. The last fix time must still stay at 1200 ms.
    input.time_week_ms += 200;
    feed.report(input);
    EXPECT_EQ(feed.gps.status(), NO_FIX);
    EXPECT_EQ(feed.gps.last_fix_time_ms(), 1200u);
    EXPECT_FALSE(feed.gps.gps_yaw_deg(0, yaw_deg, accuracy_deg, time_ms));
    feed.gps.send_mavlink_gps_raw(MAVLINK_COMM_1);
    const mavlink_gps_raw_int_t raw = feed.to_ground<mavlink_gps_raw_int_t>().value();
    // A fix type of 1 tells the ground that a receiver is there but has no fix. A yaw of 65535
    // means that yaw is expected but cannot be given at present, while 0 would mean that there is
    // none at all.
    EXPECT_EQ(std::tuple(raw.fix_type, raw.yaw), std::tuple(1, 65535));
}

TEST(GpsInput, AFixOffTheEarthOrFasterThanAnyReceiverIsNoFix)
{
    // The rows lie on both sides of each limit, and coordinates are in units of 1e-7 degrees, so a
    // pole is 900,000,000 and still allowed. INT32_MIN is a case of its own, as it has no positive
    // counterpart in 32 bits and a check that negates it would overflow. Speed is judged by the
    // length of the vector: 1500 m/s on two axes makes 2121 m/s and is refused, while 1999 m/s on
    // one axis passes.
    struct Case {
        const char* what;
        void (*change)(mavlink_gps_input_t&);
        bool possible;
    };
    // clang-format off
    const Case CASES[] = {
        {"a pole",                 [](auto& in) { in.lat = 900'000'000; },          true},
        {"past the north pole",    [](auto& in) { in.lat = 900'000'001; },          false},
        {"past the south pole",    [](auto& in) { in.lat = INT32_MIN; },            false},
        {"the date line",          [](auto& in) { in.lon = -1'800'000'000; },       true},
        {"past the date line",     [](auto& in) { in.lon = 1'800'000'001; },        false},
        {"the deepest ocean",      [](auto& in) { in.alt = -11'000; },              true},
        {"in space",               [](auto& in) { in.alt = 100'001; },              false},
        {"inside the earth",       [](auto& in) { in.alt = -100'001; },             false},
        {"as fast as a rocket",    [](auto& in) { in.vn = 1'999; },                 true},
        {"faster than a receiver", [](auto& in) { in.vd = 2'001; },                 false},
        {"faster on two axes",     [](auto& in) { in.vn = in.ve = 1'500; },         false},
    };
    // clang-format on
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        Feed feed;
        feed.report(gps_input());
        const uint32_t good_fix_ms = feed.gps.last_fix_time_ms();
        // The date is 200 ms after the first fix, in step with the pause, so an accepted fix must
        // move the last fix time forward.
        mavlink_gps_input_t input = gps_input(NOON_MS + 200);
        c.change(input);
        const QX_GPS::GPS_State fix = feed.report(input);

        feed.gps.send_mavlink_gps_raw(MAVLINK_COMM_1);
        const mavlink_gps_raw_int_t raw = feed.to_ground<mavlink_gps_raw_int_t>().value();
        if (c.possible) {
            EXPECT_EQ(fix.status, GPS_OK_FIX_3D);
            EXPECT_EQ(std::pair(raw.lat, raw.lon), std::pair(input.lat, input.lon));
            EXPECT_GT(feed.gps.last_fix_time_ms(), good_fix_ms);
            continue;
        }
        // A refused report changes the status alone. Position, velocity and the last fix time stay
        // those of the good fix, both in the state and in the message to the ground.
        EXPECT_EQ(fix.status, NO_FIX);
        EXPECT_EQ(fix.location, Location(LATITUDE, LONGITUDE, -1250, Location::AltFrame::ABSOLUTE));
        EXPECT_EQ(fix.velocity, Vector3f(4, 3, 0.5f));
        EXPECT_EQ(std::tuple(raw.fix_type, raw.lat, raw.lon, raw.vel), std::tuple(1, LATITUDE, LONGITUDE, 500));
        EXPECT_EQ(feed.gps.last_fix_time_ms(), good_fix_ms);

        EXPECT_EQ(feed.report(gps_input(NOON_MS + 400)).status, GPS_OK_FIX_3D) << "the next good fix counts";
    }
}

TEST(MessageFed, EveryFeedTakesNoFixFromBeyondThePoles)
{
    {
        Bench bench({{"GPS_TYPE", GPS_TYPE_MSP}, {"GPS_TYPE2", GPS_TYPE_EXTERNAL_AHRS}});
        // One short run lets the front end set up both drivers before the messages are handed in.
        bench.run(20ms);
        bench.gps.handle_msp({.fix_type = 3, .longitude = LONGITUDE, .latitude = -2'147'483'647});
        bench.gps.handle_external({.fix_type = 3, .longitude = LONGITUDE, .latitude = 2'000'000'000});
        bench.gps.update();
        EXPECT_EQ(std::pair(bench.gps.status(0), bench.gps.status(1)), std::pair(NO_FIX, NO_FIX));
        // No good fix came before, so a latitude of 0 shows that the refused one was not stored.
        EXPECT_EQ(std::pair(bench.gps.location(0).lat, bench.gps.location(1).lat), std::pair(0, 0));
    }
    Feed feed;
    feed.from_ground(mavlink_hil_gps_t{.fix_type = 3, .lat = INT32_MIN, .lon = LONGITUDE});
    EXPECT_EQ(std::pair(feed.gps.status(0), feed.gps.location(0).lat), std::pair(NO_FIX, 0));
}

// A receiver without a solution leaves zeros in its fields, and some say so only there.
TEST(EveryDriver, TakesNoFixAtNoughtNoughtFromNoSatellites)
{
    using Give = std::function<void(Bench&, bool at_nought, uint8_t satellites)>;
    // Builds an epoch of RMC and GGA that claims a valid fix in either case, so only the zeros and
    // the satellite count can reveal an empty solution. The position away from zero reads as 47
    // degrees and 7.40736 minutes, or 47.123456 degrees. The buffer holds the three digits of the
    // largest count, 255, and the terminator.
    const auto nmea_epoch = [](bool at_nought, uint8_t satellites) {
        const std::string position = at_nought ? "0000.00000,N,00000.00000,E" : "4707.40736,N,12239.25926,W";
        char count[4];
        std::snprintf(count, sizeof count, "%02u", satellites);
        return nmea("GNRMC,120000.00,A," + position + ",9.73,36.87,010121,,,A") +
               nmea("GPGGA,120000.00," + position + ",1," + count + ",1.25,12.5,M,17.5,M,,");
    };
    const struct {
        const char* driver;
        QX_GPS::GPS_Type type;
        Give give;
    } DRIVERS[] = {
        {"SiRF", GPS_TYPE_SIRF,
         [](Bench& bench, bool at_nought, uint8_t satellites) {
             bench.receive(
                 sirf_geodetic(NOON_MS, 0, 4, at_nought ? 0 : LATITUDE, at_nought ? 0 : LONGITUDE, satellites));
         }},
        {"NMEA", GPS_TYPE_NMEA,
         [&](Bench& bench, bool at_nought, uint8_t satellites) { bench.receive(nmea_epoch(at_nought, satellites)); }},
        {"GPS_INPUT", GPS_TYPE_MAV,
         [](Bench& bench, bool at_nought, uint8_t satellites) {
             // The date follows the running clock, because this is called twice and the second fix
             // has to be later than the first.
             mavlink_gps_input_t input = gps_input(NOON_MS + QX_HAL::millis());
             input.lat = at_nought ? 0 : LATITUDE;
             input.lon = at_nought ? 0 : LONGITUDE;
             input.satellites_visible = satellites;
             bench.run(200ms);
             bench.from_ground(input);
             bench.gps.update();
         }},
        {"MSP", GPS_TYPE_MSP,
         [](Bench& bench, bool at_nought, uint8_t satellites) {
             bench.run(200ms);
             bench.gps.handle_msp({.fix_type = 3,
                                   .satellites = satellites,
                                   .longitude = at_nought ? 0 : LONGITUDE,
                                   .latitude = at_nought ? 0 : LATITUDE});
             bench.gps.update();
         }},
        {"external AHRS", GPS_TYPE_EXTERNAL_AHRS,
         [](Bench& bench, bool at_nought, uint8_t satellites) {
             bench.run(200ms);
             bench.gps.handle_external({.fix_type = 3,
                                        .satellites = satellites,
                                        .longitude = at_nought ? 0 : LONGITUDE,
                                        .latitude = at_nought ? 0 : LATITUDE});
             bench.gps.update();
         }},
    };
    // It takes both signs together to refuse a fix. Zero coordinates with seven satellites could
    // be a real place, and a position elsewhere without a count may come from a source that
    // reports none.
    const struct {
        const char* what;
        bool at_nought;
        uint8_t satellites;
        bool is_fix;
    } FIXES[] = {
        {"unfilled", true, 0, false},
        {"at nought nought from satellites", true, 7, true},
        {"elsewhere without a count", false, 0, true},
    };
    for (const auto& [driver, type, give] : DRIVERS) {
        for (const auto& [what, at_nought, satellites, is_fix] : FIXES) {
            SCOPED_TRACE(std::string(driver) + ", " + what);
            Bench bench({{"GPS_TYPE", type}});
            // Only the serial drivers have to be detected from received bytes. The others are fed
            // by messages and exist through their configured type.
            if (type == GPS_TYPE_SIRF) {
                ASSERT_TRUE(bench.detect(sirf_geodetic(NOON_MS)));
            } else if (type == GPS_TYPE_NMEA) {
                ASSERT_TRUE(bench.detect(nmea_gga()));
            }
            // A good fix comes first, so that the refused one has a position and a fix time that
            // it could wrongly replace.
            give(bench, false, SATELLITES);
            ASSERT_EQ(bench.gps.status(), GPS_OK_FIX_3D);
            const uint32_t good_fix_ms = bench.gps.last_fix_time_ms();

            give(bench, at_nought, satellites);
            bench.gps.send_mavlink_gps_raw(MAVLINK_COMM_1);
            const mavlink_gps_raw_int_t raw = bench.to_ground<mavlink_gps_raw_int_t>().value();
            EXPECT_EQ(raw.fix_type, is_fix ? GPS_OK_FIX_3D : NO_FIX);
            EXPECT_EQ(bench.gps.last_fix_time_ms() > good_fix_ms, is_fix);
            if (!is_fix) {
                EXPECT_NEAR(raw.lat, LATITUDE, 1) << "the last fix stays in its place";
                EXPECT_NEAR(raw.lon, LONGITUDE, 1);
            }
        }
    }
}

TEST(HilGps, LeavesOutItsUnknowns)
{
    Feed feed;
    feed.report(gps_input());
    // Follows a complete GPS_INPUT fix, so whatever this message marks as unknown can be told from
    // its earlier value. Speed 65535, course 36000 and 255 satellites are the unknowns here.
    feed.from_ground(mavlink_hil_gps_t{.time_usec = 7'000'000,
                                       .fix_type = 4,
                                       .lat = 1,
                                       .lon = 2,
                                       .alt = 3000,
                                       .eph = 80,
                                       .vel = 65535,
                                       .vn = 100,
                                       .ve = -200,
                                       .cog = 36000,
                                       .satellites_visible = 255});

    const QX_GPS::GPS_State fix = feed.gps.get_state(0);
    // The altitude goes from 3000 mm to 300 cm and the velocity from cm/s to m/s. The time stamp
    // of 7 s becomes 7000 ms in week 0, and the satellite count stays that of the first report.
    EXPECT_EQ(fix.location, Location(1, 2, 300, Location::AltFrame::ABSOLUTE));
    EXPECT_EQ(fix.velocity, Vector3f(1, -2, 0));
    EXPECT_EQ(std::tuple(fix.time_week, fix.time_week_ms, fix.hdop, fix.num_sats),
              std::tuple(0, 7000u, 80, SATELLITES));
    // Speed and course are not derived again from the new velocity of 1 and -2 m/s; they remain
    // the 5 m/s and 36.87 degrees of the earlier fix.
    EXPECT_EQ(fix.ground_speed, 5);
    EXPECT_NEAR(fix.ground_course, COURSE_DEG, 0.001);
    EXPECT_FALSE(fix.have_horizontal_accuracy);
}

TEST(MessageFed, NoFixTypeOutranksRtk)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_MAV}, {"GPS_TYPE2", GPS_TYPE_MSP}});
    bench.run(20ms);
    // Types above RTK fixed must not be taken for something better: 7 and 8 count as plain 3D, and
    // larger ones as no fix. The status differs from one row to the next, so a GPS_INPUT or MSP
    // message that had no effect would be noticed.
    const std::pair<uint8_t, GPS_FixStatus> CASES[] = {
        {6, GPS_OK_FIX_3D_RTK_FIXED}, {7, GPS_OK_FIX_3D}, {9, NO_FIX}, {8, GPS_OK_FIX_3D}, {255, NO_FIX}};
    for (const auto& [fix_type, status] : CASES) {
        // The position is left at zero, so the satellite count is needed. Without it the fix would
        // be refused as an unfilled one.
        bench.from_ground(mavlink_gps_input_t{.fix_type = fix_type, .satellites_visible = SATELLITES});
        EXPECT_EQ(bench.gps.status(0), status);
        bench.from_ground(mavlink_hil_gps_t{.fix_type = fix_type, .satellites_visible = SATELLITES});
        EXPECT_EQ(bench.gps.status(0), status);
        bench.gps.handle_msp({.fix_type = fix_type, .satellites = SATELLITES});
        EXPECT_EQ(bench.gps.status(1), status);
    }
}

TEST(MessageFed, OtherThreadsWaitForTheSemaphore)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_MSP}, {"GPS_TYPE2", GPS_TYPE_EXTERNAL_AHRS}});
    bench.run(20ms);
    {
        // Both threads start while the semaphore is held, and the 10 ms let them run up against
        // it. It is released at the end of this block, after which the same 10 ms must be enough
        // for both fixes to arrive.
        WITH_SEMAPHORE(bench.gps.get_semaphore());
        test::spawn([&] { bench.gps.handle_msp({.fix_type = 3, .satellites = SATELLITES}); });
        test::spawn([&] { bench.gps.handle_external({.fix_type = 3, .satellites = SATELLITES}); });
        test::run_for(10ms);
        EXPECT_EQ(std::pair(bench.gps.status(0), bench.gps.status(1)), std::pair(NO_FIX, NO_FIX));
    }
    test::run_for(10ms);
    EXPECT_EQ(std::pair(bench.gps.status(0), bench.gps.status(1)), std::pair(GPS_OK_FIX_3D, GPS_OK_FIX_3D));
}

TEST(MessageFed, IsUnhealthyWhileFixesKeepArrivingLate)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_MSP}});
    uint32_t itow_ms = NOON_MS;
    const auto stream = [&](int count, test::Duration interval) {
        while (count-- > 0) {
            bench.run(interval);
            // The sender's time always advances by 200 ms, whatever the real interval, so any
            // difference between the two builds up as lateness.
            bench.gps.handle_msp({.time_of_week_ms = itow_ms += 200, .fix_type = 3});
        }
    };
    stream(20, 200ms);
    EXPECT_TRUE(bench.gps.is_healthy());

    // Each is too little late to count as a lost epoch, so the delay adds up.
    stream(3, 260ms);
    stream(4, 200ms);
    // The three late fixes are 60, 120 and 180 ms behind, and the four punctual ones after them
    // stay at 180 ms. Five lagged samples correspond to the third late fix and those four.
    EXPECT_EQ(bench.gps.get_state(0).lagged_sample_count, 5u);
    EXPECT_FALSE(bench.gps.is_healthy());
    // Two intervals of 140 ms make up 60 ms each, which brings the lateness down to 120 and then
    // 60 ms.
    stream(2, 140ms);
    EXPECT_TRUE(bench.gps.is_healthy());
}

/// Two receivers that report five times a second what the test has set.
struct TwoReceivers : Bench {
    explicit TwoReceivers(test::Params::Settings settings)
        : Bench({{"GPS_TYPE", GPS_TYPE_MSP}, {"GPS_TYPE2", GPS_TYPE_EXTERNAL_AHRS}})
    {
        // The settings are applied after the front end has been constructed, so they act as
        // changes made while it is running. Only the two types are present from the start.
        params.set(settings);
        // The hook keeps a pointer to this object and reads its members on each call, so a test
        // steers the receivers by changing those members between runs. The members are initialised
        // before this constructor body runs, so the run below can already use them.
        before_update = [this] {
            if (QX_HAL::millis() % 200 != 0) {
                return;
            }
            // Both receivers get the same time of week in the same step, so neither appears to lag
            // behind the other.
            first.time_of_week_ms = second.time_of_week_ms = NOON_MS + QX_HAL::millis();
            gps.handle_msp(first);
            if (second_is_alive) {
                gps.handle_external(second);
            }
        };
        run(1s);
    }

    // Returns 0 or 1 for a receiver and 2 for the blend of both.
    uint8_t primary_after(test::Duration duration)
    {
        run(duration);
        return gps.primary_sensor();
    }

    MSP::msp_gps_data_message_t first{.gps_week = WEEK,
                                      .fix_type = 3,
                                      .satellites = 9,
                                      .horizontal_accuracy_cm = 100,
                                      .vertical_accuracy_cm = 400,
                                      .speed_accuracy_cms = 50,
                                      .hdop = 0,
                                      .longitude = LONGITUDE,
                                      .latitude = LATITUDE,
                                      .altitude_cm = 1000,
                                      .velocity_north_cms = 100};
    // Differs from the first receiver in ways that the tests compute with: it lies 1000 units of
    // latitude (11.13 m) further north and 10 m higher, has twice the horizontal inaccuracy, and
    // moves east instead of north.
    ExternalAHRS::gps_data_message_t second{.gps_week = WEEK,
                                            .fix_type = 3,
                                            .satellites = 9,
                                            .horizontal_accuracy_m = 2,
                                            .vertical_accuracy_m = 3,
                                            .speed_accuracy_mps = 0.5f,
                                            .hdop = 1.25f,
                                            .vdop = 1.5f,
                                            .longitude = LONGITUDE,
                                            .latitude = LATITUDE + 1000,
                                            .altitude_cm = 2000,
                                            .velocity = {0, 3, 0}};
    bool second_is_alive = true;
};

TEST(Selection, SwitchesAtOnceForABetterFixButSlowlyForSatellites)
{
    TwoReceivers bench({});
    bench.second.fix_type = 4;
    // The higher fix type wins within one report interval, without any waiting time.
    EXPECT_EQ(bench.primary_after(200ms), 1);

    bench.second.fix_type = 3;
    bench.first.satellites = 10;
    // With equal fix types, an advantage of one satellite (10 against 9) has to wait until 20 s
    // after the last switch. The check just before and the one at the limit pin this down to one
    // step of 20 ms.
    EXPECT_EQ(bench.primary_after(19980ms), 1);
    EXPECT_EQ(bench.primary_after(20ms), 0);

    // An advantage of two satellites (12 against 10) shortens the wait to 5 s.
    bench.second.satellites = 12;
    EXPECT_EQ(bench.primary_after(4980ms), 0);
    EXPECT_EQ(bench.primary_after(20ms), 1);
}

TEST(Selection, HonoursThePreferredReceiver)
{
    TwoReceivers bench({{"GPS_AUTO_SWITCH", 4}, {"GPS_PRIMARY", 1}});
    bench.first.fix_type = 6;
    // The preferred receiver stays primary with a plain 3D fix although the other has RTK fixed.
    // It loses its place only when it drops below 3D.
    EXPECT_EQ(bench.primary_after(200ms), 1);
    bench.second.fix_type = 2;
    EXPECT_EQ(bench.primary_after(200ms), 0);

    bench.params.set("GPS_AUTO_SWITCH", 0);
    // With switching off, the configured receiver is used even with its 2D fix.
    EXPECT_EQ(bench.primary_after(200ms), 1);
    bench.params.set("GPS_TYPE2", GPS_TYPE_NONE);
    EXPECT_EQ(bench.primary_after(200ms), 0);
    // The first receiver keeps reporting, yet it is not healthy while GPS_PRIMARY still names a
    // receiver whose type is NONE.
    EXPECT_FALSE(bench.gps.is_healthy(0));
}

TEST(Selection, ConvertsTheRetiredModeAndCorrectsTheRatesAtStartUp)
{
    Bench bench({{"GPS_AUTO_SWITCH", 3}, {"GPS_RATE_MS", 0}, {"GPS_RATE_MS2", 250}});
    // Mode 3 is turned into mode 0 with the second receiver as primary. This happens during
    // construction, as no time is run here. Rates of 0 and 250 ms are both replaced by 200 ms.
    EXPECT_EQ(std::pair(bench.params.get("GPS_AUTO_SWITCH"), bench.params.get("GPS_PRIMARY")), std::pair(0.0f, 1.0f));
    EXPECT_TRUE(bench.params.stored("GPS_PRIMARY"));
    EXPECT_EQ(std::pair(bench.params.get("GPS_RATE_MS"), bench.params.get("GPS_RATE_MS2")), std::pair(200.0f, 200.0f));
}

TEST(Blending, WeightsByInverseVarianceAndReportsTheBestFigures)
{
    TwoReceivers bench({{"GPS_AUTO_SWITCH", 2}, {"GPS_BLEND_MASK", 1}, {"GPS_POS2_X", 1}, {"GPS_DELAY_MS2", 210}});
    bench.second.fix_type = 4;
    ASSERT_EQ(bench.primary_after(2s), 2);
    EXPECT_EQ(bench.gps.num_sensors(), 3);
    EXPECT_TRUE(bench.gps.is_healthy());

    // Accuracies of 1 m and 2 m weigh 0.8 and 0.2.
    const QX_GPS::GPS_State blend = bench.gps.get_state(2);
    // The second receiver's fifth of 1000 units adds 200 to the latitude, and the altitude is 0.8
    // * 1000 + 0.2 * 2000 = 1200 cm. The velocity is 0.8 * 1 m/s north and 0.2 * 3 m/s east.
    EXPECT_NEAR(blend.location.lat, LATITUDE + 200, 1);
    EXPECT_NEAR(blend.location.alt, 1200, 1);
    EXPECT_LT((blend.velocity - Vector3f(0.8f, 0.6f, 0)).length(), 1e-6);
    EXPECT_NEAR(blend.ground_course, COURSE_DEG, 0.001);
    // These figures are not averaged; the better one is reported: 1 m horizontally from the first
    // receiver, 3 m vertically and the DGPS status from the second. The first receiver's hdop of 0
    // does not win as the smallest, so the DOPs are the second's.
    EXPECT_EQ(std::tuple(blend.status, blend.horizontal_accuracy, blend.vertical_accuracy, blend.hdop, blend.vdop),
              std::tuple(GPS_OK_FIX_3D_DGPS, 1, 3, 125, 150));
    EXPECT_EQ(blend.time_week_ms, bench.first.time_of_week_ms);
    EXPECT_FLOAT_EQ(bench.gps.get_antenna_offset(2).x, 0.2f);
    float lag_s = 0;
    EXPECT_TRUE(bench.gps.get_lag(2, lag_s));
    // The lag is weighted like the position: the second receiver adds 0.2 * 0.21 = 0.042 s, and
    // the other 0.088 s come from the first with 0.8 * 0.11 s.
    EXPECT_FLOAT_EQ(lag_s, 0.13f);

    // Equal speed accuracies add a half each.
    bench.params.set("GPS_BLEND_MASK", 5);
    bench.log.clear();
    bench.run(200ms);
    EXPECT_FLOAT_EQ(bench.gps.get_antenna_offset(2).x, 0.35f);
    // One report interval logs a record for each receiver and one for the blend.
    EXPECT_EQ(bench.log.all<GpsRecord>().size(), 3u);
}

TEST(Blending, FallsBackToOneReceiverAndReturnsOnlyAfterAWhile)
{
    TwoReceivers bench({{"GPS_AUTO_SWITCH", 2}, {"GPS_BLEND_MASK", 4}});
    EXPECT_EQ(bench.primary_after(2s), 2);

    bench.second_is_alive = false;
    // The blend survives until the silent receiver's last fix is 400 ms old, two missed reports,
    // and then gives way to the receiver that is still reporting.
    EXPECT_EQ(bench.primary_after(380ms), 2);
    EXPECT_EQ(bench.primary_after(20ms), 0);
    EXPECT_EQ(bench.gps.num_sensors(), 2);
    bench.run(380ms);
    EXPECT_FALSE(bench.gps.blend_health_check());

    bench.second_is_alive = true;
    // Reports go out at multiples of 200 ms, and the runs so far end 20 ms before one. The revived
    // receiver is therefore first heard 20 ms into this wait, and the blend returns one second
    // after that.
    EXPECT_EQ(bench.primary_after(1000ms), 0);
    EXPECT_EQ(bench.primary_after(20ms), 2);

    // Mask 4 weights by speed accuracy alone, so a receiver that gives none leaves nothing to
    // blend with. The choice then falls on the second receiver for its extra satellite.
    bench.second.speed_accuracy_mps = 0;
    bench.second.satellites = 10;
    EXPECT_EQ(bench.primary_after(200ms), 1);
}

TEST(TwoReceivers, MustAgreeWithin50MetresAndAreBothReported)
{
    TwoReceivers bench({});
    float distance_m = 0;
    EXPECT_TRUE(bench.gps.all_consistent(distance_m));
    // The distance is three-dimensional: 11.13 m to the north and 10 m in height make about 15 m.
    EXPECT_NEAR(distance_m, std::hypot(11.13, 10), 0.01);

    // The height difference is now exactly 50 m. Only together with the 11.13 m does the distance,
    // about 51.2 m, exceed the limit.
    bench.second.altitude_cm = 6000;
    bench.run(200ms);
    EXPECT_FALSE(bench.gps.all_consistent(distance_m));
    bench.gps.send_mavlink_gps2_raw(MAVLINK_COMM_1);
    EXPECT_EQ(bench.to_ground<mavlink_gps2_raw_t>().value().alt, 60000);
}

TEST(Detection, StepsThroughTheBaudRatesAndTricklesTheBlobAtEach)
{
    Bench bench({});
    // The expected bytes join the set-up commands for several receiver families and end with a
    // zero byte. The order matters, as the comparison covers the whole sequence.
    const Bytes blob = ubx(0x0601, {1, 6, 1}) + nmea("PUBX,41,1,0023,0001,230400,0") + nmea("PGCMD,16,0,0,0,0,0") +
                       nmea("PSRF100,0,38400,8,1,0") + Bytes{0};
    Bytes sent;
    bench.port().limit_tx(10);
    bench.before_update = [&] {
        // What was sent is collected before each update, so the port's limit of 10 bytes forces
        // the blob out in pieces while the test still sees it whole. The RMC sentences fed
        // alongside must not lead to a detection by themselves.
        sent = sent + bench.port().take_sent();
        bench.port().feed(nmea_rmc());
    };

    bench.run(1200ms);
    for (const uint32_t baud : {115200, 4800, 19200, 38400, 57600, 230400, 460800, 9600, 115200}) {
        bench.run(1220ms);
        EXPECT_EQ(bench.port().baud, baud);
        // Taking the bytes out and leaving an empty buffer makes the next comparison cover one
        // baud rate only. The list ends with the rate it began with, which shows that the search
        // starts over.
        EXPECT_EQ(std::exchange(sent, {}), blob);
    }
    bench.gps.broadcast_first_configuration_failure_reason();
    EXPECT_EQ(bench.texts.all(), std::vector<std::string>{"GPS 1: was not found"});
}

TEST(Detection, GivesTheFirstPortToTheFirstReceiverThatNeedsOneUnlessItIsLocked)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_MAV}, {"GPS_TYPE2", GPS_TYPE_NMEA_JCMD}});
    bench.gps.lock_port(1, true);
    bench.run(2s);
    // The lock goes by receiver and not by port: locking the second receiver keeps the first port
    // closed, since the first receiver is fed by messages and does not ask for one.
    EXPECT_EQ(bench.port(0).begin_count, 0u);

    bench.gps.lock_port(1, false);
    bench.run(20ms);
    EXPECT_EQ(bench.port(0).take_text(), "$JATT,NMEAHE,0\r\n$JASC,GPGGA,5\r\n$JASC,GPRMC,5\r\n$JASC,GPVTG,5\r\n"
                                         "$JASC,GPHDT,5\r\n$JMODE,SBASR,YES\r\n");
    bench.receive(nmea_gga());
    EXPECT_EQ(bench.texts.last(), "GPS 2: detected as NMEA at 115200 baud");
}

TEST(Detection, FindsASilentReceiverAgainThoughItsBlobWasNeverSent)
{
    // The millisecond clock wraps 2 s into a test that runs for more than 4 s, so elapsed times
    // have to be right across the wrap.
    test::start_before_wrap(2s);
    Bench bench({{"GPS_AUTO_CONFIG", 0}});
    ASSERT_TRUE(bench.detect(mtk()));
    bench.receive(mtk());

    bench.run(4s);
    EXPECT_EQ(bench.gps.status(), GPS_OK_FIX_3D);
    bench.run(20ms);
    // Unlike a receiver fed by messages, a silent one on a port loses its driver and is searched
    // for again.
    EXPECT_EQ(bench.gps.status(), NO_GPS);
    EXPECT_EQ(bench.gps.get_hdop(), QX_GPS::UNKNOWN_DOP);
    EXPECT_TRUE(bench.detect(mtk()));
    EXPECT_TRUE(bench.port().sent().empty());
}

Bytes counting(size_t size, uint8_t first = 0)
{
    // Values wrap from 255 to 0. Fragments start 180 bytes apart, which is no multiple of 256, so
    // swapped fragments change the content.
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

mavlink_gps_rtcm_data_t fragment(const Bytes& block, uint8_t sequence, size_t index)
{
    // Bit 0 marks a fragment, bits 1 and 2 hold its index and the upper five the sequence: index 1
    // of sequence 2 gives 1 + 2 + 16 = 19. The cast drops higher bits, so sequence numbers repeat
    // after 32.
    mavlink_gps_rtcm_data_t message{.flags = uint8_t(1 | index << 1 | sequence << 3)};
    // For a block of 400 bytes, index 2 gets the remaining 40. For 360 bytes it gets none and is
    // an empty fragment. The index must not start beyond the end of the block, since the unsigned
    // difference would wrap to a huge size.
    message.len = std::min<size_t>(180, block.size() - index * 180);
    std::copy_n(block.begin() + index * 180, message.len, message.data.begin());
    return message;
}

/// A receiver on the first port, and a second that has none.
struct Corrected : Bench {
    Corrected() : Bench({{"GPS_TYPE", GPS_TYPE_ERB}, {"GPS_TYPE2", GPS_TYPE_MAV}}) { detect(erb_epoch(NOON_MS)); }
};

TEST(Corrections, FragmentsInAnyOrderReachTheReceiverOnce)
{
    Corrected bench;
    uint8_t sequence = 0;
    for (const size_t size : {360, 400, 600, 720}) {
        // A fragment shorter than 180 bytes marks the end of a block, so 360 bytes need a third,
        // empty one. At 720 bytes there is no index left for an empty fragment, and four full ones
        // complete the block.
        std::vector<size_t> order(std::min<size_t>(size / 180 + 1, 4));
        std::iota(order.begin(), order.end(), 0);
        do {
            const Bytes block = counting(size, ++sequence);
            for (const size_t index : order) {
                ASSERT_TRUE(bench.port().sent().empty());
                bench.from_ground(fragment(block, sequence, index));
            }
            ASSERT_EQ(bench.port().take_sent(), block);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST(Corrections, ARepeatedFragmentOrANewSequenceStartsAfresh)
{
    Corrected bench;
    const Bytes block = counting(400);
    // The repeated index 1 discards the fragment with index 0, so index 2 cannot complete sequence
    // 1. Sequence 2 then starts anew and goes out only when its own last fragment arrives.
    for (const auto& [sequence, index] : {std::pair{1, 0}, {1, 1}, {1, 1}, {1, 2}, {2, 0}, {2, 1}}) {
        bench.from_ground(fragment(block, sequence, index));
    }
    EXPECT_TRUE(bench.port().sent().empty());
    bench.from_ground(fragment(block, 2, 2));
    EXPECT_EQ(bench.port().sent(), block);
}

TEST(Corrections, GoWholeToTheChosenReceiversOrNotAtAll)
{
    Corrected bench;
    const auto delivered = [&](const auto& message) {
        bench.from_ground(message);
        return bench.port().take_sent().size();
    };
    const mavlink_gps_inject_data_t message{.len = 110};

    EXPECT_EQ(delivered(message), 110u);
    // 110 and 180 are the sizes of the data fields in the two messages. A length beyond them makes
    // the message invalid, and it is dropped rather than cut.
    EXPECT_EQ(delivered(mavlink_gps_inject_data_t{.len = 111}), 0u);
    EXPECT_EQ(delivered(mavlink_gps_rtcm_data_t{.len = 180}), 180u);
    EXPECT_EQ(delivered(mavlink_gps_rtcm_data_t{.len = 181}), 0u);

    // No time is run after this, so the driver found earlier still holds the port and only the
    // routing changes. With the default target the rover is left out; target 1 has no port to send
    // to; target 0 names the rover itself, which does get the data.
    bench.params.set("GPS_TYPE", GPS_TYPE_UBLOX_MB_ROVER);
    EXPECT_EQ(delivered(message), 0u);
    bench.params.set("GPS_INJECT_TO", 1);
    EXPECT_EQ(delivered(message), 0u);
    bench.params.set("GPS_INJECT_TO", 0);
    EXPECT_EQ(delivered(message), 110u);
    bench.port().limit_tx(110);
    EXPECT_EQ(delivered(message), 0u);
}

TEST(Rtcm3Parser, FindsTheGoodFramesAmongNoise)
{
    // The example of message 1005 in the RTCM standard.
    const Bytes station{0xD3, 0x00, 0x13, 0x3E, 0xD7, 0xD3, 0x02, 0x02, 0x98, 0x0E, 0xDE, 0xEF, 0x34,
                        0xB4, 0xBD, 0x62, 0xAC, 0x09, 0x41, 0x98, 0x6F, 0x33, 0x36, 0x0B, 0x98};
    // A frame has six bytes around its payload, so this one is 300 bytes long. The one with a
    // payload of 295 in the stream below is a single byte longer and must be passed over.
    const Bytes longest = rtcm(Bytes(294, 1));
    Bytes damaged = rtcm(Bytes(10, 2));
    // Changes a byte of the payload after the checksum was made, so the two no longer match.
    damaged[5] = 3;

    RTCM3_Parser parser;
    std::vector<Bytes> found;
    // The noise ends in what looks like the header of a frame with 4 bytes of payload, which takes
    // in the first 7 bytes of the real frame behind it. When its checksum fails, those bytes have
    // to be searched again or the first station frame would be lost.
    for (const uint8_t byte :
         Bytes{7, 0xD3, 0, 4} + station + rtcm({}) + damaged + rtcm(Bytes(295, 1)) + longest + station) {
        if (const uint8_t* frame = nullptr; parser.read(byte)) {
            // The call also sets the pointer to the start of the frame, and the bytes are copied
            // out before the parser reads on.
            const uint16_t length = parser.get_len(frame);
            found.emplace_back(frame, frame + length);
        }
    }
    EXPECT_EQ(found, (std::vector{station, longest, station}));
}

} // namespace
