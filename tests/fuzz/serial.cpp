// The devices on serial ports. Each has a function that makes one of its frames, checksum and all, with any contents.
#include "accessories/telemetry/frsky/packet.h"
#include "core/math/crc.h"
#include "core/serial_manager/serial_manager.h"
#include "sensors/positioning/gnss/gnss.h"
#include "sensors/positioning/gnss/test/frames.h"
#include "tests/fuzz/targets.h"
#include "tests/support/serial_port.h"

#include <numeric>

namespace fuzz {
namespace {

using frames::Fields;
using frames::text;
using frames::operator+;
using enum QX_SerialManager::SerialProtocol;

struct Device {
    QX_SerialManager::SerialProtocol protocol;
    Bytes (*frame)(Input&);
    Bytes greeting; ///< what a receiver must send to be given its driver
};

/// A message's number, and the size that it should have.
struct Kind {
    uint16_t id;
    size_t size;
};

// Appends the low byte of the sum: for 59 59 and six zeros that is 0xB2.
Bytes with_sum(const Bytes& body)
{
    return body + Bytes{uint8_t(sum_of_bytes(body))};
}

Bytes with_modbus_crc(const Bytes& body)
{
    return body + Fields(2).le<uint16_t>(0, calc_crc_modbus(body));
}

// The first numeral stands before the loop, so counts of 0 and 1 both give one term, and 3 gives
// three terms with two commas.
std::string terms(Input& in, size_t usual_count)
{
    std::string all = in.numeral();
    for (size_t count = in.size_near(usual_count, 30); count > 1; count--) {
        all += "," + in.numeral();
    }
    return all;
}

Bytes ublox(Input& in)
{
    constexpr Kind KINDS[] = {{0x0102, 28}, {0x0103, 16}, {0x0104, 18}, {0x0106, 52}, {0x0107, 92}, {0x0112, 36},
                              {0x0120, 16}, {0x0130, 20}, {0x013C, 64}, {0x0210, 56}, {0x0215, 80}, {0x0501, 2},
                              {0x0600, 20}, {0x0601, 8},  {0x0608, 6},  {0x0616, 8},  {0x0624, 36}, {0x063E, 60},
                              {0x068B, 40}, {0x0A04, 70}, {0x0A09, 60}, {0x0A0B, 28}, {0x0107, 92}};
    const Kind kind = in.one_of(KINDS);
    return frames::ubx(kind.id, in.payload(in.size_near(kind.size, 1200)));
}

// One frame in three is a correction message; 1023 is the most that RTCM 3 can state in its
// ten-bit length.
Bytes ublox_base(Input& in)
{
    return in.one_in(3) ? frames::rtcm(in.payload(in.size_near(40, 1023))) : ublox(in);
}

// Some starts already hold the first terms, so that the random ones fall on later fields. After
// GNRMC,120000.00,A, the time and the valid status are settled and the numerals begin at the
// latitude.
Bytes nmea(Input& in)
{
    const std::string start = in.one_of({"GPGGA,", "GNRMC,", "GNRMC,120000.00,A,", "GPVTG,", "GPHDT,", "GPTHS,",
                                         "PHD,1,12,", "PHD,1,26,", "SDDBT,", "SDDPT,", "YXMTW,", "VWVHW,"});
    return frames::nmea(start + terms(in, 14));
}

Bytes mtk(Input& in)
{
    return Bytes{0xB5, 0x62} + frames::with_fletcher(Bytes{0x01, 0x05} + in.payload(26));
}

Bytes mtk19(Input& in)
{
    const Bytes preamble{in.one_of<uint8_t>({0xD0, 0xD1}), 0xDD};
    return preamble + frames::with_fletcher(Bytes{32} + in.payload(32));
}

Bytes sirf(Input& in)
{
    return frames::sirf(Bytes{41} + in.payload(in.size_near(90)));
}

Bytes erb(Input& in)
{
    const Kind kind = in.one_of<Kind>({{1, 7}, {2, 44}, {3, 9}, {4, 12}, {5, 28}, {7, 23}});
    return frames::erb(kind.id, in.payload(in.size_near(kind.size)));
}

template <uint8_t VERSION>
Bytes sbp(Input& in)
{
    const Kind kind = in.one_of<Kind>({{0x0019, 4},
                                       {0x0100, 11},
                                       {0x0101, 12},
                                       {0x0102, 11},
                                       {0x0201, 34},
                                       {0x0205, 22},
                                       {0x0206, 14},
                                       {0x0208, 15},
                                       {0x020A, 34},
                                       {0x020E, 22},
                                       {0xFFFF, 4}});
    return frames::sbp_heartbeat(VERSION) + frames::sbp(kind.id, in.payload(in.size_near(kind.size)));
}

Bytes sbf(Input& in)
{
    if (in.one_in(6)) {
        const std::string start = in.one_of({"COM1>", "$R: ", "$R? ", "$R; "});
        return text(start + in.text(300) + "\r\n");
    }
    const Kind kind = in.one_of<Kind>({{4001, 24}, {4007, 88}, {4014, 24}, {4028, 60}, {5908, 48}});
    Fields body(0);
    // Division and multiplication round the drawn size down to a multiple of four, 83 to 80, so
    // the body has at least 8 bytes and a length divisible by four. The cast is there because
    // payload() returns plain Bytes while sbf() is given a Fields.
    static_cast<Bytes&>(body) = in.payload(8 + in.size_near(kind.size - 8, 400) / 4 * 4);
    return frames::sbf(kind.id, in.number<uint32_t>(), body);
}

Bytes nova(Input& in)
{
    const Kind kind = in.one_of<Kind>({{42, 72}, {99, 44}, {174, 28}});
    // Read in a statement of its own, because C++ leaves the order of a call's arguments open and
    // payload() takes from the same input. Otherwise one input could make different frames under
    // different compilers.
    const auto itow_ms = in.number<uint32_t>();
    return frames::nova(kind.id, itow_ms, in.payload(in.size_near(kind.size)));
}

Bytes gsof(Input& in)
{
    Bytes records;
    for (const Kind kind : {Kind{1, 10}, {2, 24}, {8, 13}, {9, 16}, {12, 38}}) {
        const Bytes header{uint8_t(kind.id), uint8_t(kind.size)};
        // Each record is damaged before the packet is closed around it, so that wrong types and
        // lengths arrive under a checksum that holds. The first is 12 bytes long undamaged, two of
        // header and ten of payload.
        records = records + in.damage(header + in.payload(kind.size));
    }
    return frames::gsof(records);
}

Bytes benewake(Input& in)
{
    return with_sum(Bytes{0x59, 0x59} + in.payload(6));
}

Bytes lanbao(Input& in)
{
    return with_modbus_crc(Bytes{0xA5, 0x5A} + in.payload(2));
}

Bytes gyus42(Input& in)
{
    return with_sum(Bytes{0x5A} + in.payload(5));
}

Bytes ulanding(Input& in)
{
    return in.one_in(2) ? Bytes{0x48} + in.payload(2) : Bytes{0xFE} + with_sum(in.payload(4));
}

// A Modbus reply from address 1 to function 4. The byte count that follows in such a reply comes
// from the input here, as the first of the 21 bytes.
Bytes leddar_one(Input& in)
{
    return with_modbus_crc(Bytes{1, 4} + in.payload(21));
}

Bytes leddar_vu8(Input& in)
{
    return with_modbus_crc(Bytes{1, 4, 16} + in.payload(16));
}

Bytes sonrel(Input& in)
{
    const Bytes payload = in.payload(in.size_near(5, 600));
    // The head is eight bytes: the two letters, the payload's true length, a number drawn near
    // 1211, and two bytes that are not set. The 16-bit sum covers head and payload.
    const Bytes body = text("KZ") + Fields(6).le<uint16_t>(0, payload.size(), in.size_near(1211)) + payload;
    return body + Fields(2).le<uint16_t>(0, sum_of_bytes(body));
}

/// For the rangefinders that speak in lines.
Bytes line(Input& in)
{
    std::string words = in.one_of({"", "", "R", "< ", "LBE", "FMT", "FRQ", "GO", "AUT", "MAVG", "MEDF", "AVG", "AUV"});
    words += in.numeral();
    return in.one_in(8) ? in.payload(2) : text(words + "\r\n");
}

template <size_t TERMS>
Bytes fuel_cell(Input& in)
{
    return text("<" + terms(in, TERMS) + ">");
}

// Only the first five big-endian words, ten of the 64 bytes, enter the sum, which wraps at 16
// bits. The whole frame is 70 bytes.
Bytes richenpower(Input& in)
{
    const Bytes body = in.payload(64);
    ByteReader words(body);
    uint16_t sum = 0;
    for (int i = 0; i < 5; i++) {
        sum += words.u16_be();
    }
    return Bytes{0xAA, 0x55} + body + Fields(2).be<uint16_t>(0, sum) + Bytes{0x55, 0xAA};
}

// Each of the two nine-byte heads goes with one payload size, which gives frames of 120 or 194
// bytes. The CRC leaves out the FA in front and is sent high byte first.
Bytes vectornav(Input& in)
{
    const Bytes body = in.one_in(3) ? Bytes{0x4E, 0x02, 0x00, 0x10, 0x00, 0xB8, 0x20, 0x18, 0x20} + in.payload(108)
                                    : Bytes{0x35, 0x03, 0x00, 0x2C, 0x0F, 0x47, 0x01, 0x13, 0x06} + in.payload(182);
    return Bytes{0xFA} + body + Fields(2).be<uint16_t>(0, crc16_ccitt(body, 0));
}

// Two sums, one for the head and one for the body. For V with 18 bytes the first is 0x56 + 0x12 =
// 0x68.
Bytes alexmos(Input& in)
{
    const Kind kind = in.one_of<Kind>({{'V', 18}, {'I', 18}, {'R', 105}, {'W', 1}});
    const Bytes body = in.payload(in.size_near(kind.size));
    return text(">") + with_sum({uint8_t(kind.id), uint8_t(body.size())}) + with_sum(body);
}

Bytes storm32(Input& in)
{
    const Bytes data = in.payload(64);
    // The CRC is worked out bit by bit, lowest bit first, from 0xFFFF and with no inversion at the
    // end; the zeros in front of the data do not enter it.
    uint16_t crc = 0xFFFF;
    for (const uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++) {
            crc = crc >> 1 ^ (crc & 1 ? 0x8408 : 0);
        }
    }
    // Parentheses make a run of six zero bytes, where braces would make the single byte 6.
    return Bytes(in.one_in(2) ? 6 : 0) + data + Fields(2).le<uint16_t>(0, crc) + text("o");
}

Bytes runcam(Input& in)
{
    const Bytes body = Bytes{0xCC} + in.payload(in.one_of({3, 1, 0}));
    return body + Bytes{crc8_dvb_s2_update(0, body)};
}

Bytes robotis(Input& in)
{
    const Bytes body = Bytes{0x55} + in.payload(in.size_near(4, 80));
    // The length byte counts the body and the two CRC bytes after it, so a body of 5 gives 7. The
    // CRC runs from the first FF.
    const Bytes packet = Bytes{0xFF, 0xFF, 0xFD, 0, in.number<uint8_t>(), uint8_t(body.size() + 2), 0} + body;
    return packet + Fields(2).le<uint16_t>(0, frames::crc(packet, 16, 0x8005));
}

Bytes fettec(Input& in)
{
    const Bytes message = in.payload(in.size_near(1, 20));
    // The last byte of the head is the length of the whole frame: five of head, the message and
    // the CRC, so 7 for a message of one byte.
    const Bytes body =
        Bytes{in.one_of<uint8_t>({3, 2}), in.number<uint8_t>(), 0, 0, uint8_t(6 + message.size())} + message;
    return body + Bytes{crc_crc8(body)};
}

Bytes sport_poll(Input& in)
{
    return {sport::START, in.one_of<uint8_t>({0x00, 0xA1, 0x22, 0x83, 0xC6, 0x1B, 0x34, 0x67})};
}

// The sum is taken over the plain body and then escaped along with it. Escaping keeps START from
// appearing anywhere but at the head, where a receiver looks for the beginning of a frame. The
// sensor number is not part of the sum.
Bytes sport_uplink(const Bytes& content)
{
    constexpr uint8_t UPLINK_SENSOR = 0x0D;
    Bytes body = Bytes{sport_packet_t::UPLINK} + content;
    body.push_back(0xFF - std::accumulate(body.begin(), body.end(), uint8_t{0}, sport::add_with_carry));
    Bytes frame{sport::START, UPLINK_SENSOR};
    for (const uint8_t byte : body) {
        const bool stuffed = byte == sport::START || byte == sport::ESCAPE;
        frame = frame + (stuffed ? Bytes{sport::ESCAPE, uint8_t(byte ^ sport::ESCAPE_FLIP)} : Bytes{byte});
    }
    return frame;
}

/// A poll, or a parameter read or a command in packets of five bytes.
Bytes passthrough(Input& in)
{
    constexpr uint8_t PARAM_REQUEST_READ = 20;
    constexpr uint8_t COMMAND_LONG = 76;
    if (!in.one_in(3)) {
        return sport_poll(in);
    }
    const bool command = in.one_in(2);
    const Bytes head = Fields(2).le<uint16_t>(0, in.one_of({176, 207, 241, 246}));
    const Bytes payload = command ? head + in.payload(in.below(30)) : text(in.one_in(2) ? "JS_GAIN_MAX" : in.text(31));
    Bytes message = Bytes{uint8_t(payload.size()), command ? COMMAND_LONG : PARAM_REQUEST_READ} + payload;
    // Always leaves room for the check byte. A request for JS_GAIN_MAX has 2 + 11 = 13 bytes and
    // takes 3 packets; the check byte makes 14 and resize() adds one zero.
    const uint8_t packets = message.size() / 5 + 1;
    // Each packet also carries its index, so the sum starts from 0 + 1 + ... + (packets - 1),
    // which is 3 for three packets.
    message.push_back(
        std::accumulate(message.begin(), message.end(), uint8_t(packets * (packets - 1) / 2), sport::add_with_carry));
    message.resize(5 * packets);
    Bytes stream;
    for (uint8_t i = 0; i < packets; i++) {
        stream = stream + sport_uplink(Bytes{i} + Bytes(message.begin() + 5 * i, message.begin() + 5 * i + 5));
    }
    return stream;
}

Bytes msp(Input& in)
{
    // Version 1 of the protocol has one byte each for size and command and ends in an XOR; version
    // 2 below has two bytes each and a CRC.
    if (in.one_in(2)) {
        const uint8_t command = in.byte();
        const Bytes payload = in.payload(in.size_near(0));
        const Bytes body = Bytes{uint8_t(payload.size()), command} + payload;
        return text("$M<") + body + Bytes{xor_of_bytes(body)};
    }
    const Kind kind = in.one_of<Kind>({{0x1F01, 5}, {0x1F03, 52}, {0x1F04, 11}, {0x1F05, 11}, {0x1F06, 11}});
    const Bytes payload = in.payload(in.size_near(kind.size));
    // Writing starts at offset 1, which leaves the flag byte zero: 0x1F03 with 52 bytes gives 00
    // 03 1F 34 00.
    const Bytes body = Fields(5).le<uint16_t>(1, kind.id, payload.size()) + payload;
    return text("$X<") + body + Bytes{crc8_dvb_s2_update(0, body)};
}

Bytes hott(Input& in)
{
    return {0x80, uint8_t(0x80 + in.below(16))};
}

Bytes smart_audio(Input& in)
{
    const Bytes payload = in.payload(in.below(14));
    // The length counts the CRC as well as the payload, hence the 1.
    const Bytes body = Bytes{in.one_of<uint8_t>({1, 2, 3, 4, 5, 9, 17}), uint8_t(payload.size() + 1)} + payload;
    return Bytes{0xAA, 0x55} + body + Bytes{crc8_dvb_s2_update(0, body)};
}

constexpr uint8_t FIRST_PORT = 2;

/// The devices take the ports in order, after the console's and the ground station's.
Target target(const char* name, test::Settings settings, const std::vector<Device>& devices)
{
    for (size_t i = 0; FIRST_PORT + i < QX_SerialManager::NUM_PORTS; i++) {
        settings.emplace_back("SERIAL" + std::to_string(FIRST_PORT + i) + "_PROTOCOL",
                              i < devices.size() ? devices[i].protocol : SerialProtocol_None);
    }
    settings.emplace_back("LOG_DISARMED", 1);

    // Copies its captures, because the function lives on in the Target after the arguments are
    // gone.
    const auto start = [=] {
        start_vehicle(settings, {.wait_for_estimator = false});
        const auto greet = [&] {
            bool all_found = true;
            // Receivers must lead the list, since the loop stops at the first other device and
            // takes the index for the GPS instance as well. Without any, nothing has to be found.
            for (uint8_t i = 0; i < devices.size() && devices[i].protocol == SerialProtocol_GPS; i++) {
                test::serial(FIRST_PORT + i).feed(devices[i].greeting);
                all_found &= QX::gps().status(i) != NO_GPS;
            }
            // The status above was read before this run, so a greeting counts in the next pass at
            // the earliest.
            dive().run(100ms);
            return all_found;
        };
        if (!dive().run_until(greet)) {
            throw std::runtime_error("the vehicle did not find its receivers");
        }
    };
    const auto play = [=](Input& in) {
        play_steps(in, [&] {
            const size_t device = in.below(devices.size());
            // Damage comes after the checksum, so drivers also meet frames that they ought to
            // reject.
            test::serial(FIRST_PORT + device).feed(in.damage(devices[device].frame(in)));
        });
    };
    return {name, start, play};
}

Device receiver(Bytes (*frame)(Input&), const Bytes& greeting)
{
    return {SerialProtocol_GPS, frame, greeting};
}

// The first type must belong to the first device, as both go by port order. If a driver does not
// take to its greeting, the start throws.
Target receivers(const char* name, int first_type, const Device& first, int second_type, const Device& second)
{
    constexpr int BLEND = 2;
    return target(
        name, {{"GPS_TYPE", first_type}, {"GPS_TYPE2", second_type}, {"GPS_AUTO_SWITCH", BLEND}, {"GPS_RAW_DATA", 1}},
        {first, second});
}

Target rangefinders(const char* name, std::initializer_list<std::pair<int, Bytes (*)(Input&)>> types)
{
    constexpr int DOWNWARD = 25;
    test::Settings settings{{"PRX_TYPE", 4}};
    std::vector<Device> devices;
    for (const auto& [type, frame] : types) {
        devices.push_back({SerialProtocol_Rangefinder, frame});
        // Counted after the push, so numbers begin at 1. Odd sensors get orientation 25 and even
        // ones 0.
        const std::string prefix = "RNGFND" + std::to_string(devices.size());
        settings.insert(settings.end(),
                        {{prefix + "_TYPE", type}, {prefix + "_ORIENT", devices.size() % 2 * DOWNWARD}});
    }
    return target(name, settings, devices);
}

} // namespace

std::vector<Target> serial_targets()
{
    using frames::NOON_MS;
    const Bytes pvt = frames::ubx_pvt(NOON_MS);
    const Bytes sentences = frames::nmea_rmc() + frames::nmea_gga();
    const test::Settings generator_monitors{{"BATT2_MONITOR", 17}, {"BATT3_MONITOR", 18}};
    // Takes the settings by value and hands back the longer list; the type has to match the frames
    // of the generator in the same target.
    const auto with_generator = [&](int type, test::Settings settings) {
        settings.insert(settings.end(), generator_monitors.begin(), generator_monitors.end());
        settings.emplace_back("GEN_TYPE", type);
        return settings;
    };
    return {
        receivers("gnss_ublox_nmea", 2, receiver(ublox, pvt), 20, receiver(nmea, sentences)),
        receivers("gnss_moving_base", 17, receiver(ublox_base, pvt), 18, receiver(ublox, pvt)),
        receivers("gnss_mtk", 3, receiver(mtk, frames::mtk()), 4, receiver(mtk19, frames::mtk19(0xD1))),
        receivers("gnss_sirf_erb", 6, receiver(sirf, frames::sirf_geodetic(NOON_MS)), 13,
                  receiver(erb, frames::erb_epoch(NOON_MS))),
        receivers("gnss_sbp", 8, receiver(sbp<0>, frames::sbp_epoch(1, NOON_MS, 1)), 8,
                  receiver(sbp<2>, frames::sbp_epoch(2, NOON_MS, 1))),
        receivers("gnss_sbf_nova", 10, receiver(sbf, frames::sbf_epoch(NOON_MS)), 15,
                  receiver(nova, frames::nova_epoch(NOON_MS))),
        receivers("gnss_gsof_nmea", 11, receiver(gsof, frames::gsof_epoch(NOON_MS)), 16, receiver(nmea, sentences)),
        rangefinders("rangefinders_streaming",
                     {{19, benewake}, {20, benewake}, {27, benewake}, {26, lanbao}, {31, gyus42}, {11, ulanding}}),
        rangefinders("rangefinders_polled", {{23, sonrel}, {12, leddar_one}, {29, leddar_vu8}}),
        rangefinders("rangefinders_text", {{17, nmea}, {8, line}, {13, line}, {18, line}}),
        target("passthrough_hott_video", {{"VTX_ENABLE", 1}},
               {{SerialProtocol_Frsky_SPort_Passthrough, passthrough},
                {SerialProtocol_Hott, hott},
                {SerialProtocol_SmartAudio, smart_audio}}),
        target("msp_sport", {{"GPS_TYPE", 19}, {"RNGFND1_TYPE", 32}, {"ARSPD_TYPE", 14}, {"BARO_PROBE_EXT", 1 << 12}},
               {{SerialProtocol_MSP, msp}, {SerialProtocol_MSP_DJI, msp}, {SerialProtocol_Frsky_SPort, sport_poll}}),
        target("external_ahrs", {{"EAHRS_TYPE", 1}, {"GPS_TYPE", 21}}, {{SerialProtocol_ExternalAHRS, vectornav}}),
        target("alexmos_runcam_ie650", with_generator(1, {{"MNT_TYPE", 3}}),
               {{SerialProtocol_Alexmos, alexmos},
                {SerialProtocol_RunCam, runcam},
                {SerialProtocol_Generator, fuel_cell<4>}}),
        target("storm32_speed_ie2400", with_generator(2, {{"MNT_TYPE", 5}, {"ARSPD_TYPE", 13}}),
               {{SerialProtocol_SToRM32, storm32},
                {SerialProtocol_Airspeed, nmea},
                {SerialProtocol_Generator, fuel_cell<7>}}),
        target("actuators_richenpower", with_generator(3, {{"SERVO_FTW_MASK", 0x7}}),
               {{SerialProtocol_Robotis, robotis},
                {SerialProtocol_FETtecOneWire, fettec},
                {SerialProtocol_Generator, richenpower}}),
    };
}

} // namespace fuzz
