/*
 * Runs the direction-cosine estimator against a simulated hull and its sensors and compares the
 * estimates with the hull's true attitude, place and motion. A rig test sets up parameters and
 * hull, calls start(), lets time pass with run() or step(), and then checks. The estimator's state
 * carries over between these stages, so later expectations rest on the earlier ones. Trigonometry
 * and heading conversion are checked without a rig.
 */
#include "estimation/ahrs/log_records.h"
#include "estimation/ahrs/test/rig.h"
#include "tests/support/platform.h"

namespace {

/// With no filter running, the direction-cosine estimator answers everything.
struct DcmRig : Rig {
    // The filter is disabled after Rig has been given the settings, so a test's own settings
    // cannot turn it back on.
    explicit DcmRig(test::Params::Settings settings = {}) : Rig(settings) { params.set("EK3_ENABLE", 0); }

    /// The angle between the estimated attitude and the hull's, which means something at any attitude.
    float error_deg()
    {
        // An earth axis seen from the body is a row of the true body-to-earth matrix, to be paired
        // with the same row of the estimate.
        const auto truth = [&](const sim::Vector& earth) {
            const sim::Vector body = board.hull().attitude().to_body(earth);
            return Vector3f(float(body.x), float(body.y), float(body.z));
        };
        const Matrix3f& estimate = ahrs.get_rotation_body_to_ned();
        const float trace =
            estimate.a * truth({1, 0, 0}) + estimate.b * truth({0, 1, 0}) + estimate.c * truth({0, 0, 1});
        // The trace of the estimate times the transposed truth is 1 + 2 cos(angle): 3 means no
        // error, 1 means 90 degrees. Rounding can push the cosine just above 1, where acos() would
        // give NaN, hence fmin().
        return degrees(std::acos(std::fmin(1.0f, (trace - 1) / 2)));
    }
};

TEST(AhrsAngles, TrigAndCentidegreesSurviveTheAwkwardAttitudes)
{
    Matrix3f attitude;
    attitude.from_euler(2.5f, -0.6f, -2.0f);
    QX_AHRS::Trig trig = QX_AHRS::calc_trig(attitude);
    EXPECT_TRUE(near({trig.cos_roll, trig.cos_pitch, trig.cos_yaw}, {cosf(2.5f), cosf(-0.6f), cosf(-2.0f)}, 1e-5f));
    EXPECT_TRUE(near({trig.sin_roll, trig.sin_pitch, trig.sin_yaw}, {sinf(2.5f), sinf(-0.6f), sinf(-2.0f)}, 1e-5f));

    trig = QX_AHRS::calc_trig({0, 0, -1, 0, 1, 0, 1, 0, 0}); // nose straight down
    // With cos_pitch at 0, roll and yaw are not separately defined, so for roll only the length of
    // the sine and cosine pair is checked.
    EXPECT_EQ(trig.cos_pitch, 0);
    EXPECT_EQ(trig.sin_pitch, -1);
    EXPECT_FLOAT_EQ(norm(trig.cos_roll, trig.sin_roll), 1);

    trig = QX_AHRS::calc_trig(attitude * NAN);
    EXPECT_TRUE(near({trig.cos_roll, trig.cos_pitch, trig.cos_yaw}, {1, 1, 1}, 0));

    // -0.505 degrees is 35949.5 centidegrees, which must round up; -1e-5 rad rounds to 36000,
    // which must come back as 0.
    EXPECT_EQ(QX_AHRS::heading_cd(radians(-0.505f)), 35950);
    EXPECT_EQ(QX_AHRS::heading_cd(float(-PI)), 18000);
    EXPECT_EQ(QX_AHRS::heading_cd(-1e-5f), 0);
}

TEST(Dcm, LevelsByGravityAndTakesItsHeadingFromTheCompass)
{
    DcmRig rig;
    rig.board.hull().orient(-20, 30, 135);
    rig.start();
    // Gravity says nothing of heading, so yaw is still 0 here.
    EXPECT_TRUE(near(rig.attitude_deg(), {-20, 30, 0}, 1));

    rig.run(1s);
    EXPECT_TRUE(rig.ahrs.yaw_initialised());
    EXPECT_TRUE(near(rig.attitude_deg(), {-20, 30, 135}, 3));

    rig.run(10s);
    EXPECT_LT(rig.error_deg(), 1.5f);
    EXPECT_LT(rig.ahrs.get_error_rp(), 0.02f);
    EXPECT_LT(rig.ahrs.get_error_yaw(), 0.05f);
    EXPECT_TRUE(near(rig.ahrs.get_accel_ef_blended(), {0, 0, -GRAVITY_MSS}, 0.3f));

    // Forward at a heading of 135 degrees is cos 135 = -0.707 north and sin 135 = 0.707 east; the
    // tilt plays no part.
    const Vector2f south_east = rig.ahrs.body_to_earth2D({1, 0});
    EXPECT_TRUE(near({south_east, 0}, {-0.707f, 0.707f, 0}, 0.03f));
    EXPECT_TRUE(near({rig.ahrs.earth_to_body2D(south_east), 0}, {1, 0, 0}, 1e-4f));
}

TEST(Dcm, FollowsFullRollsAndLoops)
{
    DcmRig rig;
    rig.start();
    rig.run(25s);
    // At 0.5 rad/s, 130 runs of 100 ms make 6.5 rad, a little over a full turn. The error is
    // checked on the way, including where pitch passes 90 degrees and Euler angles would jump.
    for (const sim::Vector& rate_rads : {sim::Vector{0.5, 0, 0}, {0, 0.5, 0}, {0.3, -0.3, 0.3}}) {
        rig.board.hull().turn_by_hand(rate_rads);
        for (int i = 0; i < 130; i++) {
            rig.run(100ms);
            ASSERT_LT(rig.error_deg(), 4);
        }
    }
}

TEST(Dcm, LearnsAGyroBiasNoFasterThanAGyroCanDrift)
{
    DcmRig rig;
    rig.start();
    const Vector3f bias_rads(0.004f, -0.003f, 0.002f);
    // Offsets are subtracted from the readings, so lowering them by bias_rads makes the gyro read
    // that much too high, and the learned correction must come to -bias_rads.
    const Vector3f offsets = rig.ins.get_gyro_offsets(0) - bias_rads;
    rig.params.set({{"INS_GYROFFS_X", offsets.x}, {"INS_GYROFFS_Y", offsets.y}, {"INS_GYROFFS_Z", offsets.z}});

    rig.run(11s);
    // The limit is half a degree per second in each minute: 11 s allow about 0.0016 rad/s, well
    // short of the 0.004 to be learned.
    EXPECT_LT(std::fabs(rig.ahrs.get_gyro_drift().x), radians(0.5f) / 60 * 11);
    rig.run(120s);
    EXPECT_TRUE(near(rig.ahrs.get_gyro_drift(), -bias_rads, 0.001f));
    EXPECT_LT(rig.error_deg(), 1.5f);

    rig.ahrs.reset_gyro_drift();
    EXPECT_TRUE(rig.ahrs.get_gyro_drift().is_zero());
}

// Offsets that were wrong from the start and are put right: what the gyro carried the attitude off by goes with them.
TEST(Dcm, TakesItsAttitudeAfreshWhenTheGyroOffsetsChange)
{
    DcmRig rig;
    rig.start();
    const Vector3f right = rig.ins.get_gyro_offsets(0);
    rig.params.set("INS_GYROFFS_Z", right.z + 0.3f);
    rig.run(60s);
    // Makes sure the wrong offset did harm, or the recovery below would prove nothing.
    ASSERT_GT(rig.error_deg(), 10);

    rig.params.set("INS_GYROFFS_Z", right.z);
    rig.run(500ms);
    EXPECT_LT(rig.error_deg(), 2);
    EXPECT_TRUE(rig.ahrs.get_gyro_drift().is_zero());
}

TEST(Dcm, RecoversFromAFalseTiltEvenWithItsGainsSetToZero)
{
    DcmRig rig({{"AHRS_RP_P", 0}, {"AHRS_YAW_P", 0}});
    rig.start();
    rig.run(1s);
    // The hull is set at the new tilt and not turned there, so gravity has to draw the estimate
    // over.
    rig.board.hull().orient(15, 0, 0);
    rig.run(17s);
    EXPECT_NEAR(rig.attitude_deg().x, 15, 1);
    EXPECT_FLOAT_EQ(rig.params.get("AHRS_RP_P"), 0.05f);
    EXPECT_FLOAT_EQ(rig.params.get("AHRS_YAW_P"), 0.05f);
}

TEST(Dcm, IsUnhealthyForFiveSecondsAfterAnUnusableIntervalAndThenCarriesOn)
{
    DcmRig rig;
    rig.start();
    rig.run(1s);
    // Qualified because QX_AHRS_NavEKF::healthy() wants a running filter or an external estimator,
    // and there is neither here.
    EXPECT_TRUE(rig.ahrs.QX_AHRS_DCM::healthy());

    qx_var_type type{};
    auto& offsets = *static_cast<QX_ParamVector3f*>(QX_Param::find("INS_ACCOFFS", &type));
    // The NaN spoils the accelerometer readings for 20 ms; the offset is then cleared, and the
    // check comes 4.9 s later, just inside the five seconds.
    offsets.set({NAN, 0, 0});
    rig.run(20ms);
    offsets.set({});
    rig.run(4900ms);
    EXPECT_FALSE(rig.ahrs.QX_AHRS_DCM::healthy());

    rig.board.hull().orient(10, 0, 0);
    rig.run(5s);
    EXPECT_TRUE(rig.ahrs.QX_AHRS_DCM::healthy());
    EXPECT_NEAR(rig.attitude_deg().x, 10, 1);
}

TEST(Dcm, DoesNotTakeAMeasuredAccelerationForATilt)
{
    DcmRig rig;
    rig.has_fix = true;
    rig.start();
    rig.run(2s);

    // The hull is at rest, so a reported 1 m/s/s northward can only be squared with the accelerometers by a pitch.
    const auto pitch_after_ramp = [&] {
        // 1000 steps of 0.005 m/s add 5 m/s, which at 1 m/s/s is five seconds. The speed carries
        // on into the second call.
        for (int i = 0; i < 1000; i++) {
            rig.reported_velocity = rig.reported_velocity.value_or(Vector3f()) + Vector3f(0.005f, 0, 0);
            rig.step();
        }
        return rig.attitude_deg().y;
    };
    // atan(1 / 9.80665) is about 5.8 degrees, nose down; without the correction the estimate must
    // come back to level.
    EXPECT_NEAR(pitch_after_ramp(), -degrees(std::atan(1 / GRAVITY_MSS)), 0.7f);
    rig.ahrs.set_gps_accel_correction(false);
    EXPECT_NEAR(pitch_after_ramp(), 0, 0.7f);
}

TEST(Dcm, SteersByItsCourseWhenFlyingForwardAgainstTheCompass)
{
    DcmRig rig;
    rig.has_fix = true;
    rig.start();
    rig.run(1s);
    rig.reported_velocity = Vector3f(0, 10, 0);
    rig.run(3s);
    EXPECT_NEAR(rig.attitude_deg().z, 0, 3);

    rig.ahrs.set_fly_forward(true);
    rig.step();
    EXPECT_FALSE(rig.ahrs.use_compass());
    float furthest_deg = 0;
    // Keeps the largest yaw, so the test asks that the course of 90 degrees, due east, be reached,
    // not that it be held.
    for (int i = 0; i < 100; i++) {
        rig.step();
        furthest_deg = std::fmax(furthest_deg, rig.attitude_deg().z);
    }
    EXPECT_NEAR(furthest_deg, 90, 2);
}

TEST(Dcm, KnowsItsDepthAlwaysAndItsPlaceOnceItHasHadAFix)
{
    DcmRig rig;
    rig.start();
    rig.board.hull().place({30, -40, 3.2});
    rig.run(2s);
    Location location;
    Vector3f position_m, velocity_ms;
    float depth_m = 0;
    rig.ahrs.get_relative_position_D_home(depth_m);
    EXPECT_NEAR(depth_m, 3.2f, 0.05f);
    EXPECT_FALSE(rig.ahrs.get_position(location));
    EXPECT_FALSE(rig.ahrs.get_velocity_NED(velocity_ms));
    EXPECT_TRUE(rig.ahrs.groundspeed_vector().is_zero());

    rig.has_fix = true;
    rig.run(1s);
    EXPECT_FALSE(rig.ahrs.get_relative_position_NED_origin(position_m)) << "neither origin nor home";
    ASSERT_TRUE(rig.ahrs.set_home(HARBOUR));
    ASSERT_TRUE(rig.ahrs.get_relative_position_NED_origin(position_m));
    EXPECT_TRUE(near(position_m, {30, -40, 3.2f}, 0.1f));

    // A fix is old when it arrives, so the position is carried forward along the velocity.
    rig.reported_velocity = Vector3f(2, 0, 0);
    rig.run(1s);
    float lag_s = 0;
    rig.gps.get_lag(0, lag_s);
    ASSERT_TRUE(rig.ahrs.get_relative_position_NED_origin(position_m));
    EXPECT_NEAR(position_m.x, 30 + 2 * (lag_s + 0.1f), 0.25f);
    EXPECT_TRUE(near({rig.ahrs.groundspeed_vector(), 0}, {2, 0, 0}, 0.01f));

    // Without GNSS it reckons on at the last forward speed.
    rig.params.set("AHRS_GPS_USE", 0);
    const float north_before_m = position_m.x;
    // Five seconds at 2 m/s are 10 m, inside the 9.5 to 11.5 m accepted.
    rig.run(5s);
    ASSERT_TRUE(rig.ahrs.get_relative_position_NED_origin(position_m));
    EXPECT_NEAR(position_m.x - north_before_m, 10.5f, 1);
}

TEST(Dcm, EstimatesAnAirspeedOnlyWhenAllowedAndWithinTheWindLimit)
{
    DcmRig rig;
    rig.has_fix = true;
    rig.start();
    rig.reported_velocity = Vector3f(3, 4, 0);
    rig.run(2s);
    float airspeed_ms = 0;
    EXPECT_FALSE(rig.ahrs.airspeed_estimate(airspeed_ms));

    rig.ahrs.set_wind_estimate_enabled(true);
    ASSERT_TRUE(rig.ahrs.airspeed_estimate(airspeed_ms));
    EXPECT_NEAR(airspeed_ms, 3, 0.2f);
    rig.params.set("AHRS_WIND_MAX", 1);
    ASSERT_TRUE(rig.ahrs.airspeed_estimate(airspeed_ms));
    // Ground speed is 5 m/s, so a wind limit of 1 admits a true airspeed of 4 to 6, and the 3
    // found before is raised to 4.
    EXPECT_NEAR(airspeed_ms * rig.ahrs.get_EAS2TAS(), 4, 0.01f);

    // The blend starts from the air data, and settles on the GNSS.
    EXPECT_TRUE(near({rig.ahrs.groundspeed_vector(), 0}, {4.3f, 0.4f, 0}, 0.2f));
    // No rig time passes here: the calls themselves move the blend along.
    for (int i = 0; i < 100; i++) {
        rig.ahrs.groundspeed_vector();
    }
    EXPECT_NEAR(rig.ahrs.groundspeed(), 5, 0.01f);
}

TEST(AhrsHome, IsAbsoluteValidAndRecorded)
{
    using enum Location::AltFrame;
    DcmRig rig;
    // In turn: an unset place, a latitude just past 90 degrees, and a height above a home that
    // does not exist yet.
    for (const Location& bad : {Location(), Location(900'000'001, 0, 0, ABSOLUTE), Location(1, 1, 0, ABOVE_HOME)}) {
        EXPECT_FALSE(rig.ahrs.set_home(bad));
    }
    EXPECT_FALSE(rig.ahrs.home_is_set());
    EXPECT_EQ(rig.log.count(LOG_ORGN_MSG), 0u);

    ASSERT_TRUE(rig.ahrs.set_home(HARBOUR));
    // This is 5 m below the first home, so the expected 11500 cm follows from HARBOUR lying at
    // 12000.
    ASSERT_TRUE(rig.ahrs.set_home(Location(10, 20, -500, ABOVE_HOME)));
    EXPECT_EQ(rig.ahrs.get_home(), Location(10, 20, 11'500, ABSOLUTE));
    EXPECT_EQ(test::util().persistent_data.home_alt_cm, 11'500);
    const auto records = rig.log.all<OriginRecord>();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["Type"], 1);
    EXPECT_EQ(records[1]["Lng"], 20);
}

TEST(Dcm, CarriesItsAttitudeAndHomeOverAWatchdogReset)
{
    DcmRig rig;
    test::util().watchdog_reset = true;
    QX_HAL::Util::PersistentData& saved = test::util().persistent_data;
    saved.roll_rad = radians(10);
    saved.yaw_rad = radians(-120);
    saved.home_lat = HARBOUR.lat;
    saved.home_alt_cm = HARBOUR.alt;
    rig.start();

    EXPECT_TRUE(rig.texts.heard("Restored watchdog attitude 10 0 -120"));
    EXPECT_EQ(rig.ahrs.get_home(), HARBOUR);
    EXPECT_TRUE(rig.ahrs.home_is_set() && rig.ahrs.home_is_locked());
    rig.step();
    // The hull was left level, so the 10 degrees can only come from the saved roll; a single step
    // gives gravity hardly any time to pull it back.
    EXPECT_NEAR(rig.attitude_deg().x, 10, 0.1f);
    EXPECT_EQ(rig.texts.count("Restored watchdog home"), 1u);
}

TEST(AhrsMounting, ACustomOrientationTurnsTheImuAndTheInternalCompassesAlike)
{
    DcmRig rig({{"AHRS_ORIENTATION", 100}, {"AHRS_CUSTOM_YAW", 90}});
    // The board is pitched nose up and points north. With that nose as its right side, the vehicle
    // is rolled left by 20 degrees and faces west, at -90: the roll shows that the IMU is turned,
    // the yaw that the compasses are.
    rig.board.hull().orient(0, 20, 0);
    rig.start();
    rig.run(10s);
    // The board's nose, which is up and points north, is the vehicle's right side.
    EXPECT_TRUE(near(rig.attitude_deg(), {-20, 0, -90}, 2));
}

} // namespace
