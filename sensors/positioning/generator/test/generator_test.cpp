/*
 * Runs the generator front end and its drivers against an in-memory serial port, two battery
 * monitors, a servo output and simulated time. Most tests feed sentences or packets to the port,
 * let time pass in steps of update() followed by a battery read, and then look at the batteries,
 * the arming refusal, the texts and the log. The last test works on a driver directly and reads
 * its status reports at a MAVLink peer.
 */
#include "sensors/positioning/generator/generator.h"

#include "core/serial_manager/serial_manager.h"
#include "gcs/wire.h"
#include "mavlink/messages/generator_status.h"
#include "sensors/positioning/battery/test/bench.h"
#include "sensors/positioning/generator/drivers/richenpower.h"
#include "sensors/positioning/generator/test/packets.h"
#include "tests/support/mavlink_peer.h"
#include "vehicle/servo/servo.h"
#include "vehicle/vehicle.h"

namespace {

using Strings = std::vector<std::string>;

// Supplies the overrides that QX_Vehicle asks for; the crash flag is the one answer that a test
// changes.
struct Vehicle : QX_Vehicle {
    bool set_mode(uint8_t, ModeReason) override { return false; }
    uint8_t get_mode() const override { return 0; }
    void reboot(bool) override {}
    bool is_crashed() const override { return crashed; }

    bool crashed = false;
};

/// A generator on serial port 2 and output 9, whose output is battery 1 and whose tank is battery 2.
class Generator : public testing::Test, public BatteryBench {
protected:
    // The low voltage of battery 2 starts at 12 so that a test can see it become 0.
    Generator() : BatteryBench({{"BATT_MONITOR", 17}, {"BATT2_MONITOR", 18}, {"BATT2_LOW_VOLT", 12}})
    {
        params.add("GEN_", generator);
        params.add("SERIAL", serial_manager);
        params.add("SERVO", servos);
        params.set({{"SERIAL2_PROTOCOL", 30}, {"SERIAL2_BAUD", 9}, {"SERVO9_FUNCTION", 42}});
        // Comes after SERVO9_FUNCTION is set, so that the outputs are enabled with that function
        // in place.
        SRV_Channels::enable_aux_servos();
    }

    // May be called again within a test: init() then replaces the driver, while the port, the
    // batteries and the front end carry on.
    void start(float type)
    {
        params.set("GEN_TYPE", type);
        generator.init();
    }

    void run(test::Duration duration)
    {
        // The 100 ms step matches the 10 Hz of update(). The packet goes in before update() and
        // the batteries are read after it, so one step can carry a value all the way through.
        test::run_for(duration, 100ms, [this] {
            if (engine) {
                port.feed(engine->bytes());
            }
            generator.update();
            battery.read();
        });
    }

    void receive(std::string_view sentence)
    {
        port.feed(sentence);
        // These two steps also count as elapsed time for consumption and timeouts.
        run(200ms);
    }

    // Empty when arming is allowed, otherwise the reason.
    std::string refusal() const
    {
        char text[50] = "";
        return generator.pre_arm_check(text, sizeof(text)) ? "" : text;
    }

    // Channels count from 0 here, so 8 is output 9.
    static uint16_t pulse_us() { return test::pwm().pulse_us(8); }

    Vehicle vehicle;
    QX_SerialManager serial_manager;
    SRV_Channels servos;
    QX_Generator generator;
    test::MemoryPort& port = test::serial(2);
    // While this is set, run() feeds one packet per step; while it is empty, the engine is silent.
    std::optional<RichenPowerPacket> engine;
};

TEST_F(Generator, RefusesArmingWhenItsSettingsCannotWork)
{
    EXPECT_EQ(refusal(), "");
    start(9);
    EXPECT_EQ(refusal(), "No backend driver");
    // Without a port for the protocol there is still a driver, so the refusal now comes from its
    // own check instead of the front end's.
    params.set("SERIAL2_PROTOCOL", -1);
    start(1);
    run(1s);
    EXPECT_EQ(texts.all(), Strings{"Generator: No serial port found"});
    EXPECT_EQ(refusal(), "Not healthy");
    EXPECT_FALSE(generator.run());
    // No init() follows, so the driver of type 1 is still there when the parameter says 0.
    params.set("GEN_TYPE", 0);
    EXPECT_EQ(refusal(), "Generator disabled, reboot reqired");
}

TEST_F(Generator, LargeFuelCellShowsAsABatteryAndATankFromItsFirstSentence)
{
    start(2);
    run(4s);
    EXPECT_EQ(port.baud, 9600u);
    EXPECT_FALSE(battery.healthy(0));

    // The fifth term gives the current: 245 over 24.5 V is 10 A, with the sign turned round. The
    // first term gives the tank level, 50 % here, and 400 further down is held at 100 %.
    receive("<152.5,24.5,100,50,-245,1,0>\r\n");
    EXPECT_EQ(battery.voltage(0), 24.5f);
    EXPECT_EQ(amps(), 10);
    // Consumption needs two sentences to span a time, so the first adds nothing.
    EXPECT_EQ(mah(), 0);
    EXPECT_EQ(percent(1), 50);
    EXPECT_EQ(params.get("BATT2_LOW_VOLT"), 0);
    EXPECT_EQ(refusal(), "Status not running");

    // With the 200 ms of the previous receive() the sentences are 3.6 s apart: 36 ampere-seconds
    // are 10 mAh, which at 24.5 V are 0.245 Wh.
    run(3400ms);
    receive("<400,24.5,100,50,-245,2,0>");
    EXPECT_FLOAT_EQ(mah(), 10); // 10 A for 3.6 s
    EXPECT_FLOAT_EQ(wh(), 0.245f);
    EXPECT_EQ(percent(1), 100);
    EXPECT_EQ(refusal(), "");
    EXPECT_EQ(log.all("IE24").back()["SPMPWR"], 50);
    EXPECT_EQ(log.all("IE24").back()["POUT"], 100);

    // One term too few, one too many, far too many, no opening bracket, an overlong term and a
    // second opening bracket midway. Each offers 9 V or less, so taking one in would move the
    // voltage away from 24.5.
    for (const char* bad : {"<300,9,1,1,1,2>", "<300,9,1,1,1,2,0,0>", "<300,9,1,1,1,2,0,0,0,0,0>", "300,9,1,1,1,2,0>",
                            "<300,9.00000000000,1,1,1,2,0>", "<300,9,1<1,1,2,0>"}) {
        receive(bad);
        EXPECT_EQ(battery.voltage(0), 24.5f) << bad;
    }
    run(10s);
    EXPECT_FALSE(battery.healthy(0) || battery.healthy(1));
    EXPECT_EQ(texts.all(), (Strings{"Generator: Ready", "Generator: Running", "Generator: Not healthy"}));
}

TEST_F(Generator, SmallFuelCellTakesOnlyPlausiblePercentages)
{
    start(1);
    // This cell reports percentages: 80 becomes a fuel level of 0.8, and 65 becomes 100 - 65 = 35
    // consumed. The voltage reads a constant 1.
    receive("<80,65,2,0x00000003>");
    for (const char* bad : {"<101,10,2,0>", "<80,-1,2,0>", "<80,10,2>"}) {
        receive(bad);
    }
    EXPECT_EQ(battery.voltage(0), 1);
    EXPECT_EQ(mah(), 35);
    EXPECT_FLOAT_EQ(generator.readings().fuel_remaining, 0.8f);
}

TEST_F(Generator, FuelCellsTakeNoSentenceWithATermThatIsNotANumber)
{
    // Each garbled sentence spoils one term. Many also differ from the sound one in a good term,
    // such as 300 for 152.5, so that a sentence taken in part would show.
    const struct {
        float type;
        const char* sound;
        std::vector<const char*> garbled;
    } cells[] = {
        {2,
         "<152.5,24.5,100,50,-245,1,0>",
         {"<nan,24.5,100,50,-245,1,0>", "<300,nan,100,50,-245,1,0>", "<300,,100,50,-245,1,0>",
          "<300,24.5 ,100,50,-245,1,0>", "<300,24.5,1e9,50,-245,1,0>", "<300,24.5,100,abc,-245,1,0>",
          "<300,24.5,100,50,-inf,1,0>", "<300,24.5,100,50,-245,2.0,0>", "<300,24.5,100,50,-245,1,x>",
          "<300,24.5,100,50,-245,1,-1>"}},
        {1,
         "<80,65,1,0x18>",
         {"<nan,65,2,0x18>", "<80,,1,0x18>", "<8x,65,1,0x18>", "<80,65,2.5,0x18>", "<80,65,1,zz>", "<80,65,1,-18>"}},
    };
    for (const auto& [type, sound, garbled] : cells) {
        start(type);
        // Includes the failsafe level and the refusal, so that a changed error code or run state
        // is noticed as well as a changed reading.
        const auto shown = [this] {
            const QX_Generator::Readings& readings = generator.readings();
            return testing::PrintToString(std::tuple(readings.voltage, readings.current_amps, readings.fuel_remaining,
                                                     readings.consumed_mah, int(generator.update_failsafes()),
                                                     refusal()));
        };
        receive(sound);
        const std::string after_sound = shown();
        // Thirty sentences at 200 ms make 6 s without a sound one. Only the first pass through the
        // list, at most 2 s, is compared, because later the cell is expected to turn unhealthy and
        // its refusal changes.
        for (int i = 0; i < 30; i++) {
            const char* sentence = garbled[i % garbled.size()];
            receive(sentence);
            if (i < int(garbled.size())) {
                EXPECT_EQ(shown(), after_sound) << sentence;
            }
        }
        EXPECT_EQ(refusal(), "Not healthy") << "garbled sentences must not keep a silent cell healthy";
    }
}

TEST_F(Generator, FuelCellErrorCodesSetTheFailsafeLevel)
{
    // Type 1 sends its code in hexadecimal, so 18 is reported as 0x18, while type 2 sends decimal.
    // For type 2 the level rises from LOW at 31 to CRITICAL at 32.
    const struct {
        float type;
        const char* sentence;
        BattFailsafeLevel level;
        std::string text;
    } cases[] = {
        {1, "<80,65,2,7>", BattFailsafeLevel::NONE, ""},
        {2, "<300,24,1,1,1,2,12>", BattFailsafeLevel::NONE, ""},
        {1, "<80,65,2,18>", BattFailsafeLevel::LOW, "Fuel cell err code <0x18>"},
        {2, "<300,24,1,1,1,2,31>", BattFailsafeLevel::LOW, "Fuel cell err code <31>"},
        {1, "<80,65,2,80000008>", BattFailsafeLevel::CRITICAL, "Fuel cell err code <0x80000008>"},
        {2, "<300,24,1,1,1,2,32>", BattFailsafeLevel::CRITICAL, "Fuel cell err code <32>"},
    };
    hal.util->set_soft_armed(true);
    for (const auto& c : cases) {
        texts.clear();
        start(c.type);
        receive(c.sentence);
        EXPECT_EQ(generator.update_failsafes(), c.level) << c.sentence;
        EXPECT_EQ(refusal(), c.text);
        // Two updates run in each receive(), yet the error is announced once.
        EXPECT_EQ(texts.count("Fuel cell"), c.text.empty() ? 0u : 1u);
    }
    // Four cases call for a failsafe, but a level that has already acted does not act again when
    // the driver is restarted.
    EXPECT_EQ(actions, (Strings{"low 0", "critical 0"}));
}

TEST_F(Generator, EngineWarmsUpBeforeItRunsAndIdlesBeforeItStops)
{
    start(3);
    run(1s);
    EXPECT_FALSE(generator.healthy());
    // An engine that has not sent a packet yet is unhealthy but does not block arming; silence
    // after a first packet does, as the next test shows.
    EXPECT_EQ(refusal(), "");
    engine.emplace();
    run(200ms);
    // The output is 1200 to stop, 1500 to idle and 1900 to run.
    EXPECT_EQ(pulse_us(), 1200);
    EXPECT_EQ(refusal(), "requested state is not RUN");

    // At 10000 rpm the heat is 2e6 (1 - exp(-t / 200 s)), which is enough after 24.7 s.
    EXPECT_TRUE(generator.run());
    // Together with the 200 ms before it this is 12 s of heat: 2e6 times 0.058 is about 116000,
    // half of the 232000 or so reached after 24.7 s.
    run(11800ms);
    EXPECT_EQ(refusal(), "Generator warming up (50%)");
    run(12500ms);
    EXPECT_EQ(pulse_us(), 1500);
    run(500ms);
    EXPECT_EQ(pulse_us(), 1900);
    // The output already asks for running, but the packets still report mode 0, and it is the
    // reported mode that counts.
    EXPECT_EQ(refusal(), "not running");
    engine->mode = 1;
    run(100ms);
    EXPECT_EQ(refusal(), "");

    hal.util->set_soft_armed(true);
    // A crash is ignored while armed and acted on after disarming, when the output passes through
    // idle before it stops.
    vehicle.crashed = true;
    run(3s);
    EXPECT_EQ(pulse_us(), 1900);
    hal.util->set_soft_armed(false);
    run(3s);
    engine->mode = 0;
    run(1s);
    EXPECT_EQ(pulse_us(), 1500);
    run(300ms);
    EXPECT_EQ(pulse_us(), 1200);

    // The crash flag is still set, so this shows that the crash stops the engine once and a later
    // command is obeyed.
    generator.idle();
    run(100ms);
    EXPECT_EQ(pulse_us(), 1500);
    EXPECT_EQ(texts.all(), (Strings{"RichenPower: protocol 1.2.3", "Crash; stopping generator"}));
}

TEST_F(Generator, EnginePacketsAreFoundAmongDamagedOnes)
{
    start(3);
    // Byte 1 is in the header, 9 in the summed words, 67 in the checksum, and 68 and 69 in the
    // trailer.
    for (const size_t damaged : {1, 9, 67, 68, 69}) {
        test::Bytes bytes = RichenPowerPacket{}.bytes();
        bytes[damaged] ^= 0x10;
        port.feed(bytes);
    }
    // A bare packet start stays behind, and the good packet that follows must still be found.
    port.feed({0xAA, 0x55, 0x01});
    run(2s);
    EXPECT_FALSE(generator.healthy());

    const test::Bytes good = RichenPowerPacket{.rpm = 7000}.bytes();
    // Splits the packet over several updates, so the driver has to keep the first part between
    // calls.
    port.feed(std::span(good).first(30));
    run(300ms);
    port.feed(std::span(good).subspan(30));
    run(500ms);
    EXPECT_EQ(battery.voltage(0), 48.25f);
    EXPECT_EQ(amps(), 12.5f);
    ASSERT_EQ(log.all("GEN").size(), 1u);
    // 2 h 3 min 4 s are 7200 + 180 + 4 = 7384 s.
    EXPECT_EQ(log.all("GEN")[0]["runTime"], 7384);
    EXPECT_EQ(log.all("GEN")[0]["rpm"], 7000);

    run(2s);
    EXPECT_FALSE(battery.healthy(0));
    EXPECT_EQ(generator.readings().rpm, 0);
    EXPECT_TRUE(refusal().starts_with("no messages in 2")) << refusal();
    engine.emplace();
    params.set("SERVO9_FUNCTION", 0);
    SRV_Channels::enable_aux_servos();
    run(100ms);
    // The protocol is announced again once packets return after the silence.
    EXPECT_EQ(texts.count("RichenPower: protocol"), 2u);
    EXPECT_EQ(refusal(), "need a servo output channel");
}

TEST_F(Generator, EngineStateAndErrorsReachTheOperator)
{
    // When several error bits are set, the highest one names the refusal: 0x03 gives bit 1, and
    // 0x210 gives bit 9, which has no name.
    const struct {
        RichenPowerPacket packet;
        uint64_t flags;
        const char* refusal;
    } cases[] = {
        {{.rpm = 0, .mode = 1}, 1, "Generator warming up (0%)"},
        {{.mode = 4, .errors = 0x01}, 1, "error: MaintenanceRequired"},
        {{.mode = 0, .errors = 0x03}, 0x200000 | 0x80000, "error: StartDisabled"},
        {{.mode = 1, .errors = 0x0C}, 4 | 0x8000 | 0x10, "error: LowVoltageOutput"},
        {{.mode = 3, .errors = 0x210}, 12 | 0x40000, "unknown error: 1U<<9"},
        {{.mode = 7, .errors = 0x04}, 0x8000, "error: Overload"},
    };
    mavlink_wire(MAVLINK_COMM_1).open(test::serial(1));
    test::MavlinkPeer ground(test::serial(1), 255, 190);
    QX_Generator_RichenPower driver(generator);
    driver.init();
    // Without this request the refusal would be about the requested state instead of the mode or
    // the error.
    driver.run();
    // Nothing has been received yet, so nothing may be sent; the count of one report in the first
    // case would catch it.
    driver.send_generator_status(MAVLINK_COMM_1);
    for (const auto& c : cases) {
        port.feed(c.packet.bytes());
        driver.update();
        driver.send_generator_status(MAVLINK_COMM_1);
        const auto reports = ground.take<mavlink_generator_status_t>();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].status, c.flags);
        EXPECT_EQ(reports[0].time_until_maintenance, 5000);
        EXPECT_EQ(driver.healthy(), c.packet.errors == 0);
        char text[50] = "";
        EXPECT_FALSE(driver.pre_arm_check(text, sizeof(text)));
        EXPECT_STREQ(text, c.refusal);
    }
}

} // namespace
