// The whole filter against the truth of a simulated dive.

#include "estimation/ekf2/log_records.h"
#include "estimation/ekf2/test/rig.h"
#include "tests/support/captured_log.h"

namespace {

using test::WorstErrors;

/// The jump that the filter reports for a reset within the last `span`; 0 without one.
float recent_yaw_jump_deg(Rig& rig, test::Duration span)
{
    // The condition is complete before either branch is evaluated, so degrees() reads the value
    // that the getter has just written. A span of 1s gives a limit of 1000, and a reset exactly
    // 1000 ms old already counts as none.
    float jump_rad = 0;
    return rig.now_ms() - rig.ekf.getLastYawResetAngle(jump_rad) < span / 1ms ? degrees(jump_rad) : 0;
}

TEST(Dive, WithDepthAndCompassAloneKeepsAttitudeAndDepthAndLearnsTheBiases)
{
    Rig rig;
    // The axes differ in size and sign, so that a mix-up shows: swapping X and Z would leave an
    // error of 0.0028, above the 0.001 allowed below.
    const Vector3d bias_rads(0.01, -0.015, 0.008);
    rig.errors.gyro_rads[0] = bias_rads;
    rig.errors.accel_mss[0] = {0, 0, 0.1};
    // The declination told to the filter has to match the field simulated on the next line, 10
    // degrees in both. If one is changed alone, the heading settles off by the difference.
    rig.frame().compass.declination_rad = radians(10.0f);
    rig.earth_field_gauss.set_xy(Vector2d(std::cos(radians(10.0)), std::sin(radians(10.0))) * 0.23);
    rig.place({5, -8, 130});
    rig.run(90s);
    // The whole list is compared, so a further message, such as a reset or a failure, breaks the
    // test, as does another order of these two.
    EXPECT_EQ(rig.texts.all(), (std::vector<std::string>{"EKF2 IMU0 MAG0 initial yaw alignment complete",
                                                         "EKF2 IMU0 tilt alignment complete"}));
    // Bits that are not named here are zero, and the comparison is of the whole word. A flag too
    // many therefore fails just as a missing one does.
    constexpr nav_filter_status UNAIDED{.attitude = 1,
                                        .velocity_vert = 1,
                                        .pos_vert_abs = 1,
                                        .const_pos_mode = 1,
                                        .pred_pos_horiz_rel = 1,
                                        .initialised = 1};
    EXPECT_EQ(rig.status().value(), UNAIDED.value()) << "on the ground, the flow counts as known to be zero";

    Vector3f gyro_bias;
    float accel_bias = 0;
    rig.ekf.getGyroBias(-1, gyro_bias);
    rig.ekf.getAccelZBias(-1, accel_bias);
    EXPECT_LT((gyro_bias.to_double() - bias_rads).length(), 0.001);
    EXPECT_NEAR(accel_bias, 0.1, 0.02);

    rig.set_armed(true);
    expect_attitude_and_depth(rig.cruise());
    // The rolls come to 8 s * 90 = 720 degrees, two full turns. The pitching comes to 450 degrees,
    // a loop and a quarter, so it passes through the vertical, and the last leg holds the vehicle
    // still where that ends.
    for (const auto& [rate_degs, duration] : {std::pair{Vector3d(90, 0, 0), 8s}, {{0, 45, 0}, 10s}, {{}, 10s}}) {
        rig.body_rate_rads = rate_degs * radians(1.0);
        expect_attitude_and_depth(rig.run(duration));
    }

    // No sample runs between the reset and the reading, as the filter would begin to learn the
    // bias again.
    rig.ekf.resetGyroBias();
    rig.ekf.getGyroBias(-1, gyro_bias);
    EXPECT_TRUE(gyro_bias.is_zero());
}

TEST(Dive, StartsAtTheDepthThatItsSensorReads)
{
    // As after a restart under water, where the depth sensor keeps the reference of the surface.
    Rig rig({}, {{"EK2_ENABLE", 0}});
    rig.place({}, {0, 0, 15});
    rig.run(1s);
    rig.params.set("EK2_ENABLE", 1);
    // The limit holds for the worst error of the run, so a filter that started at the surface and
    // crept down to 15 m would fail even though it ended at the right depth.
    EXPECT_LT(rig.run(20s).depth_m, 0.1);
    EXPECT_TRUE(rig.ekf.healthy());
}

TEST(Dive, RejectsADepthSpikeAndAfterFiveSecondsTakesALastingOne)
{
    Rig rig;
    rig.run(15s);
    rig.set_armed(true);
    // The true depth stays the same and the reading alone steps by 10 m. For the first 4.5 s the
    // filter must hold out against it.
    rig.errors.depth_m = 10;
    EXPECT_LT(rig.run(4500ms).depth_m, 0.1);
    rig.run(1500ms);

    float jump_m = 0;
    // The reset has to fall within the last 1.5 s, that is between 4.5 and 6 s after the step. An
    // earlier one would already have broken the limit above.
    EXPECT_GT(rig.ekf.getLastPosDownReset(jump_m), rig.now_ms() - 1500);
    EXPECT_NEAR(jump_m, 10, 0.2);
    EXPECT_NEAR(rig.position().z, 10, 0.1);
}

TEST(Dive, SinksLittleWithABarometerThatAnExpectedDownwashDisturbs)
{
    // Each call builds its own rig, so one case leaves nothing behind for the next. The flag is
    // set before the error, as the filter must know of the downwash when the first false reading
    // arrives.
    const auto error_m = [](bool takeoff, bool touchdown) {
        Rig rig({}, {{"EK2_ALT_M_NSE", 3}});
        rig.run(60s);
        rig.set_armed(true);
        rig.frame().vehicle.takeoff_expected = takeoff;
        rig.frame().vehicle.touchdown_expected = touchdown;
        rig.errors.depth_m = 3;
        return rig.run(3s).depth_m;
    };
    // Without a flag the filter must follow more than half of the false 3 m within 3 s. This shows
    // that the small errors below are due to the flags and not to a reading that would be rejected
    // anyway.
    EXPECT_GT(error_m(false, false), 1.5);
    EXPECT_LT(error_m(true, false), 0.1);
    EXPECT_LT(error_m(false, true), 0.4);
}

TEST(Gps, KeepsThePositionIsRejectedForAJumpAndIsGivenUpWhenSilent)
{
    Rig rig({.gps = true});
    rig.place({0, 0, -60});
    rig.start_on_gps();
    EXPECT_TRUE(rig.texts.heard(MAV_SEVERITY_INFO, "EKF2 IMU0 origin set"));
    EXPECT_EQ(rig.status().value(), 0x1A73Fu) << "every solution but the terrain; GNSS in use and good";
    const WorstErrors worst = rig.cruise();
    expect_attitude_and_depth(worst);
    EXPECT_LT(worst.position_m, 0.5);

    // The receiver jumps by 30 m while the vehicle does not. An error below 0.5 m over the 3 s
    // shows that the jump is kept out, and the flag that it is noticed.
    rig.errors.gps_m = {30, 0, 0};
    EXPECT_LT(rig.run(3s).position_m, 0.5);
    EXPECT_TRUE(rig.status().gps_glitch);
    EXPECT_EQ(rig.status_report().flags, 0x33F) << "the glitch is not reported";
    EXPECT_GT(rig.status_report().pos_horiz_variance, 1);
    rig.errors.gps_m = {};
    // About 12 s at this velocity takes the vehicle some 12 m north, 12 m west and 2.4 m down. The
    // location is then compared well away from the origin, where a wrong sign or scale in the
    // conversion shows.
    rig.target_velocity_ms = {1, -1, 0.2};
    rig.run(12s);
    EXPECT_FALSE(rig.status().gps_glitch);

    Location location;
    ASSERT_TRUE(rig.ekf.getLLH(location));
    // The location is turned back into an offset from the start, so the 1.5 m bounds the
    // horizontal and the vertical error together.
    EXPECT_LT((Rig::START.get_distance_NED(location).to_double() - rig.truth().position).length(), 1.5);

    rig.gps_reports = false;
    rig.run(8s);
    // Eight seconds of silence lie between two states: the absolute position is already given up,
    // but the filter has not yet fallen back to a constant position. That follows in the next 8 s.
    EXPECT_FALSE(rig.status().pos_horiz_abs || rig.status().const_pos_mode);
    EXPECT_TRUE(rig.ekf.getLLH(location));
    EXPECT_EQ(location.lat, rig.frame().gps.instances[0].lat) << "the receiver's own position stands in";
    rig.run(8s);
    EXPECT_TRUE(rig.texts.heard(MAV_SEVERITY_WARNING, "EKF2 IMU0 has stopped aiding"));
    EXPECT_TRUE(rig.status().const_pos_mode);
}

TEST(Gps, MovesThePositionWhenItStaysAwayOrTheReceiverChanges)
{
    Rig rig({.gps = true});
    rig.start_on_gps();
    rig.errors.gps_m = {0, 40, 0};
    rig.run(12s);
    Vector2f jump_m;
    // The reset must come in the last 3 of the 12 s, hence no sooner than 9 s after the error
    // began. The filter first holds out, then gives in.
    EXPECT_GT(rig.ekf.getLastPosNorthEastReset(jump_m), rig.now_ms() - 3000);
    EXPECT_NEAR(jump_m.y, 40, 1);

    QX_DAL_GPS& gps = rig.frame().gps;
    rig.errors.gps_m = {0, 43, 0};
    // The second receiver is copied afresh at every sample, since a single copy would leave it
    // with a stale reading. Making it the primary is what sets off the second reset.
    rig.each_sample = [&] {
        gps.instances[1] = gps.instances[0];
        gps.primary = 1;
    };
    rig.run(600ms);
    rig.ekf.getLastPosNorthEastReset(jump_m);
    // The position had already moved by 40 m, so the change of receiver adds 43 - 40 = 3 m. It
    // must come within 600 ms, far sooner than a lasting error of the same receiver is accepted.
    EXPECT_NEAR(jump_m.y, 3, 0.6);
    EXPECT_NEAR(rig.position().y, 43, 0.6);
}

TEST(Gps, GivesWhatItsTypeSays)
{
    // The receiver's velocity is wrong by this much, and the filter's follows as far as it listens.
    const Vector3f error_ms(0.3f, 0, 0.5f);
    for (const int type : {0, 1, 2, 3}) {
        Rig rig({.gps = true}, {{"EK2_GPS_TYPE", float(type)}, {"EK2_ALT_M_NSE", 3}});
        rig.run(100s);
        EXPECT_EQ(rig.status().const_pos_mode, type == 3);
        // The velocity is overwritten at every sample. The vehicle stands still, so what is
        // written is the reading and its error at once.
        rig.each_sample = [&] { rig.frame().gps.instances[0].velocity_ms = error_ms; };
        rig.run(1s);
        Vector3f velocity, position, mag;
        float airspeed = 0, yaw = 0;
        rig.ekf.getInnovations(-1, velocity, position, mag, airspeed, yaw);
        // An innovation of exactly zero marks a velocity that is not used. Type 0 takes the
        // horizontal and the vertical one, type 1 the horizontal one alone, and types 2 and 3
        // neither. Type 2 still navigates by the position, as the check of const_pos_mode shows.
        EXPECT_EQ(velocity.x != 0, type < 2) << type;
        EXPECT_EQ(velocity.z != 0, type == 0) << type;
    }
}

TEST(Gps, IsBelievedOverAnAccelerometerThatItAndTheDepthSensorBothContradict)
{
    Rig rig({.gps = true});
    rig.start_on_gps();
    float jump_m = 0;
    // Starting on GPS may have reset the height already, so the time of the last reset is kept for
    // comparison.
    const uint32_t last_reset_ms = rig.ekf.getLastPosDownReset(jump_m);
    // The error goes straight into the filter's state and not into a sensor. Left uncorrected, 15
    // m/s over the 5 s that follow would give 75 m.
    LaneProbe(rig.ekf).velocity().z += 15;
    rig.run(4s);
    EXPECT_LT(rig.run(1s).depth_m, 10) << "rejecting both would leave it 75 m off";
    // An unchanged time shows that the measurements pulled the height back, rather than a reset
    // that would hide the rejection.
    EXPECT_EQ(rig.ekf.getLastPosDownReset(jump_m), last_reset_ms);
}

TEST(Gps, ShowsTheScaleErrorOfAGyro)
{
    Rig rig({.gps = true}, {{"EK2_GSCL_P_NSE", 0.002f}});
    rig.start_on_gps();
    // The rate changes its sign every 6 s and the error changes with it, always 2 % of the rate. A
    // constant bias cannot explain such an error, so it has to go into the scale factor. Rate and
    // error must be set together for this to hold.
    for (int turn = 0; turn < 30; turn++) {
        rig.body_rate_rads.x = turn % 2 == 0 ? 1 : -1;
        rig.errors.gyro_rads[0] = rig.body_rate_rads * 0.02;
        rig.run(6s);
    }
    CapturedLog log;
    rig.ekf.Log_Write();
    // The log counts in units of 0.01 %, so an error of 0.02 is written as 200. The tolerance
    // admits 1.7 to 2.3 %.
    EXPECT_NEAR(log.all<ekf2::EnvironmentRecord>().at(0)["GSX"], 200, 30);
}

TEST(Compass, OnAllThreeAxesFindsTheVehiclesOwnFieldAfterClimbingClear)
{
    Rig rig({.loop_rate_hz = 400, .gps = true}, {{"EK2_MAG_M_NSE", 0.02f}});
    rig.errors.compass_gauss[0] = {-0.015, 0.02, 0.01};
    rig.start_on_gps();
    Vector3f body_field, earth_field;
    rig.ekf.getMagXYZ(-1, body_field);
    // Near the ground the vehicle's field must not be learned at all, hence the test for exact
    // zero.
    EXPECT_TRUE(body_field.is_zero());

    rig.climb_clear();
    // The errors of the first two cruises are dropped, as they serve for learning alone. The third
    // is held to the limits.
    rig.cruise();
    rig.cruise();
    expect_attitude_and_depth(rig.cruise());
    rig.ekf.getMagXYZ(-1, body_field);
    rig.ekf.getMagNED(-1, earth_field);
    // The filter reports milligauss while the rig is set in gauss, so -0.015 becomes -15.
    EXPECT_LT((body_field - Vector3f(-15, 20, 10)).length(), 5);
    EXPECT_LT((earth_field - Vector3f(230, 0, 410)).length(), 15);
}

TEST(Compass, IsRealignedWhenTheVehicleRisesOutOfAMagneticAnomaly)
{
    Rig rig;
    // A sideways 0.2 beside the 0.23 of the true horizontal field turns the compass by atan2(0.2,
    // 0.23), about 41 degrees. The filter aligns itself to that on the ground and has to jump back
    // by as much.
    rig.errors.compass_gauss[0] = {0, 0.2, 0};
    rig.run(30s);
    rig.set_armed(true);
    rig.target_velocity_ms = {0, 0, -0.5};
    // At 0.5 m/s the vehicle has risen by at most 1.25 m when the anomaly ends.
    rig.run(2500ms);
    rig.errors.compass_gauss[0] = {};
    rig.run(1s);
    EXPECT_TRUE(rig.texts.heard(MAV_SEVERITY_WARNING, "EKF2 IMU0 MAG0 ground mag anomaly, yaw re-aligned"));
    EXPECT_NEAR(recent_yaw_jump_deg(rig, 1s), degrees(std::atan2(0.2, 0.23)), 3);
    rig.climb_clear();
    EXPECT_LT(rig.run(1s).heading_deg, 3);
}

TEST(Compass, ThatFallsSilentIsLeftForAnotherWithoutAJumpOfTheYaw)
{
    Rig rig({.compasses = 2});
    rig.run(20s);
    rig.frame().compass.instances[0].healthy = false;
    // The second compass is off by atan2(0.03, 0.23), about 7 degrees. A realignment on switching
    // would therefore show as a jump of that size.
    rig.errors.compass_gauss[1] = {0, 0.03, 0};
    rig.run(11s);
    EXPECT_EQ(rig.texts.count("EKF2 IMU0 switching to compass 1"), 1u);
    // The window of 20 s reaches back to 9 s before the failure. It covers the switch but leaves
    // out the first 11 s after the start.
    EXPECT_EQ(recent_yaw_jump_deg(rig, 20s), 0);
}

TEST(YawEstimator, GivesTheHeadingWithoutACompass)
{
    Rig rig({.compasses = 0, .gps = true});
    rig.place({0, 0, 140});
    rig.run(60s);
    // GPS has been there from the start, but without a heading it cannot be used for position.
    // Standing still, the vehicle gives no hint of its heading either, which the shuttles then
    // provide.
    EXPECT_TRUE(rig.status().attitude && rig.status().const_pos_mode);
    rig.set_armed(true);
    rig.run(6s);
    rig.shuttle();
    rig.shuttle();
    EXPECT_TRUE(rig.texts.heard(MAV_SEVERITY_INFO, "EKF2 IMU0 yaw aligned using GPS"));
    EXPECT_TRUE(rig.status().pos_horiz_abs);
    EXPECT_LT(rig.run(1s).heading_deg, 4);

    CapturedLog log;
    rig.ekf.Log_Write();
    EXPECT_EQ(log.count(LOG_NKY0_MSG), 1u);
}

TEST(YawEstimator, OverrulesAMisleadingCompassOnRequestButOnlyTwiceEvenUpsideDown)
{
    Rig rig({.gps = true});
    rig.place({170, 0, 30});
    // The field points east instead of north, so the compass is wrong by 90 degrees. The roll of
    // 170 degrees puts the vehicle nearly on its back.
    rig.earth_field_gauss = {0, 0.23, 0.41};
    rig.start_on_gps();
    rig.shuttle();
    for (int request = 0; request < 3; request++) {
        rig.ekf.requestYawReset();
        rig.run(10ms);
        // With a roll of 170 degrees the body's Z axis lies close to the vertical, so an uncertain
        // yaw must show there. It is read 10 ms after the request, before further measurements can
        // shrink it much. The limit corresponds to 0.01 rad, about 0.6 degrees.
        EXPECT_GT(LaneProbe(rig.ekf).covariance().variance(2), 1e-4) << "the body's Z axis has the yaw's variance";
        rig.run(1s);
    }
    // Three requests may lead to two resets, one under each text, and the third is ignored.
    EXPECT_EQ(rig.texts.count("EKF2 IMU0 emergency yaw reset"), 1u);
    EXPECT_EQ(rig.texts.count("EKF2 IMU0 yaw aligned using GPS"), 1u);
    EXPECT_FALSE(rig.ekf.use_compass());
    EXPECT_LT(rig.run(1s).heading_deg, 10);
}

// A rig that navigates by vision: with EK2_GPS_TYPE at 3 the GPS gives no position. The angle
// error is set before the feed begins, so that the first record carries it.
struct VisionRig : Rig {
    explicit VisionRig(uint8_t compasses) : Rig({.compasses = compasses, .visual_odom = true}, {{"EK2_GPS_TYPE", 3}})
    {
        vision.angle_error_rad = 0.2f;
        feed_external_navigation();
    }
};

TEST(ExternalNavigation, GivesPositionHeightAndWithoutACompassTheHeading)
{
    VisionRig rig(0);
    rig.place({0, 0, 45}, {3, 4, 0});
    // The vision reports the true position less its datum, here 0 - 7 = -7 for the height, as the
    // text below confirms. The same rule turns a datum of -20 into a position 20 m too far north.
    rig.vision.datum_m = {0, 0, 7};
    ASSERT_TRUE(rig.run_until_heard("EKF2 IMU0 is using external nav data", 20s));
    EXPECT_TRUE(rig.texts.heard("EKF2 IMU0 initial pos NED = 3.0,4.0,-7.0 (m)"));
    EXPECT_TRUE(rig.texts.heard("EKF2 IMU0 ext nav yaw alignment complete"));
    // Without a compass the filter has kept a heading of zero, so the jump is the full 45 degrees.
    EXPECT_NEAR(recent_yaw_jump_deg(rig, 200ms), 45, 2);
    rig.run(20s);
    EXPECT_TRUE(rig.status().pos_horiz_abs && rig.ekf.isExtNavUsedForYaw());
    EXPECT_TRUE(rig.ekf.setOriginLLH(Rig::START));

    rig.set_armed(true);
    const WorstErrors worst = rig.cruise();
    EXPECT_LT(worst.position_m, 0.1);
    EXPECT_LT(worst.heading_deg, 1);
    EXPECT_NEAR(rig.position().z, rig.truth().position.z - 7, 0.05);

    rig.vision.datum_m.x = -20;
    // The time of the reset goes with the new datum. Without it, the step of 20 m would look like
    // an error of measurement.
    rig.vision.reset_time_ms = rig.now_ms();
    rig.run(500ms);
    EXPECT_NEAR(rig.position().x, rig.truth().position.x + 20, 0.1) << "an announced jump is followed at once";

    // Its last yaw must not hold back a vehicle that turns on, and its datum stays when the depth sensor takes over.
    rig.vision.reports = false;
    // In 18 s this turns the vehicle by 0.36 rad, about 21 degrees, so a heading that was held at
    // the last vision yaw would exceed the limit of 2.
    rig.body_rate_rads.z = 0.02;
    // The height is checked at every sample to catch a passing step when the source changes.
    // ASSERT leaves just the lambda here, so the run goes on and later samples are checked too.
    rig.each_sample = [&] { ASSERT_NEAR(rig.position().z, rig.truth().position.z - 7, 0.3); };
    EXPECT_LT(rig.run(18s).heading_deg, 2);
    EXPECT_TRUE(rig.texts.heard("EKF2 IMU0 has stopped aiding"));
}

TEST(ExternalNavigation, IsTakenUpAgainWithOneResetAfterTwelveSecondsWithoutIt)
{
    for (const auto& [period, delay] : {std::pair{50ms, 20ms}, {500ms, 0ms}}) {
        VisionRig rig(1);
        rig.vision.period = period;
        rig.vision.delay = delay;
        rig.run(30s);
        rig.set_armed(true);
        rig.target_velocity_ms = {0.5, 0, 0};
        rig.vision.reports = false;
        // Unaided, the filter may miss the 6 m that the vehicle covers in these 12 s, which is
        // what the reset has to make good.
        rig.run(12s);
        EXPECT_FALSE(rig.status().pos_horiz_abs);

        rig.vision.reports = true;
        rig.run(1s);
        Vector2f jump_m;
        const uint32_t reset_ms = rig.ekf.getLastPosNorthEastReset(jump_m);
        EXPECT_GT(reset_ms, rig.now_ms() - 1000);
        rig.run(2s);
        EXPECT_LT(rig.run(10s).position_m, 0.15);
        EXPECT_TRUE(rig.status().pos_horiz_abs && rig.status().pos_horiz_rel);
        // The same time of reset, 12 s later, proves that the vision is fused again and not reset
        // to over and over.
        EXPECT_EQ(rig.ekf.getLastPosNorthEastReset(jump_m), reset_ms);
        EXPECT_FALSE(rig.texts.heard("stopped aiding"));
    }
}

TEST(ExternalNavigation, OfPositionAloneAndSlowIsFusedAndAfterADropoutResetOnce)
{
    // Such as an acoustic positioning system gives.
    for (const test::Duration period : {500ms, 1000ms}) {
        Rig rig({.visual_odom = true}, {{"EK2_GPS_TYPE", 3}});
        rig.vision = {.period = period, .delay = 0ms, .angle_error_rad = 0.2f, .velocities = false};
        rig.feed_external_navigation();
        rig.run(30s);
        rig.set_armed(true);
        rig.target_velocity_ms = {0.5, 0, 0};
        rig.run(5s);
        const uint32_t start_reset_ms = rig.last_horizontal_reset_ms();
        EXPECT_LT(rig.run(20s).position_m, 0.2) << period / 1ms;
        // A filter that reset itself to each position would also keep the error small. The
        // unchanged time rules that out over 10 m of travel.
        EXPECT_EQ(rig.last_horizontal_reset_ms(), start_reset_ms);

        rig.vision.reports = false;
        rig.run(12s);
        rig.vision.reports = true;
        rig.run(5s);
        const uint32_t resumed_reset_ms = rig.last_horizontal_reset_ms();
        EXPECT_GT(resumed_reset_ms, rig.now_ms() - 5000);
        const WorstErrors worst = rig.run(10s);
        EXPECT_LT(worst.position_m, 0.2);
        // The source gives no velocity, so the filter must work it out from successive positions.
        EXPECT_LT(worst.velocity_ms, 0.2);
        EXPECT_EQ(rig.last_horizontal_reset_ms(), resumed_reset_ms);
    }
}

TEST(ExternalNavigation, IsDroppedWhenItsAttitudeIsNotFinite)
{
    Rig rig({.visual_odom = true});
    // The first record has an attitude that is not a number, the second a finite attitude with an
    // infinite angle error. Neither may start aiding, although both arrive at every sample.
    rig.each_sample = [&] {
        rig.ekf.writeExtNavData({}, {NAN, 0, 0, 0}, 0.1f, 0.1f, rig.now_ms(), 0, 0);
        rig.ekf.writeExtNavData({}, {}, 0.1f, INFINITY, rig.now_ms(), 0, 0);
    };
    rig.run(15s);
    EXPECT_TRUE(rig.status().const_pos_mode);
}

TEST(Flow, NavigatesAtTheHeightThatTheRangefinderGivesUntilItStops)
{
    Rig rig({.rangefinder = true}, {{"EK2_GPS_TYPE", 3}, {"EK2_FLOW_M_NSE", 0.05f}});
    rig.terrain_down_m = 0.1;
    rig.feed_flow();
    ASSERT_TRUE(rig.run_until_heard("EKF2 IMU0 is using optical flow", 120s));
    rig.set_armed(true);
    // With 24 s at 0.5 m/s the vehicle climbs to about 12 m before its errors are judged.
    rig.target_velocity_ms = {0, 0, -0.5};
    rig.run(24s);
    const WorstErrors worst = rig.cruise();
    EXPECT_LT(worst.velocity_ms, 0.2);
    EXPECT_LT(worst.position_m, 1.5);
    EXPECT_TRUE(rig.status().pos_horiz_rel && !rig.status().pos_horiz_abs);

    float height_m = 0, speed_limit_ms = 0, gain = 0, ceiling_m = 0;
    EXPECT_TRUE(rig.ekf.getHAGL(height_m));
    EXPECT_NEAR(height_m, rig.terrain_down_m - rig.truth().position.z, 0.1);
    rig.ekf.getEkfControlLimits(speed_limit_ms, gain);
    // The speed limit grows in proportion to the height: 12 m above the ground allows 18 m/s.
    EXPECT_NEAR(speed_limit_ms, 1.5 * height_m, 0.2);
    EXPECT_TRUE(rig.ekf.getHeightControlLimit(ceiling_m));

    // Clearing the hook ends the flow measurements, and the filter must give up within 5.2 s.
    rig.each_sample = nullptr;
    EXPECT_TRUE(rig.run_until_heard("EKF2 IMU0 has stopped aiding", 5200ms));
}

TEST(Terrain, IsFoundUnderDeepWaterAndRidesOutAPassingShoalButTakesALedge)
{
    Rig rig({.rangefinder = true});
    rig.terrain_down_m = 25;
    // EXPECT is used because ASSERT cannot stand in a lambda that returns a value. If no height is
    // written, the 0 that is returned fails the comparison as well.
    const auto height_above_bottom_m = [&] {
        float height_m = 0;
        EXPECT_TRUE(rig.ekf.getHAGL(height_m));
        return height_m;
    };
    rig.run(20s);
    EXPECT_NEAR(height_above_bottom_m(), 25 - rig.truth().position.z, 0.2) << "the vehicle starts afloat";

    // Zeroing the depth makes a guess of the bottom again, which the next range corrects.
    ASSERT_TRUE(rig.ekf.resetHeightDatum());
    rig.run(500ms);
    EXPECT_NEAR(height_above_bottom_m(), 25 - rig.truth().position.z, 0.2) << "a new datum";

    rig.terrain_down_m = 10;
    rig.run(3s);
    EXPECT_NEAR(height_above_bottom_m(), 25 - rig.truth().position.z, 0.2) << "fish for three seconds";

    rig.terrain_down_m = 25;
    // A second at the old depth parts the shoal from the ledge, so that the ledge has to last out
    // a time of its own.
    rig.run(1s);
    rig.terrain_down_m = 12;
    rig.run(7s);
    EXPECT_NEAR(height_above_bottom_m(), 12 - rig.truth().position.z, 0.2) << "a ledge";
}

TEST(Height, ComesFromTheSourceThatIsChosen)
{
    for (const auto& [source, follows_depth_sensor] : {std::pair{0.0f, true}, {1, false}, {2, false}, {9, true}}) {
        Rig rig({.gps = true, .rangefinder = true}, {{"EK2_ALT_SOURCE", source}});
        rig.terrain_down_m = 0.1;
        rig.start_on_gps();
        const float before_m = rig.position().z;
        // The sensor drifts by 0.0005 m at each 5 ms sample, 4000 * 0.0005 = 2 m in 20 s. Such a
        // slow drift is not rejected as a spike, so the height follows it if it uses this sensor.
        // Sources 0 and 9 must do so, 1 and 2 must not.
        rig.each_sample = [&] { rig.errors.depth_m += 0.0005; };
        rig.run(20s);
        EXPECT_NEAR(rig.position().z - before_m, follows_depth_sensor ? 2 : 0, 0.3) << source;
    }
}

TEST(Beacons, GiveTheOriginAndThePositionAndAreLoggedInTurn)
{
    Rig rig({.beacons = true});
    rig.place({}, {8, -5, 3});
    ASSERT_TRUE(rig.run_until_heard("EKF2 IMU0 is using range beacons", 120s));
    EXPECT_TRUE(rig.texts.heard("EKF2 IMU0 origin set") && rig.texts.heard("EKF2 IMU0 initial pos NE = "));
    rig.set_armed(true);
    EXPECT_LT(rig.run(10s).position_m, 0.5);
    EXPECT_LT(rig.cruise().position_m, 0.7);
    EXPECT_TRUE(rig.status().pos_horiz_abs);

    CapturedLog log;
    for (int i = 0; i < 5; i++) {
        rig.run(5ms);
        rig.ekf.Log_Write();
        // Each write logs one of the four beacons, so five writes give the numbers 0, 1, 2, 3 and
        // 0 again.
        EXPECT_EQ(log.all<ekf::BeaconRecord>(LOG_NKF0_MSG).at(i)["ID"], i % 4);
    }
}

TEST(AirData, AirspeedFindsTheCurrentAsTheVehicleTurnsThroughIt)
{
    Rig rig({.gps = true, .airspeed = true});
    rig.current_ms = {0.6, -0.9};
    rig.start_on_gps();
    rig.fly_forward(3);
    // On one heading, airspeed shows just the part of the current that lies along it. Turning at
    // 0.15 rad/s for 200 s makes nearly five circles and so reveals both components.
    rig.body_rate_rads.z = 0.15;
    rig.run(200s);
    EXPECT_LT((rig.wind() - rig.current_ms).length(), 0.2);

    Vector3f through_fluid;
    ASSERT_TRUE(rig.ekf.getAirSpdVec(-1, through_fluid));
    EXPECT_LT((through_fluid - Vector3f(3, 0, 0)).length(), 0.4);
}

TEST(AirData, SideslipAloneFindsTheCurrentButOnlyForAVehicleThatFliesForward)
{
    for (const bool flies_forward : {true, false}) {
        Rig rig({.gps = true});
        rig.frame().vehicle.fly_forward = flies_forward;
        rig.current_ms = {2, -3};
        rig.start_on_gps();
        rig.fly_forward(16);
        rig.run(10s);
        rig.body_rate_rads.z = 0.15;
        rig.run(120s);
        // A vehicle that may drift sideways gives no ground for assuming zero sideslip. Its
        // current must stay near zero, although the true one is 3.6 m/s.
        EXPECT_LT((rig.wind() - (flies_forward ? rig.current_ms : Vector2d())).length(), 0.4);
    }
}

TEST(AirData, AVehicleThatFliesForwardWithoutACompassTakesItsHeadingFromItsCourse)
{
    // The mask of 0 switches the yaw estimator off, which would otherwise supply the heading
    // first. No current is set, so the course over the ground agrees with the heading.
    Rig rig({.compasses = 0, .gps = true}, {{"EK2_GSF_RUN_MASK", 0}});
    rig.frame().vehicle.fly_forward = true;
    rig.place({0, 0, -120});
    rig.run(30s);
    rig.set_armed(true);
    rig.fly_forward(12);
    rig.run(30s);
    EXPECT_EQ(rig.texts.count("EKF2 IMU0 yaw aligned to GPS velocity"), 1u);
    EXPECT_LT(rig.run(1s).heading_deg, 5);
}

} // namespace
