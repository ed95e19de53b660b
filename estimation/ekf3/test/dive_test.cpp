// The whole filter against the truth of a simulated dive.

#include "core/declination/declination.h"
#include "estimation/ekf3/log_records.h"
#include "estimation/ekf3/test/rig.h"
#include "tests/support/captured_log.h"

namespace {

using test::Truth;
using test::WorstErrors;

// Without any horizontal source the lane holds a constant position. The first minute is for
// learning the biases at rest, and only then does the rig move and the error bounds apply.
TEST(Dive, WithDepthAndCompassAloneKeepsAttitudeAndDepthAndLearnsTheGyroBias)
{
    Rig rig;
    const Vector3d bias_rads(0.01, -0.015, 0.008);
    rig.errors.gyro_rads[0] = bias_rads;
    rig.errors.accel_mss[0] = {0, 0, 0.1};
    rig.frame().compass.declination_rad = radians(10.0f);
    // The horizontal field points 10 degrees east of true north, which matches the declination set
    // above. The heading comes out right only if the lane applies that declination.
    rig.earth_field_gauss.set_xy(Vector2d(std::cos(radians(10.0)), std::sin(radians(10.0))) * 0.23);
    rig.place({5, -8, 130});
    rig.run(60s);
    // The whole list is compared, so an additional message, such as a reset or a switch of
    // compass, fails the test as surely as a missing one.
    EXPECT_EQ(rig.texts.all(), (std::vector<std::string>{"EKF3 IMU0 buffs IMU=6 OBS=2 OF=5 EN:5 dt=0.0120",
                                                         "EKF3 IMU0 initialised", "EKF3 IMU0 tilt alignment complete",
                                                         "EKF3 IMU0 MAG0 initial yaw alignment complete"}));
    // A lane without aiding still reports a horizontal velocity, but const_pos_mode stands in
    // place of a horizontal position.
    constexpr nav_filter_status UNAIDED{.attitude = 1,
                                        .velocity_horiz = 1,
                                        .velocity_vert = 1,
                                        .pos_vert_abs = 1,
                                        .const_pos_mode = 1,
                                        .initialised = 1};
    EXPECT_EQ(rig.status().value(), UNAIDED.value());

    Vector3f gyro_bias, accel_bias;
    rig.ekf.getGyroBias(-1, gyro_bias);
    rig.ekf.getAccelBias(-1, accel_bias);
    // The rates are in rad/s, so the bound of 0.001 is a tenth or less of the two larger biases
    // that were put in.
    EXPECT_LT((gyro_bias.to_double() - bias_rads).length(), 0.001);
    EXPECT_NEAR(accel_bias.z, 0.1, 0.02);

    rig.set_armed(true);
    double worst_climb_rate_ms = 0;
    // The error is taken at each sample and its peak kept, because a check after the cruise would
    // miss a climb rate that went wrong only for a moment.
    rig.each_sample = [&] {
        const double error_ms = rig.ekf.getPosDownDerivative(-1) - rig.truth().velocity.z;
        worst_climb_rate_ms = std::max(worst_climb_rate_ms, std::fabs(error_ms));
    };
    expect_attitude_and_depth(rig.cruise());
    EXPECT_LT(worst_climb_rate_ms, 0.05);
    EXPECT_TRUE(rig.ekf.healthy());
}

TEST(Dive, StartsAtTheDepthThatItsSensorReads)
{
    // As after a restart under water, where the depth sensor keeps the reference of the surface.
    Rig rig;
    // The second argument is the position in north, east and down, so 15 is a depth of 15 metres.
    rig.place({}, {0, 0, 15});
    rig.run(20s);
    EXPECT_LT(rig.run(10s).depth_m, 0.1);
    // The depth has to be right from the start; reaching it through a forced reset would also pass
    // the depth check above.
    EXPECT_FALSE(rig.texts.heard("forced reset"));
    EXPECT_TRUE(rig.ekf.healthy());
}

// Duration tells the two cases apart: 3 m for half a second has to leave no trace, while 10 m that
// lasts has to be adopted by a reset within 6 seconds.
TEST(Dive, RejectsADepthSpikeButFollowsALastingChange)
{
    Rig rig;
    rig.run(15s);
    rig.set_armed(true);
    float jump_m = 0;
    const uint32_t start_reset_ms = rig.ekf.getLastPosDownReset(jump_m);

    rig.errors.depth_m = 3;
    EXPECT_LT(rig.run(500ms).depth_m, 0.05);
    rig.errors.depth_m = 0;
    EXPECT_LT(rig.run(3s).depth_m, 0.05);
    // The unchanged reset time shows that the spike was rejected, not followed and then undone by
    // a second reset.
    EXPECT_EQ(rig.ekf.getLastPosDownReset(jump_m), start_reset_ms);

    rig.errors.depth_m = 10;
    rig.run(6s);
    EXPECT_NEAR(rig.position().z, 10, 0.1);
    // This call also fills jump_m, which the next line reads, so the two cannot change places.
    EXPECT_GT(rig.ekf.getLastPosDownReset(jump_m), start_reset_ms);
    EXPECT_NEAR(jump_m, 10, 0.3);
}

TEST(Dive, StaysRightThroughFullRollsAndLoopsAndWithTheNoseVertical)
{
    Rig rig;
    rig.place({0, 0, 90});
    rig.run(30s);
    rig.set_armed(true);
    // The attitude carries over from one leg to the next. The legs are two full rolls (90 deg/s
    // for 8 s), a full loop (60 for 6 s), a quarter loop that puts the nose vertical (45 for 2 s),
    // a rest of 20 s there, and a full turn about the vertical nose (30 for 12 s).
    for (const auto& [rate_degs, duration] :
         {std::pair{Vector3d(90, 0, 0), 8s}, {{0, 60, 0}, 6s}, {{0, 45, 0}, 2s}, {{}, 20s}, {{30, 0, 0}, 12s}}) {
        rig.body_rate_rads = rate_degs * radians(1.0);
        expect_attitude_and_depth(rig.run(duration));
    }
}

// With a pitch of 90 degrees, roll and yaw turn about the same axis, so an alignment that relied
// on separate Euler angles would have no defined heading to start from.
TEST(Dive, AlignsItsHeadingWhenStartedWithTheNoseVertical)
{
    Rig rig;
    rig.place({0, 90, 90});
    rig.run(15s);
    EXPECT_TRUE(rig.status().attitude);
    expect_attitude_and_depth(rig.run(5s));
}

// The stages build on each other: steady aiding, a receiver that jumps and recovers, then silence.
// Each needs the state that the one before leaves behind.
TEST(Dive, WithGpsKeepsItsPositionRejectsAJumpAndStopsAidingWithoutIt)
{
    Rig rig({.gps = true});
    rig.place({0, 0, -60});
    rig.start_on_gps();
    EXPECT_TRUE(rig.texts.heard(MAV_SEVERITY_INFO, "EKF3 IMU0 origin set"));
    EXPECT_EQ(rig.status().value(), 0x1A73Fu) << "every solution but the terrain; GNSS in use and good";

    const WorstErrors worst = rig.cruise();
    expect_attitude_and_depth(worst);
    EXPECT_LT(worst.position_m, 0.5);
    rig.target_velocity_ms = {1, -1, 0.2};
    EXPECT_LT(rig.run(20s).position_m, 0.5);

    Location location;
    ASSERT_TRUE(rig.ekf.getLLH(location));
    // The geographic answer is turned back into metres from START, so it checks the origin as well
    // as the local position.
    EXPECT_LT((Rig::START.get_distance_NED(location).to_double() - rig.truth().position).length(), 0.5);
    Vector3f innovations, variances;
    EXPECT_TRUE(rig.ekf.getVelInnovationsAndVariancesForSource(-1, ekf3::SourceXY::GPS, innovations, variances));

    // The reported position is 30 m out for 3 seconds, yet the estimate has to stay within half a
    // metre of the truth, with the glitch flag up.
    rig.errors.gps_m = {30, 0, 0};
    EXPECT_LT(rig.run(3s).position_m, 0.5);
    EXPECT_TRUE(rig.status().gps_glitch);
    rig.errors.gps_m = {};
    // The flag is given time to clear before the reports stop, so that the loss of aiding below
    // comes from silence and not from the glitch.
    rig.run(12s);
    EXPECT_FALSE(rig.status().gps_glitch);

    rig.gps_reports = false;
    rig.run(8s);
    // After 8 s of silence the position no longer counts as absolute, but the lane has not yet
    // fallen back to holding a constant position. That comes within the next 8 s.
    EXPECT_FALSE(rig.status().pos_horiz_abs || rig.status().const_pos_mode);
    EXPECT_FALSE(rig.ekf.getVelInnovationsAndVariancesForSource(-1, ekf3::SourceXY::GPS, innovations, variances));
    rig.run(8s);
    EXPECT_TRUE(rig.texts.heard(MAV_SEVERITY_WARNING, "EKF3 IMU0 stopped aiding"));
    EXPECT_TRUE(rig.status().const_pos_mode);
}

// The outage is the same in both cases and only the radius differs. At 25 m the returning fix is
// fused without a reset; at 1 m the uncertainty has outgrown the radius and the position is reset.
TEST(Dive, ResetsToTheGpsPositionWhenItReturnsFromFurtherThanTheGlitchRadius)
{
    // Five seconds without fixes, short of the position timeout, leave the position more than a metre uncertain.
    const struct {
        int8_t glitch_radius_m;
        bool resets;
    } cases[] = {{25, false}, {1, true}};
    for (const auto& [glitch_radius_m, resets] : cases) {
        SCOPED_TRACE(testing::Message() << "radius " << int(glitch_radius_m));
        Rig rig({.gps = true}, {{"EK3_GLITCH_RAD", glitch_radius_m}});
        rig.start_on_gps();
        rig.target_velocity_ms = {0.5, 0, 0};
        rig.run(5s);
        Vector2f jump_m;
        const uint32_t earlier_reset_ms = rig.ekf.getLastPosNorthEastReset(jump_m);

        rig.gps_reports = false;
        rig.run(5s);
        // Taken before the reports resume, so a reset made by the first returning fix cannot carry
        // an earlier time.
        const uint32_t return_ms = rig.now_ms();
        rig.gps_reports = true;
        EXPECT_LT(rig.run(5s).position_m, 0.5);
        const uint32_t reset_ms = rig.ekf.getLastPosNorthEastReset(jump_m);
        if (resets) {
            EXPECT_GE(reset_ms, return_ms);
            EXPECT_LT(reset_ms, return_ms + 500) << "at the first fix, and only then";
        } else {
            // An equal time means that no reset happened at all during the outage or after it.
            EXPECT_EQ(reset_ms, earlier_reset_ms);
        }
    }
}

// An offset that lasts is in the end taken for the truth, unlike one that goes away after 3
// seconds.
TEST(Dive, MovesToAGpsPositionThatStaysAwayAndReportsTheJump)
{
    Rig rig({.gps = true});
    rig.start_on_gps();
    rig.errors.gps_m = {0, 40, 0};
    rig.run(12s);
    Vector2f jump_m;
    // Of the 12 seconds since the offset began, the reset must fall in the last 3, so the lane
    // held out against the jump for about 9 seconds.
    EXPECT_GT(rig.ekf.getLastPosNorthEastReset(jump_m), rig.now_ms() - 3000);
    EXPECT_NEAR(jump_m.y, 40, 1);
    EXPECT_NEAR(rig.position().y, 40, 1);
}

TEST(Dive, WithGpsKeepsTheAltitudeTrueWhileTheDepthSensorDrifts)
{
    // The depth sensor drifts a metre deeper at 2 cm/s, which GNSS does not. Bit 0 lets GNSS correct the height of the
    // depth datum; bit 2 shows that correction in the reported depth and leaves the reported origin where it was.
    const struct {
        // With mask 0 the drift shows as an altitude 1 m too low. With 1 the reported origin rises
        // by 1 m and makes up for it. With 5, which is bits 0 and 2, the altitude is right and the
        // origin stays.
        int8_t mask;
        double altitude_error_m;
        double origin_rise_m;
    } cases[] = {{0, -1, 0}, {1, 0, 1}, {5, 0, 0}};
    for (const auto& c : cases) {
        Rig rig({.gps = true}, {{"EK3_OGN_HGT_MASK", c.mask}});
        rig.start_on_gps();
        Location origin_before, origin_after, location;
        ASSERT_TRUE(rig.ekf.getOriginLLH(-1, origin_before));

        // At 200 samples a second, 0.0001 m each makes 2 cm/s, so the full metre is reached after
        // 50 s. The remaining 60 s of the run let the correction catch up.
        rig.each_sample = [&] { rig.errors.depth_m = std::min(rig.errors.depth_m + 0.0001, 1.0); };
        rig.run(110s);
        ASSERT_TRUE(rig.ekf.getLLH(location) && rig.ekf.getOriginLLH(-1, origin_after));
        // Altitudes are in centimetres and upwards, the position in metres and downwards: a
        // vehicle 2 m down is at START.alt - 200.
        const double true_altitude_cm = Rig::START.alt - 100 * rig.truth().position.z;
        EXPECT_NEAR(0.01 * (location.alt - true_altitude_cm), c.altitude_error_m, 0.3) << int(c.mask);
        EXPECT_NEAR(0.01 * (origin_after.alt - origin_before.alt), c.origin_rise_m, 0.3) << int(c.mask);
    }
}

// Going over to GNSS height resets to its value, but coming back must not: the depth sensor's
// offset is adjusted so that the height continues.
TEST(Dive, TakesTheHeightFromGpsWhenChosenWithAJumpAndHandsBackWithout)
{
    Rig rig({.gps = true}, {{"EK3_SRC2_POSXY", 3}, {"EK3_SRC2_VELXY", 3}, {"EK3_SRC2_POSZ", 3}, {"EK3_SRC2_YAW", 1}});
    rig.start_on_gps();
    // Down is positive, so GNSS now places the vehicle 2 m too deep while the depth sensor stays
    // right.
    rig.errors.gps_m.z = 2;
    EXPECT_LT(rig.run(5s).depth_m, 0.1) << "GNSS height is not in use";

    // The origin's height came from a single fix, whose noise is in every GNSS height.
    float jump_m = 0;
    // Index 1 selects the second set, the EK3_SRC2 parameters, and index 0 the first.
    rig.ekf.setPosVelYawSourceSet(1);
    rig.run(1s);
    EXPECT_GT(rig.ekf.getLastPosDownReset(jump_m), rig.now_ms() - 1000);
    EXPECT_NEAR(jump_m, 2, 0.5);
    rig.run(20s);
    // The offset is measured here and not assumed to be exactly 2, since the noise of the origin's
    // fix is part of it. The check after the return needs this measured value.
    const double gps_error_m = rig.position().z - rig.truth().position.z;
    EXPECT_NEAR(gps_error_m, 2, 0.5);

    rig.ekf.setPosVelYawSourceSet(0);
    rig.run(1s);
    // Only the size of the last reset is checked here: if the change back records one, it must be
    // close to zero.
    rig.ekf.getLastPosDownReset(jump_m);
    EXPECT_NEAR(jump_m, 0, 0.1);
    rig.run(10s);
    EXPECT_NEAR(rig.position().z - rig.truth().position.z, gps_error_m, 0.1)
        << "the depth sensor goes on from where GNSS left the height";
}

TEST(Dive, BelievesTheDepthAndTheClimbRateOverAnAccelerometerThatSuddenlyErrs)
{
    Rig rig({.gps = true}, {{"EK3_SRC1_VELZ", 3}});
    rig.start_on_gps();
    // Vibration that aliases into the vertical accelerometer. The depth and the climb rate both disagree with it, and
    // far enough to be detected only once the depth is more than a metre out; from then on they are believed.
    rig.errors.accel_mss[0].z = 2;
    // Left uncorrected, 2 m/s² for 5 s would carry the depth 25 m away (half of 2 times 25), so a
    // bound of 2 m proves that the sensors win.
    EXPECT_LT(rig.run(5s).depth_m, 2);
    rig.errors.accel_mss[0].z = 0;
    EXPECT_LT(rig.run(5s).depth_m, 0.1);
}

TEST(Dive, ReportsTheBodysOriginWhenTheImuAndTheAntennaAreElsewhere)
{
    // The simulated vehicle is the IMU; the antenna is a metre ahead of it, and the body's origin two metres behind.
    Rig rig({.gps = true});
    rig.place({0, 0, 90});
    rig.frame().ins.instances[0].pos_offset_m = {2, 0, 0};
    rig.frame().gps.instances[0].antenna_offset_m = {3, 0, 0};
    // The nose points east, so an antenna one metre ahead of the IMU reads one metre more along y.
    rig.errors.gps_m = {0, 1, 0};
    rig.start_on_gps();
    // The IMU is at y = 0 and sits 2 m ahead of the body's origin. Facing east, that puts the
    // origin at y = -2.
    EXPECT_NEAR(rig.position().y, -2, 0.3);
}

// The faster loop and the lower compass noise go with a long run, so that the field fixed to the
// vehicle can be told from the earth's.
TEST(Dive, LearnsTheVehiclesOwnFieldAfterClimbingClearAtAFastLoopRate)
{
    Rig rig({.loop_rate_hz = 400, .gps = true}, {{"EK3_MAG_M_NSE", 0.02f}});
    rig.errors.compass_gauss[0] = {0.02, -0.015, 0.01};
    rig.start_on_gps();
    // Climbing clear comes before the cruises, because the vehicle's field is learnt only after
    // that.
    rig.climb_clear();
    // The first cruise is for learning and its errors are ignored; only the second is judged.
    rig.cruise();
    expect_attitude_and_depth(rig.cruise());

    Vector3f body_field, offsets;
    rig.ekf.getMagXYZ(-1, body_field);
    // The field was put in as gauss and is read in milligauss, so 0.02 becomes 20.
    EXPECT_LT((body_field - Vector3f(20, -15, 10)).length(), 4);
    EXPECT_FALSE(rig.ekf.getMagOffsets(1, offsets));
}

TEST(Dive, RealignsItsHeadingOnceItRisesOutOfAMagneticAnomaly)
{
    Rig rig;
    rig.errors.compass_gauss[0] = {0, 0.15, 0}; // iron on the bottom turns the field by 33 degrees
    rig.run(20s);
    rig.set_armed(true);
    rig.run(2s);
    // The lane has to be misled first, or the realignment below would prove nothing.
    EXPECT_GT(rig.run(1s).heading_deg, 25);

    // Negative is up: 3 s at 0.3 m/s raises the vehicle by a little under a metre before the
    // anomaly is removed.
    rig.target_velocity_ms = {0, 0, -0.3};
    rig.run(3s);
    rig.errors.compass_gauss[0] = {};
    EXPECT_TRUE(rig.run_until_heard("EKF3 IMU0 MAG0 ground mag anomaly, yaw re-aligned", 2s));
    EXPECT_LT(rig.run(1s).heading_deg, 3);
    // The two alignments are separate steps. The first undoes the anomaly, and the final one must
    // still be outstanding until the vehicle has climbed further.
    EXPECT_FALSE(rig.texts.heard("in-flight yaw alignment complete"));
    EXPECT_TRUE(rig.run_until_heard("EKF3 IMU0 MAG0 in-flight yaw alignment complete", 10s));
}

TEST(Dive, TurnsToTheSecondCompassWhenTheFirstFallsSilent)
{
    Rig rig({.compasses = 2});
    rig.run(20s);
    rig.frame().compass.instances[0].healthy = false;
    // The failed compass is also given a wrong field. A lane that went on using it would turn by
    // about 52 degrees (0.3 across 0.23), well past the 3 allowed below.
    rig.errors.compass_gauss[0] = {0, 0.3, 0};
    rig.run(9s);
    // The lane waits before it gives up on a silent compass: there is no switch in the first 9 s,
    // and exactly one in the 10 s that follow.
    EXPECT_FALSE(rig.texts.heard("switching"));
    EXPECT_LT(rig.run(10s).heading_deg, 3);
    EXPECT_EQ(rig.texts.count("EKF3 IMU0 switching to compass 1"), 1u);
}

// Affinity is a bit mask in which the compass has bit 2, hence the 4. Without it both lanes share
// compass 0; with it lane 1 takes compass 1.
TEST(Dive, EachLaneTakesItsOwnCompassOnlyWithAffinity)
{
    for (const auto& [affinity, second_lanes_text] : {std::pair{0, "EKF3 IMU1 MAG0 initial yaw alignment complete"},
                                                      {4, "EKF3 IMU1 MAG1 initial yaw alignment complete"}}) {
        Rig rig({.imus = 2, .compasses = 2}, {{"EK3_AFFINITY", affinity}});
        rig.run(20s);
        EXPECT_TRUE(rig.texts.heard("EKF3 IMU0 MAG0 initial yaw alignment complete")) << affinity;
        EXPECT_TRUE(rig.texts.heard(second_lanes_text)) << affinity;
    }
}

TEST(Dive, WithoutACompassTakesItsHeadingFromTheYawEstimator)
{
    Rig rig({.compasses = 0, .gps = true}, {{"EK3_SRC1_YAW", 8}});
    // The log has to exist before the run, as it collects what the filter writes during it.
    CapturedLog log;
    rig.place({0, 0, 140});
    rig.errors.gyro_rads[0] = {0, 0, 0.01};
    rig.run(60s);
    EXPECT_EQ(log.all<ekf3::MovementRecord>().back()["OGNM"], 1);
    Vector3f gyro_bias;
    rig.ekf.getGyroBias(-1, gyro_bias);
    // There is no heading to compare with yet, so the bias about the vertical can be learnt only
    // from the vehicle being still.
    EXPECT_NEAR(gyro_bias.z, 0.01, 0.002) << "learned from standing still";

    rig.set_armed(true);
    rig.run(6s);
    // The yaw estimator needs horizontal movement to find a heading. The first shuttle brings the
    // alignment and the second comes before its accuracy is judged.
    rig.shuttle();
    EXPECT_TRUE(rig.texts.heard(MAV_SEVERITY_INFO, "EKF3 IMU0 yaw aligned using GPS"));
    EXPECT_TRUE(rig.status().pos_horiz_abs);
    rig.shuttle();
    EXPECT_LT(rig.run(1s).heading_deg, 3);
    rig.ekf.Log_Write();
    EXPECT_EQ(log.count(LOG_XKY0_MSG), 1u);
}

TEST(Dive, TheYawEstimatorStartsItsCountOfGoodYawsAgainWhenItStartsAgain)
{
    // The second source set takes no GNSS position, so the estimator's corrections stand still while it is in use.
    Rig rig({.compasses = 0, .gps = true}, {{"EK3_SRC1_YAW", 8}, {"EK3_SRC2_YAW", 8}, {"EK3_SRC2_POSXY", 0}});
    rig.place({0, 0, 140});
    rig.run(60s);
    const CoreProbe probe(rig.ekf);
    rig.set_armed(true);
    rig.run(6s);
    rig.shuttle();
    ASSERT_TRUE(rig.texts.heard("EKF3 IMU0 yaw aligned using GPS"));
    // A count other than zero is needed here, or the zero at the end would hold even if nothing
    // had been cleared.
    ASSERT_EQ(probe.yaw_valid_count(), 5);

    // The source set changes before disarming and stays changed, so no new correction can raise
    // the count between the restart and the moment it is read.
    rig.ekf.setPosVelYawSourceSet(1);
    rig.set_armed(false);
    rig.run(1s);
    ASSERT_FALSE(probe.yaw_estimator_runs()) << "stopped on landing";

    std::optional<int> count_at_start;
    // The count is taken at the first sample at which the estimator runs again, and later samples
    // leave it alone. Read after the shuttle, it could already have grown.
    rig.each_sample = [&] {
        if (!count_at_start && probe.yaw_estimator_runs()) {
            count_at_start = probe.yaw_valid_count();
        }
    };
    rig.set_armed(true);
    rig.run(6s);
    rig.shuttle();
    ASSERT_TRUE(count_at_start.has_value());
    EXPECT_EQ(*count_at_start, 0);
}

TEST(Dive, OnRequestOverrulesAMisleadingCompassWithTheYawEstimator)
{
    Rig rig({.gps = true});
    // The horizontal field points east instead of north, which puts the compass heading a quarter
    // turn out.
    rig.earth_field_gauss = {0, 0.23, 0.41};
    rig.start_on_gps();
    // The movement has to come before the request, so that the estimator has a heading to offer.
    rig.shuttle();
    rig.ekf.requestYawReset();
    rig.run(1s);
    EXPECT_EQ(rig.texts.count("EKF3 IMU0 emergency yaw reset"), 1u);
    EXPECT_FALSE(rig.ekf.use_compass());
    EXPECT_LT(rig.run(1s).heading_deg, 10);

    // EK3_GSF_RST_MAX allows two such resets.
    float change_rad = 0;
    // The emergency reset above was the first of the two. The request in the first pass uses up
    // the second, and the one in the next pass must be refused.
    for (const bool is_made : {true, false}) {
        const uint32_t last_reset_ms = rig.ekf.getLastYawResetAngle(change_rad);
        rig.ekf.requestYawReset();
        rig.run(6s);
        EXPECT_EQ(rig.ekf.getLastYawResetAngle(change_rad) != last_reset_ms, is_made);
    }
    EXPECT_EQ(rig.texts.count("EKF3 IMU0 yaw aligned using GPS"), 1u) << "the compass is no longer in use";
}

TEST(Dive, AVehicleThatFliesForwardTurnsAMisleadingHeadingOntoItsCourse)
{
    // The compass is a quarter turn out, and without the yaw estimator only the course over the ground can say so.
    Rig rig({.gps = true}, {{"EK3_GSF_USE_MASK", 0}});
    // Only a vehicle known to fly forward can take its course over the ground for its heading; one
    // that may move sideways cannot.
    rig.frame().vehicle.fly_forward = true;
    rig.earth_field_gauss = {0, 0.23, 0.41};
    rig.place({}, {0, 0, 15});
    rig.start_on_gps();
    // This confirms that the lane starts out misled by the compass, about 90 degrees from the
    // truth.
    EXPECT_GT(rig.run(1s).heading_deg, 80);

    rig.fly_forward(8);
    EXPECT_TRUE(rig.run_until_heard("EKF3 IMU0 yaw aligned to GPS velocity", 20s));
    // The run is kept to 50 ms so that the heading is judged right after the alignment, before
    // later fusion could improve it.
    EXPECT_LT(rig.run(50ms).heading_deg, 5);
}

TEST(Dive, TakesItsHeadingFromTwoAntennasAndFallsBackToACompassThatAgreed)
{
    Rig rig({.gps = true}, {{"EK3_SRC1_YAW", 3}});
    rig.frame().compass.auto_declination = rig.frame().compass.instances[0].has_scale_factor = true;
    // The simulated field is the one that the declination tables give for START, so the compass
    // agrees with the antennas and can serve as the fallback.
    rig.earth_field_gauss = QX_Declination::get_earth_field_ga(Rig::START).to_double();
    rig.gps_reports_yaw = true;
    rig.place({0, 0, -100});
    rig.start_on_gps();
    EXPECT_TRUE(rig.texts.heard("EKF3 IMU0 yaw aligned"));
    EXPECT_TRUE(rig.ekf.using_external_yaw());
    expect_attitude_and_depth(rig.cruise());

    rig.gps_reports_yaw = false;
    // The fallback waits for the antennas' yaw to stay away, so up to 11 s are allowed, while the
    // return to it has to come within 1 s.
    EXPECT_TRUE(rig.run_until_heard("EKF3 IMU0 yaw fallback active", 11s));
    EXPECT_LT(rig.run(20s).heading_deg, 3);
    rig.gps_reports_yaw = true;
    EXPECT_TRUE(rig.run_until_heard("EKF3 IMU0 yaw external", 1s));
}

// A rig whose external navigation feed is already running when the test body starts. Tests that
// want other feed settings use a plain Rig and start the feed themselves.
struct VisionRig : Rig {
    explicit VisionRig(test::Params::Settings settings) : Rig({.visual_odom = true}, settings)
    {
        feed_external_navigation();
    }
};

TEST(ExternalNavigation, GivesPositionAndHeadingButLeavesTheDepthToTheDepthSensor)
{
    VisionRig rig({{"EK3_SRC1_POSXY", 6}, {"EK3_SRC1_VELXY", 6}, {"EK3_SRC1_YAW", 6}});
    rig.place({0, 0, 45}, {3, 4, 0});
    // The feed reports positions relative to its datum. A vehicle at depth 0 is reported at -7,
    // which appears in the initial position below although the depth itself stays with the sensor.
    rig.vision.datum_m = {0, 0, 7};
    EXPECT_LT(rig.run(20s).depth_m, 0.1);
    for (const char* text : {"EKF3 IMU0 yaw aligned", "EKF3 IMU0 is using external nav data",
                             "EKF3 IMU0 initial pos NED = 3.0,4.0,-7.0 (m)", "EKF3 IMU0 initial vel NED = "}) {
        EXPECT_TRUE(rig.texts.heard(MAV_SEVERITY_INFO, text)) << text;
    }
    EXPECT_TRUE(rig.status().pos_horiz_abs && rig.ekf.using_external_yaw());

    ASSERT_TRUE(rig.ekf.setOriginLLH(Rig::START));
    rig.set_armed(true);
    const WorstErrors worst = rig.cruise();
    expect_attitude_and_depth(worst);
    EXPECT_LT(worst.position_m, 0.1);

    // Moving the datum from 0 to -20 adds 20 m to each reported north position. The reset time
    // that follows marks this as a change of frame and not as movement.
    rig.vision.datum_m.x = -20;
    rig.vision.reset_time_ms = rig.now_ms();
    rig.run(500ms);
    EXPECT_NEAR(rig.position().x, rig.truth().position.x + 20, 0.1) << "an announced jump is followed at once";

    rig.vision.reports = false;
    EXPECT_TRUE(rig.run_until_heard("EKF3 IMU0 stopped aiding", 16s));
    rig.run(100ms);
    EXPECT_TRUE(rig.status().const_pos_mode);
}

TEST(ExternalNavigation, GivesTheHeightWhenChosenAndHandsBackWithoutAJump)
{
    VisionRig rig({{"EK3_SRC1_POSXY", 6}, {"EK3_SRC1_VELXY", 6}, {"EK3_SRC1_POSZ", 6}});
    rig.vision.datum_m = {0, 0, 7};
    rig.run(20s);
    EXPECT_NEAR(rig.position().z, -7, 0.05);
    // The depth sensor, which reads 0, takes over here. The height must nevertheless stay at -7,
    // so the difference between the two has to be known before the feed stops.
    rig.vision.reports = false;
    rig.run(3s);
    EXPECT_NEAR(rig.position().z, -7, 0.05);
    EXPECT_TRUE(rig.status().pos_vert_abs);
}

TEST(ExternalNavigation, OfPositionAloneAndSlowIsFusedAndAfterADropoutResetOnce)
{
    // Such as an acoustic positioning system gives: between its samples the unknown velocity takes the position
    // further from certain than a receiver's glitch radius.
    for (const test::Duration period : {500ms, 1000ms, 2000ms}) {
        SCOPED_TRACE(testing::Message() << period / 1ms << " ms");
        Rig rig({.visual_odom = true}, {{"EK3_SRC1_POSXY", 6}, {"EK3_SRC1_VELXY", 0}});
        rig.vision = {.period = period, .delay = 0ms, .angle_error_rad = 0.2f, .velocities = false};
        rig.feed_external_navigation();
        rig.run(30s);
        rig.set_armed(true);
        rig.target_velocity_ms = {0.5, 0, 0};
        rig.run(5s);
        // Aiding has started by now and may have reset the position. From here on the time must
        // stand still, which shows that slow samples are fused and not reset to.
        const uint32_t start_reset_ms = rig.last_horizontal_reset_ms();
        WorstErrors worst = rig.run(20s);
        EXPECT_LT(worst.position_m, 0.2);
        EXPECT_LT(worst.velocity_ms, 0.2);
        EXPECT_EQ(rig.last_horizontal_reset_ms(), start_reset_ms);

        rig.vision.reports = false;
        rig.run(12s);
        EXPECT_FALSE(rig.status().pos_horiz_abs);
        rig.vision.reports = true;
        rig.run(5s);
        const uint32_t resumed_reset_ms = rig.last_horizontal_reset_ms();
        // The dropout lasted 12 s and the feed has been back for 5 s, so this reset belongs to the
        // return. The equal time after 10 more seconds shows that no further one followed.
        EXPECT_GT(resumed_reset_ms, rig.now_ms() - 5000);
        worst = rig.run(10s);
        EXPECT_LT(worst.position_m, 0.2);
        EXPECT_LT(worst.velocity_ms, 0.2);
        EXPECT_EQ(rig.last_horizontal_reset_ms(), resumed_reset_ms);
        EXPECT_TRUE(rig.status().pos_horiz_abs);
    }
}

TEST(ExternalNavigation, DropsWhatIsNotFiniteButKeepsAPositionWhoseAttitudeIsNot)
{
    VisionRig rig({{"EK3_SRC1_POSXY", 6}, {"EK3_SRC1_VELXY", 6}, {"EK3_SRC1_YAW", 6}});
    rig.place({}, {3, 4, 0});
    const auto send = [&](const Vector3f& position, float error, const Quaternion& attitude, float angle_error) {
        // The callback outlives the call to send, and the last one still runs in the final check.
        // It therefore copies the arguments; references to the temporaries would dangle.
        rig.each_sample = [=, &rig] {
            if (rig.every(100ms)) {
                rig.ekf.writeExtNavData(position, attitude, error, angle_error, rig.now_ms(), 0, 0);
                // Velocity and odometry go out with each position, each with one infinite value,
                // so neither can start the aiding in place of the position.
                rig.ekf.writeExtNavVelData({0, INFINITY, 0}, 0.1f, rig.now_ms(), 0);
                rig.ekf.writeExtNavVelData({}, INFINITY, rig.now_ms(), 0);
                rig.ekf.writeBodyFrameOdom(100, {-INFINITY, 0, 0}, {}, 0.1f, rig.now_ms(), 0, {});
            }
        };
        rig.run(10s);
    };
    send({INFINITY, 0, 0}, 0.1f, {}, 0.1f);
    send({NAN, 0, 0}, 0.1f, {}, 0.1f);
    send({3, 4, 0}, INFINITY, {}, 0.1f);
    // Three feeds of 10 s each, with a bad position or position error, must not have started any
    // aiding.
    EXPECT_TRUE(rig.status().const_pos_mode);

    // Here only the attitude or its error is infinite. The position has to be used all the same,
    // without a yaw alignment from the attitude.
    send({3, 4, 0}, 0.1f, {INFINITY, 0, 0, 0}, 0.1f);
    send({3, 4, 0}, 0.1f, {}, INFINITY);
    EXPECT_FALSE(rig.texts.heard("yaw aligned"));
    EXPECT_LT(rig.run(1s).position_m, 0.1);
}

TEST(Odometry, AidsForAsLongAsItComes)
{
    Rig rig({.visual_odom = true}, {{"EK3_SRC1_POSXY", 0}, {"EK3_SRC1_VELXY", 6}});
    rig.place({0, 0, 70});
    rig.each_sample = [&] {
        if (rig.every(100ms)) {
            const Vector3d offset_m(0.4, 0, 0.2);
            // The sample is sent with a delay of 20 ms, so it has to describe the motion of 20 ms
            // ago.
            const Truth& then = rig.truth_before(20ms);
            // Turning adds to what the offset sensor sees: at a yaw rate of 1 rad/s, being 0.4 m
            // ahead adds 0.4 m/s to the right.
            const Vector3d velocity = then.body_velocity() + then.body_rate % offset_m + rig.noise3(0.02);
            // Odometry is passed as movement over an interval and not as rates. Over 0.1 s, 0.5
            // m/s becomes 0.05 m.
            rig.ekf.writeBodyFrameOdom(100, (velocity * 0.1).to_float(), (then.body_rate * 0.1).to_float(), 0.1f,
                                       rig.now_ms(), 20, offset_m.to_float());
        }
    };
    ASSERT_TRUE(rig.run_until_heard("EKF3 IMU0 started relative aiding", 90s));
    rig.run(20s);
    rig.set_armed(true);
    const WorstErrors worst = rig.cruise();
    expect_attitude_and_depth(worst);
    EXPECT_LT(worst.velocity_ms, 0.05);
    EXPECT_LT(worst.position_m, 0.5);
    EXPECT_EQ(rig.texts.count("EKF3 IMU0 fusing odometry"), 1u);
    EXPECT_FALSE(rig.texts.heard("stopped aiding"));
    // Odometry measures movement from a starting point, so the position counts as relative and not
    // as absolute.
    EXPECT_TRUE(rig.status().pos_horiz_rel && !rig.status().pos_horiz_abs);

    CapturedLog log;
    rig.ekf.Log_Write();
    EXPECT_EQ(log.count(LOG_XKFD_MSG), 1u);

    // Removing the callback ends the feed; the aiding must then stop within 5.2 s.
    rig.each_sample = nullptr;
    rig.run(5200ms);
    EXPECT_TRUE(rig.texts.heard("EKF3 IMU0 stopped aiding"));
    EXPECT_TRUE(rig.status().const_pos_mode);
}

TEST(Odometry, FromAWheelGivesTheSpeedAlongTheHeading)
{
    Rig rig({}, {{"EK3_SRC1_POSXY", 0}, {"EK3_SRC1_VELXY", 7}});
    rig.place({0, 0, 90});
    rig.each_sample = [&] {
        if (rig.started && rig.every(50ms)) {
            // The wheel gives an angle: 1 m/s for 0.05 s on a radius of 0.2 m is 0.25 rad. The
            // vehicle faces east, so its forward speed is the y velocity.
            CoreProbe(rig.ekf).write_wheel({rig.now_ms(), rig.truth().velocity.y * 0.05 / 0.2, 0.2, {}, 0.05});
        }
    };
    ASSERT_TRUE(rig.run_until_heard("EKF3 IMU0 started relative aiding", 90s));
    rig.set_armed(true);
    rig.target_velocity_ms = {0, 1, 0};
    EXPECT_LT(rig.run(20s).position_m, 0.5);
}

TEST(Terrain, FromTheRangefinderScalesOpticalFlowIntoAVelocity)
{
    Rig rig({.rangefinder = true}, {{"EK3_SRC1_POSXY", 0}, {"EK3_SRC1_VELXY", 5}, {"EK3_FLOW_M_NSE", 0.05f}});
    rig.terrain_down_m = 0.1;
    rig.feed_flow();
    ASSERT_TRUE(rig.run_until_heard("EKF3 IMU0 started relative aiding", 90s));
    rig.set_armed(true);
    // Climbing at 0.5 m/s for 24 s gives about 12 m above the ground, so an error in the height
    // would show as a scale error in the velocity from flow.
    rig.target_velocity_ms = {0, 0, -0.5};
    rig.run(24s);
    const WorstErrors worst = rig.cruise();
    EXPECT_LT(worst.velocity_ms, 0.2);
    EXPECT_LT(worst.position_m, 1.5);
    EXPECT_EQ(rig.texts.count("EKF3 IMU0 fusing optical flow"), 1u);
    EXPECT_TRUE(rig.status().pos_horiz_rel && rig.status().pos_vert_agl);

    const double true_height_m = rig.terrain_down_m - rig.truth().position.z;
    float height_m = 0, speed_limit_ms = 0, gain = 0, ceiling_m = 0;
    EXPECT_TRUE(rig.ekf.getHAGL(height_m));
    EXPECT_NEAR(height_m, true_height_m, 0.1);
    rig.ekf.getEkfControlLimits(speed_limit_ms, gain);
    // Both limits depend on the height above the ground. At 12 m the speed limit is 18 m/s and the
    // gain a third.
    EXPECT_NEAR(speed_limit_ms, 1.5 * true_height_m, 0.2);
    EXPECT_NEAR(gain, 4 / true_height_m, 0.01);
    EXPECT_TRUE(rig.ekf.getHeightControlLimit(ceiling_m));
    // The ceiling is measured from the origin, which lies 0.1 m above the ground, so that 0.1 is
    // taken off the 20 m above ground.
    EXPECT_NEAR(ceiling_m, 0.7 * 30 - 1 - 0.1, 0.1);
}

TEST(Terrain, FromFlowConvergesAtSpeedAndIsNotSpoiledByRangesThatComeWithoutFlow)
{
    for (const bool has_rangefinder : {false, true}) {
        Rig rig({.gps = true, .rangefinder = has_rangefinder}, {{"EK3_FLOW_USE", 2}});
        rig.terrain_down_m = 0.1;
        rig.feed_flow();
        rig.start_on_gps();
        rig.target_velocity_ms = {0, 0, -1};
        rig.run(10s);
        rig.max_accel_mss = 2;
        rig.target_velocity_ms = {7, 4, 0};
        // The ground drops by 1.9 m under a vehicle already at height, so the estimate has to
        // follow a change and cannot rest on its starting value.
        rig.terrain_down_m = 2;
        rig.run(20s);
        float height_m = 0;
        EXPECT_TRUE(rig.ekf.getHAGL(height_m));
        // Flow alone gets the height from the ratio of speed to angular rate, which is less exact
        // than a range, hence the wider tolerance.
        EXPECT_NEAR(height_m, rig.terrain_down_m - rig.truth().position.z, has_rangefinder ? 0.1 : 0.3);
    }
}

TEST(Terrain, WhenSteadyAndNearLetsTheRangefinderGiveTheHeight)
{
    Rig rig({.rangefinder = true}, {{"EK3_RNG_USE_HGT", 20}});
    rig.terrain_down_m = 2;
    rig.run(30s);
    rig.ekf.setTerrainHgtStable(true);
    rig.run(1s);
    // The datum cannot be reset while the rangefinder gives the height; the same call succeeds
    // below once the depth sensor is back in charge.
    EXPECT_FALSE(rig.ekf.resetHeightDatum());

    rig.errors.depth_m = 0.5;
    // The depth sensor is 0.5 m out, so a lane that still followed it would break the bound of
    // 0.15.
    EXPECT_LT(rig.run(10s).depth_m, 0.15) << "the depth sensor is not listened to";
    rig.ekf.setTerrainHgtStable(false);
    EXPECT_LT(rig.run(5s).depth_m, 0.15) << "and its error has been learned";
    EXPECT_TRUE(rig.ekf.resetHeightDatum());
}

TEST(Beacons, GiveTheOriginAndThePosition)
{
    Rig rig({.beacons = true}, {{"EK3_SRC1_POSXY", 4}, {"EK3_SRC1_VELXY", 0}});
    rig.place({}, {8, -5, 0});
    ASSERT_TRUE(rig.run_until_heard("EKF3 IMU0 is using range beacons", 90s));
    EXPECT_TRUE(rig.texts.heard("EKF3 IMU0 origin set") && rig.texts.heard("EKF3 IMU0 initial pos NE = "));
    rig.set_armed(true);
    EXPECT_LT(rig.run(10s).position_m, 0.5);
    EXPECT_LT(rig.cruise().position_m, 0.7);
    EXPECT_TRUE(rig.status().pos_horiz_abs);

    CapturedLog log;
    for (int i = 0; i < 5; i++) {
        // Each 5 ms run is one sample at 200 Hz. Each log call writes the next beacon, and the
        // fifth shows the wrap from 3 back to 0.
        rig.run(5ms);
        rig.ekf.Log_Write();
        EXPECT_EQ(log.all<ekf3::BeaconRecord>().back()["ID"], i % 4);
    }
}

TEST(Beacons, TakeOverFromGpsWithoutAJumpThoughTheirFrameIsAnother)
{
    Rig rig({.gps = true, .beacons = true}, {{"EK3_SRC2_POSXY", 4}, {"EK3_SRC2_YAW", 1}, {"EK3_SRC_OPTIONS", 0}});
    rig.frame().beacon->has_origin = false;
    // The beacons' frame is about 13.9 m away from that of GNSS (12 and 7 at right angles). Used
    // without learning this offset, they would far exceed the 0.7 m allowed below.
    rig.errors.beacon_frame_m = {12, -7};
    rig.start_on_gps();
    rig.ekf.setPosVelYawSourceSet(1);
    EXPECT_LT(rig.run(30s).position_m, 0.7);
    EXPECT_TRUE(rig.status().pos_horiz_abs);
}

TEST(AirData, AirspeedAndSideslipFindTheCurrentAroundAVehicleThatFliesForward)
{
    constexpr double SPEED_MS = 14;
    Rig rig({.gps = true, .airspeed = true});
    rig.frame().vehicle.fly_forward = true;
    rig.current_ms = {2, -3};
    rig.start_on_gps();

    rig.fly_forward(SPEED_MS);
    rig.run(10s);
    // Turning at 0.15 rad/s for 60 s makes about 1.4 circles. The current then meets the vehicle
    // from all sides, which separates it from an error along one body axis.
    rig.body_rate_rads.z = 0.15;
    rig.run(60s);
    EXPECT_LT((rig.wind() - rig.current_ms).length(), 0.3);

    Vector3f through_fluid;
    ASSERT_TRUE(rig.ekf.getAirSpdVec(-1, through_fluid));
    EXPECT_LT((through_fluid - Vector3f(SPEED_MS, 0, 0)).length(), 0.5);
    EXPECT_LT(rig.run(1s).position_m, 0.5);
}

TEST(AirData, DragFindsTheCurrentThatAHoveringVehicleLeansInto)
{
    constexpr double CURRENT_MS = 3, MOMENTUM_DRAG = 0.2, BALLISTIC = 20;
    // Linear and quadratic drag add up: 0.2 * 3 is 0.6, and 1.225 * 9 / 40 is 0.28, together 0.88
    // m/s².
    const double force_mss = MOMENTUM_DRAG * CURRENT_MS + 1.225 * sq(CURRENT_MS) / (2 * BALLISTIC);
    Rig rig({.gps = true}, {{"EK3_DRAG_MCOEF", MOMENTUM_DRAG}, {"EK3_DRAG_BCOEF_X", BALLISTIC}});
    // The vehicle leans until gravity's share balances the drag: asin(0.88 / 9.81) is about 5
    // degrees. With the nose to the east, the current along y acts on the body's X axis.
    rig.place({0, degrees(std::asin(force_mss / GRAVITY_MSS)), 90});
    rig.start_on_gps();
    // The current is not estimated before the vehicle has climbed clear, so it is still exactly
    // zero.
    EXPECT_EQ(rig.wind().length(), 0);
    rig.climb_clear();
    rig.run(30s);
    EXPECT_LT((rig.wind() - Vector2d(0, CURRENT_MS)).length(), 0.3);
}

} // namespace
