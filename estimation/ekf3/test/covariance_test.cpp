// The guards that keep a running lane's covariance well conditioned, one prediction at a time.

#include "estimation/ekf3/test/rig.h"

#include <optional>

namespace {

using ekf3::POSITION;
using ekf3::VELOCITY;

TEST(Covariance, StopsTheHorizontalPositionUncertaintyGrowingPastAHundredMetres)
{
    Rig rig;
    rig.run(15s);
    CoreProbe core(rig.ekf);
    ekf::Covariance& P = core.covariance();
    for (const double sum_m2 : {9999.0, 10001.0}) {
        P.variance(POSITION[0]) = P.variance(POSITION[1]) = sum_m2 / 2;
        const ekf::Covariance before = P;
        core.predict_covariance();
        bool changed = false;
        for (uint8_t state = 0; state < ekf::STATE_COUNT; state++) {
            changed |= P[POSITION[0]][state] != before[POSITION[0]][state];
            changed |= P[POSITION[1]][state] != before[POSITION[1]][state];
        }
        EXPECT_EQ(changed, sum_m2 < 1e4) << sum_m2;
    }
}

TEST(Covariance, ResetsTheClimbRateUncertaintyOnlyWhenItCollapsesAgainAndAgain)
{
    Rig rig;
    rig.run(15s);
    CoreProbe core(rig.ekf);
    core.vertical_velocity_clips() = 0;

    // Each collapse counts 83, a second of predictions, and each prediction takes one off. The sixth in a row passes
    // five seconds' worth, and the variance starts again from the vertical velocity noise.
    std::vector<double> variances;
    std::vector<uint32_t> clips;
    for (int i = 0; i < 6; i++) {
        core.covariance().reset(VELOCITY.only(2), 0);
        core.predict_covariance();
        variances.push_back(core.covariance().variance(VELOCITY[2]));
        clips.push_back(core.vertical_velocity_clips());
    }
    EXPECT_EQ(clips, (std::vector<uint32_t>{82, 164, 246, 328, 410, 0}));
    EXPECT_EQ(std::vector(variances.begin(), variances.end() - 1), std::vector<double>(5, 1e-4));
    EXPECT_NEAR(variances.back(), sq(0.7), 1e-6);
    EXPECT_EQ(core.covariance()[VELOCITY[2]][POSITION[2]], 0);
}

// Both when the lane starts and when it begins to learn them, after the tilt has been aligned.
TEST(Covariance, TheGyroBiasesStartWithAnUncertaintyOf2Point5DegreesPerSecond)
{
    Rig rig;
    std::vector<double> variances, steps_s;
    rig.each_sample = [&] {
        if (!rig.started) {
            return;
        }
        CoreProbe core(rig.ekf);
        const double variance = core.covariance().variance(ekf3::GYRO_BIAS[2]);
        if (variances.empty() ||
            (variances.size() == 1 && variance > 0 && rig.texts.heard("tilt alignment complete"))) {
            variances.push_back(variance);
            steps_s.push_back(core.step_s());
        }
    };
    rig.run(3s);
    ASSERT_EQ(variances.size(), 2u);
    EXPECT_NEAR(variances[0], sq(radians(2.5) * 0.012), 1e-10);
    EXPECT_NEAR(variances[1], sq(radians(2.5) * steps_s[1]), 0.02 * variances[1]);
}

// A calibration that puts a wrong offset right. The steps still in the history were taken with the old offset, which
// the learnt bias corrects; from the first new one on, the bias is zero and almost certain, and the heading that
// drifted while it was being learnt is taken from the compass again.
TEST(Covariance, AfterAGyroCalibrationTheBiasesAreZeroAndAlmostCertainFromItsFirstSample)
{
    using ekf3::GYRO_BIAS;
    using ekf3::QUAT;
    Rig rig;
    rig.errors.gyro_rads[0] = {0.01, 0, 0.3};
    rig.run(60s);
    CoreProbe core(rig.ekf);
    const ekf::Covariance learnt = core.covariance();
    ASSERT_NE(learnt[GYRO_BIAS[0]][QUAT[1]], 0);

    rig.errors.gyro_rads[0] = {};
    rig.ekf.resetGyroBias();
    Vector3f bias_rads;
    rig.ekf.getGyroBias(-1, bias_rads);
    EXPECT_TRUE(bias_rads.is_zero()) << "for the samples from now on";

    int old_samples = 0;
    std::optional<ekf::Covariance> after;
    rig.each_sample = [&] {
        if (!core.gyro_bias_state().is_zero()) {
            old_samples++;
        } else if (!after) {
            after = core.covariance();
        }
    };
    rig.run(200ms);
    ASSERT_TRUE(after.has_value());
    EXPECT_GT(old_samples, 0) << "the old offset's samples keep the old bias";
    const double sample_s = 1.0 / 200;
    for (unsigned axis = 0; axis < 3; axis++) {
        const uint8_t state = GYRO_BIAS[axis];
        const double variance = after->variance(state);
        EXPECT_NEAR(variance, sq(radians(0.5) * sample_s), 1e-12) << axis;
        for (uint8_t other = 0; other < ekf::STATE_COUNT; other++) {
            // Nothing but the attitude's one prediction since.
            const double bound = QUAT.first <= other && other <= QUAT.last ? variance : 0;
            EXPECT_TRUE(other == state || std::fabs((*after)[state][other]) <= bound) << axis << ", " << int(other);
        }
    }
    rig.each_sample = nullptr;
    rig.run(7s);
    rig.ekf.getGyroBias(-1, bias_rads);
    EXPECT_LT(bias_rads.length(), 0.001f) << "nothing is learnt again from the old samples";
}

} // namespace
