/*
 * Tests the filters by their gain for sine waves sampled at 1000 Hz, and by their exact output for
 * short runs of samples. gain_db() takes its filter by value, so a measurement leaves the caller's
 * filter and its history untouched. bank() supplies harmonic notches 40 Hz wide and 40 dB deep.
 * The slew limiter is instead driven through test::run_for(), because it reads the clock as well
 * as its time step.
 */
#include "core/filter/average_filter.h"
#include "core/filter/derivative_filter.h"
#include "core/filter/harmonic_notch_filter.h"
#include "core/filter/low_pass_filter_2p.h"
#include "core/filter/slew_limiter.h"
#include "core/math/vector3.h"
#include "tests/support/clock.h"

#include <gtest/gtest.h>

namespace {

constexpr int SAMPLE_HZ = 1000;

/// The gain for a sine wave, over the second that follows one for settling.
template <typename Filter>
double gain_db(Filter filter, int frequency_hz)
{
    double power = 0;
    // Negative indices are the settling second. Whole frequencies make the measured second hold
    // whole cycles, so the sum has no error from a partial one.
    for (int i = -SAMPLE_HZ; i < SAMPLE_HZ; i++) {
        const Vector3f output = filter.apply(Vector3f(0, std::sin(TWO_PI * frequency_hz * i / SAMPLE_HZ), 0));
        // The mean square of a unit sine is 1/2, so doubling it makes an unchanged wave come out
        // as 0 dB.
        power += i >= 0 ? 2 * sq(output.y) / SAMPLE_HZ : 0;
    }
    return 10 * std::log10(power);
}

HarmonicNotchFilter<Vector3f> bank(uint8_t harmonics, bool double_notch, float centre_hz)
{
    HarmonicNotchFilter<Vector3f> filter;
    // Must come before init(), which returns early while no filters are allocated.
    filter.allocate_filters(harmonics, double_notch);
    filter.init(SAMPLE_HZ, centre_hz, 40, 40);
    return filter;
}

TEST(LowPass, FirstOrderFallsTwentyDecibelsADecade)
{
    const LowPassFilter<Vector3f> filter(SAMPLE_HZ, 5);
    EXPECT_NEAR(gain_db(filter, 5), -3, 0.15);
    // Ten times the cutoff gives a gain of 1 / sqrt(1 + 100), or -20.04 dB.
    EXPECT_NEAR(gain_db(filter, 50), -20, 0.3);
}

TEST(LowPass, FirstOrderStartsOnItsFirstSample)
{
    LowPassFilter<float> filter(20);
    EXPECT_EQ(filter.apply(10, 0.0025f), 10);
    // The output moves by 0.0025 / (0.0025 + 1 / (2 * pi * 20)) = 0.2391 of the step from 10 to
    // 11.
    EXPECT_NEAR(filter.apply(11, 0.0025f), 10.2391, 1e-4);
    filter.set_cutoff_frequency(0);
    EXPECT_EQ(filter.apply(-3, 0.0025f), -3);
}

TEST(LowPass, SecondOrderIsAButterworthThatStartsSettled)
{
    const LowPassFilter2p<Vector3f> filter(SAMPLE_HZ, 10);
    EXPECT_NEAR(gain_db(filter, 2), 0, 0.02);
    EXPECT_NEAR(gain_db(filter, 10), -3.01, 0.02);
    // An analogue filter would give -40 dB. In the sampled one the frequency ratio is tan(0.1 *
    // pi) / tan(0.01 * pi) = 10.34 instead of 10, hence -40.6 dB.
    EXPECT_NEAR(gain_db(filter, 100), -40.6, 0.1);

    LowPassFilter2p<float> steady(SAMPLE_HZ, 20);
    // After reset() the second level must come out at once, with no trace of the first. Applying
    // each level twice shows that the output also stays there.
    for (const float level : {9.8f, -3.0f}) {
        EXPECT_NEAR(steady.apply(level), level, 1e-3);
        EXPECT_NEAR(steady.apply(level), level, 1e-3);
        steady.reset();
    }
}

TEST(LowPass, SecondOrderWithAnImpossibleCutoffPassesThrough)
{
    for (const float cutoff_hz : {0.0f, -5.0f, 600.0f, NAN}) {
        EXPECT_NEAR(gain_db(LowPassFilter2p<Vector3f>(SAMPLE_HZ, cutoff_hz), 100), 0, 1e-3) << cutoff_hz;
    }
}

TEST(Notch, TakesOutOnlyItsBand)
{
    NotchFilter<Vector3f> filter;
    filter.init(SAMPLE_HZ, 80, 20, 15);
    EXPECT_NEAR(gain_db(filter, 80), -15, 0.05);
    // The lower edge of the band, 80 - 20 / 2, where the cut is still slight.
    EXPECT_NEAR(gain_db(filter, 70), -2.8, 0.3);
    EXPECT_NEAR(gain_db(filter, 10), 0, 0.05);
    EXPECT_NEAR(gain_db(filter, 300), 0, 0.05);

    // 600 Hz is above half the sample rate, and a notch 20 Hz wide at 10 Hz would reach down to 0
    // Hz.
    for (const float centre_hz : {600.0f, 10.0f}) {
        filter.init(SAMPLE_HZ, centre_hz, 20, 15);
        EXPECT_NEAR(gain_db(filter, 80), 0, 1e-3);
    }
}

TEST(Notch, ResetRecoversFromNan)
{
    NotchFilter<Vector3f> filter;
    filter.init(SAMPLE_HZ, 80, 20, 15);
    // The NaN enters both the input and the output history. Left in the output history, it would
    // feed back into every later sample.
    filter.apply({NAN, 0, 0});
    filter.reset();
    EXPECT_TRUE(filter.apply({1, 1, 1}).is_finite());
}

TEST(HarmonicNotch, FollowsTheChosenHarmonics)
{
    // Bits 0 and 2 choose the first and third harmonics, 80 and 240 Hz, and leave 160 Hz alone.
    auto filter = bank(0b101, false, 80);
    EXPECT_LT(gain_db(filter, 80), -39);
    EXPECT_GT(gain_db(filter, 160), -3);
    EXPECT_LT(gain_db(filter, 240), -39);

    filter.update(130);
    EXPECT_GT(gain_db(filter, 80), -3);
    EXPECT_LT(gain_db(filter, 390), -39);

    // Two harmonics allocated two filters. 480 Hz is not below the limit of 0.48 * 1000 and takes
    // none, so 60 and 170 Hz use both and 300 Hz goes without.
    const float motors_hz[] = {480, 60, 170, 300};
    filter.update(4, motors_hz);
    EXPECT_LT(gain_db(filter, 60), -39);
    EXPECT_LT(gain_db(filter, 170), -39);
    EXPECT_GT(gain_db(filter, 300), -3);
}

TEST(HarmonicNotch, DoubleNotchIsFlatAtTheBottom)
{
    const auto filter = bank(1, true, 80);
    for (const int frequency_hz : {79, 80, 81}) {
        EXPECT_LT(gain_db(filter, frequency_hz), -35);
    }
    // A single notch of the same width has already lost over 10 dB of its depth 1 Hz from the
    // centre.
    EXPECT_GT(gain_db(bank(1, false, 80), 81), -30);
}

TEST(HarmonicNotch, EnablesNoMoreThanItHasOrTheSampleRateAllows)
{
    EXPECT_EQ(bank(0xFF, false, 50).num_enabled(), 6);
    EXPECT_EQ(bank(0xFF, true, 50).num_enabled(), 6);
    EXPECT_EQ(bank(3, true, 50).num_enabled(), 4);
    // The third harmonic, 600 Hz, is above the 480 Hz limit.
    EXPECT_EQ(bank(7, false, 200).num_enabled(), 2);
    EXPECT_NEAR(gain_db(bank(0, false, 80), 80), 0, 1e-3);

    // The first centre has room for only its lower filter, so the last must do with one too.
    auto filter = bank(3, true, 80);
    // With a spread of 1/64, 479 Hz splits into about 471.5 and 486.5 Hz, on either side of the
    // 480 Hz limit.
    const float motors_hz[] = {479, 100, 200};
    filter.update(3, motors_hz);
    EXPECT_EQ(filter.num_enabled(), 4);
}

TEST(Derivative, NeedsSevenDistinctTimestampsAndSurvivesTheirWrap)
{
    DerivativeFilter filter;
    // The first start makes the timestamps wrap to 0 just after t = 30, in the middle of the
    // window.
    for (const uint32_t start : {UINT32_MAX - 30, 1000U}) {
        for (const uint32_t t : {0, 10, 25, 30, 44, 50, 61, 70, 85}) {
            filter.update(2.0f * t, start + t);
            // A repeated timestamp must be ignored; taking in 999 would spoil the slope. The
            // seventh distinct timestamp is t = 61.
            filter.update(999, start + t);
            EXPECT_FLOAT_EQ(filter.slope(), t < 61 ? 0 : 2) << t;
        }
        filter.reset();
    }
}

TEST(Derivative, WeighsAStepByItsPlaceInTheWindow)
{
    DerivativeFilter filter;
    // The step of 32 enters at t = 7 and has filled the window of seven by t = 13. The responses
    // add up to 32, the height of the step.
    const float response[] = {0, 0, 0, 0, 0, 0, 0, 1, 5, 10, 10, 5, 1, 0};
    for (uint32_t t = 0; t < std::size(response); t++) {
        filter.update(t < 7 ? 0 : 32, t);
        EXPECT_FLOAT_EQ(filter.slope(), response[t]) << t;
    }
    filter.update(NAN, 100);
    EXPECT_EQ(filter.slope(), 0);
}

TEST(Average, CoversTheLastTenSamplesSinceAReset)
{
    AverageIntegralFilter<int32_t, int32_t, 10> running;
    AverageFilter<int32_t, int32_t, 10> summed;
    for (int sample = 1; sample <= 14; sample++) {
        EXPECT_EQ(running.apply(-sample), summed.apply(-sample));
        // The mean of 1 to n is (n + 1) / 2 until the window is full. After that it covers n - 9
        // to n, so sample 14 gives -9.5.
        EXPECT_EQ(running.getd(), sample <= 10 ? -(sample + 1) / 2.0 : 4.5 - sample);
    }
    running.reset();
    EXPECT_EQ(running.getf(), 0);
    running.apply(4);
    EXPECT_EQ(running.getf(), 4);
}

TEST(SlewLimiter, TurnsDownASustainedOscillationOnly)
{
    QX_ParamFloat limit;
    const float time_constant_s = 1;
    SlewLimiter limiter(limit, time_constant_s);
    float modifier = 0;
    const auto run = [&](test::Duration duration, float offset, float amplitude) {
        test::run_for(duration, 2500us, [&] {
            modifier =
                limiter.modifier(offset + amplitude * std::sin(TWO_PI * 4 * test::now().count() * 1e-6), 0.0025f);
        });
    };

    run(10s, 0, 1);
    EXPECT_EQ(modifier, 1) << "off";

    // The limiter holds a reference to the parameter, so this turns it on without building it
    // again.
    limit.set(4);
    // The pulse passes the limit once each way. The older slot in each history is still 0, which
    // after the 10 s above is old enough to make the persistence tiny.
    run(100ms, 50, 0);
    run(500ms, 0, 0);
    EXPECT_EQ(modifier, 1) << "a single pulse";

    run(10s, 0, 1);
    EXPECT_NEAR(limiter.get_slew_rate(), 0.9 * 8 * PI, 0.1 * 8 * PI); // a peak decays until it is passed again
    // The exceedances kept coming, so persistence is 1 and the logged rate is also the one behind
    // the multiplier. A rate of 22.6 gives about 0.125.
    EXPECT_NEAR(modifier, 4 / (4 + 1.5 * (limiter.get_slew_rate() - 4)), 1e-4);

    // The peaks fade only gradually in 2 s. The history growing older than 900 ms lowers the
    // weighted rate further, to below the limit.
    run(2s, 0, 0);
    EXPECT_EQ(modifier, 1) << "recovered";
}

} // namespace
