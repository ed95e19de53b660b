/*
 * Checks a u-blox GPS driver against simulated receivers and against hand-made frames. Ublox
 * closes the loop: bytes the driver writes to the port change the receiver's baud, rates, settings
 * and keys, and those decide what tick sends back. The configuration and moving-baseline tests let
 * simulated time run, then compare the receiver's final state with what the driver reports. The
 * UbloxMessages tests use Listener, which feeds single frames and looks at fixes, logs, texts and
 * replies. Ublox hooks only the writes, so before_update has to call tick for a receiver to be
 * heard unprompted.
 */
#include <map>

#include "core/bytes/byte_reader.h"
#include "sensors/positioning/gnss/baseline.h"
#include "sensors/positioning/gnss/test/bench.h"

namespace {

using namespace frames;
using enum QX_GPS::GPS_Type;

// The high byte is the message class and the low byte its number, in the order they travel in a
// frame. Reading them big-endian therefore gives these values, and `message >> 8 == 0x06` picks
// out the configuration messages.
enum : uint16_t {
    POSLLH = 0x0102,
    STATUS = 0x0103,
    DOP = 0x0104,
    SOL = 0x0106,
    PVT = 0x0107,
    VELNED = 0x0112,
    TIMEGPS = 0x0120,
    SVINFO = 0x0130,
    RELPOSNED = 0x013C,
    RAW = 0x0210,
    RAWX = 0x0215,
    NAK = 0x0500,
    ACK = 0x0501,
    CFG_PRT = 0x0600,
    CFG_MSG = 0x0601,
    CFG_RATE = 0x0608,
    CFG_CFG = 0x0609,
    CFG_SBAS = 0x0616,
    CFG_NAV5 = 0x0624,
    CFG_GNSS = 0x063E,
    VALSET = 0x068A,
    VALGET = 0x068B,
    MON_VER = 0x0A04,
    MON_HW = 0x0A09,
    MON_HW2 = 0x0A0B,
};

constexpr uint32_t TIME_MODE = 0x20030001;
constexpr uint32_t UART1_RTCM_OUT = 0x10740004;
constexpr uint32_t UART1_RELPOSNED = 0x2091008E;

// Zero-pads the strings to fields of 30 and 10 bytes. The subtractions are unsigned, so longer
// strings would wrap round to a huge size.
Bytes version(const std::string& software, const std::string& hardware)
{
    return text(software) + Bytes(30 - software.size()) + text(hardware) + Bytes(10 - hardware.size());
}

Bytes gnss_block(uint8_t id, uint8_t reserved, uint8_t maximum, bool enabled)
{
    return {id, reserved, maximum, 0, enabled, 0, 1, 1};
}

// Headings and their accuracy are in units of 0.00001 degrees: 45 degrees is sent as 4500000, and
// the 50000 at offset 52 is half a degree. The 100 is the baseline's length in centimetres.
Bytes relposned(uint32_t itow_ms, int heading_deg, uint32_t flags = 0x137)
{
    return ubx(
        RELPOSNED,
        Fields(64).le<int32_t>(4, itow_ms, 0, 0, 0, 100, heading_deg * 100000).le<uint32_t>(52, 50000, 0, flags));
}

/// A receiver on its first UART, as it leaves the factory. It is heard and hears only at its own baud rate.
class Ublox {
public:
    enum class Model { M8, F9 };

    // The port's callback keeps `this`, so a receiver must stay where it was built for as long as
    // the port may be written to. An F9 does not know SOL, so obey_rate refuses requests about it.
    Ublox(test::MemoryPort& port, Model model) : _port(port), _model(model)
    {
        if (model == Model::F9) {
            rates.erase(SOL);
        }
        port.on_write = [this](std::span<const uint8_t> bytes) {
            if (_port.baud == baud) {
                hear({bytes.begin(), bytes.end()});
            }
        };
    }

    /// Sends an epoch whenever one is due.
    void tick()
    {
        const uint32_t itow_ms = NOON_MS + QX_HAL::millis();
        if (QX_HAL::millis() % ByteReader(settings[CFG_RATE]).u16_le() != 0) {
            return;
        }
        // Without PVT a DOP goes out instead, so there is something to detect the receiver by
        // before it is configured. A rate only has to be non-zero here: 5 still sends at each
        // epoch.
        say(rates[PVT] ? ubx_pvt(itow_ms, 3, fix_flags) : ubx_dop(itow_ms));
        say(rates[TIMEGPS] ? ubx_timegps(itow_ms) : Bytes{});
        // The filler 0xB5 is also the byte that opens a UBX frame, so a parser that looked for
        // frames inside a correction would be led astray. hear compares against the same 20 bytes,
        // and the two must change together.
        say(keys[UART1_RTCM_OUT] ? rtcm(Bytes(20, 0xB5)) : Bytes{});
        // A rover has a heading only while its base's corrections reach it.
        if (keys[UART1_RELPOSNED] && std::exchange(_corrections, 0) > 0) {
            say(relposned(itow_ms, 100));
        }
    }

    uint32_t baud = 38400;
    uint8_t fix_flags = 0x01;
    int saves = 0;
    // These keys are the messages the receiver knows. Asking for the rate of one that is not
    // listed earns a NAK.
    std::map<uint16_t, uint8_t> rates = {{POSLLH, 1}, {STATUS, 1},  {DOP, 0},    {SOL, 1},     {PVT, 0},
                                         {VELNED, 1}, {TIMEGPS, 0}, {MON_HW, 0}, {MON_HW2, 0}, {RAWX, 0}};
    // Payloads that can be polled and replaced whole. The values are chosen to differ from what
    // the tests expect afterwards, and the 9s in CFG_SBAS show whether bytes the driver has no
    // business with survive.
    std::map<uint16_t, Bytes> settings = {
        {CFG_PRT, Fields(20).le<uint8_t>(0, 1)},
        {CFG_RATE, Fields(6).le<uint16_t>(0, 1000, 1, 1)},
        {CFG_SBAS, {1, 3, 3, 0, 9, 9, 9, 9}},
        {CFG_NAV5, Fields(36).le<uint16_t>(0, 0xFFFF).le<uint8_t>(12, 5)},
        {CFG_GNSS, Bytes{0, 32, 32, 4} + gnss_block(0, 8, 16, true) + gnss_block(1, 0, 0, false) +
                       gnss_block(2, 4, 8, false) + gnss_block(6, 8, 14, true)},
    };
    // Starts non-zero so that its absence from keys_switched_on proves that the driver cleared it.
    std::map<uint32_t, uint32_t> keys = {{TIME_MODE, 2}};

private:
    // The top four bits of a key tell its value's size: 0x40530001 gives 4 and takes four bytes,
    // while 0x2091008E gives 2 and takes one.
    static size_t value_size(uint32_t key) { return key >> 28 == 4 ? 4 : 1; }

    void say(const Bytes& bytes)
    {
        if (_port.baud == baud) {
            _port.feed(bytes);
        }
    }

    // Takes one write as one whole message, so two frames in a single write would fail the
    // comparison below. The checks sit here because ASSERT_EQ needs a function that returns void,
    // which obey is not.
    void hear(const Bytes& bytes)
    {
        const std::string characters(bytes.begin(), bytes.end());
        const std::string set_baud = "$PUBX,41,1,0023,0001,";
        ByteReader in(bytes);
        const auto message = in.skip(2).u16_be();
        const auto field = in.bytes(in.u16_le());
        const Bytes payload(field.begin(), field.end());

        // stoi stops at the first character that is not a digit, so whatever follows the baud rate
        // does no harm. The change holds at once, and the driver must switch its port before it is
        // heard again.
        if (const size_t at = characters.find(set_baud); at != std::string::npos) {
            baud = std::stoi(characters.substr(at + set_baud.size()));
        } else if (bytes == rtcm(Bytes(20, 0xB5))) {
            _corrections++;
        } else {
            // Encoding the parsed payload again and comparing checks the header, length and
            // checksum together.
            ASSERT_EQ(bytes, ubx(message, payload));
            // obey runs first so that an answer to a poll goes out before its acknowledgement.
            // Messages outside class 6, such as MON_VER, get no acknowledgement.
            const bool accepted = obey(message, payload);
            say(message >> 8 == 0x06 ? ubx(accepted ? ACK : NAK, Fields(2).be<uint16_t>(0, message)) : Bytes{});
        }
    }

    // Returns whether to acknowledge. Only a rate request for an unknown message is refused; a
    // configuration message that matches no branch is accepted without effect.
    bool obey(uint16_t message, const Bytes& payload)
    {
        ByteReader in(payload);
        // An empty payload is a poll. It must be tested before the branch that stores, or a poll
        // would wipe the setting.
        if (settings.contains(message) && payload.empty()) {
            say(ubx(message, settings[message]));
        } else if (settings.contains(message)) {
            settings[message] = payload;
        } else if (message == CFG_MSG) {
            return obey_rate(in.u16_be(), payload);
        } else if (message == CFG_CFG) {
            // Counts only a save with exactly this payload; another one is acknowledged but leaves
            // the count alone.
            saves += payload == Fields(12).le<uint32_t>(4, 0x061F);
        } else if (message == SVINFO && _model == Model::M8) {
            say(ubx(SVINFO, Fields(8).le<uint8_t>(5, 4)));
        } else if (message == MON_VER) {
            say(ubx(MON_VER,
                    _model == Model::M8 ? version("ROM CORE 3.01", "00080000") : version("EXT CORE 1.00", "00190000")));
        } else if (message == VALGET) {
            answer_keys(in.skip(4));
        } else if (message == VALSET && in.u32_le() == 0x0701) {
            const uint32_t key = in.u32_le();
            keys[key] = in.unsigned_le(value_size(key));
        }
        return true;
    }

    // Three payload bytes set a rate and two ask for it. The answer carries one rate for each of
    // six ports, and the 7s are decoys: a driver that read any but the second, the first UART's,
    // would see a wrong rate.
    bool obey_rate(uint16_t message, const Bytes& payload)
    {
        if (!rates.contains(message)) {
            return false;
        }
        if (payload.size() == 3) {
            rates[message] = payload[2];
        } else {
            say(ubx(CFG_MSG, payload + Bytes{7, rates[message], 7, 7, 7, 7}));
        }
        return true;
    }

    void answer_keys(ByteReader& in)
    {
        Bytes answer{1, 0, 0, 0};
        while (in.remaining() > 0) {
            const uint32_t key = in.u32_le();
            // Built with a four-byte value and then cut to size, which works because the low byte
            // comes first. TIME_MODE at 2 becomes 01 00 03 20 02. A key not yet set is created as
            // zero, which keys_switched_on leaves out.
            Bytes pair = Fields(8).le<uint32_t>(0, key, keys[key]);
            pair.resize(4 + value_size(key));
            answer = answer + pair;
        }
        say(ubx(VALGET, answer));
    }

    test::MemoryPort& _port;
    Model _model;
    int _corrections = 0;
};

bool is_configured(const Bench& bench)
{
    uint8_t receiver = 0;
    return !bench.gps.first_unconfigured_gps(receiver);
}

// The map is ordered, so the keys come out ascending and the expected lists must be sorted too.
std::vector<uint32_t> keys_switched_on(const Ublox& receiver)
{
    std::vector<uint32_t> keys;
    for (const auto& [key, value] : receiver.keys) {
        if (value != 0) {
            keys.push_back(key);
        }
    }
    return keys;
}

TEST(UbloxConfiguration, TakesAReceiverFromItsFactorySettingsAndSavesOnceDisarmed)
{
    Bench bench({{"GPS_SBAS_MODE", 0}, {"GPS_MIN_ELEV", 15}, {"GPS_GNSS_MODE", 0x07}, {"GPS_RAW_DATA", 5}});
    Ublox receiver(bench.port(), Ublox::Model::M8);
    bench.before_update = [&] { receiver.tick(); };
    bench.params.set("GPS_RATE_MS", 250);
    test::util().set_soft_armed(true);

    // Long enough to detect the receiver and raise its baud from 38400, but not to finish
    // configuring it. Until then the lag is unknown and the failure reason names the step in
    // progress.
    bench.run(9s);
    EXPECT_TRUE(bench.texts.heard("GPS 1: detected as u-blox at 230400 baud"));
    bench.gps.broadcast_first_configuration_failure_reason();
    EXPECT_TRUE(bench.texts.last().starts_with("GPS 1: u-blox navigation rate configuration 0x")) << bench.texts.last();
    float lag_s = 0;
    EXPECT_FALSE(bench.gps.get_lag(0, lag_s));

    bench.run(60s);
    EXPECT_TRUE(is_configured(bench));
    EXPECT_EQ(receiver.rates, (std::map<uint16_t, uint8_t>{{POSLLH, 0},
                                                           {STATUS, 0},
                                                           {DOP, 1},
                                                           {SOL, 0},
                                                           {PVT, 1},
                                                           {VELNED, 0},
                                                           {TIMEGPS, 5},
                                                           {MON_HW, 5},
                                                           {MON_HW2, 5},
                                                           {RAWX, 5}}));
    // The 250 ms asked for ends up as 200 ms.
    EXPECT_EQ(receiver.settings[CFG_RATE], (Bytes{200, 0, 1, 0, 0, 0}));
    // Only the first byte may change, so the driver has to edit the settings it read rather than
    // send a fresh block.
    EXPECT_EQ(receiver.settings[CFG_SBAS], (Bytes{0, 3, 3, 0, 9, 9, 9, 9}));
    EXPECT_EQ(receiver.settings[CFG_NAV5], Fields(36).le<uint8_t>(0, 3, 0, 8).le<uint8_t>(12, 15));
    // Bit n of GPS_GNSS_MODE stands for the block with id n: 0x07 enables 0, 1 and 2, and block 6,
    // enabled at the factory, is switched off.
    EXPECT_EQ(receiver.settings[CFG_GNSS],
              (Bytes{0, 32, 32, 4} + gnss_block(0, 7, 32, true) + gnss_block(1, 1, 3, true) +
               gnss_block(2, 7, 8, true) + gnss_block(6, 0, 0, false)));
    EXPECT_TRUE(bench.gps.get_lag(0, lag_s));
    EXPECT_EQ(lag_s, 0.12f);
    EXPECT_TRUE(bench.gps.is_healthy());
    // Configuration is complete, yet nothing is saved while armed. The save follows disarming and
    // happens once.
    EXPECT_EQ(receiver.saves, 0);

    test::util().set_soft_armed(false);
    bench.run(60s);
    EXPECT_EQ(receiver.saves, 1);
    EXPECT_EQ(bench.texts.count("GPS: u-blox 1 saving config"), 1u);
    bench.gps.Write_QX_Logger_Log_Startup_messages();
    EXPECT_EQ(bench.log.messages(), (std::vector<std::string>{"GPS 1: detected as u-blox at 230400 baud",
                                                              "u-blox 1 HW: 00080000 SW: ROM CORE 3.01"}));

    // Imitates a receiver that has lost a setting after configuration. The driver must notice by
    // itself and restore it.
    receiver.rates[DOP] = 0;
    bench.run(45s);
    EXPECT_EQ(receiver.rates[DOP], 1);
}

TEST(UbloxConfiguration, OnlyListensWhenToldNotToConfigure)
{
    Bench bench({{"GPS_AUTO_CONFIG", 0}});
    Ublox receiver(bench.port(), Ublox::Model::M8);
    // Set by hand because the driver will not ask for it; otherwise tick would send only DOP and
    // there would be no fix.
    receiver.rates[PVT] = 1;
    bench.before_update = [&] { receiver.tick(); };
    bench.run(20s);

    EXPECT_TRUE(bench.texts.heard("GPS 1: detected as u-blox at 38400 baud"));
    EXPECT_EQ(bench.gps.status(), GPS_OK_FIX_3D);
    EXPECT_TRUE(is_configured(bench));
    EXPECT_TRUE(bench.port().sent().empty());
}

// Ublox takes its port from Bench, which as the base class is built first. The constructor's body
// runs once both receivers exist, so a test receives a pair that has already had 150 s to
// configure.
struct Pair : Bench {
    /// The rover's antenna is a metre to starboard of the base's.
    explicit Pair(int driver_options)
        : Bench({{"GPS_TYPE", GPS_TYPE_UBLOX_MB_BASE},
                 {"GPS_TYPE2", GPS_TYPE_UBLOX_MB_ROVER},
                 {"GPS_POS2_Y", 1},
                 {"GPS_DRV_OPTIONS", driver_options}})
    {
        rover.fix_flags = 0x83;
        before_update = [this] {
            base.tick();
            rover.tick();
        };
        run(150s);
    }

    Ublox base{port(0), Ublox::Model::F9};
    Ublox rover{port(1), Ublox::Model::F9};
};

TEST(MovingBaseline, PassesCorrectionsFromBaseToRoverAndGivesYaw)
{
    Pair pair(0);
    EXPECT_TRUE(is_configured(pair));
    EXPECT_EQ(pair.base.baud, 460800u);
    // 0x10740004 here and 0x2091008E on the rover are the two keys that tick looks at. Without the
    // first no corrections flow, and without the second no heading comes back.
    EXPECT_EQ(keys_switched_on(pair.base), (std::vector<uint32_t>{0x10740004, 0x209102CD, 0x209102D2, 0x209102D7,
                                                                  0x209102FF, 0x20910304, 0x20910319, 0x20910382}));
    EXPECT_EQ(keys_switched_on(pair.rover), (std::vector<uint32_t>{0x10730004, 0x2091008E}));
    EXPECT_TRUE(pair.gps.is_healthy(0) && pair.gps.is_healthy(1));
    EXPECT_EQ(pair.gps.status(1), GPS_OK_FIX_3D_RTK_FIXED);
    EXPECT_EQ(pair.gps.primary_sensor(), 0);

    // Starboard lies toward 100 degrees.
    float yaw_deg = 0;
    float accuracy_deg = 0;
    uint32_t time_ms = 0;
    char reason[50] = "";
    // The baseline points at 100 degrees and the antenna lies 90 degrees to the right of the nose,
    // so the vehicle faces 10. The yaw is asked of the base, receiver 0, although the rover
    // measures it.
    ASSERT_TRUE(pair.gps.gps_yaw_deg(0, yaw_deg, accuracy_deg, time_ms));
    EXPECT_NEAR(yaw_deg, 10, 0.001);
    EXPECT_FLOAT_EQ(accuracy_deg, 0.5f);
    EXPECT_EQ(time_ms, QX_HAL::millis() - 160);
    EXPECT_TRUE(pair.gps.backends_healthy(reason, sizeof reason));

    // Silences the base. The rover still ticks, but with no corrections it sends no heading, so
    // yaw goes within a second, and the base itself is given up later.
    pair.before_update = [&] { pair.rover.tick(); };
    pair.run(1s);
    EXPECT_FALSE(pair.gps.gps_yaw_deg(0, yaw_deg, accuracy_deg, time_ms));
    pair.run(15s);
    EXPECT_EQ(pair.gps.status(0), NO_GPS);
    EXPECT_EQ(pair.gps.primary_sensor(), 1);
    EXPECT_FALSE(pair.gps.backends_healthy(reason, sizeof reason));
    EXPECT_STREQ(reason, "GPS[2] yaw not available");
}

TEST(MovingBaseline, BaseCarriesOnWithoutItsRover)
{
    Pair pair(0);
    pair.before_update = [&] { pair.base.tick(); };
    pair.run(10s);
    EXPECT_EQ(pair.gps.status(1), NO_GPS);
    EXPECT_TRUE(pair.gps.is_healthy(0));
}

TEST(MovingBaseline, CanLinkTheReceiversDirectly)
{
    // With this option 0x10740004 stays off, so the simulated base sends no corrections through
    // the driver, and no cable between the receivers is simulated. The rover thus gets no heading,
    // and only the configuration and the base's health are checked.
    Pair pair(1);
    EXPECT_TRUE(is_configured(pair));
    EXPECT_EQ(pair.base.baud, 230400u);
    EXPECT_EQ(keys_switched_on(pair.base),
              (std::vector<uint32_t>{0x10530005, 0x10730004, 0x10760004, 0x209102CE, 0x209102D3, 0x209102D8, 0x20910300,
                                     0x20910305, 0x2091031A, 0x20910383, 0x40530001}));
    EXPECT_EQ(keys_switched_on(pair.rover), (std::vector<uint32_t>{0x10530005, 0x10750004, 0x2091008E, 0x40530001}));
    EXPECT_EQ(pair.rover.keys[0x40530001], 460800u);
    EXPECT_TRUE(pair.gps.is_healthy(0));
}

TEST(MovingBaseline, MustLeanAsTheVehicleDidWhenItWasMeasured)
{
    // Rolled 30 degrees to starboard, a base antenna a metre to starboard is half a metre below the rover's.
    const Vector3f to_base_m{0, 1, 0};
    Matrix3f rolled;
    rolled.from_euler(radians(30), 0, 0);
    const auto fits = [&](float down_m, float roll_rate_rads) {
        return MeasuredBaseline{1, down_m}.fits_tilt(to_base_m, rolled, {roll_rate_rads, 0, 0}, 0.16f);
    };

    EXPECT_TRUE(fits(-0.5f, 0));
    EXPECT_FALSE(fits(-0.25f, 0));
    EXPECT_FALSE(fits(0.5f, 0));

    // Rolling this fast, it was nearly level a lag ago.
    EXPECT_TRUE(fits(0, 3));
    EXPECT_FALSE(fits(-0.5f, 3));
}

/// A driver that sends no requests of its own, so that whatever it writes is an answer.
struct Listener : Bench {
    explicit Listener(test::Params::Settings settings = {}) : Bench(settings)
    {
        params.set("GPS_AUTO_CONFIG", 0);
        EXPECT_TRUE(detect(ubx_dop(0)));
    }
};

TEST(UbloxMessages, RoversFixWaitsForTheYawOfItsEpoch)
{
    Listener bench({{"GPS_TYPE", GPS_TYPE_UBLOX_MB_ROVER}, {"GPS_POS1_X", 1}});
    EXPECT_TRUE(bench.receive(ubx_pvt(200) + relposned(200, 45)));
    // A fix without the heading of the same time of week is held back, and the heading that
    // follows releases it.
    EXPECT_FALSE(bench.receive(ubx_pvt(400)));
    EXPECT_TRUE(bench.receive(relposned(400, 50), 20ms));

    // Differs from the default 0x137 only in bits 3 and 4, which go from 2, a fixed solution, to
    // 1, a float one. The yaw therefore stays at 50 instead of moving to 55.
    constexpr uint32_t ONLY_FLOAT = 0x12F;
    bench.receive(ubx_pvt(600) + relposned(600, 55, ONLY_FLOAT));
    EXPECT_NEAR(bench.gps.get_state(0).gps_yaw, 50, 0.001);
    // No heading comes for this epoch. After the wait the fix is passed on all the same, marked as
    // having no yaw.
    EXPECT_TRUE(bench.receive(ubx_pvt(800), 220ms));
    EXPECT_FALSE(bench.gps.get_state(0).have_gps_yaw);
}

TEST(UbloxMessages, TakesADeadReckonedFixAsThreeDimensionalAndSaysSoOnce)
{
    constexpr uint8_t GNSS_AND_DEAD_RECKONING = 4;
    Listener bench;
    for (uint32_t itow_ms = 200; itow_ms <= 3000; itow_ms += 200) {
        bench.receive(ubx_pvt(itow_ms, GNSS_AND_DEAD_RECKONING, 0x03));
    }
    EXPECT_EQ(bench.gps.status(), GPS_OK_FIX_3D);
    EXPECT_EQ(bench.texts.count("Unexpected state 3"), 1U);

    // An ordinary fix in between makes the next dead-reckoned one news again, hence a second text.
    bench.receive(ubx_pvt(3200));
    bench.receive(ubx_pvt(3400, GNSS_AND_DEAD_RECKONING, 0x03));
    EXPECT_EQ(bench.texts.count("Unexpected state 3"), 2U);
}

TEST(UbloxMessages, BelievesNoCountOrLengthBeyondWhatArrived)
{
    Listener bench({{"GPS_RAW_DATA", 1}, {"GPS_GNSS_MODE", 0x02}});

    const Bytes measurement = Fields(32)
                                  .le<double>(0, 2e7, 1e8)
                                  .le<float>(16, -800)
                                  .le<uint8_t>(20, 6, 17, 0xEE, 3)
                                  .le<uint16_t>(24, 6400)
                                  .le<uint8_t>(26, 44, 1, 2, 3, 7, 0xEE);
    // Both messages claim 255 measurements. The first holds two whole ones and 31 bytes, one short
    // of a third, so two are logged; the second holds one. Range and carrier phase stand in
    // opposite order in the two layouts, and their different values would expose a mix-up.
    bench.receive(ubx(RAWX, Fields(16).le<uint8_t>(11, 255) + measurement + measurement + Bytes(31)) +
                  ubx(RAW, Fields(32).le<uint8_t>(6, 255).le<double>(8, 1e8, 2e7).le<uint8_t>(28, 17, 7, 44, 1)));
    EXPECT_EQ(bench.log.all<GpsRawHeaderRecord>().at(0)["numMeas"], 2);
    ASSERT_EQ(bench.log.count(LOG_GRXS_MSG), 2u);
    const LogEntry second = bench.log.all<GpsRawMeasurementRecord>()[1];
    EXPECT_EQ(std::tuple(second["prMes"], second["sv"], second["freq"], second["lock"], second["trk"]),
              std::tuple(2e7, 17, 3, 6400, 7));
    ASSERT_EQ(bench.log.count(LOG_GRAW_MSG), 1u);
    const LogEntry raw = bench.log.all<GpsRawRecord>()[0];
    EXPECT_EQ(std::tuple(raw["prMes"], raw["sv"], raw["cno"]), std::tuple(2e7, 17, 44));

    // One block arrives under a count of 255, and the reply must carry the true count of 1.
    bench.receive(ubx(CFG_GNSS, Bytes{0, 32, 32, 255} + gnss_block(1, 0, 0, false)));
    EXPECT_EQ(bench.port().take_sent(), ubx(CFG_GNSS, Bytes{0, 32, 32, 1} + gnss_block(1, 1, 3, true)));

    // Both strings fill their fields with no terminating zero, so reading on to one would run into
    // the next field.
    bench.receive(ubx(MON_VER, Bytes(30, 's') + Bytes(10, 'h') + Bytes(30, 'x')));
    EXPECT_EQ(bench.texts.last(), "u-blox 1 HW: " + std::string(10, 'h') + " SW: " + std::string(30, 's'));

    EXPECT_FALSE(bench.receive(ubx(PVT, Fields(77).le<uint8_t>(20, 3)) + ubx(CFG_NAV5, Bytes(35))));
    EXPECT_TRUE(bench.port().sent().empty());
    // The length bytes 0x11 0x04 are little-endian 0x0411. A parser that waited for that much
    // would swallow the good fix behind the header.
    EXPECT_TRUE(bench.receive(Bytes{0xB5, 0x62, 0x02, 0x15, 0x11, 0x04} + ubx_pvt(200))); // It announces 1041 bytes.
}

TEST(UbloxMessages, LogsTheRadioMonitorInBothForms)
{
    Listener bench;
    const auto monitor = [](size_t size) {
        // Marks the two places where the jamming level may lie. The 60-byte form is read at offset
        // 45 and gives 11, the 68-byte form at 53 and gives 22, and the 64-byte form is not
        // logged.
        return ubx(MON_HW, Fields(size).le<uint16_t>(16, 90, 4000).le<uint8_t>(45, 11).le<uint8_t>(53, 22));
    };
    bench.receive(monitor(60) + monitor(64) + monitor(68) + ubx(MON_HW2, Fields(28).le<int8_t>(0, -3, 100, 4, 101)));

    const auto records = bench.log.all<UbloxHardwareRecord>();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(std::tuple(records[0]["noisePerMS"], records[0]["agcCnt"], records[0]["jamInd"], records[1]["jamInd"]),
              std::tuple(90, 4000, 11, 22));
    EXPECT_EQ(bench.log.all<UbloxSignalRecord>().at(0)["ofsI"], -3);
}

TEST(UbloxMessages, SwitchesOffEvery256thUnknownMessage)
{
    Listener bench;
    for (int i = 0; i < 255; i++) {
        // The NAK refuses a CFG_MSG. It must not count as unknown itself, or the 256th message
        // would come halfway through the loop.
        bench.port().feed(ubx(0x0135) + ubx(NAK, {6, 1}));
    }
    bench.run(20ms);
    EXPECT_TRUE(bench.port().sent().empty());

    // The 256th unknown message is the one switched off, whatever came before: the request names
    // RAWX, not 0x0135.
    bench.receive(ubx(RAWX, Bytes(16)));
    EXPECT_EQ(bench.port().sent(), ubx(CFG_MSG, {0x02, 0x15, 0}));
}

} // namespace
