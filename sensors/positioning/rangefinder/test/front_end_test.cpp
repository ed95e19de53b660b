/*
 * Checks the front end as a consumer sees it, mostly with sensors fed by messages, an analogue
 * voltage or timed pulses. A test sets parameters on a Bench, feeds an input, and compares the
 * status and distance after an update, since new input shows only then. Time is simulated and
 * moves when a helper runs it, so lapses are checked to the millisecond. Stored parameters outlive
 * the Bench that saved them, which the storage tests depend on.
 */
#include "accessories/telemetry/msp/sensor_data.h"
#include "mavlink/message.h"
#include "mavlink/messages/distance_sensor.h"
#include "sensors/positioning/rangefinder/drivers/pwm.h"
#include "sensors/positioning/rangefinder/log_records.h"
#include "sensors/positioning/rangefinder/test/bench.h"
#include "tests/support/captured_log.h"
#include "tests/support/pins.h"

namespace {

constexpr int ANALOG = 1, MAVLINK = 10, PWM = 22, HC_SR04 = 30, MSP_FED = 32;

// Feeds one message and updates without letting time pass. Limits of 0 do not narrow the
// configured range, and orientation 25 is MAVLink's number for facing down.
Seen report(Bench& bench, uint16_t distance_cm, uint16_t min_cm = 0, uint16_t max_cm = 0, uint8_t orientation = 25)
{
    bench.rangefinder.handle_msg(mavlink::as_received(mavlink_distance_sensor_t{.min_distance = min_cm,
                                                                                .max_distance = max_cm,
                                                                                .current_distance = distance_cm,
                                                                                .type = MAV_DISTANCE_SENSOR_RADAR,
                                                                                .orientation = orientation}));
    return bench.poll(0ms);
}

// The reason is copied into the returned string before the local buffer goes away.
std::string prearm_failure(const Bench& bench)
{
    char reason[50] = {};
    return bench.rangefinder.prearm_healthy(reason, sizeof(reason)) ? "none" : reason;
}

// Serial ports go to the serial sensors in turn, not by sensor number: sensor 3 gets the second
// port because sensor 2 has no type, and none is left for A. The first driver reads inches, so 100
// becomes 254 cm. The count of 3 includes the gap at sensor 2.
TEST(RangeFinders, TakeTheSerialPortsInOrderAndNameTheOneThatIsMissing)
{
    Bench bench(13, {{"RNGFND3_TYPE", 8}, {"RNGFND3_ORIENT", 0}, {"RNGFNDA_TYPE", 23}});
    bench.port(0).feed("R0100\r");
    bench.port(1).feed("3.00\r");
    bench.poll();
    EXPECT_EQ(bench.rangefinder.num_sensors(), 3);
    EXPECT_EQ(bench.rangefinder.get_backend(0)->distance_cm(), 254);
    EXPECT_EQ(bench.rangefinder.get_backend(1), nullptr);
    EXPECT_EQ(bench.rangefinder.get_backend(2)->distance_cm(), 300);
    EXPECT_EQ(prearm_failure(bench), "Rangefinder A was not detected");

    bench.params.set("RNGFNDA_TYPE", 0);
    EXPECT_EQ(prearm_failure(bench), "none");
    bench.params.set("RNGFND2_TYPE", MAVLINK);
    bench.start();
    EXPECT_EQ(prearm_failure(bench), "Rangefinder 2 was not detected") << "drivers are chosen only once";
}

TEST(RangeFinders, TypesThatLackTheirPinOrAddressGetNoDriver)
{
    for (const int type : {ANALOG, 4, 7, 14, 24, HC_SR04, 33, -1}) {
        EXPECT_EQ(prearm_failure(Bench(type)), "Rangefinder 1 was not detected") << type;
    }
}

// All three sensors take every report. At 500 cm both downward ones are good and the first wins;
// at 3000 neither is, and again the first is used; at 1000 only the third, which reaches 2000, is
// good. The loop must end on 1000, since the checks after it expect the third sensor's settings.
TEST(RangeFinders, AGoodSensorHidesABrokenOneThatFacesTheSameWay)
{
    Bench bench;
    bench.params.set({{"RNGFND1_TYPE", MAVLINK},
                      {"RNGFND2_TYPE", MAVLINK},
                      {"RNGFND3_TYPE", MAVLINK},
                      {"RNGFND3_MAX_CM", 2000},
                      {"RNGFND3_GNDCLEAR", -5},
                      {"RNGFND3_POS_Z", 0.25}});
    bench.params.save("RNGFND1_ORIENT", 0);
    bench.start();
    const RangeFinder& sensors = bench.rangefinder;

    for (const auto& [distance_cm, instance] : {std::pair(500, 1), {3000, 1}, {1000, 2}}) {
        report(bench, distance_cm);
        EXPECT_EQ(sensors.find_instance(DOWN), sensors.get_backend(instance)) << distance_cm;
    }
    EXPECT_EQ(sensors.max_distance_cm_orient(DOWN), 2000);
    EXPECT_EQ(sensors.ground_clearance_cm_orient(DOWN), -5);
    EXPECT_EQ(sensors.get_pos_offset_orient(DOWN).z, 0.25f);

    // Sensor 1 faces forward but took the same 1000 cm, which is beyond its 700.
    EXPECT_EQ(sensors.status_orient(Rotation::NONE), Status::OutOfRangeHigh);
    EXPECT_FALSE(sensors.has_orientation(Rotation::PITCH_90));
    EXPECT_EQ(sensors.status_orient(Rotation::PITCH_90), Status::NotConnected);
    EXPECT_EQ(sensors.distance_cm_orient(Rotation::PITCH_90), 0);
}

// The readings alternate between 20 and 700 cm, the two ends of the default range, which both
// still count as good. The count stops at 10.
TEST(RangeFinders, CountGoodReadingsUntilOneIsOutOfRangeOrTheSensorIsSwitchedOff)
{
    Bench bench(MAVLINK);
    const QX_RangeFinder_Backend& sensor = *bench.rangefinder.get_backend(0);
    EXPECT_EQ(sensor.status(), Status::NotConnected);

    for (int count = 1; count <= 11; count++) {
        EXPECT_EQ(report(bench, count % 2 ? 20 : 700).status, Status::Good);
        EXPECT_EQ(sensor.range_valid_count(), std::min(count, 10));
    }
    EXPECT_EQ(report(bench, 701), too_far(701));
    EXPECT_EQ(sensor.range_valid_count(), 0);
    EXPECT_TRUE(sensor.has_data());
    EXPECT_EQ(report(bench, 19), too_near(19));
    // As a signed 16-bit number 40000 is -25536, hence too near, while the published distance
    // keeps its unsigned form.
    EXPECT_EQ(report(bench, 40000), too_near(40000));

    report(bench, 100);
    bench.params.set("RNGFND1_TYPE", 0);
    // Status and type follow the parameter at once; the count and has_data are checked only after
    // the next update.
    EXPECT_EQ(sensor.status(), Status::NotConnected);
    EXPECT_EQ(sensor.get_mav_distance_sensor_type(), MAV_DISTANCE_SENSOR_UNKNOWN);
    bench.poll();
    EXPECT_EQ(sensor.range_valid_count(), 0);
    EXPECT_FALSE(sensor.has_data());
}

// The argument of set_log_bit is a mask, not a position: 2 matches a bitmask of 2 but not of 1. So
// only the 300 cm report is logged, under the zero-based instance 1.
TEST(RangeFinders, LogOnlyOnceGivenABitThatIsSet)
{
    CapturedLog log;
    Bench bench(0, {{"RNGFND2_TYPE", MAVLINK}});
    report(bench, 100);
    log.bitmask = 1;
    bench.rangefinder.set_log_bit(2);
    report(bench, 200);
    log.bitmask = 2;
    report(bench, 300);

    const auto records = log.all<RangeFinderRecord>();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ((std::array{records[0]["Instance"], records[0]["Dist"], records[0]["Stat"], records[0]["Orient"]}),
              (std::array<double, 4>{1, 300, 4, 25}));
}

TEST(RangeFinders, ADriversOwnParametersAppearWithItAndAreLoaded)
{
    {
        // Only the stored value survives this scope. The next Bench does not know the parameter
        // until its start has created the driver that owns it.
        Bench bench(0, {{"RNGFND5_TYPE", 18}});
        bench.params.save("RNGFND5_WSP_FRQ", 100);
    }
    Bench bench;
    EXPECT_ANY_THROW(bench.params.get("RNGFND5_WSP_FRQ"));
    bench.params.set("RNGFND5_TYPE", 18);
    bench.start();
    EXPECT_EQ(bench.params.get("RNGFND5_WSP_FRQ"), 100);
    EXPECT_EQ(bench.params.get("RNGFND5_WSP_THR"), -1);
}

/// Part of the layout that earlier firmware stored.
struct FormerLayout {
    QX_HAS_PARAMS(FormerLayout);
    QX_ParamInt8 type, second_type, second_orientation;
    QX_ParamInt16 max_cm, power_range;
    QX_ParamFloat second_scaling;
    QX_ParamVector3f position;
};

// Second-sensor names begin with the digit, so that "RNGFND" and "2_TYPE" join to RNGFND2_TYPE.
// There is one power range for both sensors.
QX_PARAM_TABLE(FormerLayout) = {
    QX_PARAM(0, "_TYPE", type, 0).keep_index_zero(), QX_PARAM(6, "_MAX_CM", max_cm, 0),
    QX_PARAM(10, "_PWRRNG", power_range, 0),         QX_PARAM(12, "2_TYPE", second_type, 0),
    QX_PARAM(14, "2_SCALING", second_scaling, 0),    QX_PARAM(49, "_POS", position, 0),
    QX_PARAM(54, "2_ORIENT", second_orientation, 0), QX_PARAM_END,
};

// Uses the same key, 35, under which Bench registers the rangefinder, so the values lie where the
// new layout will look for them.
void store_former_layout(test::Params::Settings settings)
{
    FormerLayout former;
    test::Params params;
    params.add("RNGFND", former, 35);
    for (const auto& [name, value] : settings) {
        params.save(name, value);
    }
}

// The single power range of 40 must reach both sensors, and each converted value must be stored as
// well as set, or it would be lost at the next start.
TEST(RangeFinders, TakeOverTheFormerLayoutsSettings)
{
    store_former_layout({{"RNGFND_TYPE", 23},
                         {"RNGFND_MAX_CM", 5000},
                         {"RNGFND_PWRRNG", 40},
                         {"RNGFND_POS_Y", 0.5},
                         {"RNGFND2_TYPE", MAVLINK},
                         {"RNGFND2_SCALING", 1.5},
                         {"RNGFND2_ORIENT", 24}});
    Bench bench;
    bench.params.load();
    bench.start();
    for (const auto& [name, value] : test::Params::Settings{{"RNGFND1_TYPE", 23},
                                                            {"RNGFND1_MAX_CM", 5000},
                                                            {"RNGFND1_PWRRNG", 40},
                                                            {"RNGFND1_POS_Y", 0.5},
                                                            {"RNGFND2_TYPE", MAVLINK},
                                                            {"RNGFND2_SCALING", 1.5},
                                                            {"RNGFND2_PWRRNG", 40},
                                                            {"RNGFND2_ORIENT", 24}}) {
        EXPECT_EQ(bench.params.get(name), value) << name;
        EXPECT_TRUE(bench.params.stored(name)) << name;
    }
}

TEST(RangeFinders, ConvertOnlyOnce)
{
    // This temporary starts up and is gone again. Its start counts as the one conversion although
    // there was nothing to convert, so the 5000 stored afterwards is ignored and the default of
    // 700 stays.
    Bench{0};
    store_former_layout({{"RNGFND_MAX_CM", 5000}});
    EXPECT_EQ(Bench(0).params.get("RNGFND1_MAX_CM"), 700);
}

// The higher minimum and the lower maximum apply. With 20 to 700 configured, a message range of 30
// to 120 makes 150 too far and 25 too near, while 5 to 65535 leaves 20 to 700 in force.
TEST(MavlinkRangeFinder, IsJudgedByTheNarrowerRangeAndLapsesAfterHalfASecond)
{
    Bench bench(MAVLINK);
    EXPECT_EQ(report(bench, 150, 0, 0, 0).status, Status::NoData) << "only a sensor that faces down counts";
    EXPECT_EQ(report(bench, 150, 30, 120), too_far(150));
    EXPECT_EQ(report(bench, 25, 30, 120), too_near(25));
    EXPECT_EQ(report(bench, 15, 5, 65535), too_near(15));
    EXPECT_EQ(report(bench, 650, 5, 65535), good(650));
    EXPECT_EQ(bench.rangefinder.get_backend(0)->get_mav_distance_sensor_type(), MAV_DISTANCE_SENSOR_RADAR);

    EXPECT_EQ(bench.poll(500ms), good(650));
    EXPECT_EQ(bench.poll(1ms), (Seen{Status::NoData, 0}));
}

// Millimetres are cut towards zero, then limited to a signed 16-bit range: -25 mm gives -2 cm,
// published as 65534, and -650000 mm stops at -32768, published as 32768.
TEST(MspRangeFinder, TakesSignedMillimetres)
{
    Bench bench(MSP_FED);
    for (const auto& [mm, expected] :
         {std::pair(1239, good(123)), {-25, too_near(65534)}, {660'000, too_far(32767)}, {-650'000, too_near(32768)}}) {
        bench.rangefinder.handle_msp({.distance_mm = mm});
        EXPECT_EQ(bench.poll(), expected) << mm;
    }
    // The last poll already waited 50 ms after its message, so this makes 501 ms, just past the
    // half second.
    EXPECT_EQ(bench.poll(451ms), (Seen{Status::NoData, 0}));
}

// Function 0 is (volts - offset) * scaling in metres, 1 is (offset - volts) * scaling, and 2 is
// scaling / (volts - offset): 3 / (2 - 0.5) gives 200 cm, held to MAX_CM where that is 150.
// Negative results, a divisor of zero and the unknown function 3 all give 0, and 660 m is limited
// to 32767 cm.
TEST(AnalogRangeFinder, FollowsItsFunction)
{
    const struct {
        float function, scaling, offset, max_cm, volts;
        Seen expected;
    } cases[] = {
        {0, 3, 0, 700, 1.5, good(450)},     {0, 3, 2, 700, 1.5, too_near(0)}, {0, 440, 0, 700, 1.5, too_far(32767)},
        {1, 3, 2, 700, 1.5, good(150)},     {2, 3, 0.5, 700, 2, good(200)},   {2, 3, 0.5, 150, 2, good(150)},
        {2, 3, 0.3, 700, 0.3, too_near(0)}, {3, 3, 0, 700, 1.5, too_near(0)},
    };
    for (const auto& [function, scaling, offset, max_cm, volts, expected] : cases) {
        Bench bench(ANALOG, {{"RNGFND1_PIN", 2},
                             {"RNGFND1_FUNCTION", function},
                             {"RNGFND1_SCALING", scaling},
                             {"RNGFND1_OFFSET", offset},
                             {"RNGFND1_MAX_CM", max_cm}});
        test::analog_in().set_voltage(2, volts);
        EXPECT_EQ(bench.poll(), expected) << "function " << function;
        EXPECT_EQ(bench.rangefinder.get_backend(0)->voltage_mv(), volts * 1000);
    }

    test::analog_in().free_channels = 0;
    Bench without_channel(ANALOG, {{"RNGFND1_PIN", 2}, {"RNGFND1_FUNCTION", 1}, {"RNGFND1_OFFSET", 1}});
    EXPECT_EQ(without_channel.poll().status, Status::NotConnected);
}

constexpr uint8_t PULSE_PIN = 5, STOP_PIN = 6;

// Time has to run between the two edges, because the drivers measure the pulse by it.
void pulse(int width_us)
{
    test::gpio().set_level(PULSE_PIN, true);
    test::run_for(width_us * 1us);
    test::gpio().set_level(PULSE_PIN, false);
}

// Ten microseconds make a centimetre, so pulses of 1000 and 1468 average to 1234 us, or 123 cm.
// This is cut to whole centimetres before the offset is added: 123 + 10.9 gives 133, where 123.4 +
// 10.9 would give 134.
TEST(PwmRangeFinder, AveragesPulsesAndAddsItsOffset)
{
    Bench bench(PWM, {{"RNGFND1_PIN", PULSE_PIN}});
    bench.poll();
    pulse(1000);
    pulse(1468);
    EXPECT_EQ(bench.poll(), good(123));

    for (const auto& [offset, expected] :
         {std::pair(-200.0f, too_near(0)), {65536, too_far(32767)}, {10.9f, good(133)}}) {
        bench.params.set("RNGFND1_OFFSET", offset);
        pulse(1234);
        EXPECT_EQ(bench.poll(), expected) << offset;
    }
    EXPECT_EQ(bench.poll(200ms), good(133));
    EXPECT_EQ(bench.poll(1ms).status, Status::NoData);
}

// The sensor is built directly because it keeps a reference to height_m, which the test then
// changes. In each round the first update sets the stop pin for the new height and the second
// collects the pulse. Exactly 10 m still counts as awake, and a pulse that arrives during sleep is
// dropped.
TEST(PwmRangeFinder, SleepsWhileTheBottomIsFarAway)
{
    RangeFinder::RangeFinder_State state;
    QX_RangeFinder_Params params;
    params.pin.set(PULSE_PIN);
    params.stop_pin.set(STOP_PIN);
    params.power_save_height_m.set(10);
    float height_m = 0;
    QX_RangeFinder_PWM sensor(state, params, height_m);
    test::run_for(1s);

    for (const float next_height_m : {10.0f, 10.5f, 9.0f}) {
        height_m = next_height_m;
        sensor.update();
        pulse(2000);
        sensor.update();
        const bool awake = height_m <= 10;
        EXPECT_EQ(test::gpio().level(STOP_PIN), awake);
        EXPECT_EQ((Seen{state.status, state.distance_cm}), awake ? good(200) : (Seen{Status::NoData, 0}));
    }
    EXPECT_EQ(test::gpio().mode(STOP_PIN), HAL_GPIO_OUTPUT);
}

TEST(HcSr04, PingsAndHoldsItsDistanceThroughFiveGlitches)
{
    // Static, since a handler passed as a plain function pointer cannot capture a local variable.
    static int pings = 0;
    test::gpio().attach_interrupt(
        STOP_PIN, +[] { pings++; }, QX_HAL::GPIO::INTERRUPT_FALLING);
    Bench bench(HC_SR04, {{"RNGFND1_PIN", PULSE_PIN}, {"RNGFND1_STOP_PIN", STOP_PIN}});
    bench.run(500ms);
    EXPECT_EQ(pings, 5);

    // An echo lasts 58 us per cm. A step of 50 cm passes, but one of 100 is held back, and 101
    // ends that glitch. Five echoes at 300 are then ignored and the sixth is believed. Having just
    // given in, the filter also takes 500 at once; the repeated 500 settles it, so 100 is held
    // back again.
    const std::pair<int, int> echoes[] = {{50, 50},   {100, 100}, {200, 100}, {101, 101}, {300, 101},
                                          {300, 101}, {300, 101}, {300, 101}, {300, 101}, {300, 300},
                                          {500, 500}, {500, 500}, {100, 500}};
    for (const auto& [echo_cm, expected_cm] : echoes) {
        pulse(echo_cm * 58);
        EXPECT_EQ(bench.poll(), good(expected_cm)) << echo_cm;
    }
    EXPECT_EQ(bench.poll(1001ms), too_near(0));
}

// Even after two seconds of silence, which would otherwise make the HC-SR04 read as too near, the
// status must stay NotConnected.
TEST(PulseRangeFinders, StayUnconnectedWithoutPinInterrupts)
{
    test::gpio().interrupts_supported = false;
    for (const int type : {PWM, HC_SR04}) {
        EXPECT_EQ(Bench(type, {{"RNGFND1_PIN", PULSE_PIN}, {"RNGFND1_STOP_PIN", STOP_PIN}}).run(2s), Seen{}) << type;
    }
}

} // namespace
