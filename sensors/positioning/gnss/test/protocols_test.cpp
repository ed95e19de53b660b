/*
 * Feeds receiver bytes built by hand to a bench's serial port, lets its clock run, and checks the
 * fix, texts, log records, MAVLink messages and commands that come out. Tests typically set
 * GPS_TYPE, call detect() with one epoch to get a driver, then call receive() with further bytes;
 * its result tells whether an epoch was completed, and its optional duration is how long after the
 * previous bytes these arrive. Two tables put the protocols through shared checks first, and the
 * tests after them deal with one protocol's rules at a time. Where sentences have to be paced at a
 * line's rate, the test feeds the port and calls update() itself, and finds completed epochs by
 * counting GPS log records.
 */
#include "core/rtc/rtc.h"
#include "mavlink/messages/gps_raw_int.h"
#include "mavlink/messages/gps_rtk.h"
#include "sensors/positioning/gnss/drivers/nmea.h"
#include "sensors/positioning/gnss/test/bench.h"

namespace {

using namespace frames;
using enum QX_GPS::GPS_Type;

// One row of the table that EveryProtocol runs through: how to make an epoch of the protocol and
// what the front end must show after it. The epochs describe the same position and motion, so the
// row holds just what differs between protocols, and the tests hold the common values.
struct Protocol {
    const char* label;
    // The name in the detection text, which can differ from the label: the Mtk16 and Mtk19 rows
    // are both detected as "MTK19", since one driver reads both headers.
    const char* driver;
    // The value given to GPS_TYPE. A row with GPS_TYPE_AUTO also checks that detection picks the
    // right driver from the bytes; a row that names a type checks that driver alone.
    QX_GPS::GPS_Type type;
    // A plain function pointer, so the lambdas in the table can't capture anything. The Nmea and
    // MTK rows ignore the time they are given and send the same time of day in every epoch; tests
    // can't count on a new time there.
    Bytes (*epoch)(uint32_t itow_ms);
    size_t trailer_size; ///< Bytes after the last frame's checksum.
    GPS_FixStatus status;
    // 0 where the row expects no week from the driver. The Mtk row then expects its time as a time
    // of day: 12 * 3'600'000 = 43'200'000 ms for noon, not the time of the week.
    uint16_t week;
    uint32_t time_week_ms;
    uint16_t hdop;
    bool has_vertical_velocity;
    bool has_accuracies;
};

// The hdop expected from the Sirf and Mtk rows, whose epochs leave the front end's value for an
// unknown dilution in place.
constexpr uint16_t NO_DOP = QX_GPS::UNKNOWN_DOP;

// clang-format off
const Protocol PROTOCOLS[] = {
    {"UbxPvt", "u-blox", GPS_TYPE_AUTO, [](uint32_t t) { return ubx_timegps(t) + ubx_dop(t) + ubx_pvt(t); },
     0, GPS_OK_FIX_3D, WEEK, NOON_MS, 125, true, true},
    {"UbxLegacy", "u-blox", GPS_TYPE_UBLOX, ubx_legacy_epoch,
     0, GPS_OK_FIX_3D_DGPS, WEEK, NOON_MS, 125, true, true},
    {"Nmea", "NMEA", GPS_TYPE_NMEA, [](uint32_t) { return nmea_rmc() + nmea_gga(); },
     2, GPS_OK_FIX_3D, WEEK, NOON_MS, 125, false, false},
    {"Sirf", "SIRF", GPS_TYPE_AUTO, [](uint32_t t) { return sirf_geodetic(t); },
     2, GPS_OK_FIX_3D, 0, 0, NO_DOP, false, false},
    {"Mtk", "MTK", GPS_TYPE_AUTO, [](uint32_t) { return mtk(); },
     0, GPS_OK_FIX_3D, 0, 12 * 3'600'000, NO_DOP, false, false},
    {"Mtk16", "MTK19", GPS_TYPE_MTK19, [](uint32_t) { return mtk19(0xD0); },
     0, GPS_OK_FIX_3D, WEEK, NOON_MS, 125, false, false},
    {"Mtk19", "MTK19", GPS_TYPE_AUTO, [](uint32_t) { return mtk19(0xD1); },
     0, GPS_OK_FIX_3D, WEEK, NOON_MS, 125, false, false},
    {"Erb", "ERB", GPS_TYPE_AUTO, [](uint32_t t) { return erb_epoch(t); },
     0, GPS_OK_FIX_3D_RTK_FLOAT, WEEK, NOON_MS, 125, true, true},
    {"Sbp", "SBP", GPS_TYPE_SBP, [](uint32_t t) { return sbp_epoch(1, t, 1); },
     0, GPS_OK_FIX_3D_RTK_FIXED, WEEK, NOON_MS, 125, true, false},
    {"Sbp2", "SBP2", GPS_TYPE_AUTO, [](uint32_t t) { return sbp_epoch(2, t, 3); },
     0, GPS_OK_FIX_3D_RTK_FLOAT, WEEK, NOON_MS, 125, true, true},
    {"Sbf", "SBF", GPS_TYPE_SBF, [](uint32_t t) { return sbf_epoch(t); },
     0, GPS_OK_FIX_3D_RTK_FIXED, WEEK, NOON_MS, 125, true, true},
    {"Nova", "NOVA", GPS_TYPE_NOVA, [](uint32_t t) { return nova_epoch(t); },
     0, GPS_OK_FIX_3D_RTK_FIXED, WEEK, NOON_MS, 125, true, true},
    {"Gsof", "GSOF", GPS_TYPE_GSOF, [](uint32_t t) { return gsof_epoch(t); },
     1, GPS_OK_FIX_3D_RTK_FIXED, WEEK, NOON_MS, 125, true, true},
};
// clang-format on

class EveryProtocol : public testing::TestWithParam<Protocol> {
protected:
    // The detecting epoch lies a second before NOON_MS, so the epoch that each test sends next is
    // a new one to a driver that compares times. A fatal failure here makes GoogleTest skip the
    // test's body, which would be meaningless without a driver.
    void SetUp() override
    {
        ASSERT_TRUE(bench.detect(protocol.epoch(NOON_MS - 1000)));
        bench.run(200ms);
    }

    // Relies on the epoch used for detection leaving no fix time behind;
    // RejectsABadChecksumAndRecovers expects false after detection and one damaged epoch.
    bool has_position() const { return bench.gps.last_fix_time_ms() != 0; }

    // Must stay declared before bench: members are initialised in the order of their declaration,
    // and bench reads protocol.type.
    const Protocol& protocol = GetParam();
    Bench bench{{{"GPS_TYPE", protocol.type}}};
};

// The labels become part of the test names, so GoogleTest needs each to be unique and made of
// letters, digits and underscores alone.
INSTANTIATE_TEST_SUITE_P(, EveryProtocol, testing::ValuesIn(PROTOCOLS),
                         [](const auto& row) { return row.param.label; });

// Checks one epoch field by field against the row. The motion is 4 m/s north and 3 m/s east, so
// the ground speed must be sqrt(16 + 9) = 5 m/s however the protocol sends it, as components or as
// speed and course.
TEST_P(EveryProtocol, IsDetectedAndGivesTheFix)
{
    // The closing " at " ends the driver's name: without it, a search for "SBP" would also be met
    // by "SBP2", and one for "MTK" by "MTK19".
    EXPECT_TRUE(bench.texts.heard(std::string("GPS 1: detected as ") + protocol.driver + " at "));
    ASSERT_TRUE(bench.receive(protocol.epoch(NOON_MS)));

    const QX_GPS::GPS_State fix = bench.gps.get_state(0);
    EXPECT_EQ(fix.status, protocol.status);
    // One unit of slack, as the protocols carry angles in different forms and the conversions
    // round differently. The altitude below has none: 12.5 m must come out as exactly 1250 cm.
    EXPECT_NEAR(fix.location.lat, LATITUDE, 1);
    EXPECT_NEAR(fix.location.lng, LONGITUDE, 1);
    EXPECT_EQ(fix.location.alt, 1250);
    EXPECT_NEAR(fix.ground_speed, 5, 0.001);
    EXPECT_NEAR(fix.ground_course, COURSE_DEG, 0.001);
    // The length of the difference bounds all three components at once, and a NaN in any of them
    // fails too, since no comparison with NaN holds. A protocol without a vertical velocity must
    // leave that component at 0, not at some leftover.
    EXPECT_LT((fix.velocity - Vector3f(4, 3, protocol.has_vertical_velocity ? 0.5f : 0)).length(), 0.001);
    EXPECT_EQ(fix.have_vertical_velocity, protocol.has_vertical_velocity);
    EXPECT_EQ(fix.num_sats, SATELLITES);
    EXPECT_EQ(fix.hdop, protocol.hdop);
    EXPECT_EQ(fix.time_week, protocol.week);
    EXPECT_EQ(fix.time_week_ms, protocol.time_week_ms);

    // Zeroed because the getters are expected to leave their argument alone when they return
    // false; the checks below then find 0 for a protocol without accuracies.
    float horizontal_m = 0;
    float vertical_m = 0;
    EXPECT_EQ(bench.gps.horizontal_accuracy(horizontal_m), protocol.has_accuracies);
    EXPECT_EQ(bench.gps.vertical_accuracy(vertical_m), protocol.has_accuracies);
    EXPECT_FLOAT_EQ(horizontal_m, protocol.has_accuracies ? 1.5f : 0);
    EXPECT_FLOAT_EQ(vertical_m, protocol.has_accuracies ? 2.5f : 0);
    // The table doesn't say which drivers give a speed accuracy, so the expected value follows the
    // driver's own flag: 0.3 if it claims one, 0 if it doesn't.
    EXPECT_FLOAT_EQ(fix.speed_accuracy, fix.have_speed_accuracy ? 0.3f : 0);
}

// Damages just the last frame of the epoch. In a protocol of several frames the earlier ones
// arrive intact, so this also checks that they don't make a position by themselves.
TEST_P(EveryProtocol, RejectsABadChecksumAndRecovers)
{
    Bytes damaged = protocol.epoch(NOON_MS);
    // The checksum's last byte lies just before the trailer. For NMEA, whose trailer is the two
    // bytes of the line's end, this is size - 3, the last hex digit; flipping its lowest bit gives
    // another character, so the checksum can't match any more.
    damaged[damaged.size() - protocol.trailer_size - 1] ^= 0x01;
    bench.receive(damaged);
    EXPECT_FALSE(has_position());

    bench.receive(protocol.epoch(NOON_MS + 200));
    EXPECT_TRUE(has_position());
}

// update() runs after each single byte, so a parser has to keep its place in a frame from one call
// to the next, and must have let go of the noise by the time the real frame begins.
TEST_P(EveryProtocol, JoinsAFrameThatArrivesByteByByteAfterNoise)
{
    for (const uint8_t byte : Bytes{0x00, 0xFF, 0xB5, 0xA0, 0xAA, 0xD1, 'E'} + protocol.epoch(NOON_MS)) {
        bench.port().feed({byte});
        bench.gps.update();
    }
    EXPECT_TRUE(has_position());
    EXPECT_NEAR(bench.gps.location().lat, LATITUDE, 1);
}

// Inverts each byte of the epoch in turn. The driver may drop the damaged epoch or still take a
// position from an undamaged frame in it, but a position that it takes must be the right one. The
// rounds share one bench: a damaged length may make a parser read on into the next round's bytes,
// which is part of what is tried.
TEST_P(EveryProtocol, SurvivesEveryByteOfAnEpochBeingWrong)
{
    const Bytes epoch = protocol.epoch(NOON_MS);
    for (size_t i = 0; i < epoch.size(); i++) {
        Bytes damaged = epoch;
        damaged[i] ^= 0xFF;
        bench.port().feed(damaged);
        bench.gps.update();
        // Zero means that no position has been taken yet, which is allowed. Once there is one it
        // stays, so each later round checks it again.
        if (const int32_t latitude = bench.gps.location().lat; latitude != 0) {
            ASSERT_NEAR(latitude, LATITUDE, 1) << "byte " << i;
        }
    }
}

// A ready-made epoch and the status it must lead to. The same bytes serve for detection and for
// the fix.
struct StatusCase {
    QX_GPS::GPS_Type type;
    Bytes epoch;
    GPS_FixStatus status;
};

// The rows vary the codes from which each driver works out its status. Where two messages
// disagree, the worse one counts: a GGA with a fix followed by an RMC marked V gives NO_FIX, and
// so does an SBP epoch of mode 4 followed by a heartbeat with flag 0x01.
const StatusCase STATUS_CASES[] = {
    {GPS_TYPE_UBLOX, ubx_pvt(NOON_MS, 3, 0xC3), GPS_OK_FIX_3D_RTK_FIXED},
    {GPS_TYPE_UBLOX, ubx_pvt(NOON_MS, 3, 0x43), GPS_OK_FIX_3D_RTK_FLOAT},
    {GPS_TYPE_UBLOX, ubx_pvt(NOON_MS, 4, 0x83), GPS_OK_FIX_3D},
    {GPS_TYPE_UBLOX, ubx_pvt(NOON_MS, 2), GPS_OK_FIX_2D},
    {GPS_TYPE_UBLOX, ubx_pvt(NOON_MS, 5), NO_FIX},
    {GPS_TYPE_NMEA, nmea_rmc() + nmea_gga("2"), GPS_OK_FIX_3D_DGPS},
    {GPS_TYPE_NMEA, nmea_rmc() + nmea_gga("4"), GPS_OK_FIX_3D_RTK_FIXED},
    {GPS_TYPE_NMEA, nmea_rmc() + nmea_gga("5"), GPS_OK_FIX_3D_RTK_FLOAT},
    {GPS_TYPE_NMEA, nmea_rmc() + nmea_gga("6"), NO_FIX},
    {GPS_TYPE_NMEA, nmea_gga() + nmea("GPRMC,,V,,,,,,,,,,N"), NO_FIX},
    {GPS_TYPE_SIRF, sirf_geodetic(NOON_MS, 0, 4), GPS_OK_FIX_3D},
    {GPS_TYPE_SIRF, sirf_geodetic(NOON_MS, 1, 6), NO_FIX},
    {GPS_TYPE_MTK, mtk(7), NO_FIX},
    {GPS_TYPE_MTK19, mtk19(0xD1, 6), GPS_OK_FIX_2D},
    {GPS_TYPE_ERB, erb_epoch(NOON_MS, 3), GPS_OK_FIX_3D_RTK_FIXED},
    {GPS_TYPE_ERB, erb_epoch(NOON_MS, 3, 0), NO_FIX},
    {GPS_TYPE_SBP, sbp_epoch(1, NOON_MS, 2), GPS_OK_FIX_3D_RTK_FLOAT},
    {GPS_TYPE_SBP, sbp_epoch(1, NOON_MS, 0), NO_FIX},
    {GPS_TYPE_SBP, sbp_epoch(2, NOON_MS, 6), GPS_OK_FIX_3D_DGPS},
    {GPS_TYPE_SBP, sbp_epoch(2, NOON_MS, 5), NO_FIX},
    {GPS_TYPE_SBP, sbp_epoch(2, NOON_MS, 4) + sbp_heartbeat(2, 0x01), NO_FIX},
    {GPS_TYPE_SBF, sbf_epoch(NOON_MS, 0x81), GPS_OK_FIX_2D},
    {GPS_TYPE_SBF, sbf_epoch(NOON_MS, 0x41), NO_FIX},
    {GPS_TYPE_NOVA, nova_epoch(NOON_MS, 18), GPS_OK_FIX_3D_DGPS},
    {GPS_TYPE_NOVA, nova_epoch(NOON_MS, 50, 1), NO_FIX},
    {GPS_TYPE_GSOF, gsof_epoch(NOON_MS, 0x03), GPS_OK_FIX_3D_RTK_FLOAT},
    {GPS_TYPE_GSOF, gsof_epoch(NOON_MS, 0x01), GPS_OK_FIX_3D_DGPS},
    // A last record that overruns the packet, and one too short for its fields.
    {GPS_TYPE_GSOF, gsof(gsof_four_records(NOON_MS) + Bytes{12, 200} + Fields(38)), NO_FIX},
    {GPS_TYPE_GSOF, gsof(gsof_four_records(NOON_MS) + Bytes{12, 19} + Fields(19)), NO_FIX},
};

// Runs every row on one bench, so each row has to get rid of its driver before the next one sets
// its type and detects again.
TEST(FixStatus, FollowsEachProtocolsCodes)
{
    Bench bench({});
    for (const StatusCase& row : STATUS_CASES) {
        SCOPED_TRACE(&row - STATUS_CASES);
        bench.params.set("GPS_TYPE", row.type);
        ASSERT_TRUE(bench.detect(row.epoch));
        bench.receive(row.epoch);
        EXPECT_EQ(bench.gps.status(), row.status);

        // Silence makes the front end drop the driver.
        bench.params.set("GPS_TYPE", GPS_TYPE_AUTO);
        // Well over the 4 s without an epoch after which the front end gives a receiver up, so the
        // next row starts with detection and not with this row's driver.
        bench.run(9s);
    }
}

// Calls the two term parsers directly, without a bench. An empty optional stands for a term that
// is no number, which must stay distinct from a zero.
TEST(Nmea, ReadsOnlyTermsWrittenAsNumbers)
{
    // An empty optional equals no number, not even 0, so a parser that read "nan" or "-" as 0
    // would fail.
    constexpr std::optional<int32_t> NONE;
    const std::pair<const char*, std::optional<int32_t>> DECIMALS[] = {
        {"010.0", 1000},
        {"1.234", 123},
        {"1.995", 200},
        {"-12.345", -1235},
        {"-0.50", -50},
        {"+3.5", 350},
        {"7", 700},
        {"7.", 700},
        {".5", 50},
        {"99999999999999", INT32_MAX},
        {"-9999999999999", INT32_MIN},
        {"nan", NONE},
        {"NaN", NONE},
        {"inf", NONE},
        {"-inf", NONE},
        {"abc", NONE},
        {"1e3", NONE},
        {"1.5E2", NONE},
        {".", NONE},
        {"-", NONE},
        {"+", NONE},
        {"-.", NONE},
        {"12.3x", NONE},
        {"7.5M", NONE},
        {"1.2.3", NONE},
        {" 12", NONE},
        {"12 ", NONE},
        {"0x1A", NONE},
        {"--1", NONE},
    };
    // Expected values are in hundredths. The third decimal rounds half away from zero: "1.995"
    // gives 200 and "-12.345" gives -1235. A number too large for the result is held at the limits
    // of int32_t and is still a number, while a stray character anywhere, even a space, makes the
    // term none.
    for (const auto& [term, hundredths] : DECIMALS) {
        EXPECT_EQ(QX_GPS_NMEA::_parse_decimal_100(term), hundredths) << term;
    }

    // 1e-7 degrees from degrees, whole minutes and the fraction of a minute, each worked out by hand.
    const std::pair<const char*, std::optional<int32_t>> ANGLES[] = {
        {"4807.038", 480000000 + 1166666 + 6333},
        {"01131.000", 110000000 + 5166666},
        {"00000.00000", 0},
        {"4807", 480000000 + 1166666},
        {"17959.99999999", 1799999999},
        {"999995959", INT32_MAX},
        {"0059.5", 9916666},
        {"5075.0000", NONE},
        {"5060", NONE},
        {"00060.0", NONE},
        {"17999.000", NONE},
        {"99999999999999", NONE},
        {"nan", NONE},
        {"N", NONE},
        {"abcd.efg", NONE},
        {"1e3", NONE},
        {".", NONE},
        {"-", NONE},
        {".038", NONE},
        {"-4807.038", NONE},
        {"+4807.038", NONE},
        {"4807.038x", NONE},
        {"4807.0e1", NONE},
    };
    // The parts are cut to whole units one by one and then added: for "4807.038", 48 degrees give
    // 480000000, 7 minutes 1166666 and 0.038 of a minute 6333. Minutes of 60 or more are refused,
    // as in "5060", and so is a sign, since the hemisphere has a term of its own.
    for (const auto& [term, angle] : ANGLES) {
        EXPECT_EQ(QX_GPS_NMEA::_parse_degrees(term), angle) << term;
    }
}

/// The sentences of one epoch from a receiver with a fix, as bodies between "$" and "*". RMC and VTG agree on the
/// track.
std::vector<std::string> good_epoch()
{
    // The order RMC, VTG, GGA matters: tests pick a sentence by its place here, either through the
    // Sentence enum or by the bare indices 0 and 2.
    return {"GNRMC,120000.00,A,4707.40736,N,12239.25926,W,010.0,90.0,010121,,,A", "GPVTG,90.0,T,,M,010.0,N,18.5,K,A",
            "GPGGA,120000.00,4707.40736,N,12239.25926,W,1,09,1.25,12.5,M,17.5,M,,"};
}

// Frames each body by itself after any change to it, so an altered sentence still has a correct
// checksum and only its content can make the driver refuse it.
Bytes framed(const std::vector<std::string>& bodies)
{
    Bytes bytes;
    for (const std::string& body : bodies) {
        bytes = bytes + nmea(body);
    }
    return bytes;
}

// Replaces one comma-separated term of a body. Index 0 is the sentence's name, so
// with_term("GPHDT,123.5,T", 1, "nan") gives "GPHDT,nan,T". Empty terms are kept, so the positions
// of the others don't shift, and an index past the last term throws from at().
std::string with_term(const std::string& body, size_t index, const std::string& value)
{
    std::vector<std::string> terms(1);
    for (const char character : body) {
        if (character == ',') {
            terms.emplace_back();
        } else {
            terms.back() += character;
        }
    }
    terms.at(index) = value;
    std::string joined = terms[0];
    for (size_t i = 1; i < terms.size(); i++) {
        joined += "," + terms[i];
    }
    return joined;
}

// Puts each nonsense value into each numeric term in turn. One bad term must cost the whole
// sentence: the epoch then lacks a sentence and isn't completed, and no value from it may reach
// the state.
TEST(Nmea, TakesNothingFromASentenceWithATermThatIsNotANumber)
{
    // The values index good_epoch(), so they must follow the order of its sentences.
    enum Sentence { RMC, VTG, GGA };
    const struct {
        Sentence sentence;
        size_t index;
        const char* name;
    } TERMS[] = {
        {RMC, 1, "time"},       {RMC, 3, "latitude"}, {RMC, 5, "longitude"}, {RMC, 7, "speed"},     {RMC, 8, "course"},
        {RMC, 9, "date"},       {GGA, 1, "time"},     {GGA, 2, "latitude"},  {GGA, 4, "longitude"}, {GGA, 6, "quality"},
        {GGA, 7, "satellites"}, {GGA, 8, "HDOP"},     {GGA, 9, "altitude"},  {VTG, 1, "course"},    {VTG, 5, "speed"},
    };
    const char* const NOT_NUMBERS[] = {"nan", "inf", "abc", "1e3", ".", "-", "12.3x", "1x"};

    Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
    ASSERT_TRUE(bench.detect(nmea_gga()));
    for (const auto& [sentence, index, name] : TERMS) {
        for (const char* const nonsense : NOT_NUMBERS) {
            SCOPED_TRACE(std::string(name) + " " + nonsense);
            // A good epoch before each bad one completes whatever the last round left half done,
            // and gives the state to compare with. The good sentences repeat the same values, so a
            // difference afterwards can come only from the altered term.
            ASSERT_TRUE(bench.receive(framed(good_epoch())));
            const QX_GPS::GPS_State before = bench.gps.get_state(0);

            std::vector<std::string> epoch = good_epoch();
            epoch[sentence] = with_term(epoch[sentence], index, nonsense);
            EXPECT_FALSE(bench.receive(framed(epoch))) << "a fix was completed";

            const QX_GPS::GPS_State after = bench.gps.get_state(0);
            EXPECT_EQ(after.location.lat, before.location.lat);
            EXPECT_EQ(after.location.lng, before.location.lng);
            EXPECT_EQ(after.location.alt, before.location.alt);
            EXPECT_EQ(after.ground_speed, before.ground_speed);
            EXPECT_EQ(after.ground_course, before.ground_course);
            EXPECT_EQ(after.velocity, before.velocity);
            EXPECT_EQ(after.hdop, before.hdop);
            EXPECT_EQ(after.num_sats, before.num_sats);
            EXPECT_EQ(std::tuple(after.time_week, after.time_week_ms),
                      std::tuple(before.time_week, before.time_week_ms));
        }
    }
}

// The quality in the GGA and the A in the RMC claim a fix, but with empty coordinates there is
// nothing to place the vehicle by. The epoch must count as a sign of life without giving a fix or
// a fix time.
TEST(Nmea, GivesNoFixUntilASentenceHasGivenThePosition)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
    ASSERT_TRUE(bench.detect(nmea("GPGGA,,,,,,0,,,,,,,,")));
    std::vector<std::string> unplaced = good_epoch();
    // Latitude and longitude of the RMC; their hemisphere letters stay in the sentence.
    for (const size_t index : {3, 5}) {
        unplaced[0] = with_term(unplaced[0], index, "");
    }
    // The same two in the GGA, where they stand one place earlier.
    for (const size_t index : {2, 4}) {
        unplaced[2] = with_term(unplaced[2], index, "");
    }

    EXPECT_TRUE(bench.receive(framed(unplaced))) << "a receiver without a position is there all the same";
    EXPECT_EQ(bench.gps.status(), NO_FIX);
    EXPECT_EQ(bench.gps.last_fix_time_ms(), 0u);

    // Once there is a position, an empty term leaves it as it was.
    EXPECT_TRUE(bench.receive(framed(good_epoch())));
    // The epoch is a fix all the same, at the position that the good epoch before it gave.
    EXPECT_TRUE(bench.receive(framed(unplaced)));
    EXPECT_EQ(bench.gps.status(), GPS_OK_FIX_3D);
    EXPECT_NEAR(bench.gps.location().lat, LATITUDE, 1);
    EXPECT_NEAR(bench.gps.location().lng, LONGITUDE, 1);
}

// Follows how the driver learns what to wait for. RMC and GGA suffice until a VTG has come; from
// then on an epoch of RMC and GGA stays open until its VTG arrives. The first four lines also show
// the window: 100 ms between the two sentences joins them, 160 ms doesn't.
TEST(Nmea, WaitsForEverySentenceThatTheReceiverIsKnownToSend)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
    ASSERT_TRUE(bench.detect(nmea_gga()));
    const Bytes vtg = nmea("GPVTG,90.0,T,,M,010.0,N,18.5,K,A");

    EXPECT_FALSE(bench.receive(nmea_rmc()));
    EXPECT_TRUE(bench.receive(nmea_gga(), 100ms));
    EXPECT_FALSE(bench.receive(nmea_rmc()));
    EXPECT_FALSE(bench.receive(nmea_gga(), 160ms));

    EXPECT_TRUE(bench.receive(nmea_rmc() + vtg + nmea_gga()));
    // The VTG's 10 knots due east: 10 * 0.5144 = 5.14 m/s, all of it in the east component.
    EXPECT_NEAR(bench.gps.velocity().y, 5.14, 0.001);
    EXPECT_FALSE(bench.receive(nmea_rmc() + nmea_gga()));
    EXPECT_TRUE(bench.receive(vtg, 20ms));

    // A date of zeros names no day, so the week must be 0 and the time a plain time of day,
    // 43'200'000 ms for noon. The altitude "-0.50" checks that the sign survives when the whole
    // part is zero: -50 cm, not 50.
    EXPECT_TRUE(bench.receive(nmea_rmc("000000") + vtg + nmea_gga("1", "-0.50")));
    EXPECT_EQ(bench.gps.location().alt, -50);
    EXPECT_EQ(bench.gps.time_week(), 0);
    EXPECT_EQ(bench.gps.time_week_ms(), 12 * 3'600'000u);
}

/// The RMC and GGA of the one fix, at a time of day (hhmmss.ss, or empty).
Bytes rmc_at(const std::string& time)
{
    // 9.73 knots on a course of 36.87 degrees is about 5 m/s, or 4 m/s north and 3 m/s east, the
    // motion that the other protocols' epochs carry too.
    return nmea("GNRMC," + time + ",A,4707.40736,N,12239.25926,W,9.73,36.87,010121,,,A");
}

// The arguments are text, so a test can leave a term empty, write a count that a byte can't hold,
// or choose a talker. The position is the one in rmc_at(), so an RMC and a GGA of equal times make
// one consistent fix.
Bytes gga_at(const std::string& time, const std::string& talker = "GP", const std::string& satellites = "09",
             const std::string& quality = "1")
{
    return nmea(talker + "GGA," + time + ",4707.40736,N,12239.25926,W," + quality + "," + satellites +
                ",1.25,12.5,M,17.5,M,,");
}

// Equal times of day join the two sentences at either gap tried, 540 ms or 1100 ms, in whichever
// order they come. If the times differ or are missing, arriving close together decides: 100 ms
// joins them and 160 ms doesn't. "120001.00" and "120001.000" must count as equal, so the times
// are compared as values and not as text.
TEST(Nmea, TakesAnRmcAndAGgaOfOneTimeOfDayForOneFixHoweverFarApart)
{
    using namespace std::chrono_literals;
    const struct {
        const char* label;
        Bytes first;
        test::Duration apart;
        Bytes second;
        bool is_fix;
    } CASES[] = {
        {"GSV between, at 9600 baud", gga_at("120001.00"), 540ms, rmc_at("120001.00"), true},
        {"RMC first, over a second before", rmc_at("120001.00"), 1100ms, gga_at("120001.00"), true},
        {"one time written in two ways", gga_at("120001.00"), 540ms, rmc_at("120001.000"), true},
        {"of two seconds", gga_at("120001.00"), 540ms, rmc_at("120002.00"), false},
        {"of the second before", gga_at("120002.00"), 540ms, rmc_at("120001.00"), false},
        {"without times", gga_at(""), 540ms, rmc_at(""), false},
        {"one without a time", gga_at("120001.00"), 540ms, rmc_at(""), false},
        {"without times, together", gga_at(""), 100ms, rmc_at(""), true},
        {"of different times, together", gga_at("120001.00"), 100ms, rmc_at("120001.50"), true},
        {"of different times, too far apart", gga_at("120001.00"), 160ms, rmc_at("120001.50"), false},
    };
    for (const auto& [label, first, apart, second, is_fix] : CASES) {
        SCOPED_TRACE(label);
        Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
        ASSERT_TRUE(bench.detect(nmea_gga()));
        // A complete epoch of an earlier second first, so that each case starts from a driver in
        // normal running with nothing pending.
        ASSERT_TRUE(bench.receive(rmc_at("120000.00") + gga_at("120000.00")));

        EXPECT_FALSE(bench.receive(first));
        EXPECT_EQ(bench.receive(second, apart), is_fix);
    }
}

// An epoch can be joined by equal times or by nearness, and a VTG can come before or after the
// joining sentence. In each case one VTG serves one epoch.
TEST(Nmea, AwaitsAVtgOnceAnEpochWhicheverWayTheEpochIsJoined)
{
    using namespace std::chrono_literals;
    Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
    ASSERT_TRUE(bench.detect(nmea_gga()));
    const Bytes vtg = nmea("GPVTG,90.0,T,,M,010.0,N,18.5,K,A");
    // Teaches the driver that this receiver sends VTG; without it the RMC below would complete its
    // epoch at once.
    ASSERT_TRUE(bench.receive(rmc_at("120000.00") + vtg + gga_at("120000.00")));

    EXPECT_FALSE(bench.receive(gga_at("120001.00")));
    EXPECT_FALSE(bench.receive(rmc_at("120001.00"), 540ms));
    EXPECT_TRUE(bench.receive(vtg, 40ms));

    // Here the VTG leads, so the RMC that joins the GGA by its time finds the VTG already there
    // and completes the epoch.
    EXPECT_FALSE(bench.receive(vtg + gga_at("120002.00")));
    EXPECT_TRUE(bench.receive(rmc_at("120002.00"), 540ms));

    EXPECT_FALSE(bench.receive(gga_at("120003.00")));
    EXPECT_FALSE(bench.receive(rmc_at("120003.00"), 540ms)) << "the last VTG was the epoch before's";
}

// A receiver whose RMC leaves the track empty gives it in the VTG alone, so the fix shows which VTG it was completed
// with.
TEST(Nmea, CompletesEachEpochWithItsOwnVtgWhereverTheReceiverSendsIt)
{
    using namespace std::chrono_literals;
    // Rounded from 0.5144. At the fastest epoch, 5 knots, the difference is about 2 mm/s, well
    // within the 0.01 m/s allowed below.
    constexpr double MS_PER_KNOT = 0.514;
    // The values index the sentences[] array built for each epoch, so the two must keep the same
    // order.
    enum Kind { GGA, RMC, VTG };
    struct Sentence {
        Kind kind;
        test::Duration after; ///< the previous sentence
    };
    // The gaps of each row add up to its period, for example 460 + 500 + 40 = 1000 ms, so every
    // sentence keeps its place in the period from epoch to epoch. To change one gap, change
    // another to match.
    const struct {
        const char* label;
        test::Duration period;
        bool has_times;
        std::vector<Sentence> epoch;
    } RECEIVERS[] = {
        {"VTG last", 1s, true, {{GGA, 460ms}, {RMC, 500ms}, {VTG, 40ms}}},
        {"VTG last, at 10 Hz", 100ms, true, {{GGA, 55ms}, {RMC, 25ms}, {VTG, 20ms}}},
        {"VTG last, without times", 100ms, false, {{GGA, 55ms}, {RMC, 25ms}, {VTG, 20ms}}},
        {"VTG between", 1s, true, {{RMC, 890ms}, {VTG, 40ms}, {GGA, 70ms}}},
        {"VTG first", 1s, true, {{VTG, 820ms}, {GGA, 40ms}, {RMC, 140ms}}},
    };
    constexpr int EPOCHS = 5;

    for (const auto& [label, period, has_times, epoch] : RECEIVERS) {
        SCOPED_TRACE(label);
        Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
        ASSERT_TRUE(bench.detect(nmea_gga()));
        std::vector<float> fix_speeds;
        // Epoch 0 is the receiver's first, before the driver knows that it sends VTG; epoch n moves at n knots east.
        for (int n = 0; n <= EPOCHS; n++) {
            // Epoch 3 at 10 Hz is 300 ms after noon and is written "120000.30". A receiver without
            // times keeps the empty string, and its sentences can be joined only by their arrival.
            const auto since_noon_ms = int(n * period / 1ms);
            char time[24] = "";
            if (has_times) {
                std::snprintf(time, sizeof time, "1200%02d.%02d", since_noon_ms / 1000, since_noon_ms % 1000 / 10);
            }
            char vtg[48];
            // Epoch n travels at n knots, so the speed of a fix names the epoch whose VTG it used.
            // The term in km/h agrees with it.
            std::snprintf(vtg, sizeof vtg, "GPVTG,90.0,T,,M,%d.0,N,%.1f,K,A", n, n * 1.852);
            const Bytes sentences[] = {
                gga_at(time),
                nmea("GNRMC," + std::string(time) + ",A,4707.40736,N,12239.25926,W,,,010121,,,A"),
                nmea(vtg),
            };
            for (const auto& [kind, after] : epoch) {
                // Epoch 0 is left out, as it may complete before its VTG is known of. Each true
                // result counts as one fix, so a missed epoch or one completed twice shows in the
                // number of speeds.
                if (bench.receive(sentences[kind], after) && n > 0) {
                    const QX_GPS::GPS_State fix = bench.gps.get_state(0);
                    EXPECT_NEAR(fix.velocity.x, 0, 1e-3);
                    fix_speeds.push_back(fix.velocity.y);
                }
            }
        }
        // Fatal, because the loop below indexes one speed for each epoch.
        ASSERT_EQ(fix_speeds.size(), size_t(EPOCHS)) << "an epoch was not completed, or completed twice";
        for (int n = 1; n <= EPOCHS; n++) {
            EXPECT_NEAR(fix_speeds[n - 1], n * MS_PER_KNOT, 0.01) << "epoch " << n; // kept in whole cm/s
        }
    }
}

// A receiver that sends its VTG first, on a line that is for once full, sends one epoch's VTG right after the RMC
// before. The epoch before has had its own VTG, so this one leads the next, and no fix comes late.
TEST(Nmea, TakesAVtgForTheEpochItLeadsEvenRightAfterTheOneBefore)
{
    using namespace std::chrono_literals;
    Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
    ASSERT_TRUE(bench.detect(nmea_gga()));
    const auto vtg = [](int knots) { return nmea("GPVTG,90.0,T,,M," + std::to_string(knots) + ".0,N,,K,A"); };
    const auto rmc = [](int second) {
        // Starting at 10 gives a second of two digits without padding.
        return nmea("GNRMC,1200" + std::to_string(10 + second) + ".00,A,4707.40736,N,12239.25926,W,,,010121,,,A");
    };
    const auto gga = [](int second) { return gga_at("1200" + std::to_string(10 + second) + ".00"); };

    ASSERT_TRUE(bench.receive(vtg(0) + gga(0) + rmc(0)));
    // 20 ms after epoch 0 was completed: this VTG must neither complete epoch 0 again nor be
    // dropped, since the GGA and RMC that follow depend on it.
    EXPECT_FALSE(bench.receive(vtg(1), 20ms));
    EXPECT_FALSE(bench.receive(gga(1), 40ms));
    EXPECT_TRUE(bench.receive(rmc(1), 140ms));
    EXPECT_NEAR(bench.gps.velocity().y, 0.514, 0.01);
    // 20 + 40 + 140 + 800 = 1000 ms, so from here on the VTG is back at its usual place, 820 ms
    // after the RMC.
    EXPECT_FALSE(bench.receive(vtg(2), 800ms));
    for (int second = 2; second <= 4; second++) {
        SCOPED_TRACE(second);
        EXPECT_FALSE(bench.receive(gga(second), 40ms));
        EXPECT_TRUE(bench.receive(rmc(second), 140ms));
        EXPECT_NEAR(bench.gps.velocity().y, second * 0.514, 0.01);
        EXPECT_FALSE(bench.receive(vtg(second + 1), 820ms));
    }
}

// A VTG-first receiver's VTG lost on the line leaves its epoch to be completed by the next second's; that one must
// still be taken for its own second too, or every fix after would carry the velocity of the second after it.
TEST(Nmea, DoesNotCarryAVtgTakenForTheWrongEpochIntoTheNextSecond)
{
    using namespace std::chrono_literals;
    Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
    ASSERT_TRUE(bench.detect(nmea_gga()));
    const auto vtg = [](int knots) { return nmea("GPVTG,90.0,T,,M," + std::to_string(knots) + ".0,N,,K,A"); };
    const auto rmc = [](int second) {
        return nmea("GNRMC,1200" + std::to_string(10 + second) + ".00,A,4707.40736,N,12239.25926,W,,,010121,,,A");
    };
    const auto gga = [](int second) { return gga_at("1200" + std::to_string(10 + second) + ".00"); };

    ASSERT_TRUE(bench.receive(vtg(0) + gga(0) + rmc(0)));
    for (int second = 1; second <= 6; second++) {
        SCOPED_TRACE(second);
        Bytes lead = vtg(second);
        if (second == 3) {
            lead[lead.size() - 3] ^= 0x01; // lost to a damaged checksum
        }
        // Epoch 3 has a GGA and an RMC but no VTG, so it stays open until second 4's VTG closes
        // it. That VTG then has to serve epoch 4 as well: its RMC completes the epoch at once,
        // with 4 knots and not 5.
        const bool completes_the_one_before = bench.receive(lead, 820ms);
        EXPECT_EQ(completes_the_one_before, second == 4);
        EXPECT_FALSE(bench.receive(gga(second), 40ms));
        EXPECT_EQ(bench.receive(rmc(second), 140ms), second != 3);
        if (second != 3) {
            EXPECT_NEAR(bench.gps.velocity().y, second * 0.514, 0.01);
        }
    }
}

// At 4800 baud a receiver's own long sentence between its RMC and its VTG holds the VTG nearer in time to the next
// second's GGA than to its own RMC; a VTG-first receiver met just after an epoch has its VTG as near the next GGA. The
// RMC leaves the track empty, so the fix shows which VTG completed it.
TEST(Nmea, CompletesEachEpochWithItsOwnVtgOnALoadedLine)
{
    using namespace std::chrono_literals;
    constexpr uint32_t BAUD = 4800;
    // A start bit, eight data bits and a stop bit, so 4800 baud carries 480 bytes a second, and
    // the long sentence of 205 bytes alone takes about 427 ms.
    constexpr uint32_t BITS_PER_BYTE = 10;
    constexpr size_t VENDOR_LENGTH = 205;
    constexpr int SECONDS = 6;
    enum Kind { GGA, RMC, VENDOR, VTG };
    const auto sentence = [](Kind kind, int second) {
        const std::string time = "1200" + std::to_string(10 + second) + ".00";
        switch (kind) {
        case GGA:
            return nmea("GPGGA," + time + ",4707.40736,N,12239.25926,W,1,09,1.25,12.5,M,17.5,M,,");
        case RMC:
            return nmea("GPRMC," + time + ",A,4707.40736,N,12239.25926,W,,,010121,,,A");
        case VENDOR: {
            std::string body = "PMTKCHN";
            // Adds channels until the body is long enough; the cut below then trims it to the
            // exact length. The 6 left out are the "$", the "*" with two hex digits and the two
            // bytes of the line's end.
            for (int channel = 0; body.size() < VENDOR_LENGTH - 6; channel++) {
                body += "," + std::to_string(10 + channel) + "0453";
            }
            return nmea(body.substr(0, VENDOR_LENGTH - 6)); // with "$", "*hh" and the line's end
        }
        case VTG:
            return nmea("GPVTG,90.0,T,,M," + std::to_string(second) + ".0,N,," + std::to_string(second * 1.852) +
                        ",K,A");
        }
        return Bytes{};
    };
    ASSERT_EQ(sentence(VENDOR, 0).size(), VENDOR_LENGTH);
    const struct {
        const char* label;
        std::vector<Kind> order;
        size_t skipped; ///< sentences of the first second that come before the driver listens
    } RECEIVERS[] = {
        {"VTG after the receiver's own", {GGA, RMC, VENDOR, VTG}, 0},
        {"VTG first, met after one", {VTG, GGA, RMC, VENDOR}, 1},
    };

    for (const auto& [label, order, skipped] : RECEIVERS) {
        SCOPED_TRACE(label);
        Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
        // The bytes are paced for 4800 baud, so detection has to happen at that rate. The loop
        // ends when the front end, going through its rates, opens the port at this one, and
        // therefore depends on 4800 being among them.
        bench.port().baud = 0; // until the front end tries the line's rate
        while (bench.port().baud != BAUD) {
            bench.run(20ms);
        }
        ASSERT_TRUE(bench.detect(nmea_gga()));
        ASSERT_EQ(bench.port().baud, BAUD);

        // Each second's sentences from its start, as fast as the line carries them.
        std::vector<Bytes> seconds;
        for (int second = 0; second < SECONDS; second++) {
            Bytes bytes;
            // Leaves out the first sentences of second 0 alone, as if the driver had begun to
            // listen in the middle of an epoch.
            for (size_t i = second == 0 ? skipped : 0; i < order.size(); i++) {
                bytes = bytes + sentence(order[i], second);
            }
            // Under 432 of the 480 bytes that the line carries in a second, so each second's
            // sentences are through before the next begin and no backlog builds up.
            ASSERT_LT(bytes.size(), BAUD / BITS_PER_BYTE * 0.9);
            seconds.push_back(bytes);
        }
        std::vector<float> fix_speeds;
        constexpr auto TICK = 20ms;
        for (const Bytes& bytes : seconds) {
            size_t sent = 0;
            for (auto elapsed = TICK; elapsed <= 1s; elapsed += TICK) {
                // Worked out from the whole time elapsed and not tick by tick, so rounding doesn't
                // add up: 9 bytes are due after 20 ms (9.6) and 19 after 40 ms (19.2).
                const size_t due = std::min(bytes.size(), size_t(elapsed / 1ms * BAUD / BITS_PER_BYTE / 1000));
                // A new GPS log record shows that this update completed an epoch. receive() isn't
                // used here, as the bytes have to trickle in at the line's own pace.
                const size_t records = bench.log.count(LOG_GPS_MSG);
                test::run_for(TICK);
                bench.port().feed(std::span(bytes).subspan(sent, due - sent));
                sent = due;
                bench.gps.update();
                if (bench.log.count(LOG_GPS_MSG) > records) {
                    fix_speeds.push_back(bench.gps.velocity().y);
                }
            }
        }
        // The first fix completes before the driver knows of VTG; every one after it, with its own second's.
        ASSERT_EQ(fix_speeds.size(), size_t(SECONDS)) << "an epoch was not completed, or completed twice";
        for (int second = 1; second < SECONDS; second++) {
            EXPECT_NEAR(fix_speeds[second], second * 0.514, 0.01) << "second " << second;
        }
    }
}

// A receiver sends GGA of quality 0, RMC V and a VTG in the seconds before its first fix, and a line may run behind
// for a while, as when a receiver's start-up text fills it. The RMC leaves the track empty, so each fix shows which
// VTG completed it, and the fix's own time of day says which second's it should be.
TEST(Nmea, GivesEachFixItsOwnSecondsVtgFromNoFixSecondsAndALineThatRunsBehind)
{
    using namespace std::chrono_literals;
    constexpr uint32_t BITS_PER_BYTE = 10;
    constexpr int SECONDS = 14;
    enum Kind { GGA, RMC, GSV, VTG };
    // The travel speed in knots equals the second, and the time of day is 12:01 plus the second,
    // so both name the second that a sentence belongs to.
    const auto sentence = [](Kind kind, int second, bool fixed) {
        char time[16];
        std::snprintf(time, sizeof time, "1201%02d.00", second);
        switch (kind) {
        case GGA:
            return fixed ? nmea(std::string("GPGGA,") + time + ",4707.40736,N,12239.25926,W,1,09,1.25,12.5,M,17.5,M,,")
                         : nmea(std::string("GPGGA,") + time + ",,,,,0,00,99.99,,,,,,");
        case RMC:
            return nmea(std::string("GPRMC,") + time + (fixed ? ",A,4707.40736,N,12239.25926,W" : ",V,,,,") +
                        ",,,010121,,,N");
        // Three pages of 70 bytes each, which hold the line for about 0.44 s at 4800 baud and so
        // push the sentences after them well away from those before.
        case GSV: {
            Bytes views;
            for (int page = 1; page <= 3; page++) {
                views = views + nmea("GPGSV,3," + std::to_string(page) +
                                     ",12,01,40,083,46,02,17,308,41,12,07,344,39,"
                                     "14,22,228,45");
            }
            return views;
        }
        case VTG: // of a receiver that gives no mode, so that a VTG of no fix reads as well as any
            return nmea("GPVTG,90.0,T,,M," + std::to_string(second) + ".0,N,,K");
        }
        return Bytes{};
    };
    const struct {
        const char* label;
        std::vector<Kind> order;
    } RECEIVERS[] = {
        {"VTG last", {GGA, GSV, RMC, VTG}},
        {"VTG between", {RMC, VTG, GSV, GGA}},
        {"VTG first", {VTG, GGA, GSV, RMC}},
    };
    // 600 bytes of backlog are 1.25 s of line at 4800 baud. A second's own sentences come to about
    // 380 bytes, so the line catches up slowly and several epochs arrive late, some of them over a
    // second after their time.
    const struct {
        const char* label;
        int no_fix_seconds;
        size_t backlog; ///< bytes ahead of the first second's, which the line carries before them
    } STARTS[] = {{"from seconds of no fix", 6, 0}, {"on a line that runs behind", 1, 600}};

    for (const uint32_t baud : {9600u, 4800u}) {
        for (const auto& [receiver, order] : RECEIVERS) {
            for (const auto& [start, no_fix_seconds, backlog] : STARTS) {
                SCOPED_TRACE(std::to_string(baud) + " baud, " + receiver + ", " + start);
                Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
                bench.port().baud = 0; // until the front end tries the line's rate
                while (bench.port().baud != baud) {
                    bench.run(20ms);
                }
                ASSERT_TRUE(bench.detect(nmea_gga()));
                ASSERT_EQ(bench.port().baud, baud);

                // The receiver hands each second's sentences to the line at the second's start; the line carries
                // them as fast as its rate allows, after all that waits before them.
                Bytes waiting;
                for (int line = 0; waiting.size() < backlog; line++) {
                    waiting = waiting + nmea("PSRF150,start-up text of the receiver's own," + std::to_string(line));
                }
                constexpr auto TICK = 20ms;
                // Whole bytes for each tick, rounded down: 19 at 9600 baud and 9 at 4800. The line
                // thus carries slightly less than its nominal rate, 450 bytes a second in place of
                // 480.
                const size_t per_tick = baud / BITS_PER_BYTE * (TICK / 1ms) / 1000;
                std::map<int, float> fix_speeds; // by the second that the fix's time of day names
                int fixes = 0;
                // 50 ticks make a second. The loop runs on after the last second until the queue
                // is empty, or the late sentences of the last epochs would be missed.
                for (int tick = 0; tick < SECONDS * 50 || !waiting.empty(); tick++) {
                    if (tick % 50 == 0 && tick / 50 < SECONDS) {
                        for (const Kind kind : order) {
                            waiting = waiting + sentence(kind, tick / 50, tick / 50 >= no_fix_seconds);
                        }
                    }
                    const size_t records = bench.log.count(LOG_GPS_MSG);
                    test::run_for(TICK);
                    const size_t sent = std::min(waiting.size(), per_tick);
                    bench.port().feed(std::span(waiting).first(sent));
                    waiting.erase(waiting.begin(), waiting.begin() + long(sent));
                    bench.gps.update();
                    // The record alone isn't enough: the status has to show that the epoch logged
                    // is a fix and not one of the seconds without.
                    if (bench.log.count(LOG_GPS_MSG) > records && bench.gps.status() >= GPS_OK_FIX_2D) {
                        fixes++;
                        // NOON_MS plus a minute is 12:01:00, where second 0 lies; a fix at
                        // 12:01:07 gives 7000 / 1000 = 7.
                        const int of_second = int(bench.gps.time_week_ms() - (NOON_MS + 60'000)) / 1000;
                        fix_speeds[of_second] = bench.gps.velocity().y;
                    }
                }
                ASSERT_EQ(fixes, SECONDS - no_fix_seconds) << "a second without a fix, or one completed twice";
                // The map holds one entry for each second, so two fixes that name the same second
                // would leave it smaller than the count.
                ASSERT_EQ(fix_speeds.size(), size_t(fixes));
                EXPECT_EQ(fix_speeds.begin()->first, no_fix_seconds) << "the first second with a fix";
                for (const auto& [of_second, speed] : fix_speeds) {
                    EXPECT_NEAR(speed, of_second * 0.514, 0.01) << "the fix of second " << of_second;
                }
            }
        }
    }
}

// Counts from different constellations at one time of day are added, and a later count from the
// same talker replaces its earlier one: 8 and 2, then 7 in place of the 8, make 9. A GN sentence
// already covers the constellations, so nothing is added to it, whether it comes first or last.
// The total stops at 255, as 200 + 100 shows.
TEST(Nmea, CountsEachSatelliteOfAnEpochOnceWhicheverTalkersCountIt)
{
    const struct {
        const char* label;
        Bytes ggas;
        Bytes rmc;
        uint8_t satellites;
    } CASES[] = {
        {"two constellations", gga_at("120001.00", "GP", "08") + gga_at("120001.00", "GL", "02"), rmc_at("120001.00"),
         10},
        {"four constellations",
         gga_at("120001.00", "GP", "08") + gga_at("120001.00", "GL", "02") + gga_at("120001.00", "GA", "03") +
             gga_at("120001.00", "GB", "04"),
         rmc_at("120001.00"), 17},
        {"one sent twice", gga_at("120001.00", "GP", "08") + gga_at("120001.00", "GP", "08"), rmc_at("120001.00"), 8},
        {"one corrected",
         gga_at("120001.00", "GP", "08") + gga_at("120001.00", "GL", "02") + gga_at("120001.00", "GP", "07"),
         rmc_at("120001.00"), 9},
        {"a new second",
         gga_at("120001.00", "GP", "08") + gga_at("120001.00", "GL", "02") + gga_at("120002.00", "GP", "06"),
         rmc_at("120002.00"), 6},
        {"a count left empty", gga_at("120001.00", "GP", "08") + gga_at("120001.00", "GL", ""), rmc_at("120001.00"), 8},
        {"without times", gga_at("", "GP", "08") + gga_at("", "GL", "02"), rmc_at(""), 2},
        {"more than a byte holds", gga_at("120001.00", "GP", "200") + gga_at("120001.00", "GL", "100"),
         rmc_at("120001.00"), 255},
        {"every constellation's talker",
         gga_at("120001.00", "GP", "05") + gga_at("120001.00", "BD", "04") + gga_at("120001.00", "GQ", "02") +
             gga_at("120001.00", "GI", "01"),
         rmc_at("120001.00"), 12},
        {"combined and inertial", gga_at("120001.00", "GN", "06") + gga_at("120001.00", "IN", "06"),
         rmc_at("120001.00"), 6},
        {"combined after its constellations",
         gga_at("120001.00", "GP", "04") + gga_at("120001.00", "GL", "02") + gga_at("120001.00", "GN", "06"),
         rmc_at("120001.00"), 6},
        {"combined before its constellations",
         gga_at("120001.00", "GN", "06") + gga_at("120001.00", "GP", "04") + gga_at("120001.00", "GL", "02"),
         rmc_at("120001.00"), 6},
        {"another kind of talker", gga_at("120001.00", "GP", "04") + gga_at("120001.00", "II", "04"),
         rmc_at("120001.00"), 4},
    };
    for (const auto& [label, ggas, rmc, satellites] : CASES) {
        SCOPED_TRACE(label);
        Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
        ASSERT_TRUE(bench.detect(nmea_gga()));
        // Gives the epoch before a count of 12, which appears in none of the cases, so a total
        // carried over from it would be noticed.
        ASSERT_TRUE(bench.receive(rmc_at("120000.00") + gga_at("120000.00", "GP", "12")));

        EXPECT_TRUE(bench.receive(ggas + rmc));
        EXPECT_EQ(bench.gps.num_sats(0), satellites);
        bench.gps.send_mavlink_gps_raw(MAVLINK_COMM_1);
        EXPECT_EQ(bench.to_ground<mavlink_gps_raw_int_t>().value().satellites_visible, satellites);
    }
}

/// What GPS_RAW_INT tells the station of the fix.
uint8_t fix_type_to_ground(Bench& bench)
{
    // Goes by the message that is sent and not by gps.status(), so the tests see what the station
    // is told.
    bench.gps.send_mavlink_gps_raw(MAVLINK_COMM_1);
    return bench.to_ground<mavlink_gps_raw_int_t>().value().fix_type;
}

// A fix is raised only at the end of an epoch but withdrawn at once: a good GGA waits for its RMC,
// while a GGA of quality 0 takes the fix away before any RMC has come. The good GGA after it must
// not bring the old fix back early.
TEST(Nmea, ShowsAFixOnlyOnceItsEpochIsComplete)
{
    using namespace std::chrono_literals;
    Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
    ASSERT_TRUE(bench.detect(nmea_gga()));

    EXPECT_FALSE(bench.receive(gga_at("120000.00", "GP", "09", "2")));
    EXPECT_EQ(fix_type_to_ground(bench), NO_FIX);
    EXPECT_TRUE(bench.receive(rmc_at("120000.00"), 100ms));
    EXPECT_EQ(fix_type_to_ground(bench), GPS_OK_FIX_3D_DGPS);

    // A receiver that loses its fix says so at once.
    EXPECT_FALSE(bench.receive(gga_at("120001.00", "GP", "00", "0")));
    EXPECT_EQ(fix_type_to_ground(bench), NO_FIX);
    EXPECT_FALSE(bench.receive(gga_at("120002.00")));
    EXPECT_EQ(fix_type_to_ground(bench), NO_FIX);
    EXPECT_TRUE(bench.receive(rmc_at("120002.00"), 100ms));
    EXPECT_EQ(fix_type_to_ground(bench), GPS_OK_FIX_3D);
}

// Without an altitude a fix can't be called 3D, whatever its quality says, so each quality is held
// at 2D until a GGA fills the term. After that an empty term keeps both the altitude and the full
// status.
TEST(Nmea, ShowsNoMoreThanA2dFixUntilAGgaHasGivenAnAltitude)
{
    using namespace std::chrono_literals;
    const auto gga = [](const std::string& time, const std::string& quality, const std::string& altitude) {
        return nmea("GPGGA," + time + ",4707.40736,N,12239.25926,W," + quality + ",03,10.5," + altitude + ",,,,,");
    };
    const struct {
        const char* quality;
        GPS_FixStatus with_altitude;
    } QUALITIES[] = {
        {"1", GPS_OK_FIX_3D},
        {"2", GPS_OK_FIX_3D_DGPS},
        {"4", GPS_OK_FIX_3D_RTK_FIXED},
        {"5", GPS_OK_FIX_3D_RTK_FLOAT},
    };
    for (const auto& [quality, with_altitude] : QUALITIES) {
        SCOPED_TRACE(quality);
        Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
        ASSERT_TRUE(bench.detect(nmea_gga()));

        ASSERT_TRUE(bench.receive(gga("112257.00", quality, "") + rmc_at("112257.00")));
        EXPECT_EQ(bench.gps.status(), GPS_OK_FIX_2D);
        EXPECT_EQ(fix_type_to_ground(bench), GPS_OK_FIX_2D);
        EXPECT_EQ(bench.gps.location().alt, 0);

        // Altitudes are kept in centimetres: -3.25 m is -325.
        ASSERT_TRUE(bench.receive(gga("112258.00", quality, "-3.25") + rmc_at("112258.00"), 1s));
        EXPECT_EQ(bench.gps.status(), with_altitude);
        EXPECT_EQ(bench.gps.location().alt, -325);

        // A receiver that has given an altitude and leaves the term empty keeps the one it gave.
        ASSERT_TRUE(bench.receive(gga("112259.00", quality, "") + rmc_at("112259.00"), 1s));
        EXPECT_EQ(fix_type_to_ground(bench), with_altitude);
        EXPECT_EQ(bench.gps.location().alt, -325);
    }
}

TEST(Nmea, ShowsNoFixFromAReceiverThatSendsOnlyGga)
{
    using namespace std::chrono_literals;
    Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
    ASSERT_TRUE(bench.detect(nmea_gga()));
    for (int second = 10; second < 30; second++) {
        EXPECT_FALSE(bench.receive(gga_at("1200" + std::to_string(second) + ".00"), 1s));
        // At most NO_FIX and not exactly that: GGA alone makes no epoch, so during these 20
        // seconds the front end may also give the receiver up.
        EXPECT_LE(fix_type_to_ground(bench), NO_FIX) << second;
    }
}

/// The sentences of a second in which a receiver has no fix, at its time of day (hhmmss.ss).
using NoFixSecond = Bytes (*)(const std::string& time);

// A full set of sentences, so it makes a complete epoch: RMC marked V, VTG of mode N and GGA of
// quality 0, with the time of day and the date still filled in.
Bytes sentences_of_no_fix(const std::string& time)
{
    return nmea("GPRMC," + time + ",V,,,,,,,010121,,,N") + nmea("GPVTG,,T,,M,,N,,K,N") +
           nmea("GPGGA," + time + ",,,,,0,00,99.99,,,,,,") + nmea("GPGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99") +
           nmea("GPGSV,1,1,00");
}

// Minutes and seconds wrap at 60 while the hour stays 12, so second 75 is "120115.00". The bounds
// also keep the text within the buffer.
std::string time_of_second(int second)
{
    char time[16];
    std::snprintf(time, sizeof time, "12%02d%02d.00", second / 60 % 60, second % 60);
    return time;
}

const Bytes GOOD_VTG = nmea("GPVTG,90.0,T,,M,010.0,N,18.5,K,A");

// At the surface after power-up, and whenever it loses the sky, a receiver goes on sending its sentences, saying in
// them that it has no fix. It is there: it must not be given up, detected again at other rates and sent the set-up of
// every kind of receiver, nor must the station be told that there is none.
TEST(Nmea, KeepsAReceiverWithoutAFixAndSendsItNothing)
{
    using namespace std::chrono_literals;
    const struct {
        const char* label;
        NoFixSecond sentences;
        bool places; ///< its RMC and GGA give a position, though the epoch is no fix
    } SECONDS[] = {
        {"nothing but the time of day", sentences_of_no_fix, false},
        {"not even the time of day",
         [](const std::string&) {
             return nmea("GPRMC,,V,,,,,,,,,,N") + nmea("GPVTG,,,,,,,,,N") + nmea("GPGGA,,,,,,0,00,99.99,,,,,,");
         },
         false},
        {"a fix's RMC and GGA with a VTG of none",
         [](const std::string& time) { return rmc_at(time) + nmea("GPVTG,,T,,M,,N,,K,N") + gga_at(time); }, true},
    };
    for (const auto& [label, sentences, places] : SECONDS) {
        SCOPED_TRACE(label);
        Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
        ASSERT_TRUE(bench.detect(nmea_gga()));
        // Discards what detection sent, so the check at the end sees only what went out
        // afterwards.
        bench.port().take_sent();
        const uint32_t baud = bench.port().baud;
        // Counts how often the port was opened, which reveals a new round of detection even if it
        // ended at the same rate.
        const uint32_t begins = bench.port().begin_count;
        // The time and place to expect are those of the last real fix, or zero before there has
        // been one. The row whose own sentences give a position is excused from the check of the
        // place.
        const auto expect_no_fix = [&](uint64_t fix_time_us, int32_t latitude) {
            bench.gps.send_mavlink_gps_raw(MAVLINK_COMM_1);
            const mavlink_gps_raw_int_t raw = bench.to_ground<mavlink_gps_raw_int_t>().value();
            EXPECT_EQ(raw.fix_type, NO_FIX);
            EXPECT_EQ(raw.time_usec, fix_time_us) << "the last fix's time";
            if (!places) {
                EXPECT_EQ(raw.lat, latitude) << "the last fix's place";
            }
        };

        // Twelve seconds without a fix are three times the 4 s after which the front end gives up
        // a receiver that completes no epoch. receive() must be true each time: such an epoch
        // counts as a sign of life.
        int second = 0;
        for (; second < 12; second++) {
            EXPECT_TRUE(bench.receive(sentences(time_of_second(second)), 1s)) << second;
            expect_no_fix(0, 0);
        }
        ASSERT_TRUE(bench.receive(rmc_at(time_of_second(second)) + GOOD_VTG + gga_at(time_of_second(second)), 1s));
        ASSERT_EQ(bench.gps.status(), GPS_OK_FIX_3D);
        const uint32_t fix_ms = bench.gps.last_fix_time_ms();
        const int32_t fix_latitude = bench.gps.location().lat;
        for (second++; second < 24; second++) {
            EXPECT_TRUE(bench.receive(sentences(time_of_second(second)), 1s)) << second;
            // Widened before multiplying: in 32 bits, milliseconds turned into microseconds would
            // overflow after about 71 minutes.
            expect_no_fix(uint64_t{fix_ms} * 1000, fix_latitude);
        }

        EXPECT_EQ(bench.texts.count("GPS 1: detected as NMEA"), 1u) << "given up and found again";
        EXPECT_EQ(bench.port().sent(), Bytes{}) << "sent something to the receiver";
        EXPECT_EQ(std::pair(bench.port().baud, bench.port().begin_count), std::pair(baud, begins));
    }
}

// As before: silence, a line of damaged sentences, terms that are not numbers or sentences that never make an epoch.
TEST(Nmea, GivesUpAReceiverWithoutAFixThatFallsSilentOrSendsNoEpoch)
{
    using namespace std::chrono_literals;
    const struct {
        const char* label;
        NoFixSecond ending;
    } ENDINGS[] = {
        {"silent", [](const std::string&) { return Bytes{}; }},
        {"damaged checksums",
         [](const std::string& time) {
             Bytes damaged = sentences_of_no_fix(time);
             // Each sentence ends in "\r\n", so the character before every '\r' is the last digit
             // of its checksum. Starting at 1 keeps i - 1 in range.
             for (size_t i = 1; i < damaged.size(); i++) {
                 if (damaged[i] == '\r') {
                     damaged[i - 1] ^= 0x01;
                 }
             }
             return damaged;
         }},
        {"terms that are not numbers", [](const std::string&) { return sentences_of_no_fix("12x0.00"); }},
        {"GGA alone", [](const std::string& time) { return nmea("GPGGA," + time + ",,,,,0,00,99.99,,,,,,"); }},
    };
    for (const auto& [label, ending] : ENDINGS) {
        SCOPED_TRACE(label);
        Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
        ASSERT_TRUE(bench.detect(nmea_gga()));
        for (int second = 0; second < 6; second++) {
            ASSERT_TRUE(bench.receive(sentences_of_no_fix(time_of_second(second)), 1s));
        }
        bench.port().take_sent();

        // Its last epoch came with the last update; the front end gives it up once more than 4 s have passed.
        for (int second = 6; second < 10; second++) {
            bench.receive(ending(time_of_second(second)), 1s);
            ASSERT_EQ(bench.gps.status(), NO_FIX) << second;
        }
        // The four seconds above end exactly at the limit, where the receiver is still kept; this
        // step goes past it.
        bench.run(20ms);
        EXPECT_EQ(bench.gps.status(), NO_GPS);
        bench.run(3s);
        EXPECT_NE(bench.port().sent(), Bytes{}) << "detection sends the set-up again";
    }
}

// A heading outlives its epoch by one: after 123.5, one epoch without a heading still shows it and
// the next shows none. A THS sentence marked V withdraws the yaw in its own epoch.
TEST(Nmea, GivesYawOnlyWhileHeadingsArrive)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA}});
    ASSERT_TRUE(bench.detect(nmea_gga()));
    // Puts the heading ahead of an RMC and a GGA, so it is in before the epoch completes. -1
    // stands for no yaw.
    const auto yaw_after = [&](const Bytes& heading) {
        bench.receive(heading + nmea_rmc() + nmea_gga());
        const QX_GPS::GPS_State fix = bench.gps.get_state(0);
        return fix.have_gps_yaw ? fix.gps_yaw : -1;
    };

    EXPECT_EQ(yaw_after(nmea("GPHDT,,T")), -1);
    EXPECT_EQ(yaw_after(nmea("GPHDT,123.5,T")), 123.5f);
    EXPECT_EQ(yaw_after({}), 123.5f);
    EXPECT_EQ(yaw_after({}), -1);
    EXPECT_EQ(yaw_after(nmea("GNTHS,77.25,A")), 77.25f);
    EXPECT_EQ(yaw_after(nmea("GNTHS,77.25,V")), -1);
    EXPECT_EQ(yaw_after(nmea("GPHDT,nan,T")), -1);
    EXPECT_EQ(yaw_after(nmea("GNTHS,abc,A")), -1);
}

TEST(Nmea, TakesPhdMessagesAndSetsTheRateEvenWhenTheParameterIsZero)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_NMEA_PHD}});
    ASSERT_TRUE(bench.detect(nmea_gga()));
    bench.params.set("GPS_RATE_MS", 0);
    const Bytes phd = nmea("PHD,01,12,TIIITTITT,,475218000,-100,200,30,0,0,0") +
                      nmea("PHD,01,26,IIIIIIII,,475218000,1200,1500,2500,300,100,0");

    EXPECT_TRUE(bench.receive(phd + nmea_rmc() + nmea_gga(), 1s));
    // With a rate parameter of 0 the command must still carry a usable interval, 200, and not the
    // 0.
    EXPECT_EQ(bench.port().take_sent(), nmea("PHD,06,42,UUUUTTTT,BB,0,5,55,0,200,0,0,0"));
    const QX_GPS::GPS_State fix = bench.gps.get_state(0);
    // The velocity terms are in cm/s, so -100, 200 and 30 become -1, 2 and 0.3 m/s. The accuracies
    // below are in millimetres: 1500 gives 1.5 m.
    EXPECT_LT((fix.velocity - Vector3f(-1, 2, 0.3f)).length(), 1e-5);
    EXPECT_FLOAT_EQ(fix.horizontal_accuracy, 1.5f);
    EXPECT_FLOAT_EQ(fix.vertical_accuracy, 2.5f);
    EXPECT_FLOAT_EQ(fix.speed_accuracy, 0.3f);

    // As with VTG, a driver that has seen PHD sentences holds the epoch open for them. A second
    // after the last of them it no longer waits, and RMC with GGA completes an epoch again.
    EXPECT_FALSE(bench.receive(nmea_rmc() + nmea_gga()));
    EXPECT_TRUE(bench.receive(phd, 20ms));
    EXPECT_TRUE(bench.port().sent().empty());
    EXPECT_TRUE(bench.receive(nmea_rmc() + nmea_gga(), 1s));

    // A velocity that is not a number is none, and the track gives the velocity again.
    EXPECT_TRUE(bench.receive(nmea("PHD,01,12,TIIITTITT,,475218000,nan,200,30,0,0,0") + nmea_rmc() + nmea_gga(), 1s));
    EXPECT_FALSE(bench.gps.get_state(0).have_vertical_velocity);
}

// The time is written as the digits hhmmss and milliseconds, so 120000000 + 50 * 200 reads
// 12:00:10.000. It is taken at fix 0 and again at fix 50, and in between the week time stays at
// noon although the messages move on.
TEST(Mtk19, IsConfiguredAndTakesTheTimeAtEveryFiftiethFix)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_MTK19}});
    ASSERT_TRUE(bench.detect(mtk19(0xD1)));
    for (uint32_t fix = 0; fix <= 50; fix++) {
        bench.receive(mtk19(0xD1, 3, 120000000 + fix * 200));
        ASSERT_EQ(bench.gps.time_week_ms(), fix < 50 ? NOON_MS : NOON_MS + 10000);
    }
    EXPECT_EQ(bench.port().sent(),
              nmea("PMTK220,200") + nmea("PMTK313,1") + nmea("PMTK301,2") + nmea("PMTK397,0") + Bytes{0});
}

// The receiver's time of day sets the vehicle's clock, which never steps back: one that names no moment must not.
TEST(TimeOfDay, AnImpossibleOneSetsNoClockAndAPossibleOneSetsIt)
{
    struct Receiver {
        const char* label;
        QX_GPS::GPS_Type type;
        // Takes six digits of text for either receiver; the MTK19 row turns them into the number
        // its frame carries, "127500" into 127500000.
        Bytes (*epoch)(const std::string& hhmmss);
    };
    const Receiver RECEIVERS[] = {
        {"NMEA", GPS_TYPE_NMEA,
         [](const std::string& hhmmss) {
             return nmea("GNRMC," + hhmmss + ".00,A,4707.40736,N,12239.25926,W,9.73,36.87,010121,,,A") +
                    nmea("GPGGA," + hhmmss + ".00,4707.40736,N,12239.25926,W,1,09,1.25,12.5,M,17.5,M,,");
         }},
        {"MTK19", GPS_TYPE_MTK19,
         [](const std::string& hhmmss) { return mtk19(0xD1, 3, uint32_t(std::stoul(hhmmss)) * 1000); }},
    };
    // Minute 75, second 75, second 61, hours 25 and 24, and all three parts out of range at once.
    // Each is written in proper digits, so only a check of the ranges can refuse it.
    const char* const IMPOSSIBLE[] = {"127500", "120075", "120061", "250000", "240000", "996099"};
    // Noon UTC on 1 January 2021, the date 010121 that the NMEA epochs carry.
    constexpr uint64_t NOON_UTC_US = 1'609'502'400'000'000;

    for (const Receiver& receiver : RECEIVERS) {
        for (const char* const hhmmss : IMPOSSIBLE) {
            SCOPED_TRACE(std::string(receiver.label) + " at " + hhmmss);
            // Needs a clock that has not been set for each case, as a clock set by the case before
            // would make get_utc_usec() succeed.
            QX_RTC& clock = unset_clock();
            Bench bench({{"GPS_TYPE", receiver.type}});
            ASSERT_TRUE(bench.detect(receiver.epoch(hhmmss)));
            bench.receive(receiver.epoch(hhmmss));
            // Only the time is refused: the position in the same epoch still counts as a fix.
            EXPECT_EQ(bench.gps.status(), GPS_OK_FIX_3D);
            EXPECT_EQ(bench.gps.time_week(), 0);
            uint64_t utc_us = 0;
            EXPECT_FALSE(clock.get_utc_usec(utc_us)) << "the clock was set to " << utc_us;

            for (int fix = 0; fix <= 50; fix++) { // the MTK19 driver takes the time at every fiftieth fix
                bench.receive(receiver.epoch("120000"));
            }
            ASSERT_TRUE(clock.get_utc_usec(utc_us));
            // 11 s of slack for the time that passes while the 51 epochs come in.
            EXPECT_NEAR(double(utc_us), double(NOON_UTC_US), 11e6);
        }
    }
}

TEST(Sirf, AsksForTheGeodeticMessageAloneAndIgnoresOthers)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_SIRF}});
    ASSERT_TRUE(bench.detect(sirf({2, 0, 0})));
    // Message 41 one byte short and one byte long, then another message of the right length. A
    // driver that checked only the number or only the length would take one of them for a fix.
    EXPECT_FALSE(bench.receive(sirf(Bytes{41} + Fields(89)) + sirf(Bytes{41} + Fields(91)) + sirf(Fields(91))));
    EXPECT_EQ(bench.port().sent(), sirf({0xA6, 2, 0, 0, 0, 0, 0, 0}) + sirf({0xA6, 0, 41, 1, 0, 0, 0, 0}));
}

// Bits 0-2 of the navigation type, in the protocol's layout, say how the solution was found; the bits above them say
// other things of it.
TEST(Sirf, GivesAFixOnlyForASolutionThatPlacesTheVehicle)
{
    const struct {
        uint16_t type;
        GPS_FixStatus status;
    } SOLUTIONS[] = {
        {0x0000, NO_FIX},        // none
        {0x0001, NO_FIX},        // the filter, held up by one satellite
        {0x0002, NO_FIX},        // by two
        {0x0003, GPS_OK_FIX_2D}, // by three, with the altitude held
        {0x0004, GPS_OK_FIX_3D}, // the filter's from four or more
        {0x0005, GPS_OK_FIX_2D}, // a point solution with the altitude held
        {0x0006, GPS_OK_FIX_3D}, // a point solution in three dimensions
        {0x0007, NO_FIX},        // dead reckoning
        {0x0084, GPS_OK_FIX_3D}, // four or more, with other bits set
        {0x00F8, NO_FIX},        // none, with every other bit of the low byte set
    };
    // A new bench for each type, so the status and fix time of one solution can't stand in for the
    // next.
    for (const auto& [type, status] : SOLUTIONS) {
        SCOPED_TRACE(type);
        Bench bench({{"GPS_TYPE", GPS_TYPE_SIRF}});
        ASSERT_TRUE(bench.detect(sirf_geodetic(NOON_MS)));
        ASSERT_TRUE(bench.receive(sirf_geodetic(NOON_MS, 0, type)));
        EXPECT_EQ(fix_type_to_ground(bench), status);
        // The bench's clock hasn't moved since receive(), so equal times mean that this very
        // message set the fix time. That must happen exactly when the status is 2D or better.
        EXPECT_EQ(bench.gps.last_fix_time_ms() == QX_HAL::millis(), status >= GPS_OK_FIX_2D);
    }
}

// What a receiver sends before its first fix: valid, but of no solution, and every field zero.
TEST(Sirf, ShowsNoFixAtNoughtNoughtBeforeItsFirstSolution)
{
    using namespace std::chrono_literals;
    Bench bench({{"GPS_TYPE", GPS_TYPE_SIRF}});
    ASSERT_TRUE(bench.detect(sirf_geodetic(NOON_MS)));
    ASSERT_TRUE(bench.receive(sirf_geodetic(NOON_MS)));
    // Remembered from a real fix, so that the loop can show that messages without a solution don't
    // move it, while receive() still counts them as epochs.
    const uint32_t fix_ms = bench.gps.last_fix_time_ms();

    for (int second = 0; second < 3; second++) {
        EXPECT_TRUE(bench.receive(sirf_geodetic(NOON_MS, 0, 0, 0, 0, 0), 1s));
        bench.gps.send_mavlink_gps_raw(MAVLINK_COMM_1);
        const mavlink_gps_raw_int_t raw = bench.to_ground<mavlink_gps_raw_int_t>().value();
        EXPECT_EQ(raw.fix_type, NO_FIX);
        EXPECT_EQ(raw.time_usec, uint64_t{fix_ms} * 1000) << "the last fix's time";
    }
}

TEST(Sirf, HoldsASatelliteCountToTheSatellitesThatItsListCanName)
{
    // Counts up to 32 pass unchanged and anything above is held at 32; 33 tries the first one
    // over, 255 the largest that a byte can carry.
    const std::pair<uint8_t, uint8_t> COUNTS[] = {{0, 0}, {12, 12}, {32, 32}, {33, 32}, {128, 32}, {255, 32}};
    Bench bench({{"GPS_TYPE", GPS_TYPE_SIRF}});
    ASSERT_TRUE(bench.detect(sirf_geodetic(NOON_MS)));
    for (const auto& [sent, shown] : COUNTS) {
        SCOPED_TRACE(int(sent));
        ASSERT_TRUE(bench.receive(sirf_geodetic(NOON_MS, 0, 4, LATITUDE, LONGITUDE, sent)));
        bench.gps.send_mavlink_gps_raw(MAVLINK_COMM_1);
        EXPECT_EQ(bench.to_ground<mavlink_gps_raw_int_t>().value().satellites_visible, shown);
        EXPECT_EQ(bench.gps.num_sats(0), shown);
    }
}

TEST(Erb, ReportsItsBaselineToTheGround)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_ERB}});
    ASSERT_TRUE(bench.detect(erb_epoch(NOON_MS)));
    bench.receive(erb(7, Fields(23)
                             .le<uint8_t>(0, 8)
                             .le<uint16_t>(1, 0xFFFF)
                             .le<int32_t>(3, 100, -200, 300)
                             .le<uint16_t>(15, 42, WEEK)
                             .le<uint32_t>(19, NOON_MS)));
    bench.gps.send_mavlink_gps_rtk(MAVLINK_COMM_1, 0);

    const mavlink_gps_rtk_t rtk = bench.to_ground<mavlink_gps_rtk_t>().value();
    EXPECT_EQ(std::tuple(rtk.baseline_a_mm, rtk.baseline_b_mm, rtk.baseline_c_mm), std::tuple(100, -200, 300));
    EXPECT_EQ(std::tuple(rtk.nsats, rtk.baseline_coords_type, rtk.accuracy), std::tuple(8, 1, 42u));
    EXPECT_EQ(std::tuple(rtk.wn, rtk.tow), std::tuple(WEEK, NOON_MS));
    // An age field of 0xFFFF means that the age isn't known, and has to become the state's own
    // largest value and not a real age of 65535.
    EXPECT_EQ(bench.gps.get_state(0).rtk_age_ms, UINT32_MAX);
}

class SbpVersion : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(, SbpVersion, testing::Values(1, 2));

// The week has 604'800'000 ms, so LAST_EPOCH_MS is 100 ms before its end. The end falls at
// 23:59:42 UTC and not at midnight, as GPS time is 18 s ahead of UTC.
TEST_P(SbpVersion, KeepsTimeAcrossTheEndOfTheWeek)
{
    constexpr uint32_t LAST_EPOCH_MS = 604'799'900;
    constexpr uint64_t END_OF_WEEK_US = 1'609'631'982'000'000; // 2 January 2021, 23:59:42 UTC.
    const int version = GetParam();
    Bench bench({{"GPS_TYPE", GPS_TYPE_SBP}});
    ASSERT_TRUE(bench.detect(sbp_epoch(version, 0, 1)));
    bench.run(1s);

    bench.receive(sbp_epoch(version, LAST_EPOCH_MS - 200, 1));
    EXPECT_EQ(bench.gps.time_epoch_usec(), END_OF_WEEK_US - 300'000);
    // The time message already names the new week, while the solution after it still belongs to
    // the old one. Pairing the two blindly would put the fix a whole week late.
    bench.receive(sbp_time(version, WEEK + 1, 100) + sbp_solution(version, LAST_EPOCH_MS, 1));
    EXPECT_EQ(bench.gps.time_epoch_usec(), END_OF_WEEK_US - 100'000);

    EXPECT_TRUE(bench.receive(sbp_epoch(version, 100, 1, WEEK + 1)));
    EXPECT_EQ(bench.gps.time_epoch_usec(), END_OF_WEEK_US + 100'000);
    // The same epoch again is no new fix, though its bytes are valid.
    EXPECT_FALSE(bench.receive(sbp_epoch(version, 100, 1, WEEK + 1)));

    // Just over two seconds without a solution withdraw the fix, but the receiver still counts as
    // present: NO_FIX and not NO_GPS.
    bench.run(2020ms);
    EXPECT_EQ(bench.gps.status(), NO_FIX);
}

// Gives one update() 40 frames, each spoilt in its last byte, and requires it to return within a
// millisecond, so the parser may not wait or sleep as it looks for the next good frame.
TEST_P(SbpVersion, KeepsTheMainLoopRunningThroughAGarbledLine)
{
    const int version = GetParam();
    Bench bench({{"GPS_TYPE", GPS_TYPE_SBP}});
    ASSERT_TRUE(bench.detect(sbp_epoch(version, 0, 1)));
    Bytes damaged = sbp_heartbeat(uint8_t(version));
    damaged.back() ^= 0x01;
    Bytes garble;
    for (int i = 0; i < 40; i++) {
        garble = garble + damaged;
    }

    bench.port().feed(garble);
    const uint64_t start_us = QX_HAL::micros64();
    bench.gps.update();
    EXPECT_LT(QX_HAL::micros64() - start_us, 1000U);
}

// The faulty heartbeat comes before every update for three seconds, but the text must be sent
// once, when the fault appears.
TEST(Sbp2, ReportsAFaultyReceiverWithoutFloodingTheGroundStation)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_SBP}});
    ASSERT_TRUE(bench.detect(sbp_heartbeat(2)));
    bench.before_update = [&] { bench.port().feed(sbp_heartbeat(2, 0x01)); };
    bench.run(3s);
    EXPECT_EQ(bench.texts.count("Piksi reported an error"), 1U);
    EXPECT_EQ(bench.gps.status(), NO_FIX);

    // A fault that clears and comes back is news again.
    bench.before_update = [&] { bench.port().feed(sbp_heartbeat(2)); };
    bench.run(100ms);
    bench.before_update = [&] { bench.port().feed(sbp_heartbeat(2, 0x01)); };
    bench.run(100ms);
    // The count covers the whole test: one text for each time that the fault appeared.
    EXPECT_EQ(bench.texts.count("Piksi reported an error"), 2U);
}

// Of the three messages, the mask 0x0400 lets only the first into the raw log; 0x0800 shares no
// bit with it. Message 0x0101 makes an event record instead. The 150 bytes of the first are split
// into a head that holds 48 and one page for the other 102.
TEST(Sbp, LogsEventsAndRawMessagesInPages)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_SBP}, {"GPS_SBP_LOGMASK", 0x0400}});
    ASSERT_TRUE(bench.detect(sbp_heartbeat(2)));
    bench.receive(sbp(0x0400, Bytes(48, 1) + Bytes(102, 2)) + sbp(0x0800, Bytes(10)) +
                  sbp(0x0101, Fields(11).le<uint16_t>(0, WEEK).le<int32_t>(2, NOON_MS, -5).le<uint8_t>(10, 0x02)));

    const auto heads = bench.log.all<SbpRawHeadRecord>();
    const auto pages = bench.log.all<SbpRawMoreRecord>();
    ASSERT_EQ(std::pair(heads.size(), pages.size()), std::pair(size_t{1}, size_t{1}));
    // The message type with its low byte first, the sender, then page 1 of 2 and the length of
    // 150. The page below differs only in its number.
    EXPECT_EQ(heads[0].fields[1].bytes, (Bytes{0x00, 0x04, 0x42, 0, 1, 2, 150, 0}));
    EXPECT_EQ(heads[0].fields.back().bytes, Bytes(8, 1));
    EXPECT_EQ(pages[0].fields[1].bytes, (Bytes{0x00, 0x04, 0x42, 0, 2, 2, 150, 0}));
    // 102 bytes fill twelve blocks of eight and six bytes of a thirteenth, so the last two are
    // padding and must be zero.
    EXPECT_EQ(pages[0].fields.back().bytes, Bytes(6, 2) + Bytes(2, 0));

    const LogEntry event = bench.log.all<SbpEventRecord>().at(0);
    // Both values come from the flags byte 0x02: bit 0, the level, is clear, and bit 1, the
    // quality, is set.
    EXPECT_EQ(std::tuple(event["GMS"], event["ns_residual"], event["level"], event["quality"]),
              std::tuple(NOON_MS, -5, 0, 1));
}

// The commands go out spread over time: after 200 ms only the first few have been sent. The second
// check, three seconds later, finds the rest of the list and no further repetition.
TEST(Nova, RequestsItsLogsOnce)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_NOVA}, {"GPS_AUTO_CONFIG", 0}});
    bench.run(200ms);
    EXPECT_EQ(bench.port().take_text(), "\r\n\r\nunlogall\r\nlog bestposb ontime 0.2 0 nohold\r\n\r\n\r\nunlogall\r\n");
    bench.run(3s);
    EXPECT_EQ(bench.port().take_text(), "log bestposb ontime 0.2 0 nohold\r\nlog bestvelb ontime 0.2 0 nohold\r\n"
                                        "log psrdopb onchanged\r\nlog psrdopb ontime 0.2\r\nlog psrdopb\r\n");
}

// The velocity comes in a log of its own, so dropping it leaves the position waiting and the epoch
// incomplete. Each case spoils one of speed, course and vertical speed, and the last good velocity
// must stay whole.
TEST(Nova, DropsAVelocityLogThatIsNotANumber)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_NOVA}});
    ASSERT_TRUE(bench.detect(nova_epoch(NOON_MS - 1000)));
    uint32_t itow_ms = NOON_MS;
    ASSERT_TRUE(bench.receive(nova_epoch(itow_ms)));
    for (const std::array<double, 3> velocity : {std::array<double, 3>{NAN, COURSE_DEG, -0.5},
                                                 {5, INFINITY, -0.5},
                                                 {5, COURSE_DEG, NAN},
                                                 {-INFINITY, COURSE_DEG, -0.5}}) {
        itow_ms += 200;
        EXPECT_FALSE(bench.receive(nova_epoch(itow_ms, 50, 0, velocity))) << "the position waits for its velocity";
        const QX_GPS::GPS_State fix = bench.gps.get_state(0);
        EXPECT_LT((fix.velocity - Vector3f(4, 3, 0.5f)).length(), 0.001);
        EXPECT_NEAR(fix.ground_speed, 5, 0.001);
        EXPECT_NEAR(fix.ground_course, COURSE_DEG, 0.001);
    }
    EXPECT_TRUE(bench.receive(nova_epoch(itow_ms + 200)));
}

TEST(Gsof, SetsUpBothReceiverPortsOnce)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_GSOF}});
    bench.run(3s);

    Bytes expected;
    uint8_t counter = 0;
    // Builds a packet as the driver should: the length counts what follows it in the body, 7 bytes
    // of header and the setting, so 13 for a setting of 6 bytes and 15 for one of 8. The counter
    // rises by one with every packet, so the order of the calls below matters.
    const auto expect = [&](uint8_t length, const Bytes& setting) {
        const Bytes body = Bytes{0, 0x64, length, counter++, 0, 0, 3, 0, 1, 0} + setting;
        expected = expected + Bytes{2} + body + Bytes{uint8_t(sum(body)), 3};
    };
    expect(0x0D, {2, 4, 0, 7, 0, 0});
    expect(0x0D, {2, 4, 3, 7, 0, 0});
    // Asks for each record on both ports, 0 and 3, before moving on to the next. These are the
    // records that an epoch needs.
    for (const uint8_t record : {1, 2, 8, 9, 12}) {
        expect(0x0F, {7, 6, 10, 0, 1, 0, record, 0});
        expect(0x0F, {7, 6, 10, 3, 1, 0, record, 0});
    }
    EXPECT_EQ(bench.port().sent(), expected);
}

TEST(Gsof, KeepsItsVelocityWhenAReportIsNotANumber)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_GSOF}});
    ASSERT_TRUE(bench.detect(gsof_epoch(NOON_MS - 1000)));
    ASSERT_TRUE(bench.receive(gsof_epoch(NOON_MS)));
    const Bytes sigma = Bytes{12, 38} + Fields(38).be<float>(4, 1, 2, 0, 2.5);
    uint32_t itow_ms = NOON_MS;
    for (const std::array<float, 3> velocity :
         {std::array<float, 3>{NAN, 0.6f, -0.5f}, {5, INFINITY, -0.5f}, {5, 0.6f, NAN}}) {
        itow_ms += 200;
        // Position and velocity share one packet here, so the epoch is completed even though its
        // velocity is refused and the earlier one stays.
        ASSERT_TRUE(bench.receive(gsof(gsof_four_records(itow_ms, 0x07, velocity) + sigma)));
        const QX_GPS::GPS_State fix = bench.gps.get_state(0);
        EXPECT_LT((fix.velocity - Vector3f(4, 3, 0.5f)).length(), 0.001);
        EXPECT_NEAR(fix.ground_speed, 5, 0.001);
        EXPECT_NEAR(fix.ground_course, COURSE_DEG, 0.001);
    }
}

/// Shows prompts and echoes each command, until the driver has no more.
std::string accept_sbf_commands(Bench& bench)
{
    std::string script;
    // Starts with a bare prompt to draw the first command, then answers each with its own echo and
    // a new prompt. It ends when a reply draws nothing more. take_text() empties the port's
    // record, so the condition sees only what the latest reply caused.
    for (bench.receive(text("COM1>")); !bench.port().sent().empty();) {
        const std::string command = bench.port().take_text();
        script += command;
        // The echo leaves out the newline that ends the command, and the extra line before the
        // prompt must not confuse the driver.
        bench.receive(text("$R: " + command.substr(0, command.size() - 1) + "\r\n  more text\r\nCOM1>"));
    }
    return script;
}

/// The epoch of a receiver that has five a second.
uint32_t sbf_itow_ms()
{
    // Rounds down to a multiple of 200 ms: 1350 gives 1200. Calls within the same 200 ms therefore
    // name the same epoch.
    return QX_HAL::millis() / 200 * 200;
}

// Serves as before_update, so an epoch is waiting at every update and the front end doesn't drop
// the driver during the long exchange of commands.
void keep_sbf_alive()
{
    Bench::port().feed(sbf_epoch(sbf_itow_ms()));
}

// Block 4014, with the state word at offset 12 and the error word right after it.
Bytes sbf_status(uint32_t state, uint32_t errors = 0)
{
    return sbf(4014, sbf_itow_ms(), Fields(24).le<uint32_t>(12, state, errors));
}

TEST(Sbf, RepeatsEachCommandUntilItsOwnEcho)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_SBF}, {"GPS_SBAS_MODE", 1}, {"GPS_COM_PORT", 2}});
    bench.before_update = keep_sbf_alive;
    bench.run(2100ms);
    EXPECT_EQ(bench.port().take_text(), "\nSSSSSSSSSS\n");

    const std::string first = "scs,COM2,baud230400,bits8,No,bit1,none\n";
    // None of these is an echo of the command sent: no echo, another command's, a mere beginning,
    // an empty one and a reply of another kind. After each prompt the driver has to send the same
    // command again and not move on.
    for (const std::string reply : {"", "$R: sem,PVT,5\r\n", "$R: s\r\n", "$R:\n", "$R? scs,COM2\r\n"}) {
        bench.receive(text(reply + "USB1>"));
        EXPECT_EQ(bench.port().take_text(), first) << reply;
    }
    bench.gps.broadcast_first_configuration_failure_reason();
    EXPECT_EQ(bench.texts.last(), "GPS 1: SBF is not fully configured (0/0/4/3)");

    EXPECT_EQ(accept_sbf_commands(bench),
              first + "sso,Stream1,COM2,PVTGeodetic+DOP+ReceiverStatus+VelCovGeodetic+BaseVectorGeod,msec100\n"
                      "srd,Moderate,UAV\nsem,PVT,5\nspm,Rover,all\n"
                      "sso,Stream2,Dsk1,postprocess+event+comment+ReceiverStatus,msec100\n"
                      "snt,+GEOL1+GEOL5\nsst,+SBAS\nssbc,auto,Operational,MixedSystems,auto\n");
    uint8_t receiver = 0;
    // With every command echoed, the receiver must no longer be listed as unconfigured.
    EXPECT_FALSE(bench.gps.first_unconfigured_gps(receiver));
}

// Goes through a dive in order: arming is refused until the status shows a disk that logs, and
// after disarming the driver unmounts the disk. Once it is unmounted, a disk that doesn't log is
// no failure any more.
TEST(Sbf, GuardsItsDiskAcrossADiveAndReportsErrors)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_SBF}, {"GPS_RAW_DATA", 2}});
    bench.before_update = keep_sbf_alive;
    EXPECT_TRUE(accept_sbf_commands(bench).ends_with("ReceiverStatus,msec100\n"));

    EXPECT_TRUE(bench.gps.logging_failed());
    EXPECT_FALSE(bench.gps.prepare_for_arming());
    EXPECT_EQ(bench.port().take_text(), "emd, DSK1, Mount\n");
    // The two states differ from the good one, 0x280, by one bit each: 0x380 adds 0x100 and is
    // reported as full, 0x200 lacks 0x80 and is reported as not logging.
    for (const auto& [state, reason] : {std::pair{0x380, "disk is full"}, {0x200, "is not currently logging"}}) {
        bench.receive(sbf_status(state));
        EXPECT_FALSE(bench.gps.prepare_for_arming());
        EXPECT_EQ(bench.texts.last(), std::string("GPS 1: SBF ") + reason);
    }
    bench.receive(sbf_status(0x280));
    EXPECT_TRUE(bench.gps.prepare_for_arming());

    test::util().set_soft_armed(true);
    bench.run(2s);
    test::util().set_soft_armed(false);
    bench.receive(sbf_status(0));
    EXPECT_EQ(bench.port().take_text(), "emd, DSK1, Unmount\n");
    EXPECT_FALSE(bench.gps.logging_failed());

    EXPECT_TRUE(bench.gps.is_healthy());
    // Of 0x41 only 0x40 is reported, so the driver leaves out bit 0, and what remains makes the
    // receiver unhealthy.
    bench.receive(sbf_status(0, 0x41));
    EXPECT_EQ(bench.texts.last(), "GPS 1: SBF error changed (0x00000000/0x00000040)");
    EXPECT_FALSE(bench.gps.is_healthy());
}

TEST(Sbf, LeavesOutAVelocityThatLacksAComponent)
{
    // The number that SBF sends in place of a value it doesn't have. It is finite, so a check for
    // NaN and infinity alone would let it through as a velocity.
    constexpr float NO_VALUE = -2e10f;
    Bench bench({{"GPS_TYPE", GPS_TYPE_SBF}});
    ASSERT_TRUE(bench.detect(sbf_epoch(NOON_MS - 1000)));
    uint32_t itow_ms = NOON_MS;
    ASSERT_TRUE(bench.receive(sbf_epoch(itow_ms)));
    for (const std::array<float, 3> velocity : {std::array<float, 3>{NO_VALUE, 3, -0.5f},
                                                {4, NO_VALUE, -0.5f},
                                                {4, 3, NO_VALUE},
                                                {4, NAN, -0.5f},
                                                {4, 3, NAN},
                                                {INFINITY, 3, -0.5f},
                                                {4, -INFINITY, -0.5f}}) {
        // Each epoch has to be a new one to be received, so the time moves on by 200 ms for every
        // case.
        itow_ms += 200;
        ASSERT_TRUE(bench.receive(sbf_epoch(itow_ms, 4, velocity))) << "the position still counts";
        const QX_GPS::GPS_State fix = bench.gps.get_state(0);
        EXPECT_LT((fix.velocity - Vector3f(4, 3, 0.5f)).length(), 0.001);
        EXPECT_NEAR(fix.ground_speed, 5, 0.001);
        EXPECT_NEAR(fix.ground_course, COURSE_DEG, 0.001);
    }
}

// The antennas are set 1 m apart, and a measured vector must roughly match that length before its
// direction is trusted as yaw.
TEST(Sbf, TurnsTheBaseVectorIntoYaw)
{
    Bench bench({{"GPS_TYPE", GPS_TYPE_SBF}, {"GPS_DRV_OPTIONS", 2}, {"GPS_MB1_TYPE", 1}, {"GPS_MB1_OFS_X", 1}});
    // Builds a base vector block with the given number of vectors and its length due east. The yaw
    // is rounded to whole degrees, and -1 stands for none.
    const auto yaw_after = [&](uint8_t vectors, double east_m) {
        bench.receive(
            sbf(4028, NOON_MS,
                Fields(60).le<uint8_t>(6, vectors, 52, 7).le<double>(12, east_m, 0, 0).le<uint16_t>(48, 9000)));
        const QX_GPS::GPS_State fix = bench.gps.get_state(0);
        return fix.have_gps_yaw ? std::round(fix.gps_yaw) : -1;
    };

    // The base's antenna is at the bow and is seen to the east.
    EXPECT_EQ(yaw_after(1, 1.0), 90);
    EXPECT_EQ(bench.gps.get_state(0).rtk_baseline_y_mm, 1000);
    // The lower limit on the length lies between these two values: 0.83 m is refused and 0.84 m is
    // taken. Above the set distance, 1.5 m still passes.
    EXPECT_EQ(yaw_after(1, 0.83), -1);
    EXPECT_EQ(yaw_after(1, 0.84), 90);
    EXPECT_EQ(yaw_after(1, -2e10), -1);
    EXPECT_EQ(yaw_after(1, 1.5), 90);
    // The same vector as in the first case, but the block says that it holds none, so its fields
    // must not be read as one.
    EXPECT_EQ(yaw_after(0, 1.0), -1);
}

} // namespace
