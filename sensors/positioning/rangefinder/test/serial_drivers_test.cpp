/*
 * Feeds hand-built sensor bytes to the serial rangefinder drivers through a Bench and compares the
 * status and distance they report. The helpers at the top build frames with their checksums, and
 * the SENSORS table gives the parameterised SerialSensor tests one row per protocol: whole frames,
 * split frames, damaged frames and noise. The later tests cover what the table cannot express,
 * such as several readings in one poll, configured limits, the requests a driver sends and how
 * long it keeps a value. Time moves forward through the bench calls, so their order and durations
 * are part of what is tested.
 */
#include "core/math/crc.h"
#include "sensors/positioning/rangefinder/test/bench.h"

namespace {

// Appends the CRC low byte first, the reverse of the big-endian data fields in the Leddar frames
// that use it.
Bytes with_crc(const Bytes& bytes)
{
    const uint16_t crc = calc_crc_modbus(bytes);
    return bytes + Bytes{uint8_t(crc), uint8_t(crc >> 8)};
}

// The checksum is the plain sum of header and payload, sent as 16 bits with the low byte first. It
// has to be taken after the payload is joined on, because it covers both.
Bytes sonrel_frame(uint16_t id, const Bytes& payload)
{
    const Bytes frame = Bytes{'K', 'Z', uint8_t(payload.size()), 0, uint8_t(id), uint8_t(id >> 8), 1, 0} + payload;
    unsigned sum = 0;
    for (const uint8_t byte : frame) {
        sum += byte;
    }
    return frame + Bytes{uint8_t(sum), uint8_t(sum >> 8)};
}

// The distance fills the first four payload bytes, low byte first, and any further bytes are
// filler of value 100. A length below 4 cuts the distance itself short: with 3, the top byte is
// gone, which is how the short payload case is made.
Bytes sonrel_report(uint32_t mm, size_t length = 5)
{
    Bytes payload{uint8_t(mm), uint8_t(mm >> 8), uint8_t(mm >> 16), uint8_t(mm >> 24)};
    payload.resize(length, 100);
    return sonrel_frame(1211, payload);
}

// The checksum is the XOR of the body alone, without the leading $ or the asterisk. The ending
// needs six chars including its terminator, so it fits the buffer.
Bytes nmea(const std::string& body)
{
    char ending[8];
    snprintf(ending, sizeof(ending), "*%02X\r\n", xor_of_bytes(text(body)));
    return text("$" + body + ending);
}

/// Echoes at 1009, 2009 and 3300 mm, of which the first `detections` count.
Bytes leddar_one_response(uint8_t detections, uint8_t function = 4)
{
    // Byte 10 is the detection count, and the distances are big-endian millimetres: 0x03F1 is
    // 1009. With all three counted, the mean is 6318 / 3 = 2106 mm, hence the 210 cm in SENSORS;
    // with one, 1009 mm reads as 100 cm.
    return with_crc(
        {1, function, 20, 0, 0, 0, 0, 0, 0, 0, detections, 0x03, 0xF1, 9, 9, 0x07, 0xD9, 9, 9, 0x0C, 0xE4, 9, 9});
}

// Segments are big-endian centimetres, and those left out of the initialiser are 0, which stands
// for no echo. The expected distance is the smallest non-zero one: 250 and 180 give 180.
Bytes leddar_vu8_response(std::array<uint16_t, 8> segments_cm, uint8_t slave = 1)
{
    Bytes frame{slave, 4, 16};
    for (const uint16_t cm : segments_cm) {
        frame = frame + Bytes{uint8_t(cm >> 8), uint8_t(cm)};
    }
    return with_crc(frame);
}

// Must stay above SENSORS, which copies it during initialisation. The distance is 0x012C = 300 cm,
// and the last byte is the low byte of the sum of the other eight: 0x59 + 0x59 + 0x2C + 0x01 =
// 0xDF.
const Bytes BENEWAKE_300 = {0x59, 0x59, 0x2C, 0x01, 0x00, 0x00, 0x00, 0x00, 0xDF};

struct Sensor {
    // Becomes part of the test name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    int type;
    uint32_t baud;
    MAV_DISTANCE_SENSOR kind;
    // How long a reading stays valid without new data. It is still good at exactly this age and
    // gone 1 ms later; 0 skips the check at that age and expects the reading to be gone after 1
    // ms.
    int timeout_ms;
    Bytes frame;
    uint16_t distance_cm;
    // Indices into frame where flipping the lowest bit must make the driver reject it.
    std::vector<size_t> checked_bytes = {}; ///< none for a protocol without a check
    Bytes greeting = {};                    ///< lets the driver recognise the firmware
};

constexpr auto LASER = MAV_DISTANCE_SENSOR_LASER, SONAR = MAV_DISTANCE_SENSOR_ULTRASOUND,
               RADAR = MAV_DISTANCE_SENSOR_RADAR;

const Sensor SENSORS[] = {
    {"Sonrel", 23, 38400, SONAR, 1000, sonrel_report(4321), 432, {0, 1, 4, 6, 8, 12, 13, 14}},
    {"LightWareText", 8, 38400, LASER, 200, text("4.20\r\n"), 420},
    {"LightWareBinary", 8, 38400, LASER, 200, {0x81, 0x05}, 133},
    {"Maxsonar", 13, 38400, SONAR, 500, text("R0100\r"), 254},
    {"NmeaDbt", 17, 38400, SONAR, 3000, text("$SDDBT,12.3,f,3.75,M,2.0,F*05\r"), 375, {0, 4, 14, 27, 28}},
    {"NmeaDpt", 17, 38400, SONAR, 3000, text("$SDDPT,4.2,0.0*51\n"), 420, {7, 16}},
    {"Wasp", 18, 115200, LASER, 0, text("< 1.50\n"), 150},
    {"TF02", 19, 38400, LASER, 200, {0x59, 0x59, 0x2C, 0x01, 0x10, 0x00, 0x08, 0x00, 0xF7}, 300, {0, 1, 2, 7, 8}},
    {"TFMini", 20, 38400, LASER, 200, BENEWAKE_300, 300, {2, 8}},
    {"TF03", 27, 38400, LASER, 200, BENEWAKE_300, 300, {2, 8}},
    {"Lanbao", 26, 115200, LASER, 200, {0xA5, 0x5A, 0x01, 0xF4, 0x02, 0xEC}, 50, {0, 1, 3, 4, 5}},
    {"GYUS42v2", 31, 9600, SONAR, 200, summed({0x5A, 0x5A, 0x45, 0x02, 0x01, 0x2D}), 301, {0, 2, 5, 6}},
    {"ULandingOld",
     11,
     115200,
     RADAR,
     200,
     {'H', 0x03, 0x01, 'H', 0x03, 0x01},
     327,
     {},
     {'H', 1, 2, 3, 'H', 3, 1, 'H'}},
    {"ULandingNew",
     11,
     115200,
     RADAR,
     200,
     Bytes{0xFE} + summed({2, 0x2C, 0x01, 50}),
     300,
     {0, 1, 2, 5},
     {0xFE, 'H', 0xFE, 0x80, 0xFE, 2}},
    {"LeddarOne", 12, 38400, LASER, 200, leddar_one_response(3), 210, {0, 1, 12, 23, 24}},
    {"LeddarVu8", 29, 115200, LASER, 500, leddar_vu8_response({0, 0, 250, 180}), 180, {0, 1, 2, 10, 19, 20}},
};

class SerialSensor : public testing::TestWithParam<Sensor> {
protected:
    // The greeting goes in before any test body runs, so a driver that must first recognise its
    // firmware is ready for the first frame.
    SerialSensor() { bench.receive(sensor.greeting); }

    /// True when the bytes give a reading, for which a Modbus exchange takes a second poll.
    bool gives_reading(const Bytes& bytes)
    {
        // Any status above NoData counts, so a distance out of range is a reading too. The extra
        // poll happens only if the first one brought nothing.
        return bench.receive(bytes).status > Status::NoData || bench.poll().status > Status::NoData;
    }

    // Must be declared before bench, since members are initialised in declaration order and bench
    // takes its type from here.
    const Sensor& sensor = GetParam();
    Bench bench{sensor.type};
};

TEST_P(SerialSensor, ReadsAWholeFrameAndLapsesOnSilence)
{
    EXPECT_EQ(bench.port().baud, sensor.baud);
    EXPECT_EQ(bench.rangefinder.get_backend(0)->get_mav_distance_sensor_type(), sensor.kind);
    EXPECT_EQ(bench.seen().status, Status::NoData);

    ASSERT_TRUE(gives_reading(sensor.frame));
    EXPECT_EQ(bench.seen(), good(sensor.distance_cm));

    if (sensor.timeout_ms > 0) {
        EXPECT_EQ(bench.poll(sensor.timeout_ms * 1ms), good(sensor.distance_cm));
    }
    // A lapsed reading loses its status but keeps its last distance.
    EXPECT_EQ(bench.poll(1ms), (Seen{Status::NoData, sensor.distance_cm}));
}

TEST_P(SerialSensor, ReadsAFrameThatArrivesByteByByte)
{
    // Leaves the last byte for the check below, and stops early if a shorter prefix already gives
    // a reading.
    for (size_t i = 0; i + 1 < sensor.frame.size() && bench.seen().status == Status::NoData; i++) {
        bench.port().feed({sensor.frame[i]});
        bench.poll(1ms);
    }
    EXPECT_EQ(bench.receive({sensor.frame.back()}), good(sensor.distance_cm));
}

TEST_P(SerialSensor, DropsCorruptedFramesAndRecoversFromNoise)
{
    for (const size_t position : sensor.checked_bytes) {
        Bytes damaged = sensor.frame;
        damaged.at(position) ^= 0x01;
        EXPECT_FALSE(gives_reading(damaged)) << "byte " << position;
        // The pause lets the driver give up what is left of the damaged frame, so it cannot spoil
        // the next position's attempt.
        bench.run(300ms);
    }

    // A fixed seed makes the noise the same on every run. The bytes come from the top of the
    // generator's state because the low bits of such a generator repeat after short periods.
    uint32_t noise = 1;
    for (int i = 0; i < 2000; i++) {
        noise = noise * 1664525 + 1013904223;
        // With its top bit, a noise byte would pass for half a LightWare pair and settle the form on that.
        bench.port().feed({uint8_t(noise >> (sensor.frame[0] == '4' ? 25 : 24))});
    }
    bench.run(20s);

    // The noise may leave a partial frame behind, so the first two frames are allowed to fail. The
    // 4 s gaps exceed the longest timeout in SENSORS, 3000 ms, so a good status at the end must
    // come from the third frame.
    for (int i = 0; i < 3; i++) {
        bench.run(4s);
        gives_reading(sensor.frame);
    }
    EXPECT_EQ(bench.seen(), good(sensor.distance_cm));
}

INSTANTIATE_TEST_SUITE_P(, SerialSensor, testing::ValuesIn(SENSORS), [](const auto& info) { return info.param.name; });

TEST(SerialSensors, JudgeWhatOnePollBrings)
{
    // Distances are capped at 32767 cm: 660 m is 66000 cm, which would wrap to 464 in 16 bits, and
    // 400 m is 40000 cm, which would turn negative in a signed 16-bit value. Several readings in
    // one poll give their mean, so 1000 and 3000 mm make 200 cm, and a repeat of the first caused
    // by stray bytes would pull that down.
    const struct {
        const char* what;
        int type;
        Bytes bytes;
        Seen expected;
    } cases[] = {
        {"two reports are averaged", 23, sonrel_report(1000) + sonrel_report(1005), good(100)},
        {"zero", 23, sonrel_report(0), too_near(0)},
        {"400 m is not negative", 23, sonrel_report(400'000), too_far(32767)},
        {"660 m does not wrap", 23, sonrel_report(660'000), too_far(32767)},
        {"a long payload", 23, sonrel_report(2000, 60), good(200)},
        {"a short payload", 23, sonrel_report(2000, 3), {Status::NoData, 0}},
        {"another message", 23, sonrel_frame(1212, {0xD0, 7, 0, 0}), {Status::NoData, 0}},
        {"after an empty frame", 23, sonrel_frame(1, {}) + sonrel_report(2000, 4), good(200)},
        {"stray bytes repeat nothing", 23, sonrel_report(1000) + Bytes(9, 0) + sonrel_report(3000), good(200)},
        {"metres", 8, text("12.34\r"), too_far(1234)},
        {"no echo", 8, text("-1.00\r"), too_far(10000)},
        {"an echo outweighs none", 8, text("-1.00\r2.00\r3.00\r"), good(250)},
        {"660 m in text", 8, text("660.00\r"), too_far(32767)},
        {"an overlong line starts again", 13, text("R9999999999100\r"), good(254)},
        {"nine digits", 13, text("R999999999\r"), too_far(32767)},
        {"660 m deep", 17, nmea("SDDPT,660.0,0.0"), too_far(32767)},
        {"a negative depth", 17, nmea("SDDPT,-1.0,0.0"), {Status::NoData, 0}},
        {"the bottom lost", 17, nmea("SDDBT,,f,,M,,F"), {Status::NoData, 0}},
        {"the limits do not apply", 18, text("9.00\n0.00\n"), good(900)},
        {"an empty line adds no 0 m", 8, text("2.00\r\r"), good(200)},
        {"nor does a pair's low byte 0x0D", 8, {0x81, 0x0D}, good(141)},
        {"a line of no digits adds nothing", 13, text("R0079\rR\r"), good(200)},
        {"a depth of nan adds nothing", 17, nmea("SDDPT,2.0,0.0") + nmea("SDDPT,nan,0.0"), good(200)},
        {"a line of 1e9 adds nothing", 18, text("2.00\n1e9\n"), good(200)},
        {"unreliable", 19, BENEWAKE_300, too_far(2200)},
        {"no echo", 20, summed({0x59, 0x59, 0xFF, 0xFF, 0, 0, 0, 0}), too_far(1200)},
        {"no echo", 27, summed({0x59, 0x59, 0x00, 0x80, 0, 0, 0, 0}), too_far(18000)},
        {"a repeated header", 26, Bytes{0xA5} + with_crc({0xA5, 0x5A, 0x17, 0x70}), good(600)},
        {"beyond 6 m", 26, with_crc({0xA5, 0x5A, 0x17, 0x7A}), {Status::NoData, 601}},
        {"no beam has an echo", 29, leddar_vu8_response({}), too_far(18500)},
    };
    for (const auto& [what, type, bytes, expected] : cases) {
        // A new bench per case keeps parser state and earlier readings from leaking into the next
        // one.
        Bench bench(type);
        EXPECT_EQ(bench.receive(bytes), expected) << "type " << type << ": " << what;
    }
}

TEST(TextSensors, FindNoDistanceInWhatIsNotANumber)
{
    // Goes through nmea() so that the checksum is right and a rejection can only be due to the
    // number.
    const auto dpt = [](const std::string& depth_m) { return nmea("SDDPT," + depth_m + ",0.0"); };
    const struct {
        int type;
        std::vector<Bytes> not_numbers;
    } sensors[] = {
        {8, {text("\r"), text("nan\r"), text("inf\r"), text("-\r"), text(".\r"), text("1.2.3\r"), text("1-2\r")}},
        {13, {text("R\r"), text("Rnan\r")}},
        {17,
         {dpt("nan"), dpt("inf"), dpt("abc"), dpt("1e9"), dpt("0x10"), dpt("12.3x"), dpt(" 4.2"), dpt("4.2 "),
          dpt("+-4"), dpt("."), nmea("SDDBT,12.3,f,nan,M,2.0,F")}},
        {18, {text("12.3x\n"), text("1e9\n"), text("0x1A\n"), text("1-2\n"), text(".5.5\n")}},
    };
    for (const auto& [type, not_numbers] : sensors) {
        for (const Bytes& bytes : not_numbers) {
            Bench bench(type);
            // PrintToString escapes control characters, so a stray carriage return stays visible
            // in the failure message.
            EXPECT_EQ(bench.receive(bytes), (Seen{Status::NoData, 0}))
                << "type " << type << ": " << testing::PrintToString(std::string(bytes.begin(), bytes.end()));
        }
    }
}

TEST(SerialSensors, ALostEchoIsNeverGoodHoweverLongTheRange)
{
    Bench bench(8, {{"RNGFND1_MAX_CM", 15000}});
    // A lost echo reads as the maximum plus 100 cm, capped at 32767: 15000 gives 15100, while
    // 32700 would give 32800 and is capped. At a maximum of 32767 no larger distance is left, so
    // the last check looks at the status alone.
    EXPECT_EQ(bench.receive(text("-1.00\r")), too_far(15100));
    bench.params.set("RNGFND1_MAX_CM", 32700);
    EXPECT_EQ(bench.receive(text("-1.00\r")), too_far(32767));
    bench.params.set("RNGFND1_MAX_CM", 32767);
    EXPECT_NE(bench.receive(text("-1.00\r")).status, Status::Good);
}

TEST(SerialSensors, ALostEchoIsTooFarWhateverTheLimits)
{
    const struct {
        int type;
        Bytes nothing_seen;
    } sensors[] = {
        {8, text("-1.00\r")},
        {20, summed({0x59, 0x59, 0xFF, 0xFF, 0, 0, 0, 0})},
        {29, leddar_vu8_response({})},
    };
    for (const auto& [type, nothing_seen] : sensors) {
        for (const auto& [min_cm, max_cm] : ODD_AND_EXTREME_LIMITS_CM) {
            Bench bench(type, {{"RNGFND1_MIN_CM", min_cm}, {"RNGFND1_MAX_CM", max_cm}});
            EXPECT_TRUE(reads_as_lost_echo(bench.receive(nothing_seen), max_cm))
                << "type " << type << ", " << min_cm << " to " << max_cm << " cm";
        }
    }
}

TEST(SerialSensors, AverageOnlyTheEchoesOfABatch)
{
    const auto benewake = [](uint16_t cm, uint8_t reliability) {
        return summed({0x59, 0x59, uint8_t(cm), uint8_t(cm >> 8), 0x10, 0x00, reliability, 0x00});
    };
    const struct {
        const char* name;
        int type;
        // Builds the bytes of one reading, where nullopt means a lost echo in that protocol's own
        // form: -1.00 as text, zero reliability for TF02, a special distance for TFMini and TF03,
        // or all segments 0 for LeddarVu8. TF02 keeps a plausible 300 cm there, so a driver that
        // ignored reliability would average it in.
        std::function<Bytes(std::optional<uint16_t> cm)> reading;
    } sensors[] = {
        {"LightWare", 8,
         [](std::optional<uint16_t> cm) {
             char line[16];
             snprintf(line, sizeof(line), "%.2f\r", cm ? *cm / 100.0 : -1.0);
             return text(line);
         }},
        {"TF02", 19, [&](std::optional<uint16_t> cm) { return benewake(cm.value_or(300), cm ? 8 : 0); }},
        {"TFMini", 20, [&](std::optional<uint16_t> cm) { return benewake(cm.value_or(0xFFFF), 8); }},
        {"TF03", 27, [&](std::optional<uint16_t> cm) { return benewake(cm.value_or(0x8000), 8); }},
        {"LeddarVu8", 29,
         [](std::optional<uint16_t> cm) {
             return leddar_vu8_response({0, 0, cm.value_or(0), 0, 0, 0, 0, 0});
         }},
    };
    for (const auto& [name, type, reading] : sensors) {
        for (const BatchCase& batch : BOTTOM_BATCHES) {
            Bytes bytes;
            for (const std::optional<uint16_t> cm : batch.readings_cm) {
                bytes = bytes + reading(cm);
            }
            // All readings of a batch arrive in a single receive, so the driver has to combine
            // them in one poll.
            Bench bench(type, {{"RNGFND1_MAX_CM", batch.max_cm}});
            EXPECT_TRUE(reads_as(bench.receive(bytes), batch))
                << name << ": " << batch.what << ", MAX_CM " << batch.max_cm;
        }
    }
}

// Two frames of 12 bytes, built like those of sonrel_frame. The payload of the second, 0x04BB, is
// 1211, the id that sonrel_report uses.
const Bytes SONREL_REQUESTS = {0x4B, 0x5A, 0x02, 0x00, 0xEC, 0x03, 0x00, 0x01, 0x32, 0x00, 0xC9, 0x01,
                               0x4B, 0x5A, 0x02, 0x00, 0x78, 0x05, 0x00, 0x01, 0xBB, 0x04, 0xE4, 0x01};

TEST(EchoSounder, IsAskedToStreamOnceASecondWhileSilent)
{
    Bench bench(23);
    // One byte less than a request needs, so nothing may go out. The next attempt then comes after
    // a full second, not as soon as there is room.
    bench.port().limit_tx(11);
    bench.poll();
    EXPECT_EQ(bench.port().take_sent(), Bytes{}) << "a frame is never split";

    bench.port().limit_tx(std::nullopt);
    bench.run(1s);
    EXPECT_EQ(bench.port().take_sent(), Bytes{});
    bench.poll();
    EXPECT_EQ(bench.port().take_sent(), SONREL_REQUESTS);

    for (int i = 0; i < 60; i++) {
        bench.receive(sonrel_report(3000));
    }
    EXPECT_EQ(bench.port().take_sent(), Bytes{});

    for (int i = 0; i < 21; i++) {
        bench.receive({0x00});
    }
    EXPECT_EQ(bench.seen().status, Status::NoData) << "noise must not keep the last distance alive";
    EXPECT_EQ(bench.port().take_sent(), SONREL_REQUESTS);
}

TEST(EchoSounder, LosesOnlyASecondToADamagedLength)
{
    Bench bench(23);
    bench.receive(sonrel_report(3000));
    // With 0xFF as its high byte, the length would be 65285. The 22 reports of 15 bytes that
    // follow come to 330 bytes, so a driver that waited for the whole payload would never reach
    // 500 cm.
    bench.receive({'K', 'Z', 5, 0xFF});
    for (int i = 0; i < 22; i++) {
        bench.receive(sonrel_report(5000));
    }
    EXPECT_EQ(bench.seen(), good(500));
}

TEST(LightWareSerial, WakesTheSensorAndThenAsksForEachReading)
{
    Bench bench(8);
    bench.run(150ms);
    // The counts fit one poll per 50 ms: 150 ms brings the wake-up line and two requests. Later,
    // 1100 ms of silence makes 22 polls: 20 requests, a new wake-up and one more request.
    EXPECT_EQ(bench.port().take_text(), "www\r\ndd");
    for (int i = 0; i < 30; i++) {
        bench.receive(text("2.00\r"));
    }
    EXPECT_EQ(bench.port().take_text(), std::string(30, 'd'));
    bench.run(1100ms);
    EXPECT_EQ(bench.port().take_text(), std::string(20, 'd') + "www\r\nd");
}

TEST(LightWareSerial, SettlesOnOneFormAfterElevenReadings)
{
    const Bytes line = text("2.00\r"), pair = {0x81, 0x05};
    for (const auto& [usual, other, usual_cm] : {std::tuple(line, pair, 200), std::tuple(pair, line, 133)}) {
        Bench bench(8);
        for (int i = 0; i < 10; i++) {
            bench.receive(usual);
        }
        // After ten readings the other form is still accepted and changes the distance. The next
        // usual reading is the eleventh, after which the other form is ignored and the last
        // distance stands.
        EXPECT_NE(bench.receive(other), good(usual_cm));
        bench.receive(usual);
        EXPECT_EQ(bench.receive(other), good(usual_cm));
    }
}

TEST(NmeaSounder, TakesNoWaterTemperatureFromATermThatIsNotANumber)
{
    Bench bench(17);
    const QX_RangeFinder_Backend& sounder = *bench.rangefinder.get_backend(0);
    float temperature = 0;
    bench.receive(nmea("SDMTW,15.5,C"));
    bench.run(2s);
    bench.receive(nmea("SDMTW,nan,C") + nmea("SDMTW,,C"));
    EXPECT_TRUE(sounder.get_temp(temperature));
    EXPECT_EQ(temperature, 15.5f);
    // The valid temperature is now more than 3 s old. Had the two bad sentences renewed it, it
    // would still be available here.
    bench.run(1s);
    EXPECT_FALSE(sounder.get_temp(temperature)) << "only a temperature keeps the temperature fresh";
}

TEST(NmeaSounder, KeepsTheWaterTemperatureForThreeSeconds)
{
    Bench bench(17);
    const QX_RangeFinder_Backend& sounder = *bench.rangefinder.get_backend(0);
    float temperature = 0;
    bench.receive(text("$SDMTW,15.5,C*06\r\n"));
    // The right checksum is 05, so this sentence must be dropped and leave no temperature.
    EXPECT_FALSE(sounder.get_temp(temperature));

    EXPECT_EQ(bench.receive(text("$SDMTW,15.5,C*05\r\n")).status, Status::NoData);
    bench.run(3s);
    EXPECT_TRUE(sounder.get_temp(temperature));
    EXPECT_EQ(temperature, 15.5f);
    bench.poll(1ms);
    EXPECT_FALSE(sounder.get_temp(temperature));
}

/// Echoes each command, as the sensor does, and gives all that were sent.
std::string configure_wasp(Bench& bench)
{
    std::string commands;
    // Fifteen rounds are enough for the longest sequence expected below, eleven commands. The
    // reply drops the leading > and any argument, so ">FRQ 20" is answered with "< FRQ". If
    // nothing was sent, a plain reading goes in instead, and substr(1), which would throw on an
    // empty string, is not reached.
    for (int i = 0; i < 15; i++) {
        const std::string command = bench.port().take_text();
        commands += command;
        const std::string name = command.substr(0, command.find_first_of(" \n"));
        bench.receive(text(command.empty() ? "1.00\n" : "< " + name.substr(1) + "\n"));
    }
    return commands;
}

TEST(Wasp, IsConfiguredStepByStepAndAgainAfterSilence)
{
    Bench bench(18);
    bench.params.set("RNGFND1_WSP_FRQ", 5000);
    // The requested 5000 is limited to 1440 here, but passes unchanged below once RNGFND1_WSP_BAUD
    // is 1.
    EXPECT_EQ(configure_wasp(bench), ">FMT ASCII\n>FRQ 1440\n>GO\n>AUT 1\n>MAVG 4\n>MEDF 4\n>AVG 2\n>AUV 1\n");

    bench.params.set({{"RNGFND1_WSP_BAUD", 1}, {"RNGFND1_WSP_THR", 300}, {"RNGFND1_WSP_MAVG", -3}});
    // The silence is what makes the driver start its configuration over and pick up the new
    // parameters. Values out of range are clamped: 300 becomes 255 and -3 becomes 0.
    bench.run(550ms);
    EXPECT_EQ(
        configure_wasp(bench),
        ">BAUD HIGH\n>LBE LITTLE\n>FMT ASCII\n>FRQ 5000\n>GO\n>AUT 0\n>THR 255\n>MAVG 0\n>MEDF 4\n>AVG 2\n>AUV 1\n");
    EXPECT_EQ(bench.port().baud, 921600u);
}

TEST(Wasp, RepeatsACommandUntilItsOwnReplyComes)
{
    Bench bench(18);
    bench.receive(text("< GO\n"));
    bench.receive(text("2.00\n"));
    bench.receive(text("< FMT ASCII\n"));
    // Three polls send three commands. Neither the reply to another command nor a distance moves
    // the sequence on, so FMT is sent twice before its own reply releases FRQ.
    EXPECT_EQ(bench.port().take_text(), ">FMT ASCII\n>FMT ASCII\n>FRQ 20\n");
}

TEST(LeddarOne, AsksAgainAfterSilenceOrABadResponse)
{
    const Bytes request = {0x01, 0x04, 0x00, 0x14, 0x00, 0x0A, 0x30, 0x09};
    Bench bench(12);
    bench.run(300ms);
    EXPECT_EQ(bench.port().take_sent(), request);
    bench.poll();
    EXPECT_EQ(bench.port().take_sent(), request);

    // In turn: more detections than the three the frame holds, none at all, the wrong function
    // code, and a byte too many. Each brings a new request within 100 ms, sooner than silence
    // does.
    for (const Bytes& bad : {leddar_one_response(4), leddar_one_response(0), leddar_one_response(1, 3),
                             leddar_one_response(1) + Bytes{0}}) {
        bench.receive(bad);
        EXPECT_EQ(bench.run(100ms).status, Status::NoData);
        EXPECT_EQ(bench.port().take_sent(), request);
    }

    bench.receive({1, 4, 20});
    bench.run(300ms);
    EXPECT_EQ(bench.port().take_sent(), request) << "after a response that broke off";
    bench.receive(leddar_one_response(1));
    EXPECT_EQ(bench.poll(), good(100));
}

TEST(LeddarVu8, AsksItsOwnSlaveAsSoonAsItHasAnswered)
{
    const Bytes request = with_crc({7, 0x04, 0x00, 0x10, 0x00, 0x08});
    Bench bench(29, {{"RNGFND1_ADDR", 7}});
    bench.poll();
    // Another slave's answer gives no reading and prompts no second request, so exactly one has
    // been sent by the next line.
    EXPECT_EQ(bench.receive(leddar_vu8_response({90}, 1)).status, Status::NoData);
    EXPECT_EQ(bench.port().take_sent(), request);

    // The nearer echo wins although it is in the last segment.
    EXPECT_EQ(bench.receive(leddar_vu8_response({90, 0, 0, 0, 0, 0, 0, 80}, 7)), good(80));
    bench.run(200ms);
    EXPECT_EQ(bench.port().take_sent(), request);
    bench.poll();
    EXPECT_EQ(bench.port().take_sent(), request);
}

} // namespace
