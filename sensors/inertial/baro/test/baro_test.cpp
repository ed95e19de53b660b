/*
 * Tests the barometer frontend and its drivers, first on a simulated board and then with messages
 * alone. The Depth fixture expects an air sensor in the hull as instance 0 and a water sensor as
 * instance 1, which boot() makes primary. After boot(), tests change the depth, parameters or
 * sensor state and call run(), which repeats the update loop so that filters and timeouts can act.
 * Altitude is positive upwards, so depths appear as negative numbers.
 */
#include "accessories/telemetry/msp/sensor_data.h"
#include "platform/hal/hal.h"
#include "platform/hal/util.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/baro/drivers/message_fed.h"
#include "sensors/inertial/baro/log_records.h"
#include "sensors/positioning/external_ahrs/sensor_data.h"
#include "tests/support/captured_log.h"
#include "tests/support/params.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"
#include "tests/support/simulated_board.h"
#include "tests/support/status_texts.h"

#include <gtest/gtest.h>

namespace {

constexpr uint8_t AIR = 0;
constexpr uint8_t WATER = 1;

/// The barometers on the simulated board, driven as the vehicle drives them.
class Depth : public testing::Test {
protected:
    // Holding the hull keeps it where a test places it; a test that wants it to move has to
    // release it. The calibration is the kind that does not save its reference.
    void boot()
    {
        board.hull().set_held(true);
        baro.init();
        baro.calibrate(false);
        baro.set_primary_baro(WATER);
    }

    void run(test::Duration duration)
    {
        test::run_for(duration, 100ms, [&] {
            baro.update();
            // The reference may be adjusted only above the surface, judged by the reading just
            // updated; under water it would absorb the depth.
            if (baro.above_surface()) {
                baro.update_calibration();
            }
        });
    }

    void go_to(double depth_m)
    {
        board.hull().place({0, 0, depth_m});
        run(300ms);
    }

    test::SimulatedBoard board;
    test::StatusTexts texts;
    QX_Baro baro;
    test::Params params{"BARO", baro};
};

TEST_F(Depth, BothSensorsAreFoundOnceAndFollowTheSimulation)
{
    // Asks for extra probing, which must not register a sensor twice, and stores a ground
    // temperature of 40 that must give way to the measured 25.
    params.set({{"BARO_PROBE_EXT", 1 << 8 | 1 << 9 | 1 << 4}, {"BARO_GND_TEMP", 40}});
    EXPECT_FALSE(baro.all_healthy());
    boot();

    ASSERT_EQ(baro.num_instances(), 2);
    EXPECT_EQ(params.get("BARO1_DEVID"), 0x037609);
    EXPECT_EQ(params.get("BARO2_DEVID"), 0x0B7631);
    EXPECT_EQ(baro.get_type(AIR), QX_Baro::BARO_TYPE_AIR);
    EXPECT_EQ(baro.get_type(WATER), QX_Baro::BARO_TYPE_WATER);
    EXPECT_TRUE(test::console().take_text().starts_with("MS5837 found on bus 6 address 0x76\n"));
    EXPECT_EQ(texts.all(), (std::vector<std::string>{"Calibrating barometer", "Barometer 1 calibration complete",
                                                     "Barometer 2 calibration complete"}));
    EXPECT_NEAR(baro.get_ground_temperature(), 25, 0.05);

    run(300ms);
    board.world.enclosure_pressure_pa -= 1200; // in air of 12 degrees, 12.1 Pa are a metre
    board.world.enclosure_temperature_c = 36.5;
    params.set("BARO_GND_TEMP", 12);
    go_to(25);
    EXPECT_TRUE(baro.all_healthy());
    // A metre of the simulated water weighs 9806.65 Pa but is reckoned as 9800 Pa, so 25 m reads
    // as 25.017 m.
    EXPECT_NEAR(baro.get_altitude(), -25 * 9806.65 / 9800, 0.01);
    EXPECT_NEAR(baro.get_temperature(), 12, 0.05);
    // 101325 - 1200 = 100125 Pa, and 1200 / 12.1 is about 99 m of air.
    EXPECT_NEAR(baro.get_pressure(AIR), 100125, 40);
    EXPECT_NEAR(baro.get_altitude(AIR), 99.3, 0.5);
    EXPECT_NEAR(baro.get_temperature(AIR), 36.5, 0.05);
    // The hull is at 36.5 degrees, but the external temperature stops at 35.
    EXPECT_EQ(baro.get_external_temperature(AIR), 35);

    params.set("BARO_SPEC_GRAV", 1.024f);
    run(100ms);
    // Denser water makes the same pressure a smaller depth: 25.017 / 1.024 = 24.43.
    EXPECT_NEAR(baro.get_altitude(), -24.43, 0.01);

    // No water has these; one found in storage gives no depth.
    for (const float specific_gravity : {0.0f, -1.0f, 0.5f, 3.4e38f}) {
        SCOPED_TRACE(specific_gravity);
        EXPECT_FALSE(QX_Param::set_by_name("BARO_SPEC_GRAV", specific_gravity));
        EXPECT_EQ(params.get("BARO_SPEC_GRAV"), 1.024f);
    }
    qx_var_type type{};
    auto& stored = *static_cast<QX_ParamFloat*>(QX_Param::find("BARO_SPEC_GRAV", &type));
    // set() on the parameter itself goes past the refusal seen above, as a stored value would. The
    // sensor turns unhealthy, and its altitude stays at the last good one.
    stored.set(-1);
    baro.update();
    EXPECT_FALSE(baro.healthy(WATER));
    EXPECT_NEAR(baro.get_altitude(WATER), -24.43, 0.01);
    stored.set(1.024f);
}

TEST_F(Depth, ADeadOrFrozenSensorTurnsUnhealthyAndRecovers)
{
    // The fifty rounds below last 5 s, longer than the 4 s left before the wrap, so health is
    // checked on both sides of it.
    test::start_before_wrap(4s);
    boot();
    for (int i = 0; i < 50; i++) {
        run(100ms);
        ASSERT_TRUE(baro.all_healthy());
    }

    board.set_dead("ms5837");
    run(400ms);
    EXPECT_EQ(baro.get_primary(), WATER);
    // This completes 500 ms of silence, by which time the sensor must count as unhealthy.
    run(100ms);
    EXPECT_FALSE(baro.healthy(WATER));
    EXPECT_FALSE(baro.all_healthy());
    EXPECT_EQ(baro.get_primary(), WATER) << "the air in the hull is no depth";

    board.set_dead("ms5837", false);
    run(200ms);
    EXPECT_EQ(baro.get_primary(), WATER);
    EXPECT_NEAR(baro.get_altitude(), 0, 0.01);

    // A frozen sensor still answers, but its value stands still. That is tolerated for longer than
    // silence: healthy after 1.9 s, unhealthy after 2.3 s.
    board.depth_sensor.set_frozen(true);
    run(1900ms);
    EXPECT_TRUE(baro.healthy(WATER));
    run(400ms);
    EXPECT_FALSE(baro.healthy(WATER));
}

TEST_F(Depth, OnlyASavingCalibrationReplacesTheStoredReference)
{
    // The stored reference is 101325 - 9800 Pa, one metre of water too low, so an altitude of -1
    // shows that it is still in use. The offset, in contrast, is cleared by the start.
    params.set({{"BARO2_GND_PRESS", 91525}, {"BARO_ALT_OFFSET", 2}});
    boot();
    EXPECT_EQ(params.get("BARO2_GND_PRESS"), 91525);
    EXPECT_EQ(params.get("BARO_ALT_OFFSET"), 0);
    EXPECT_NEAR(baro.get_altitude(WATER), -1, 0.03);

    test::util().watchdog_reset = true;
    baro.calibrate(true);
    EXPECT_EQ(texts.last(), "Baro: skipping calibration after WDG reset");
    EXPECT_EQ(params.get("BARO2_GND_PRESS"), 91525);

    test::util().watchdog_reset = false;
    // With the air sensor dead, a saving calibration stores a reference for the water sensor
    // alone. The air sensor stays unhealthy even once it answers again.
    board.set_dead("bmp280");
    baro.calibrate(true);
    EXPECT_NEAR(params.get("BARO2_GND_PRESS"), 101325, 200);
    EXPECT_TRUE(params.stored("BARO2_GND_PRESS"));
    EXPECT_FALSE(params.stored("BARO1_GND_PRESS"));

    board.set_dead("bmp280", false);
    run(1s);
    EXPECT_FALSE(baro.healthy(AIR)) << "it missed the calibration";
}

TEST_F(Depth, TheReferenceFollowsAnAscentAboveItButNeverADescent)
{
    // Starting at 2 m takes the pressure there as zero. On rising to the surface the reference
    // must follow, or the altitude would read +2.
    board.hull().place({0, 0, 2});
    boot();
    go_to(0);
    EXPECT_NEAR(baro.get_altitude(), 0, 0.01);

    params.set("BARO_ALT_OFFSET", 1);
    run(200ms);
    // Each update closes a twentieth of the gap to the offset: 0.05 after one, and 0.05 + 0.95 *
    // 0.05 = 0.0975 after two.
    EXPECT_NEAR(baro.get_altitude(), 0.0975, 0.01);
    run(10s);
    // Goes down in steps of 0.1 m, so that a reference which followed small descents would creep
    // along and show up in the final altitude: -2 plus the offset of 1.
    for (int step = 1; step <= 20; step++) {
        go_to(step * 0.1);
    }
    EXPECT_NEAR(baro.get_altitude(), -1, 0.01);
}

TEST_F(Depth, ASensorUnderWaterKeepsTheReferenceOfItsSurfaceWhateverAsksForACalibration)
{
    boot();
    run(1s);
    const float surface_pa = params.get("BARO2_GND_PRESS");
    go_to(3.2);

    // While there is a depth sensor, the air in the hull is primary only by the vehicle's own choice.
    EXPECT_FALSE(QX_Param::set_by_name("BARO_PRIMARY", AIR));
    EXPECT_EQ(params.get("BARO_PRIMARY"), WATER);
    baro.set_primary_baro(AIR);
    // It reads above its reference.
    board.world.enclosure_pressure_pa -= 120;
    run(1s);
    ASSERT_EQ(baro.get_primary(), AIR);
    // Both ways of moving the reference are tried while the air sensor is primary and reads above
    // its own reference; neither may touch that of the water sensor at 3.2 m.
    baro.update_calibration();
    baro.calibrate(true);
    EXPECT_TRUE(texts.heard("Barometer 2 under water: reference kept"));
    EXPECT_EQ(params.get("BARO2_GND_PRESS"), surface_pa);
    baro.set_primary_baro(WATER);
    run(300ms);
    // The full depth is back, so the reference survived.
    EXPECT_NEAR(baro.get_altitude(), -3.2 * 9806.65 / 9800, 0.01);

    // Near the surface a calibration still takes it.
    go_to(0.4);
    baro.calibrate(true);
    run(300ms);
    EXPECT_NEAR(baro.get_altitude(), 0, 0.01);
}

TEST_F(Depth, AnAltitudeOffsetIsBoundedAndOneSetBackIsLeftBehind)
{
    boot();
    go_to(3);
    // No more than where a sensor can sit on a hull, and never while armed.
    for (const float offset_m : {3.4e38f, -3.1f, 5.0f, NAN}) {
        EXPECT_FALSE(QX_Param::set_by_name("BARO_ALT_OFFSET", offset_m)) << offset_m;
    }
    hal.util->set_soft_armed(true);
    // The value itself is within the bound, so only the arming can be the reason for the refusal.
    EXPECT_FALSE(QX_Param::set_by_name("BARO_ALT_OFFSET", 1));
    hal.util->set_soft_armed(false);
    // The bound itself is accepted, while -3.1 was refused above.
    EXPECT_TRUE(QX_Param::set_by_name("BARO_ALT_OFFSET", -3));

    // One found in storage is held to the bound as well.
    qx_var_type type{};
    static_cast<QX_ParamFloat*>(QX_Param::find("BARO_ALT_OFFSET", &type))->set(3.4e38f);
    run(60s);
    // The huge offset counts as 3, which almost cancels the depth of 3 m.
    EXPECT_NEAR(baro.get_altitude(), 3 - 3 * 9806.65 / 9800, 0.02);
    params.set("BARO_ALT_OFFSET", 0);
    // The offset fades out gradually, so the altitude needs time to return to the plain depth.
    run(30s);
    EXPECT_NEAR(baro.get_altitude(), -3 * 9806.65 / 9800, 0.02);
}

/// An altitude offset found in storage, from before such values were refused: what is said of it, if anything, and what
/// is used.
struct StoredOffset {
    float stored_m;
    // Null when the stored value is within the bound and nothing may be said.
    const char* said;
    float used_m;
};

// GoogleTest finds this function by its name and uses it to show the parameter in its output.
void PrintTo(const StoredOffset& offset, std::ostream* out)
{
    *out << offset.stored_m << " m";
}

class StoredAltitudeOffset : public Depth, public testing::WithParamInterface<StoredOffset> {};

TEST_P(StoredAltitudeOffset, BeyondTheBoundIsSaidOnceAndHeldToIt)
{
    const auto& [stored_m, said, used_m] = GetParam();
    qx_var_type type{};
    static_cast<QX_ParamFloat*>(QX_Param::find("BARO_ALT_OFFSET", &type))->set(stored_m);
    (void)test::console().take_text();
    // The start's calibration clears it, unless the vehicle restarts after a watchdog reset, where it may be under
    // water.
    test::util().watchdog_reset = true;
    boot();
    run(60s);
    const std::string printed = test::console().take_text();

    EXPECT_EQ(texts.count("BARO_ALT_OFFSET"), said != nullptr ? 1u : 0u);
    EXPECT_EQ(printed.find("BARO_ALT_OFFSET") == std::string::npos, said == nullptr) << printed;
    if (said != nullptr) {
        EXPECT_TRUE(texts.heard(MAV_SEVERITY_WARNING, said));
        const size_t at = printed.find(std::string(said) + "\n");
        // The first full message must also be the last mention of the parameter, so the minute of
        // updates adds no further one.
        EXPECT_TRUE(at != std::string::npos && at == printed.rfind("BARO_ALT_OFFSET")) << printed;
    }
    // The hull has not left the surface, so the altitude is the offset alone.
    EXPECT_NEAR(baro.get_altitude(), used_m, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Stored, StoredAltitudeOffset,
                         testing::Values(StoredOffset{100, "BARO_ALT_OFFSET stored 100 set aside, 3 used", 3},
                                         StoredOffset{-3.4e38f, "BARO_ALT_OFFSET stored -3.4e+38 set aside, -3 used",
                                                      -3},
                                         StoredOffset{NAN, "BARO_ALT_OFFSET stored nan set aside, 0 used", 0},
                                         StoredOffset{-3, nullptr, -3}));

TEST_F(Depth, TheLogShowsEachSensorAndTheRateOfDescent)
{
    CapturedLog log;
    boot();
    EXPECT_TRUE(log.all<BaroRecord>().empty());

    board.hull().set_held(false);
    board.hull().set_buoyancy(-24.5); // sinks at 0.5 m/s
    run(8s);
    // Logging is turned on only for the last 100 ms, a single update, which leaves one record for
    // each sensor, in instance order.
    baro.set_log_bit(128);
    run(100ms);

    const auto records = log.all<BaroRecord>();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[WATER]["I"], WATER);
    EXPECT_NEAR(records[WATER]["Alt"], -board.hull().depth_m(), 0.05);
    EXPECT_NEAR(records[WATER]["CRt"], -0.5, 0.02);
    EXPECT_EQ(records[WATER]["Health"], 1);
    EXPECT_NEAR(records[AIR]["Press"], 101325, 40);
}

TEST_F(Depth, TheOutlierCheckDropsASpikeButAcceptsALastingChange)
{
    params.set("BARO_FLTR_RNG", 10);
    boot();
    // A lasting step of almost half the pressure: it is held back at first, then accepted within
    // the next two seconds.
    board.world.enclosure_pressure_pa = 150000;
    run(100ms);
    EXPECT_NEAR(baro.get_pressure(AIR), 101325, 40);
    run(2s);
    EXPECT_NEAR(baro.get_pressure(AIR), 150000, 40);
}

TEST_F(Depth, TheAirspeedRatioAndTheWindErrorFollowTheDensity)
{
    EXPECT_EQ(baro.get_EAS2TAS(), 1);
    board.world.enclosure_pressure_pa = 80000;
    boot();
    baro.set_primary_baro(AIR);
    baro.update();
    // 298.15 K is 25 degrees. The density comes to about 0.934, and the airspeed ratio to about
    // 1.145.
    const double density_kgm3 = 80000 / (287.26 * 298.15);
    EXPECT_NEAR(baro.get_EAS2TAS(), std::sqrt(1.225 / density_kgm3), 0.001);

    params.set({{"BARO1_WCF_FWD", 1}, {"BARO1_WCF_BCK", 2}, {"BARO1_WCF_RGT", 3}, {"BARO1_WCF_LFT", 4}});
    EXPECT_EQ(baro.wind_pressure_error(AIR, 10, 1), 0);
    params.set("BARO1_WCF_ENABLE", 1);
    // The sign of each component chooses the coefficient: 10 ahead and 1 from the left give 1 *
    // 100 + 4 * 1 = 104. The next case uses back and right: 2 * 100 + 3 * 1 = 203.
    EXPECT_NEAR(baro.wind_pressure_error(AIR, 10, -1), 104 * density_kgm3 / 2, 0.1);
    EXPECT_NEAR(baro.wind_pressure_error(AIR, -10, 1), 203 * density_kgm3 / 2, 0.1);
}

TEST_F(Depth, StartUpStopsWithoutAWorkingSensor)
{
    // A configuration error never returns, so another thread reports it.
    test::spawn([&] {
        test::run_for(7s);
        // The last status text goes to stderr, where EXPECT_EXIT looks for its pattern.
        std::fputs(texts.last().c_str(), stderr);
        std::_Exit(0);
    });
    const auto kill_sensors = [&] {
        board.set_dead("bmp280");
        board.set_dead("ms5837");
    };
    // GoogleTest runs each statement in a child process, so the sensors killed here are alive
    // again for the second check, which kills them between initialisation and calibration.
    EXPECT_EXIT((kill_sensors(), baro.init()), testing::ExitedWithCode(0), "Baro: unable to initialise driver");
    EXPECT_EXIT((baro.init(), kill_sensors(), baro.calibrate(false)), testing::ExitedWithCode(0),
                "Baro: unable to calibrate");
}

TEST(BaroMessages, MspSensorsHeardBeforeStartUpGetTheFreeInstances)
{
    QX_Baro baro;
    test::Params params("BARO", baro);
    // Five sensors are heard but there are three places. Instances 3, 5 and 6 get them, although 8
    // and 7 came first.
    for (const uint8_t instance : {8, 7, 3, 5, 6}) {
        baro.handle_msp({.instance = instance});
    }
    baro.init();
    ASSERT_EQ(baro.num_instances(), 3);
    // The second byte of the id is the MSP instance, here 3.
    EXPECT_EQ(params.get("BARO1_DEVID"), 0x0305);
    EXPECT_EQ(params.get("BARO3_DEVID"), 0x0605);

    baro.handle_msp({.instance = 5, .pressure_pa = 100000, .temperature_cdeg = -500});
    // Two samples before one update() are averaged: 100050 Pa and -5.5 degrees. Instance 3 has
    // sent none since the start and stays at 0.
    baro.handle_msp({.instance = 5, .pressure_pa = 100100, .temperature_cdeg = -600});
    baro.update();
    EXPECT_EQ(baro.get_pressure(0), 0);
    EXPECT_EQ(baro.get_pressure(1), 100050);
    EXPECT_FLOAT_EQ(baro.get_temperature(1), -5.5);

    EXPECT_EXIT(baro.register_sensor(), testing::ExitedWithCode(1), "Too many barometers");
}

TEST(BaroMessages, AnMspSensorCanBeAskedForAndIsHealthyOnlyWithSaneValues)
{
    QX_Baro baro;
    test::Params params("BARO", baro, {{"BARO_PROBE_EXT", 1 << 12}});
    baro.init();
    // No sample has arrived to calibrate with, so the watchdog flag is set to make calibrate()
    // skip the work.
    test::util().watchdog_reset = true;
    baro.calibrate(false);

    const struct {
        float pressure_pa;
        int16_t temperature_cdeg;
        bool healthy;
    } cases[] = {{NAN, 2000, false}, {0, 2000, false}, {1e5, 20100, false}, {1e5, -20100, false}, {1e5, 2000, true}};
    for (const auto& [pressure_pa, temperature_cdeg, healthy] : cases) {
        // The instance is left out and is therefore 0. The temperatures of 20100 and -20100 are
        // 201 degrees either side of zero, which is out of bounds.
        baro.handle_msp({.pressure_pa = pressure_pa, .temperature_cdeg = temperature_cdeg});
        baro.update();
        EXPECT_EQ(baro.healthy(), healthy) << pressure_pa << " Pa, " << temperature_cdeg;
    }
    EXPECT_EQ(baro.get_altitude(), 0);
}

TEST(BaroMessages, TheExternalAhrsFeedsOnlyItsFirstSensor)
{
    QX_Baro baro;
    test::Params params("BARO", baro);
    QX_Baro_ExternalAHRS backend(baro, 4);
    backend.handle_external({.instance = 0, .pressure_pa = 99000, .temperature = 17});
    // If this second sensor were let in, the mean would be 74500 Pa instead of 99000.
    backend.handle_external({.instance = 1, .pressure_pa = 50000, .temperature = 50});
    backend.update();
    // The serial port, 4, sits above the three bits of the bus type.
    EXPECT_EQ(params.get("BARO1_DEVID"), 4 << 3 | 6);
    EXPECT_EQ(baro.get_pressure(), 99000);
    EXPECT_EQ(baro.get_temperature(), 17);
}

} // namespace
