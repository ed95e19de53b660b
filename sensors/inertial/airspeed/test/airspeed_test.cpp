/*
 * Runs the airspeed front end and its drivers against simulated pins, buses, serial ports and
 * messages. A Bench sets the parameters, calls init() and then steps the test clock, updating
 * every 100 ms; results are read back through the getters, the log and the status texts. Simulated
 * chips have to be attached before the Bench is made, because its constructor already looks for
 * them.
 */
#include "sensors/inertial/airspeed/airspeed.h"

#include <gtest/gtest.h>

#include "accessories/telemetry/msp/sensor_data.h"
#include "core/math/crc.h"
#include "core/nmea/nmea_printf.h"
#include "core/serial_manager/serial_manager.h"
#include "platform/hal/system.h"
#include "sensors/inertial/airspeed/log_records.h"
#include "sensors/inertial/airspeed/test/chips.h"
#include "sensors/positioning/gnss/gnss.h"
#include "tests/support/captured_log.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/pins.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"
#include "tests/support/status_texts.h"
#include "vehicle/servo/servo.h"

namespace {

using test::Bytes;
using Strings = std::vector<std::string>;

/// The front end at 10 Hz. Analogue sensors have an offset of 10 Pa and a ratio of 1.
struct Bench {
    // The common values go in first so that a test can override them, and init() comes last
    // because it acts on the sensor types.
    explicit Bench(test::Params::Settings settings) : params("ARSPD", airspeed)
    {
        params.set({{"ARSPD_OFFSET", 10}, {"ARSPD_RATIO", 1}, {"ARSPD2_OFFSET", 10}, {"ARSPD2_RATIO", 1}});
        params.set(settings);
        airspeed.init();
    }

    // The hook runs ahead of each update, so what it feeds in is there for that same step.
    void run(test::Duration duration)
    {
        test::run_for(duration, 100ms, [this] {
            before_update();
            airspeed.update(true);
        });
    }

    // Sensor 0 is on pin 15 and sensor 1 on pin 0, at 819 Pa to the volt. The 10 Pa added here
    // cancel the bench's offset: 100 Pa become 110 / 819, or 0.134 V. A test that sets the offset
    // to 0 sees 10 Pa more than it blows.
    static void blow(uint8_t sensor, float pressure_pa)
    {
        test::analog_in().set_voltage(sensor == 0 ? 15 : 0, (pressure_pa + 10) / 819);
    }

    /// As the sensor gave it.
    double pressure_pa() const { return record()["RawPress"] + record()["Offset"]; }
    double temperature() const { return record()["Temp"] / 100; }
    // Needs a run first, as there is no last record in an empty log. With two sensors it is
    // whichever was logged last.
    LogEntry record() const { return log.all<AirspeedRecord>().back(); }

    test::StatusTexts texts;
    CapturedLog log;
    QX_Airspeed airspeed;
    // Declared after the front end, which it is constructed with.
    test::Params params;
    std::function<void()> before_update = [] {};
};

TEST(Airspeed, TubeOrderDecidesWhichPressureMeansForward)
{
    // Order 0 takes positive pressure as forward, 1 negative and 2 either; 7, which is no known
    // order, behaves like 2. Pressure from the wrong side reads as speed 0 and is tolerated at -30
    // Pa but not at -40. With a ratio of 1, 100 Pa give sqrt(100) = 10 m/s.
    const struct {
        float order, pressure_pa, speed_ms;
        bool healthy;
    } cases[] = {{0, 100, 10, true}, {0, -30, 0, true},   {0, -40, 0, false}, {1, -100, 10, true},
                 {1, 100, 0, false}, {2, -100, 10, true}, {7, -100, 10, true}};
    for (const auto& c : cases) {
        Bench bench({{"ARSPD_TYPE", 2}, {"ARSPD_TUBE_ORDER", c.order}});
        bench.blow(0, c.pressure_pa);
        bench.run(100ms);
        EXPECT_NEAR(bench.airspeed.get_airspeed(), c.speed_ms, 1e-3) << c.order << " " << c.pressure_pa;
        EXPECT_EQ(bench.airspeed.healthy(), c.healthy) << c.order << " " << c.pressure_pa;
    }
}

TEST(Airspeed, IsFilteredKeptThroughAFailureAndStartedAfreshAfterIt)
{
    Bench bench({{"ARSPD_TYPE", 14}});
    const auto receive = [&](std::initializer_list<MSP::msp_airspeed_data_message_t> messages) {
        for (const auto& message : messages) {
            bench.airspeed.handle_msp(message);
        }
        bench.run(100ms);
    };
    // The mean of 100 and 120 less the offset of 10 is 100 Pa, so 10 m/s. The 900 belongs to
    // another instance and must not count, and the message without a temperature must not pull
    // down the 12.5.
    receive(
        {{.pressure_pa = 100, .temperature_cdeg = 1250}, {.pressure_pa = 120}, {.instance = 1, .pressure_pa = 900}});
    EXPECT_EQ(bench.airspeed.get_airspeed(), 10);
    EXPECT_EQ(bench.temperature(), 12.5);

    // The raw speed comes from the new 1000 Pa alone. The filtered pressure is 0.7 * 100 + 0.3 *
    // 1000 = 370.
    receive({{.pressure_pa = 1010}});
    EXPECT_FLOAT_EQ(bench.airspeed.get_raw_airspeed(), std::sqrt(1000.0f));
    EXPECT_FLOAT_EQ(bench.airspeed.get_airspeed(), std::sqrt(370.0f));

    // Neither silence nor a NaN is a reading, and the filtered speed has to survive both.
    receive({});
    EXPECT_FALSE(bench.airspeed.healthy());
    receive({{.pressure_pa = NAN}});
    EXPECT_FALSE(bench.airspeed.healthy());
    EXPECT_FLOAT_EQ(bench.airspeed.get_airspeed(), std::sqrt(370.0f));

    // 35 - 10 = 25 Pa gives 5 m/s at once. Had the filter gone on from 370, it would show about
    // 16.3.
    receive({{.pressure_pa = 35}});
    EXPECT_EQ(bench.airspeed.get_airspeed(), 5);
}

TEST(Airspeed, CalibrationStoresTheSettledOffset)
{
    Bench bench({{"ARSPD_TYPE", 2}, {"ARSPD_OFFSET", 0}, {"ARSPD_SKIP_CAL", 1}, {"ARSPD2_TYPE", 14}});
    bench.run(100ms);
    EXPECT_FALSE(bench.airspeed.healthy(0));
    // The first request falls under a watchdog reset and starts nothing. The second, with true,
    // respects ARSPD_SKIP_CAL and so starts sensor 2 alone; the third, with false, starts both.
    test::util().watchdog_reset = true;
    bench.airspeed.calibrate(false);
    test::util().watchdog_reset = false;
    bench.airspeed.calibrate(true);
    bench.airspeed.calibrate(false);

    // The early 500 Pa must leave no trace in the result. The offset becomes 32 + 10 = 42, because
    // blow() adds 10 and the offset starts at 0 here. It is still unsaved after 1.6 s and saved by
    // 2.6 s.
    bench.blow(0, 500);
    bench.run(600ms);
    bench.blow(0, 32);
    bench.run(1s);
    EXPECT_FALSE(bench.params.stored("ARSPD_OFFSET"));
    bench.run(1s);
    EXPECT_TRUE(bench.params.stored("ARSPD_OFFSET"));
    EXPECT_NEAR(bench.params.get("ARSPD_OFFSET"), 42, 1e-3);
    EXPECT_TRUE(bench.airspeed.healthy(0));
    // Sensor 2 waits for MSP messages that do not come, so its calibration ends as unhealthy.
    EXPECT_EQ(bench.texts.all(),
              (Strings{"Airspeed: skipping cal", "Airspeed 2 calibration started", "Airspeed 1 calibration started",
                       "Airspeed 2 calibration started", "Airspeed 1 calibrated", "Airspeed 2 unhealthy"}));
}

TEST(Airspeed, PrimaryIsThePreferredSensorElseTheFirstHealthyOne)
{
    Bench bench({{"ARSPD_TYPE", 2}, {"ARSPD_TUBE_ORDER", 0}, {"ARSPD2_TYPE", 2}, {"ARSPD2_TUBE_ORDR", 0}});
    // The steps share one bench, so their order matters: with no healthy sensor the primary stays
    // at 1, where the step before left it. Preferences of -1 and 2 name no sensor and fall through
    // to the first healthy one.
    const struct {
        float preferred;
        bool first_healthy, second_healthy;
        int primary;
    } steps[] = {{1, true, true, 1},   {1, true, false, 0}, {0, false, true, 1},
                 {0, false, false, 1}, {-1, true, true, 0}, {2, false, true, 1}};
    for (const auto& step : steps) {
        bench.params.set("ARSPD_PRIMARY", step.preferred);
        // With tube order 0, -50 Pa is too far below zero to be healthy, while 0 is fine.
        bench.blow(0, step.first_healthy ? 0 : -50);
        bench.blow(1, step.second_healthy ? 0 : -50);
        bench.run(100ms);
        EXPECT_EQ(bench.airspeed.get_primary(), step.primary) << &step - steps;
    }
}

TEST(Airspeed, UseFollowsTheThrottleAndThePilotsSwitch)
{
    SRV_Channels servos;
    Bench bench({{"ARSPD_TYPE", 2}, {"ARSPD_USE", 1}, {"ARSPD2_TYPE", 2}, {"ARSPD2_USE", 2}});
    // A use of 2 holds while the throttle is at zero and ends at 30, whereas a use of 1 ignores
    // the throttle. The pilot's switch overrides even that.
    EXPECT_TRUE(bench.airspeed.use(1));
    SRV_Channels::set_output_scaled(SRV_Channel::k_throttle, 30);
    EXPECT_FALSE(bench.airspeed.use(1));
    EXPECT_TRUE(bench.airspeed.use(0));
    bench.airspeed.force_disable_use(true);
    EXPECT_FALSE(bench.airspeed.use(0));
}

TEST(Airspeed, ASensorThatDisagreesWithTheGroundSpeedIsSuspendedAlone)
{
    QX_SerialManager serial_manager;
    QX_GPS& gps = *new QX_GPS;
    Bench bench({{"ARSPD_TYPE", 2}, {"ARSPD_USE", 1}, {"ARSPD2_TYPE", 2}, {"ARSPD2_USE", 1}});
    bench.params.add("GPS", gps);
    bench.params.set("GPS_TYPE", 19);
    gps.init(serial_manager);
    // Supplies a fresh 3D fix moving north at 10 m/s before each update, so the ground speed stays
    // current.
    bench.before_update = [&] {
        gps.handle_msp(
            {.time_of_week_ms = QX_HAL::millis(), .fix_type = 3, .satellites = 12, .velocity_north_cms = 1000});
        gps.update();
    };
    // 400 Pa are 20 m/s, 10 off the ground speed; 100 Pa are 10 m/s and agree with it.
    // ARSPD_WIND_MAX is not set yet, and 20 s of disagreement leave the sensor in use. They also
    // outlast the 15 s between warnings, so the first one can come at once.
    bench.blow(0, 400);
    bench.blow(1, 100);
    bench.run(20s);
    EXPECT_TRUE(bench.airspeed.use(0));

    // 0.9 to the power of 22 is the first below 0.1.
    bench.texts.clear();
    bench.params.set("ARSPD_WIND_MAX", 5);
    // Checks fall on every second update, beginning with the first, so the 22nd comes with update
    // 43. The 4200 ms hold 42 updates, and the next 100 ms bring the deciding one.
    bench.run(4200ms);
    EXPECT_TRUE(bench.airspeed.use(0));
    bench.run(100ms);
    EXPECT_FALSE(bench.airspeed.use(0));
    EXPECT_TRUE(bench.airspeed.use(1));
    // A suspension that was saved would outlast a restart.
    EXPECT_FALSE(bench.params.stored("ARSPD_USE"));

    // The roles are swapped. Sensor 1 needs about 29 s of agreement to return, so it is still out
    // after 25 s and back by 35; sensor 2 is suspended in the meantime.
    bench.blow(0, 100);
    bench.blow(1, 400);
    bench.run(25s);
    EXPECT_FALSE(bench.airspeed.use(0));
    bench.run(10s);
    EXPECT_TRUE(bench.airspeed.use(0));
    EXPECT_FALSE(bench.airspeed.use(1));
    // Sensor 2 still disagrees, but without a fix there is nothing to judge it by and it comes
    // back.
    gps.set_force_disable_gps(true);
    bench.run(1s);
    EXPECT_TRUE(bench.airspeed.use(1));

    Strings said = bench.texts.all();
    ASSERT_EQ(said.size(), 6u) << testing::PrintToString(said);
    // The figure in this warning depends on how far the filter has climbed towards 400 Pa when the
    // check comes, so just its beginning is compared and the text is then taken out.
    EXPECT_TRUE(said[2].starts_with("Airspeed 2 warning"));
    said.erase(said.begin() + 2);
    EXPECT_EQ(said, (Strings{"Airspeed 1 warning 10.0m/s air to gnd speed diff", "Airspeed sensor 1 failure. Disabling",
                             "Airspeed sensor 2 failure. Disabling", "Airspeed sensor 1 now OK. Re-enabled",
                             "Airspeed sensor 2, Re-enabled as GPS fall-back"}));
}

// Provides AHRS_WIND_MAX, from which init() fills ARSPD_WIND_MAX.
struct OldWindLimit {
    QX_HAS_PARAMS(OldWindLimit);
    QX_ParamInt8 wind_max;
};

QX_PARAM_TABLE(OldWindLimit) = {QX_PARAM(1, "WIND_MAX", wind_max, 0), QX_PARAM_END};

TEST(Airspeed, TakesOverOlderSettings)
{
    QX_Airspeed airspeed;
    OldWindLimit ahrs;
    test::Params params("ARSPD", airspeed);
    params.add("AHRS_", ahrs);
    // A pin without a type is enough for init() to choose type 2, the analogue sensor. The wind
    // limit and the options must also end up stored, or they would be gone after a restart.
    params.save("ARSPD_PIN", 3);
    params.set("AHRS_WIND_MAX", 7);
    airspeed.init();
    EXPECT_EQ(params.get("ARSPD_TYPE"), 2);
    EXPECT_EQ(params.get("ARSPD_WIND_MAX"), 7);
    EXPECT_EQ(params.get("ARSPD_OPTIONS"), 0);
    EXPECT_TRUE(params.stored("ARSPD_WIND_MAX") && params.stored("ARSPD_OPTIONS"));
}

TEST(SpeedLog, AveragesSoundSentencesAndKeepsTheLastSpeedWhenSilent)
{
    QX_SerialManager serial_manager;
    Bench bench({});
    bench.params.add("SERIAL", serial_manager);
    bench.params.set({{"ARSPD_TYPE", 13}, {"ARSPD_USE", 1}, {"ARSPD_OFFSET", 0}, {"SERIAL2_PROTOCOL", 34}});
    // The Bench has already called init(), but the serial port got its protocol after that, so the
    // driver has to be set up again.
    bench.airspeed.init();
    const auto send = [](const char* sentence) { test::serial(2).feed(nmea_format("%s", sentence).text.data()); };
    // The driver counts its last sentence from time 0, so the 2 s timeout must have passed before
    // silence shows as unhealthy.
    bench.run(3s);
    EXPECT_FALSE(bench.airspeed.healthy());

    // 5.4 and 9.0 km/h are 1.5 and 2.5 m/s, which average to 2.
    send("$WIVHW,,T,,M,3.0,N,5.4,K");
    send("$WIVHW,,T,,M,4.9,N,9.0,K");
    send("$YXMTW,12.5,C");
    bench.run(100ms);
    EXPECT_TRUE(bench.airspeed.healthy());
    // The driver's init() clears ARSPD_USE, although the test set it to 1.
    EXPECT_FALSE(bench.airspeed.use());

    bench.run(1s);
    // A wrong checksum, a talker in lower case and a sentence of another kind: none may change the
    // speed or extend the 2 s. At 1.9 s the log is therefore still healthy, and at 2.0 s it is
    // not.
    test::serial(2).feed("$WIVHW,,T,,M,9.9,N,18.3,K*00\r\n");
    send("$wiVHW,,T,,M,9.9,N,18.3,K");
    send("$GPGGA,1,2,3,4,5,6,7");
    bench.run(900ms);
    EXPECT_TRUE(bench.airspeed.healthy());
    bench.run(100ms);
    EXPECT_FALSE(bench.airspeed.healthy());
    EXPECT_FLOAT_EQ(bench.airspeed.get_airspeed(), 2);
    EXPECT_EQ(bench.temperature(), 12.5);
}

TEST(SpeedLog, TakesNothingFromATermThatIsNotANumber)
{
    QX_SerialManager serial_manager;
    Bench bench({});
    bench.params.add("SERIAL", serial_manager);
    bench.params.set({{"ARSPD_TYPE", 13}, {"ARSPD_USE", 1}, {"ARSPD_OFFSET", 0}, {"SERIAL2_PROTOCOL", 34}});
    bench.airspeed.init();
    const auto send = [](const std::string& sentence) {
        test::serial(2).feed(nmea_format("%s", sentence.c_str()).text.data());
    };
    send("$WIVHW,,T,,M,3.9,N,7.2,K");
    send("$YXMTW,12.5,C");
    bench.run(100ms);
    ASSERT_TRUE(bench.airspeed.healthy());

    // 7.2 km/h are 2 m/s, and neither that nor the temperature may move, even for "1e9", which
    // many number parsers accept. Six terms at 500 ms make 3 s without a sound sentence, longer
    // than the timeout.
    for (const std::string term : {"nan", "-inf", "abc", "1e9", "7.2x", ""}) {
        send("$WIVHW,,T,,M,3.9,N," + term + ",K");
        send("$YXMTW," + term + ",C");
        bench.run(500ms);
        EXPECT_FLOAT_EQ(bench.airspeed.get_airspeed(), 2) << term;
        EXPECT_EQ(bench.temperature(), 12.5) << term;
    }
    EXPECT_FALSE(bench.airspeed.healthy()) << "only a sound sentence keeps the log healthy";
}

/// Calibration and readings that the compensation formulas turn into -6.7123 psi at 25.01 degrees.
struct MS5525 : test::RegisterMap {
    MS5525()
    {
        std::array<uint16_t, 8> prom{0, 36402, 39473, 40393, 29523, 29854, 21917, 0x1200};
        // The checksum is taken while the low byte is still 0, then put in its lower four bits
        // beside 0xA0.
        prom[7] |= 0xA0 | crc_crc4(prom);
        for (size_t i = 0; i < prom.size(); i++) {
            // Word i answers at 0xA0 + 2 * i, high byte first.
            reply(uint8_t(0xA0 + 2 * i), {uint8_t(prom[i] >> 8), uint8_t(prom[i])});
        }
        // Queued results go first, one for each command, the reset included. With the queue empty,
        // 0x54 gets the temperature and other commands the pressure. The result is left at 0x00 as
        // three bytes, high byte first.
        on_command = [this](uint8_t command) {
            commands.push_back(command);
            uint32_t result = command == 0x54 ? 3869265 : 5240585;
            if (!next_results.empty()) {
                result = next_results.front();
                next_results.erase(next_results.begin());
            }
            reply(0x00, {uint8_t(result >> 16), uint8_t(result >> 8), uint8_t(result)});
        };
    }

    Bytes commands;
    std::vector<uint32_t> next_results;
};

struct ASP5033 : test::RegisterMap {
    ASP5033()
    {
        set(0x06, {0xFF, 0xCE, 0x00, 0x14, 0x80}); // -100 Pa, 20.5 degrees
        // Register 0x01 returns what was last written to 0xA4; writes elsewhere leave it as it
        // was.
        on_write = [this](uint8_t reg, uint8_t value) { (*this)[0x01] = reg == 0xA4 ? value : (*this)[0x01]; };
    }
};

TEST(PitotSensors, EachIsFoundReadAndMissedWhenItFallsSilent)
{
    // Counts of 4096 and 1024: a quarter and a half of the full scales.
    PlainChip quarter_scale({0x10, 0x00, 0x80, 0x00});
    PlainChip sdp3x(sdp3x_reply(50));
    MS5525 ms5525;
    ASP5033 asp5033;
    // Shifts the reading of type 1 alone, hence the -13 and -0.18 in its row.
    test::analog_in().board_volts = 5.2f;
    const struct {
        float type;
        sim::Chip& chip;
        uint8_t bus, address;
        double pressure_pa, temperature;
    } cases[] = {
        {1, quarter_scale, 2, 0x28, 4308.96 - 13, 50.05 - 0.18},
        {3, ms5525, 1, 0x77, -46279.7, 25.01},
        {4, ms5525, 1, 0x76, -46279.7, 25.01},
        {6, sdp3x, 1, 0x23, 50, 20},
        {7, quarter_scale, 1, 0x28, -777.6, 50.05},
        {9, quarter_scale, 1, 0x28, -1555.25, 50.05},
        {10, quarter_scale, 1, 0x28, -3110.5, 50.05},
        {11, quarter_scale, 1, 0x28, -4665.75, 50.05},
        {12, quarter_scale, 1, 0x28, -9331.5, 50.05},
        {15, asp5033, 1, 0x6D, -100, 20.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        test::attach_i2c(c.bus, c.address, c.chip);
        Bench bench({{"ARSPD_TYPE", c.type}});
        bench.run(300ms);
        EXPECT_TRUE(bench.airspeed.healthy());
        EXPECT_NEAR(bench.pressure_pa(), c.pressure_pa, 0.1);
        EXPECT_NEAR(bench.temperature(), c.temperature, 0.015);
        test::detach_i2c(c.bus, c.address);
        bench.run(200ms);
        EXPECT_FALSE(bench.airspeed.healthy());
    }
}

TEST(PitotSensors, ImpostorsAreRefused)
{
    // The two top bits hold the status, and 0x90 sets them to 10, for data already fetched. The
    // stuck chip has a good status, but its count is at the very top of the 14 bits.
    PlainChip stale({0x90, 0x00, 0x80, 0x00});
    PlainChip stuck({0x3F, 0xFF, 0x80, 0x00});
    PlainChip bad_crc(sdp3x_reply(50));
    // Byte 8 is the checksum of the scale, so the pressure and the temperature are still intact
    // and the driver has to check the third word too.
    bad_crc.reply[8] ^= 1;
    MS5525 sound, bad_prom;
    // The word was 0x8E32. One flipped bit must be enough for the checksum to fail.
    bad_prom.reply(0xA2, {0x8E, 0x33});
    test::RegisterMap blank;
    // The sound MS5525 is refused for its address alone: type 5 does not look at 0x76, where type
    // 4 finds the same chip.
    const struct {
        float type;
        sim::Chip& chip;
        uint8_t address;
    } cases[] = {{1, stale, 0x28}, {1, stuck, 0x28},   {3, bad_prom, 0x76}, {3, blank, 0x76},
                 {5, sound, 0x76}, {6, bad_crc, 0x21}, {15, blank, 0x6C}};
    test::remove_i2c_bus(0);
    for (const auto& c : cases) {
        test::attach_i2c(1, c.address, c.chip);
        Bench bench({{"ARSPD2_TYPE", c.type}});
        EXPECT_EQ(bench.texts.all(), Strings{"Airspeed 2 init failed"}) << c.type;
        EXPECT_EQ(bench.airspeed.get_num_sensors(), 0);
        test::detach_i2c(1, c.address);
    }
}

TEST(PitotSensors, MS4525DropsAPairOfReadsThatDisagree)
{
    int step = 255;
    bool second = true;
    test::FunctionChip chip([&](std::span<const uint8_t>, std::span<uint8_t> receive) {
        // Flips on reads and not on writes. It starts as true, so the first read of a pair gives
        // 0x1000 and the second adds the step.
        second ^= !receive.empty();
        const int count = 0x1000 + (second ? step : 0);
        const uint8_t reply[] = {uint8_t(count >> 8), uint8_t(count), 0x80, 0x00};
        std::copy_n(reply, receive.size(), receive.begin());
        return true;
    });
    test::attach_i2c(1, 0x28, chip);
    Bench bench({{"ARSPD_TYPE", 1}});
    bench.run(300ms);
    EXPECT_TRUE(bench.airspeed.healthy());
    // A difference of 255 still passes and 256 does not, which pins the limit down from both
    // sides.
    step = 256;
    bench.run(200ms);
    EXPECT_FALSE(bench.airspeed.healthy());
}

TEST(PitotSensors, MS5525RepeatsAnInterruptedConversionAndDistrustsItsResult)
{
    MS5525 chip;
    chip.next_results = {0, 0, 12345}; // for the reset, the first temperature and its repeat
    test::attach_i2c(1, 0x76, chip);
    Bench bench({{"ARSPD_TYPE", 3}});
    bench.run(200ms);
    // After the reset comes a temperature, which is repeated because its result was 0, and then
    // cycles of four pressures and one temperature. The reads of the calibration are not noted as
    // commands.
    EXPECT_EQ(Bytes(chip.commands.begin(), chip.commands.begin() + 13),
              (Bytes{0x1E, 0x54, 0x54, 0x44, 0x44, 0x44, 0x44, 0x54, 0x44, 0x44, 0x44, 0x44, 0x54}));
    for (const LogEntry& record : bench.log.all<AirspeedRecord>()) {
        // The 12345 that followed the repeat must not be used as a temperature, so records before
        // the next one are unhealthy. After that, -46279.7 less the offset of 10, with its sign
        // turned, is 46289.7.
        EXPECT_TRUE(record["H"] == 0 || std::abs(record["DiffPress"] - 46289.7) < 0.1) << record["DiffPress"];
    }
    EXPECT_TRUE(bench.airspeed.healthy());
}

TEST(PitotSensors, SDP3XNeedsNoOffsetAndIsRestartedWhenItStops)
{
    // The tubes are the wrong way round for order 0, yet the sensor stays healthy, since the
    // driver turns -50 Pa into 0. An exact 0 also shows that init() cleared the bench's offset of
    // 10.
    PlainChip chip(sdp3x_reply(-50));
    test::attach_i2c(1, 0x21, chip);
    Bench bench({{"ARSPD_TYPE", 6}, {"ARSPD_TUBE_ORDER", 0}});
    EXPECT_EQ(test::console().take_text(), "SDP31: Found on bus 1 address 0x21 scale=60\n");
    bench.run(200ms);
    EXPECT_TRUE(bench.airspeed.healthy());
    EXPECT_EQ(bench.record()["RawPress"], 0);

    // An empty reply makes reads fail. After 100 ms the chip has still been sent no more than the
    // stop and start from its setup; once 200 ms have passed without a sample, a start follows
    // without a stop.
    chip.reply.clear();
    bench.run(100ms);
    EXPECT_EQ(chip.sent, (std::vector<Bytes>{{0x3F, 0xF9}, {0x36, 0x15}}));
    bench.run(200ms);
    EXPECT_EQ(chip.sent.at(2), (Bytes{0x36, 0x15}));
}

} // namespace
