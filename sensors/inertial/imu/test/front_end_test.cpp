/*
 * Runs the inertial sensor front end on a simulated clock against scripted IMUs and checks what a
 * control loop would read from it. A test builds an ImuBench with its parameters, adds IMUs, calls
 * start, then changes scripts or parameters and moves time on. Time passes either with updates,
 * through bench.run or ins.update, or without them, through run_for, which is how a loop is made
 * late. Results are read from the getters, the recorded log and the text messages.
 */
#include "sensors/inertial/imu/drivers/external_ahrs.h"
#include "sensors/inertial/imu/log_records.h"
#include "sensors/inertial/imu/test/bench.h"
#include "sensors/positioning/external_ahrs/sensor_data.h"

using namespace test;

namespace {

// The signal captures its arguments by value, so it stays valid after this call returns. The mean
// lets a shaken accelerometer keep its gravity.
ScriptedImu::Signal shaking(Vector3f amplitude, double frequency_hz, Vector3f mean = {})
{
    return [=](double t) { return mean + amplitude * static_cast<float>(std::sin(TWO_PI * frequency_hz * t)); };
}

/// The largest published rate over a while, once the filters have settled.
float peak_rate(ImuBench& bench)
{
    // Nothing is measured in this first half second, so the transient left by a parameter just
    // changed does not count as the peak.
    bench.run(500ms);
    float peak = 0.0f;
    bench.run(500ms, [&] { peak = std::max(peak, bench.ins.get_gyro().length()); });
    return peak;
}

TEST(ImuPacing, MakesUpForASlightOverrunButNotForALongOne)
{
    // The clock wraps 210 ms from here, so the pacing arithmetic has to hold across the wrap.
    start_before_wrap(210ms);
    ImuBench bench;
    bench.add_imu();
    bench.start();
    // Gives the length of a whole loop: the work plus whatever time update waits for the next
    // samples.
    const auto loop_after_work_of = [&](Duration work) {
        const Duration start = now();
        run_for(work);
        bench.ins.update();
        return now() - start;
    };

    EXPECT_EQ(loop_after_work_of(1ms), 5ms);
    EXPECT_EQ(loop_after_work_of(5500us), 5500us);
    // The loop before ended 0.5 ms late, so this one is cut to 4.5 ms and the two together take
    // the planned 10 ms.
    EXPECT_EQ(loop_after_work_of(1ms), 4500us);
    EXPECT_EQ(loop_after_work_of(5700us), 5700us);
    // Being 0.7 ms late is too much to win back. The schedule starts afresh and this loop takes
    // its full 5 ms.
    EXPECT_EQ(loop_after_work_of(1ms), 5ms);
    EXPECT_FLOAT_EQ(bench.ins.get_delta_time(), 0.005f);

    loop_after_work_of(80ms);
    Vector3f delta;
    float dt_s = 0.0f;
    ASSERT_TRUE(bench.ins.get_delta_velocity(0, delta, dt_s));
    // The loop took 80 ms, but the span reported with the delta velocity stops at 50 ms, as does
    // the loop's own delta time.
    EXPECT_FLOAT_EQ(dt_s, 0.05f);
    EXPECT_FLOAT_EQ(bench.ins.get_delta_time(), 0.05f);
}

TEST(ImuPacing, WaitsAThirdOfALoopForAnImuThatStopsAndThenNoMore)
{
    ImuBench bench;
    ScriptedImu& first = bench.add_imu();
    bench.add_imu();
    bench.start();

    first.silent = true;
    bench.ins.update();
    // The planned 5 ms plus a wait of about 1.6 ms, a third of a loop, before the front end goes
    // on without the silent IMU.
    EXPECT_NEAR(bench.ins.get_delta_time(), 0.0066f, 1e-5f);
    EXPECT_FALSE(bench.ins.get_gyro_health_all());
    EXPECT_EQ(bench.ins.get_primary_gyro(), 1);
    EXPECT_EQ(bench.ins.get_primary_accel(), 1);
    Vector3f delta;
    float dt_s = 0.0f;
    EXPECT_FALSE(bench.ins.get_delta_angle(0, delta, dt_s));

    bench.ins.update();
    // There is no second wait, and the first is made up: 6.6 ms and 3.4 ms are two loops of 5 ms.
    EXPECT_NEAR(bench.ins.get_delta_time(), 0.0034f, 1e-5f);

    // Nothing is integrated across the gap.
    bench.run(200ms);
    first.silent = false;
    bench.ins.update();
    EXPECT_EQ(bench.ins.get_primary_accel(), 0);
    ASSERT_TRUE(bench.ins.get_delta_velocity(0, delta, dt_s));
    // A 5 ms loop brings five samples at 1 kHz. The first only restarts the sums, which leaves
    // four steps of 1 ms.
    EXPECT_NEAR(dt_s, 0.004f, 1e-6f);
}

TEST(ImuHealth, ErrorsAfterStartUpCountOnlyWhileAnotherGyroIsClean)
{
    ImuBench bench;
    ScriptedImu& first = bench.add_imu();
    ScriptedImu& second = bench.add_imu();
    bench.start();
    first.have_gyro_error();
    bench.run(3s);
    // An error raised right after the start is no longer held against the gyro three seconds
    // later.
    EXPECT_TRUE(bench.ins.get_gyro_health_all());

    first.have_gyro_error();
    bench.ins.update();
    EXPECT_FALSE(bench.ins.use_gyro(0));
    EXPECT_EQ(bench.ins.get_primary_gyro(), 1);
    // Gyro and accelerometer primaries are chosen apart: the gyro error moves one and leaves the
    // other at 0.
    EXPECT_EQ(bench.ins.get_primary_accel(), 0);

    second.have_gyro_error();
    bench.ins.update();
    // With errors on both gyros there is no better one to turn to, so both count as healthy again.
    EXPECT_TRUE(bench.ins.get_gyro_health_all());
}

TEST(ImuHealth, WithNoUsableGyroThePrimaryStaysWhereItWas)
{
    ImuBench bench({{"INS_USE", 0}});
    bench.add_imu();
    ScriptedImu& second = bench.add_imu();
    bench.start();
    // INS_USE is 0, which rules out IMU 0, so the primary is already 1 before anything fails.
    ASSERT_EQ(bench.ins.get_primary_gyro(), 1);
    ASSERT_EQ(bench.ins.get_primary_accel(), 1);

    second.silent = true;
    bench.run(50ms);
    EXPECT_FALSE(bench.ins.use_gyro(0) || bench.ins.use_gyro(1));
    // Neither IMU can be used now. The choice must not fall back to index 0, which was switched
    // off by parameter.
    EXPECT_EQ(bench.ins.get_primary_gyro(), 1);
    EXPECT_EQ(bench.ins.get_primary_accel(), 1);
}

TEST(ImuHealth, TheLastUsableImuCannotBeKilled)
{
    ImuBench bench({{"INS_USE3", 0}});
    // Three gyros register and the fourth is turned away with a warning, while the others go on
    // working.
    for (uint32_t id = 1; id <= 4; id++) {
        bench.add_imu(id);
    }
    bench.start();
    EXPECT_TRUE(bench.texts.heard(MAV_SEVERITY_WARNING, "Failed to register gyro id 4"));

    bench.ins.kill_imu(0, true);
    bench.ins.kill_imu(1, true);
    bench.run(20ms);
    EXPECT_FALSE(bench.ins.get_accel_health(0));
    // Both kills were asked for, but INS_USE3 rules out IMU 2. Once IMU 0 is gone, IMU 1 is the
    // last usable one and its kill has no effect.
    EXPECT_TRUE(bench.ins.use_accel(1));

    bench.ins.kill_imu(0, false);
    bench.run(20ms);
    EXPECT_EQ(bench.ins.get_primary_gyro(), 0);
}

TEST(ImuPipeline, ADeltaAngleThatSpansNoTimeIsGivenTheLoopStep)
{
    ImuBench bench;
    ScriptedImu& first = bench.add_imu();
    bench.add_imu();
    bench.start();

    // The first sample after a gap starts the sums again, and so spans no time.
    first.silent = true;
    bench.run(200ms);
    first.deliver_sample();
    bench.ins.update();
    Vector3f delta;
    // Starts at an impossible value, so that the 0 expected below can only have been written by
    // the call.
    float dt_s = -1.0f;
    ASSERT_TRUE(bench.ins.get_delta_velocity(0, delta, dt_s));
    EXPECT_EQ(dt_s, 0.0f) << "a delta velocity keeps its span, even one of no time";
    ASSERT_TRUE(bench.ins.get_delta_angle(0, delta, dt_s));
    EXPECT_NEAR(bench.ins.get_delta_time(), 0.005f, 0.001f);
    // A caller may divide the angle by its span to get a rate, so a span of 0 is replaced by the
    // loop's delta time. The delta velocity above keeps its 0.
    EXPECT_EQ(dt_s, bench.ins.get_delta_time());
}

TEST(ImuPipeline, AVelocityChangeGatheredWhileTheLoopWaitedIsTheMeanOverTheSpanGiven)
{
    ImuBench bench;
    bench.add_imu().gyro = ScriptedImu::steady({0.1f, 0, 0});
    bench.start();

    // As while a calibration holds the main loop: the samples go on arriving.
    run_for(1s);
    bench.ins.update();
    Vector3f delta;
    float dt_s = 0.0f;
    ASSERT_TRUE(bench.ins.get_delta_velocity(0, delta, dt_s));
    EXPECT_NEAR(dt_s, 0.05f, 1e-6f);
    // A second of samples was gathered but the span is capped at 0.05 s. The velocity change is
    // scaled to match, so dividing by the span still gives the mean acceleration.
    EXPECT_TRUE(near(delta, LEVEL * dt_s, 1e-3f));
    ASSERT_TRUE(bench.ins.get_delta_angle(0, delta, dt_s));
    // The angle is not scaled down: 0.1 rad/s over the full second is 0.1 rad, though the span
    // given is capped. Scaling it would lose part of the turn.
    EXPECT_NEAR(delta.x, 0.1f, 0.002f) << "the turn is all there";
}

TEST(ImuPipeline, CorrectsInTheBoardFrameAndThenTurnsToTheBody)
{
    ImuBench bench;
    ScriptedImu& imu = bench.add_imu();
    imu.accel = ScriptedImu::steady({3, 2, -9});
    imu.gyro = ScriptedImu::steady({0.3f, 0.2f, 0.1f});
    set_vector(bench.params, "INS_ACCOFFS", {1, 0, 1});
    set_vector(bench.params, "INS_ACCSCAL", {1.1f, 0.9f, 1});
    set_vector(bench.params, "INS_GYROFFS", {0.2f, 0, 0});
    bench.ins.set_board_orientation(Rotation::YAW_90);
    bench.start();

    // Offset first: (3, 2, -9) less (1, 0, 1) is (2, 2, -10). Scale next: (2.2, 1.8, -10). The yaw
    // of 90 degrees then takes (x, y) to (-y, x), giving (-1.8, 2.2, -10). Turning before
    // correcting would apply the offsets to the wrong axes.
    EXPECT_TRUE(near(bench.ins.get_accel(), {-1.8f, 2.2f, -10}, 1e-3f));
    // Likewise (0.3, 0.2, 0.1) less the offset is (0.1, 0.2, 0.1), which turns to (-0.2, 0.1,
    // 0.1).
    EXPECT_TRUE(near(bench.ins.get_gyro(), {-0.2f, 0.1f, 0.1f}, 1e-4f));
    Vector3f delta;
    float dt_s = 0.0f;
    ASSERT_TRUE(bench.ins.get_delta_velocity(0, delta, dt_s));
    EXPECT_TRUE(near(delta, Vector3f(-1.8f, 2.2f, -10) * 0.005f, 1e-5f));
}

TEST(ImuPipeline, DeltaAnglesFollowAConingMotion)
{
    // A rate that circles in the x-y plane turns the body about z at rate² / (2 frequency), which no gyro axis shows.
    constexpr double RATE = 2.0;
    // In radians per second, for 40 circles a second. A 5 ms loop sees a fifth of a circle, so
    // simply summing the rates in each loop would miss the turn made inside it.
    constexpr double FREQUENCY = TWO_PI * 40;
    ImuBench bench;
    bench.add_imu().gyro = [](double t) {
        return Vector3d(RATE * std::cos(FREQUENCY * t), RATE * std::sin(FREQUENCY * t), 0).to_float();
    };
    bench.start();

    sim::Attitude attitude;
    bench.run(10s, [&] {
        Vector3f delta;
        float dt_s = 0.0f;
        ASSERT_TRUE(bench.ins.get_delta_angle(0, delta, dt_s));
        attitude.turn({delta.x, delta.y, delta.z});
    });
    // 4 / (2 * 251.3) is about 0.008 rad/s, or some 4.6 degrees after 10 s. The tolerance is 2
    // percent of that.
    const double expected_deg = degrees(10 * RATE * RATE / (2 * FREQUENCY));
    EXPECT_NEAR(attitude.yaw_deg(), expected_deg, 0.02 * expected_deg);
}

TEST(ImuPipeline, LearnsTheTrueRateOfAChipThatRunsFast)
{
    ImuBench bench;
    ScriptedImu& imu = bench.add_imu();
    imu.claimed_rate_hz = 900;
    imu.gyro = ScriptedImu::steady({0, 0, 1});
    bench.start();
    bench.run(30s);

    Vector3f delta;
    float dt_s = 0.0f;
    ASSERT_TRUE(bench.ins.get_delta_angle(0, delta, dt_s));
    // Samples really come at 1000 Hz. Stepping each by the claimed 1/900 s would give 5 / 900 =
    // 0.0056 rad instead of 0.005.
    EXPECT_NEAR(delta.z, 0.005f, 1e-5f);
    bench.ins.Write_IMU();
    EXPECT_NEAR(bench.log.all<ImuRecord>().at(0)["GHz"], 1000, 2);
}

TEST(ImuPipeline, FiltersFollowTheirParametersAfterTheRateHasSettled)
{
    ImuBench bench({{"INS_GYRO_FILTER", 0}, {"INS_HNTCH_FREQ", 65}, {"INS_HNTCH_BW", 20}});
    ScriptedImu& imu = bench.add_imu();
    imu.gyro = shaking({1, 0, 0}, 130);
    jump_to(40s);
    bench.start();
    // With the low-pass filter off the shaking passes through. Loops at 200 Hz catch a 130 Hz wave
    // at ever different phases, so the largest reading comes close to the amplitude of 1.
    EXPECT_GT(peak_rate(bench), 0.9f);

    bench.params.set("INS_HNTCH_ENABLE", 1);
    EXPECT_LT(peak_rate(bench), 0.02f) << "the second harmonic";
    // Moves the notch away from the 130 Hz shaking, which must then pass again.
    bench.ins.update_harmonic_notch_frequencies_hz(std::array{200.0f});
    EXPECT_GT(peak_rate(bench), 0.8f);
    // With two frequencies given, each has its own notch, and the second one sits on the shaking.
    bench.ins.update_harmonic_notch_frequencies_hz(std::array{300.0f, 130.0f});
    EXPECT_LT(peak_rate(bench), 0.02f);

    bench.params.set(
        {{"INS_HNTCH_ENABLE", 0}, {"INS_NOTCH_ENABLE", 1}, {"INS_NOTCH_FREQ", 130}, {"INS_NOTCH_ATT", 20}});
    // An attenuation of 20 dB leaves a tenth of the amplitude.
    EXPECT_NEAR(peak_rate(bench), 0.1f, 0.01f);

    bench.params.set({{"INS_NOTCH_ENABLE", 0}, {"INS_GYRO_FILTER", 13}});
    // 130 Hz is one decade above the 13 Hz cutoff, so about a hundredth is left.
    EXPECT_NEAR(peak_rate(bench), 0.009f, 0.002f) << "40 dB a decade";
}

TEST(ImuPipeline, RecoversFromSamplesThatAreNotNumbers)
{
    ImuBench bench({{"INS_NOTCH_ENABLE", 1}, {"INS_HNTCH_ENABLE", 1}});
    ScriptedImu& imu = bench.add_imu();
    imu.gyro = ScriptedImu::steady({0.5f, 0, 0});
    bench.start();

    imu.gyro = imu.accel = ScriptedImu::steady({NAN, 0, 0});
    bench.run(10ms);
    // The samples that are not numbers are kept out, and the last good rate stays published.
    EXPECT_TRUE(near(bench.ins.get_gyro(), {0.5f, 0, 0}, 0.01f));

    imu.gyro = ScriptedImu::steady({0, 1, 0});
    imu.accel = ScriptedImu::steady(LEVEL);
    bench.run(300ms);
    // The notch filters feed their output back into themselves, so a single NaN taken in would
    // have kept every later output NaN.
    EXPECT_TRUE(near(bench.ins.get_gyro(), {0, 1, 0}, 0.01f));
    EXPECT_TRUE(near(bench.ins.get_accel(), LEVEL, 0.01f));
}

TEST(ImuPipeline, MeasuresVibrationAndCountsClipping)
{
    ImuBench bench;
    ScriptedImu& imu = bench.add_imu();
    imu.accel = shaking({0, 10, 0}, 125, LEVEL);
    bench.start();
    bench.run(1s);
    bench.ins.Write_Vibration();
    const LogEntry record = bench.log.all<VibrationRecord>().at(0);
    // The root mean square of a sine is its amplitude over the square root of 2, here 7.07. VibeZ
    // stays near 0 because steady gravity is not vibration.
    EXPECT_NEAR(record["VibeY"], 10 / std::sqrt(2.0), 0.2);
    EXPECT_NEAR(record["VibeZ"], 0, 0.01);
    EXPECT_EQ(record["Clip"], 0);

    imu.accel = ScriptedImu::steady({0, 0, -153});
    bench.run(10ms);
    // Clipping is counted per sample: 10 ms at 1 kHz gives 10.
    EXPECT_EQ(bench.ins.get_accel_clip_count(0), 10U);
}

TEST(ExternalImu, TakesMessagesOnceStartedAndTimesThemByArrival)
{
    ImuBench bench;
    bench.ins.add_backend(new QX_InertialSensor_ExternalAHRS(bench.ins, 2, 100));
    const ExternalAHRS::ins_data_message_t message{.accel = {1, 2, -9}, .gyro = {0, 0, 0.5f}, .temperature = 41};
    bench.ins.handle_external(message);
    // The message came before the start and was dropped, so no temperature has been taken from it.
    EXPECT_EQ(bench.ins.get_temperature(0), 0);

    // Spawned, so that messages keep arriving every 20 ms while start and the checks below run.
    spawn([&] { run_for(2s, 20ms, [&] { bench.ins.handle_external(message); }); });
    bench.start(50);
    EXPECT_EQ(bench.params.get("INS_GYR_ID"), 0x320116);
    EXPECT_EQ(bench.params.get("INS_ACC_ID"), 0x320216);
    EXPECT_EQ(bench.ins.get_temperature(0), 41);
    Vector3f delta;
    float dt_s = 0.0f;
    ASSERT_TRUE(bench.ins.get_delta_angle(0, delta, dt_s));
    // 0.5 rad/s over the 20 ms between arrivals is 0.01 rad.
    EXPECT_TRUE(near(delta, {0, 0, 0.01f}, 1e-5f));
}

TEST(BatchSampler, LogsWholeBatchesOfEachSelectedSensorInTurn)
{
    ImuBench bench({{"INS_LOG_BAT_MASK", 0b101}, {"INS_LOG_BAT_CNT", 100}});
    // Multiplied by 938, x grows by one count per millisecond, and the extra half count keeps
    // rounding errors from changing the whole number. z is far too large for 16 bits, to show that
    // it saturates.
    bench.add_imu().gyro = [](double t) { return Vector3f(static_cast<float>((t * 1000 + 0.5) / 938), 0, 1000); };
    bench.add_imu();
    bench.add_imu();
    bench.start();
    // A log that refuses records for a while must only delay the batches. The checks below still
    // find them complete and in order.
    bench.log.full = true;
    bench.run(100ms);
    bench.log.full = false;
    bench.run(600ms);

    // The requested 100 samples become 96, three blocks of 32. At three axes of two bytes each, 96
    // * 6 is 576 bytes.
    EXPECT_TRUE(bench.texts.heard("INS: alloc 576 bytes for ISB"));
    std::vector<std::pair<int, int>> turns;
    for (const LogEntry& header : bench.log.all<ImuBatchHeaderRecord>()) {
        turns.emplace_back(header["instance"], header["type"]);
        EXPECT_EQ(header["smp_cnt"], 96);
        EXPECT_EQ(header["mul"], header["type"] == 1 ? 938 : 208);
    }
    turns.resize(5);
    // The mask 0b101 leaves out IMU 1. The turn goes through both sensor types of one IMU, then to
    // the next selected IMU, and round again.
    EXPECT_EQ(turns, (std::vector<std::pair<int, int>>{{0, 1}, {2, 0}, {2, 1}, {0, 0}, {0, 1}}));

    const auto data = bench.log.all<ImuBatchDataRecord>();
    for (size_t i = 0; i < 12; i++) {
        EXPECT_EQ(data.at(i)["N"], i / 3);
        EXPECT_EQ(data.at(i)["seqno"], i % 3);
    }
    EXPECT_EQ(data[2].array("x").back() - data[0].array("x").front(), 95) << "consecutive samples";
    EXPECT_EQ(data[0].array("z").front(), INT16_MAX);
    // Record 3 opens the second batch, the accelerometer of IMU 2: -9.80665 * 208 is -2039.8, cut
    // towards zero.
    EXPECT_EQ(data[3].array("z").front(), -2039);
}

TEST(BatchSampler, KeepsGoingWhateverItsParametersBecome)
{
    ImuBench bench({{"INS_LOG_BAT_MASK", 1}, {"INS_LOG_BAT_CNT", 64}, {"INS_LOG_BAT_LGIN", 0}});
    bench.add_imu();
    bench.start();
    // The batch size is fixed at the start, so this late change must not reach past the buffer
    // already allocated. The batches below still hold 64 samples.
    bench.params.set("INS_LOG_BAT_CNT", 30000);

    for (const float step : {0, -5, 20, 48, 1000}) {
        bench.params.set("INS_LOG_BAT_LGCT", step);
        bench.log.clear();
        bench.run(300ms);
        const auto headers = bench.log.all<ImuBatchHeaderRecord>();
        // A batch of 64 samples takes 64 ms at 1 kHz, so 300 ms has room for at least three, even
        // with a zero, negative or oversized step.
        ASSERT_GE(headers.size(), 3U) << step;
        EXPECT_EQ(headers.back()["smp_cnt"], 64);
    }
}

TEST(RawLogging, TakesEverySampleAwayFromTheBatchSampler)
{
    ImuBench bench({{"INS_LOG_BAT_MASK", 1}});
    bench.add_imu();
    bench.ins.set_log_raw_bit(1U << 19);
    bench.start();
    EXPECT_NEAR(bench.log.count(LOG_GYR_MSG), 200, 5);
    EXPECT_FLOAT_EQ(bench.log.all<RawAccelRecord>().back()["AccZ"], -GRAVITY_MSS);
    EXPECT_EQ(bench.log.count(LOG_ISBH_MSG), 0U);

    // Bit 19 is not in 0xFFFF, so raw logging stops and the samples go to the batch sampler again.
    bench.log.bitmask = 0xFFFF;
    bench.log.clear();
    bench.run(100ms);
    EXPECT_EQ(bench.log.count(LOG_GYR_MSG), 0U);
    EXPECT_EQ(bench.log.count(LOG_ISBH_MSG), 1U);
}

} // namespace
