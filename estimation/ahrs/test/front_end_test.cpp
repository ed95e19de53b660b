/*
 * Drives the attitude and position estimates on a simulated vehicle and checks which estimator
 * answers, what it puts out and what reaches the log. A test builds a rig, sets parameters and the
 * hull's pose, usually lets simulated time run, then reads the results. Where exact numbers are
 * needed, ScriptedUnit acts as the external estimator and hands back what the test stored in its
 * fields. Tests of a time limit check just before and just after it. The arming state is set
 * through test::util() rather than through the rig.
 */
#include "accessories/notify/flags.h"
#include "control/attitude/attitude_dovra.h"
#include "control/motors/motors_6dof.h"
#include "control/position/position.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/ahrs/inertial_nav.h"
#include "estimation/ahrs/log_records.h"
#include "estimation/ahrs/test/rig.h"
#include "estimation/dal/dal.h"
#include "estimation/dal/log_records.h"
#include "sensors/inertial/imu/backend.h"
#include "tests/support/platform.h"

namespace {

using enum QX_AHRS::EstimatorType;

/// A unit that reports what the test puts into it.
struct ScriptedUnit : QX_AHRS_ExternalUnit {
    // Returns whether there is a value. An empty one leaves the caller's variable as it was,
    // because `out` serves as its own default.
    template <typename T>
    static bool give(const std::optional<T>& value, T& out)
    {
        out = value.value_or(out);
        return value.has_value();
    }

    void set_attitude_deg(float roll, float pitch, float yaw)
    {
        attitude.emplace().from_euler(radians(roll), radians(pitch), radians(yaw));
    }

    // Health follows from the attitude alone, so a test makes the unit healthy by calling
    // set_attitude_deg() and leaves it unhealthy by not doing so.
    bool healthy() const override { return attitude.has_value(); }
    bool pre_arm_check(char*, uint8_t) const override { return healthy(); }
    void get_filter_status(nav_filter_status& out) const override { out = status; }
    bool get_quaternion(Quaternion& out) const override { return give(attitude, out); }
    Vector3f get_gyro() const override { return gyro; }
    // Gravity alone, turned from earth into body axes, as for a unit that does not accelerate.
    // Level, it reads (0, 0, -g); the attitude must have been set.
    Vector3f get_accel() const override { return attitude->inverse() * Vector3f(0, 0, -GRAVITY_MSS); }
    bool get_origin(Location& out) const override { return give(origin, out); }
    bool get_location(Location& out) const override { return give(location, out); }
    bool get_velocity_NED(Vector3f& out) const override { return give(velocity, out); }
    bool get_speed_down(float& out) const override { return give(speed_down, out); }

    std::optional<Quaternion> attitude;
    std::optional<Location> origin, location;
    std::optional<Vector3f> velocity;
    std::optional<float> speed_down;
    Vector3f gyro;
    nav_filter_status status;
};

struct ExternalRig : Rig {
    // The unit is attached before start(), so it is already there when start() calls init(). Type
    // 11 selects the external estimator.
    ExternalRig() : Rig({{"AHRS_EKF_TYPE", 11}})
    {
        ahrs.attach_external(unit);
        start();
    }

    ScriptedUnit unit;
};

// Empty when the check passes, otherwise the reason it wrote. A failure without a text would read
// as a pass here, so tests compare with the exact words.
std::string pre_arm_failure(const QX_AHRS& ahrs)
{
    char text[50] = "";
    return ahrs.pre_arm_check(false, text, sizeof(text)) ? "" : text;
}

// Works like pre_arm_failure(), for the check that compares the estimators with one another.
std::string inconsistency(const QX_AHRS& ahrs)
{
    char text[50] = "";
    return ahrs.attitudes_consistent(text, sizeof(text)) ? "" : text;
}

TEST(AhrsSelection, AnswersFromTheFallbackUntilTheFilterHasStarted)
{
    // The checks fall 0.9 s, 19.9 s and 20.1 s after start(). The first finds the fallback in
    // charge; the other two enclose the moment at which initialised() turns true. By 19.9 s the
    // filter has already been announced as active, so being active and being initialised are
    // separate states.
    Rig rig;
    rig.board.hull().orient(5, -10, 60);
    rig.start();
    rig.run(900ms);
    EXPECT_TRUE(rig.texts.heard(MAV_SEVERITY_INFO, "AHRS: DCM active"));
    EXPECT_FALSE(rig.ahrs.healthy() || rig.ahrs.have_inertial_nav());
    EXPECT_EQ(pre_arm_failure(rig.ahrs), "EKF3 not started");
    EXPECT_EQ(rig.ahrs.getEkfControlScaleZ(), 0.25f);
    // With no second estimate to report yet, the call must leave no record.
    rig.ahrs.Write_AHRS2();
    EXPECT_EQ(rig.log.count(LOG_AHR2_MSG), 0u);

    rig.run(19s);
    EXPECT_EQ(rig.texts.count("AHRS: EKF3 active"), 1u);
    EXPECT_FALSE(rig.ahrs.initialised());
    rig.run(200ms);
    EXPECT_TRUE(rig.ahrs.initialised() && rig.ahrs.healthy());
    EXPECT_EQ(pre_arm_failure(rig.ahrs), "");
    EXPECT_EQ(inconsistency(rig.ahrs), "");
    EXPECT_EQ(rig.ahrs.getEkfControlScaleZ(), 1);
    EXPECT_TRUE(near(rig.attitude_deg(), {5, -10, 60}, 2));

    rig.ahrs.Write_Attitude({100, -200, -9000});
    rig.ahrs.Write_AHRS2();
    rig.ahrs.Write_POS();
    const LogEntry attitude = rig.log.all<AttitudeRecord>().at(0);
    EXPECT_EQ(attitude["DesPitch"], -200);
    // The target of -9000 centidegrees is logged wrapped into 0 to 36000, hence 27000, while the
    // pitch target keeps its sign.
    EXPECT_EQ(attitude["DesYaw"], 27000);
    EXPECT_NEAR(attitude["Pitch"], -1000, 100);
    EXPECT_EQ(attitude["AEKF"], 3);
    // The secondary estimate here is the fallback's; 6000 centidegrees is the hull's heading of 60
    // degrees.
    EXPECT_NEAR(rig.log.all<SecondaryEstimateRecord>().at(0)["Yaw"], 6000, 200);
    // Write_POS() was called above, but without a fix there is no position, so nothing may be
    // logged.
    EXPECT_EQ(rig.log.count(LOG_POS_MSG), 0u);
}

TEST(AhrsSelection, EveryOtherTypeMeansTheSecondGenerationFilterWhichIsOffByDefault)
{
    Rig rig;
    rig.start();
    rig.run(5s);
    // None of these values names an estimator of its own except 2. The others, a negative one
    // among them, must behave exactly like 2, down to the text of the arming check.
    for (const float type : {0, 2, 7, 12, -1}) {
        rig.params.set("AHRS_EKF_TYPE", type);
        rig.step();
        EXPECT_EQ(rig.ahrs.active_EKF_type(), DCM) << type;
        EXPECT_EQ(pre_arm_failure(rig.ahrs), "EKF2 not started");
        Vector3f eulers;
        EXPECT_FALSE(rig.ahrs.get_secondary_attitude(eulers));
    }
    rig.params.set("AHRS_EKF_TYPE", 3);
    // No step lies between the change and this check, so the third filter can answer at once only
    // if it kept running while it was not selected.
    EXPECT_EQ(rig.ahrs.active_EKF_type(), EKF3) << "it has been running all along";
}

TEST(AhrsSelection, TheSecondGenerationFilterRunsBesideTheThirdOnceEnabledAndAnswersWhenChosen)
{
    Rig rig({{"AHRS_EKF_TYPE", 2}, {"EK2_ENABLE", 1}});
    rig.start();
    rig.run(25s);
    EXPECT_EQ(rig.ahrs.active_EKF_type(), EKF2);
    EXPECT_EQ(pre_arm_failure(rig.ahrs), "");
    // Rig::start() passes 0.1 to set_alt_measurement_noise(), and the value has to arrive in this
    // filter's parameter too.
    EXPECT_FLOAT_EQ(rig.params.get("EK2_ALT_M_NSE"), 0.1f);

    rig.sink_to(3);
    float down_m = 0;
    EXPECT_TRUE(rig.ahrs.get_relative_position_D_origin(down_m));
    EXPECT_NEAR(down_m, rig.board.hull().depth_m(), 0.1);
    // sink_to() ends with the hull clamped, so hardly any horizontal acceleration may remain.
    EXPECT_LT(rig.ahrs.get_accel_ef_blended().xy().length(), 0.3);
    rig.ahrs.Log_Write();
    // One call writes one record for each filter, which shows that both run although one was
    // chosen.
    EXPECT_EQ(rig.log.count(LOG_NKF1_MSG), 1u);
    EXPECT_EQ(rig.log.count(LOG_XKF1_MSG), 1u);
}

TEST(AhrsSelection, TheFirstGenerationFilterIsAConfigurationError)
{
    Rig rig({{"AHRS_EKF_TYPE", 1}});
    // init() gets a task of its own while the test moves the clock on by 6 s, so the check for the
    // message does not depend on init() returning.
    test::spawn([&] { rig.ahrs.init(); });
    test::run_for(6s);
    EXPECT_TRUE(rig.texts.heard("EKF1 not available"));
}

TEST(AhrsSelection, WaitsFiveSecondsAtMostForTheLog)
{
    Rig rig;
    // The log withholds its permission for the whole test, so what starts the filter between 4.9 s
    // and 5.1 s is the time limit alone.
    rig.log.ekf_may_start = false;
    rig.start();
    rig.run(4900ms);
    EXPECT_EQ(rig.ahrs.ekf3_filter.activeCores(), 0);
    rig.run(200ms);
    EXPECT_EQ(rig.ahrs.ekf3_filter.activeCores(), 1);
}

TEST(AhrsSelection, AFaultHandsEverythingToTheFallbackInTheSameStep)
{
    Rig rig;
    rig.board.hull().orient(10, 0, 0);
    rig.start();
    rig.run(10s);
    ASSERT_EQ(rig.ahrs.active_EKF_type(), EKF3);
    // The fallback was already announced during start-up. Without clearing the texts, the check
    // below would find that old message and pass without a handover.
    rig.texts.clear();

    qx_var_type type{};
    // A NaN offset spoils the accelerometer readings from here on, which the filter cannot
    // survive.
    static_cast<QX_ParamVector3f*>(QX_Param::find("INS_ACCOFFS", &type))->set({NAN, 0, 0});
    // Ends on the very step in which the filter gives up, so the checks below see the first output
    // after the handover. The bound of 200 steps is one second at 200 Hz.
    for (int i = 0; i < 200 && rig.ahrs.active_EKF_type() == EKF3; i++) {
        rig.step();
    }
    EXPECT_TRUE(rig.texts.heard("AHRS: DCM active"));
    // The hull still lies at 10 degrees of roll; the fallback must know that already instead of
    // starting from level.
    EXPECT_NEAR(rig.attitude_deg().x, 10, 1);
    EXPECT_FALSE(rig.ahrs.get_rotation_body_to_ned().is_nan() || rig.ahrs.get_gyro().is_nan());
    EXPECT_FALSE(rig.ahrs.healthy());
}

TEST(AhrsSelection, AGroundVehicleUsesOnlyAFullSolution)
{
    // Attitude and height without any horizontal solution. The other statuses are built up from
    // this one.
    constexpr nav_filter_status VERTICAL{.attitude = 1, .velocity_vert = 1, .pos_vert_abs = 1};
    nav_filter_status relative = VERTICAL;
    relative.velocity_horiz = relative.pos_horiz_rel = 1;
    // `relative` has to be complete before it is copied here. `ready` starts from VERTICAL
    // instead, so it lacks horizontal velocity and position.
    nav_filter_status absolute = relative, holding = relative, ready = VERTICAL, no_height = relative;
    absolute.pos_horiz_abs = absolute.gps_position_in_use = 1;
    holding.const_pos_mode = 1;
    ready.gps_quality_ok = 1;
    no_height.pos_vert_abs = 0;

    // Each row is one combination of filter status, arming, fix and compass. Two pairs of rows
    // differ in a single input: ignoring a fix is tolerated while disarmed but not while armed,
    // and waiting without horizontal position is accepted without a compass but not with one.
    const struct {
        const char* name;
        nav_filter_status status;
        bool armed, fix, compass;
        QX_AHRS::EstimatorType expected;
    } cases[] = {
        {"relative position", relative, true, false, true, EXTERNAL},
        {"ignoring a fix, armed", relative, true, true, true, DCM},
        {"ignoring a fix, disarmed", relative, false, true, true, EXTERNAL},
        {"using the fix", absolute, true, true, true, EXTERNAL},
        {"holding its position", holding, true, false, true, DCM},
        {"no height", no_height, false, false, true, DCM},
        {"waiting to move, without a compass", ready, false, true, false, EXTERNAL},
        {"waiting, with a compass", ready, false, true, true, DCM},
        {"waiting, without a fix", ready, false, false, false, DCM},
    };
    ExternalRig rig;
    rig.has_fix = true;
    // One second is 200 steps, enough for five fixes to be sent.
    rig.run(1s);
    // Set after the rig is built, since start() has made the vehicle an underwater one.
    rig.ahrs.set_vehicle_class(QX_AHRS::VehicleClass::GROUND);
    for (const auto& row : cases) {
        rig.unit.status = row.status;
        test::util().set_soft_armed(row.armed);
        rig.gps.set_force_disable_gps(!row.fix);
        rig.ahrs.set_compass(row.compass ? &rig.compass : nullptr);
        // No step is run between rows: the choice is worked out from the present state when it is
        // asked for.
        EXPECT_EQ(rig.ahrs.active_EKF_type(), row.expected) << row.name;
    }
}

TEST(AhrsSelection, NamesTheEstimateThatDisagrees)
{
    ExternalRig rig;
    rig.run(15s);
    // Puts the unit at this attitude, level in roll, and returns the complaint after one step. The
    // filter itself stays near zero, so the angles given are also the differences.
    const auto with_unit_at = [&](float pitch_deg, float yaw_deg) {
        rig.unit.set_attitude_deg(0, pitch_deg, yaw_deg);
        rig.step();
        return inconsistency(rig.ahrs);
    };
    EXPECT_EQ(with_unit_at(9, 0), "");
    // The limit for tilt lies between 9 and 11.5 degrees, and the text drops the fraction: 11.5 is
    // reported as 11.
    EXPECT_EQ(with_unit_at(11.5f, 0), "EKF3 Roll/Pitch inconsistent by 11 deg");
    EXPECT_EQ(with_unit_at(0, 18), "");
    // The heading wanders more than the tilt, so the comparison stops after the first digit and
    // takes anything from 20 to 29.
    EXPECT_EQ(with_unit_at(0, 25.5f).substr(0, 26), "EKF3 Yaw inconsistent by 2");
    rig.ahrs.set_compass(nullptr);
    // The same 25.5 degrees pass without a compass, because headings are then not compared.
    EXPECT_EQ(with_unit_at(0, 25.5f), "");

    // Only the fallback is levelled afresh.
    rig.ahrs.roll = radians(15.5f);
    // The qualified names call the fallback's own versions and bypass the overrides, so the filter
    // is not reset with it. The fallback starts again from the roll written above and ends up 15.5
    // degrees from the unit.
    rig.ahrs.QX_AHRS_DCM::reset(true);
    rig.ahrs.QX_AHRS_DCM::update(true);
    EXPECT_EQ(inconsistency(rig.ahrs), "DCM Roll/Pitch inconsistent by 15 deg");
}

TEST(AhrsOutputs, ATrimIsTakenFromOutsideOnlyWhileDisarmedAndAsFarAsACalibrationTrims)
{
    Rig rig;
    // The limit is 10 degrees, about 0.1745 rad: 0.17 is taken and 0.18 refused. Order matters, as
    // the first two rows leave 0.1 and -0.17 behind, and the refused values are checked against
    // these rather than against zero. While armed even a small trim, or zero, is refused.
    const struct {
        const char* name;
        float value;
        bool armed;
        bool taken;
    } cases[] = {
        {"AHRS_TRIM_X", 0.1f, false, true},     {"AHRS_TRIM_Y", -0.17f, false, true},
        {"AHRS_TRIM_X", 0.18f, false, false},   {"AHRS_TRIM_Y", -1, false, false},
        {"AHRS_TRIM_X", 3.4e38f, false, false}, {"AHRS_TRIM_X", 0.05f, true, false},
        {"AHRS_TRIM_Y", 0, true, false},
    };
    for (const auto& [name, value, armed, taken] : cases) {
        SCOPED_TRACE(testing::Message() << name << " " << value << (armed ? " armed" : ""));
        test::util().set_soft_armed(armed);
        const float before = rig.params.get(name);
        rig.params.set(name, value);
        EXPECT_EQ(rig.params.get(name), taken ? value : before);
    }
    test::util().set_soft_armed(false);

    // As an earlier build may have stored: no trim, for one beyond a calibration's would tilt the hull as far.
    qx_var_type type{};
    static_cast<QX_ParamVector3f*>(QX_Param::find("AHRS_TRIM", &type))->set({-1, NAN, 0.3f});
    // Roll and pitch are judged one by one: -1 is too large and NaN is no number, so both read as
    // zero. The third component is dropped even when it is small.
    EXPECT_TRUE(near(rig.ahrs.get_trim(), {0, 0, 0}, 1e-7f));
    static_cast<QX_ParamVector3f*>(QX_Param::find("AHRS_TRIM", &type))->set({-0.17f, 0.1f, 0.3f});
    // Values within the limit come back unchanged, which shows that the zeros above were not a
    // general refusal.
    EXPECT_TRUE(near(rig.ahrs.get_trim(), {-0.17f, 0.1f, 0}, 1e-7f));
}

TEST(AhrsOutputs, TrimLevelsTheAttitudeWithoutTiltingTheAccelerations)
{
    Rig rig;
    rig.ahrs.set_trim({0.5f, -0.5f, 0.3f});
    // A direct call is clamped to 10 degrees on each axis, where a parameter set from outside is
    // refused. There is no yaw trim.
    EXPECT_TRUE(near(rig.ahrs.get_trim(), {0.17453292f, -0.17453292f, 0}, 1e-7f));

    rig.ahrs.set_trim({radians(5), radians(-4), 0});
    // The hull is tilted by exactly the trim, so a correct attitude reads level.
    rig.board.hull().orient(5, -4, 0);
    rig.start();
    for (const auto estimator : {DCM, EKF3}) {
        // After 100 ms the fallback still answers; 15 s more bring in the filter. The same hull is
        // thus measured through both.
        rig.run(estimator == DCM ? 100ms : 15s);
        Vector3f accel_mss, delta_ms;
        for (int i = 0; i < 100; i++) {
            rig.step();
            // The mean over 100 steps, half a second, evens out the sensor noise.
            accel_mss += rig.ahrs.get_accel_ef_blended() / 100;
        }
        ASSERT_EQ(rig.ahrs.active_EKF_type(), estimator);
        EXPECT_TRUE(near(rig.attitude_deg(), {0, 0, 0}, 2));
        EXPECT_TRUE(near(accel_mss, {0, 0, -GRAVITY_MSS}, 0.15f));

        float dt_s = 0;
        rig.ahrs.getCorrectedDeltaVelocityNED(delta_ms, dt_s);
        // The fallback leaves gravity in the velocity change, so a hull at rest shows 1 g over the
        // interval. The filter has taken gravity out and shows nothing.
        EXPECT_NEAR(delta_ms.length() / dt_s, estimator == DCM ? GRAVITY_MSS : 0, 0.4f);
    }
}

TEST(AhrsOutputs, TheRatesAreFreeOfTheBiasThatTheFilterHasLearned)
{
    Rig rig;
    rig.start();
    // Lowering the offset by 0.02 leaves a false rate of +0.02 rad/s on a hull at rest. The drift
    // is the correction to be added, which is why it is expected as -0.02.
    rig.params.set("INS_GYROFFS_X", rig.ins.get_gyro_offsets(0).x - 0.02f);
    rig.run(40s);
    EXPECT_TRUE(near(rig.ahrs.get_gyro_drift(), {-0.02f, 0, 0}, 0.002f));
    EXPECT_TRUE(near(rig.ahrs.get_gyro(), {}, 0.008f));
    EXPECT_TRUE(near(rig.ahrs.get_gyro_latest(), {}, 0.008f));
}

TEST(AhrsOutputs, TheRateLoopNeverReadsADeadGyro)
{
    /// Comes before the board's own IMU, and only its accelerometer works.
    struct HalfDeadImu : QX_InertialSensor_Backend {
        using QX_InertialSensor_Backend::QX_InertialSensor_Backend;
        void start() override
        {
            QX::ins().register_gyro(gyro, 200, 1);
            QX::ins().register_accel(accel, 200, 1);
        }
        // The gyro is registered above but gets no sample, so it exists without ever becoming
        // usable.
        void accumulate() override { _notify_new_accel_raw_sample(accel, {0, 0, -GRAVITY_MSS}); }
        bool update() override
        {
            update_accel(accel);
            update_gyro(gyro);
            return true;
        }
        uint8_t gyro = 0, accel = 0;
    };
    Rig rig({{"EK3_ENABLE", 0}, {"INS_GYR_CAL", 0}});
    HalfDeadImu imu(rig.ins);
    // Must come before start(), so that this unit registers first and takes instance 0. The
    // board's own gyro then has index 1.
    rig.ins.add_backend(&imu);
    rig.start();
    rig.board.hull().turn_by_hand({0, 0, 0.5});
    rig.run(3s);

    ASSERT_EQ(rig.ahrs.get_primary_accel_index(), 0);
    // With the filter switched off and no external unit attached, neither type has an estimator to
    // name a gyro. Both must settle on the working one and show the hull's turn of 0.5 rad/s.
    for (const float type : {3, 11}) {
        rig.params.set("AHRS_EKF_TYPE", type);
        EXPECT_EQ(rig.ahrs.get_primary_gyro_index(), 1);
        EXPECT_NEAR(rig.ahrs.get_gyro_latest().z, 0.5f, 0.05f);
    }
}

TEST(AhrsPosition, DepthIsRightWithAnOriginBothBeforeAndAfterHomeIsSet)
{
    // Without horizontal sources or a vertical velocity source, the filter can hold its depth but
    // not find its place, hence const_pos_mode below.
    Rig rig({{"EK3_SRC1_POSXY", 0}, {"EK3_SRC1_VELXY", 0}, {"EK3_SRC1_VELZ", 0}});
    QX_InertialNav_NavEKF inertial_nav(rig.ahrs);
    rig.start();
    EXPECT_FALSE(rig.ahrs.set_origin(HARBOUR)) << "no filter yet";
    rig.run(10s);
    ASSERT_TRUE(rig.ahrs.set_origin(HARBOUR));
    test::util().set_soft_armed(true);
    rig.sink_to(2);
    // Read from the hull because it coasts beyond the 2 m asked for before it is clamped.
    const auto depth_m = float(rig.board.hull().depth_m());

    float down_m = 0;
    rig.ahrs.get_relative_position_D_home(down_m);
    // Before home is set, the origin serves as the reference.
    EXPECT_NEAR(down_m, depth_m, 0.05f);
    inertial_nav.update(false);
    // The inertial navigation counts centimetres upward, so 2 m of depth reads as -200.
    EXPECT_NEAR(inertial_nav.get_altitude(), -100 * depth_m, 5);
    EXPECT_TRUE(inertial_nav.get_filter_status().const_pos_mode);

    Location home = HARBOUR;
    // Home now lies 100 cm below the origin, so the same hull is 1 m less deep when measured from
    // home.
    home.alt -= 100;
    ASSERT_TRUE(rig.ahrs.set_home(home));
    rig.ahrs.get_relative_position_D_home(down_m);
    EXPECT_NEAR(down_m, depth_m - 1, 0.05f);
    const auto records = rig.log.all<OriginRecord>();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["Type"], 0);
    EXPECT_EQ(records[0]["Alt"], HARBOUR.alt);
}

TEST(AhrsPosition, FollowsADriftingHullByGnss)
{
    Rig rig;
    rig.has_fix = true;
    rig.start();
    rig.run(30s);
    Vector2f from_home_m;
    EXPECT_FALSE(rig.ahrs.get_relative_position_NE_home(from_home_m)) << "there is no home yet";
    Location home = HARBOUR;
    // Home goes 10 m south of the starting point, so the hull begins at 10 m north of home. A
    // mix-up of home and origin would show at once.
    home.offset(-10, 0);
    ASSERT_TRUE(rig.ahrs.set_home(home));

    test::util().set_soft_armed(true);
    sim::Hull& hull = rig.board.hull();
    hull.set_held(false);
    hull.set_current_east(0.5);
    rig.run(20s);
    // Makes sure that the hull has really drifted; at rest the comparisons below would prove
    // little.
    ASSERT_GT(hull.east_m(), 3);
    ASSERT_TRUE(rig.ahrs.get_relative_position_NE_home(from_home_m));
    EXPECT_TRUE(near({from_home_m, 0}, {float(hull.north_m() + 10), float(hull.east_m()), 0}, 0.5f));
    EXPECT_NEAR(rig.ahrs.groundspeed_vector().y, hull.velocity_ms().y, 0.1);
    EXPECT_TRUE(QX_Notify::flags.gps_in_use && QX_Notify::flags.absolute_position_ok);

    rig.ahrs.Write_POS();
    // Latitude is in units of 1e-7 degrees, so 50 of them are a little over half a metre.
    EXPECT_NEAR(rig.log.all<PositionRecord>().at(0)["Lat"], HARBOUR.lat, 50);
}

TEST(AhrsExternal, IsActiveWhateverItsStateAndIsTrimmed)
{
    ExternalRig rig;
    rig.run(100ms);
    EXPECT_EQ(rig.ahrs.active_EKF_type(), EXTERNAL);
    EXPECT_EQ(pre_arm_failure(rig.ahrs), "Not healthy");

    rig.ahrs.set_trim({radians(5), 0, 0});
    rig.unit.set_attitude_deg(35, 0, -90);
    rig.unit.gyro = {0.1f, 0.2f, 0.3f};
    rig.run(100ms);
    EXPECT_EQ(pre_arm_failure(rig.ahrs), "");
    // The trim is taken off the unit's attitude: 35 - 5 = 30 degrees of roll. The rates below pass
    // through without it, to the last bit.
    EXPECT_TRUE(near(rig.attitude_deg(), {30, 0, -90}, 0.01f));
    EXPECT_TRUE(near(rig.ahrs.get_accel_ef(), {0, 0, -GRAVITY_MSS}, 0.001f));
    EXPECT_TRUE(near(rig.ahrs.get_gyro(), rig.unit.gyro, 0));

    // A location without an origin still yields a record.
    rig.unit.location = HARBOUR;
    rig.ahrs.Write_POS();
    const LogEntry record = rig.log.all<PositionRecord>().at(0);
    EXPECT_EQ(record.fields.back().bytes, (std::vector<uint8_t>{0x52, 0x41, 0xC0, 0x7F})) << "there is no origin";
}

TEST(InertialNav, IsInCentimetresUpwardAndKeepsWhatItCannotRefresh)
{
    ExternalRig rig;
    QX_InertialNav_NavEKF nav(rig.ahrs);
    // Origin and location become separate copies, so moving the location below leaves the origin
    // in place.
    rig.unit.origin = rig.unit.location = HARBOUR;
    rig.unit.location->offset(1.5, 0);
    rig.unit.location->alt -= 200;
    rig.unit.velocity = Vector3f(0.3f, 0.4f, 0.5f);
    rig.unit.speed_down = 0.6f;

    nav.update(false);
    EXPECT_TRUE(near(nav.get_position(), {150, 0, -200}, 1.5f));
    // 0.3 and 0.4 m/s combine to 0.5 m/s, or 50 cm/s. Downward 0.5 m/s turns into -50.
    EXPECT_FLOAT_EQ(nav.get_speed_xy(), 50);
    EXPECT_FLOAT_EQ(nav.get_velocity_z(), -50);
    // With `true` the vertical speed comes from the unit's separate speed_down, 0.6 m/s, and no
    // longer from the velocity vector.
    nav.update(true);
    EXPECT_FLOAT_EQ(nav.get_velocity_z(), -60);

    // Only location and velocity are withdrawn. The update finds nothing new and must keep the
    // last height and the last vertical speed rather than fall back to zero.
    rig.unit.location.reset();
    rig.unit.velocity.reset();
    nav.update(false);
    EXPECT_FLOAT_EQ(nav.get_altitude(), -200);
    EXPECT_FLOAT_EQ(nav.get_velocity_z(), -60);
}

TEST(AhrsView, PitchesTheAttitudeAndTheRates)
{
    ExternalRig rig;
    rig.unit.set_attitude_deg(0, 30, -45);
    rig.unit.gyro = {1, 0, 0};
    rig.step();

    // A view takes its attitude when it is built, so the step has to come first. -45 degrees of
    // yaw is given as 31500 centidegrees, wrapped to be positive.
    const QX_AHRS_View plain(rig.ahrs);
    EXPECT_NEAR(plain.pitch_cd, 3000, 1);
    EXPECT_NEAR(plain.yaw_cd, 31500, 1);
    EXPECT_NEAR(plain.sin_yaw(), -0.7071f, 1e-4f);

    const QX_AHRS_View turned(rig.ahrs, Rotation::PITCH_270, 100);
    // Rotation and extra angle together turn the pitch by 10 degrees, from 30 to 20. The same 10
    // degrees split a pure roll rate into cos 10 on X and -sin 10 on Z.
    EXPECT_NEAR(turned.pitch_cd, 2000, 1);
    EXPECT_TRUE(near(turned.get_gyro(), {cosf(radians(10)), 0, -sinf(radians(10))}, 1e-5f));
    const Vector3f latest = rig.ahrs.get_gyro_latest();
    // Here the quarter turn alone applies: X and Z change places with one sign, and the extra 100
    // degrees play no part.
    EXPECT_TRUE(near(turned.get_gyro_latest(), {-latest.z, latest.y, latest.x}, 1e-7f));

    // An unsupported rotation ends the process, so the test framework builds this view in a child
    // process.
    EXPECT_EXIT(QX_AHRS_View(rig.ahrs, Rotation::YAW_90), testing::ExitedWithCode(1), "Unsupported AHRS view 2");
}

TEST(AhrsView, LogsEachRateBesideItsOutput)
{
    ExternalRig rig;
    rig.unit.set_attitude_deg(0, 0, 0);
    rig.unit.gyro = {radians(10), radians(20), radians(30)};
    rig.step();
    const QX_AHRS_View view(rig.ahrs);
    const QX_InertialNav_NavEKF nav(rig.ahrs);
    const QX_Vehicle::MultiCopter settings;
    QX_Motors6DOF motors;
    JQ_AttitudeControl_Dovra attitude_control(view, settings, motors);
    const JQ_PosControl pos_control(view, nav, motors, attitude_control);
    motors.set_roll(0.1f);
    motors.set_pitch(0.2f);
    motors.set_yaw(0.3f);

    view.Write_Rate(motors, attitude_control, pos_control);
    const LogEntry record = rig.log.all<RateRecord>().at(0);
    // Rates are logged in degrees per second although the unit reports radians, while the motor
    // outputs below are logged unscaled.
    EXPECT_TRUE(near(Vector3d(record["R"], record["P"], record["Y"]).to_float(), {10, 20, 30}, 1e-4f));
    EXPECT_TRUE(near(Vector3d(record["ROut"], record["POut"], record["YOut"]).to_float(), {0.1f, 0.2f, 0.3f}, 0));
    EXPECT_NEAR(record["A"], 0, 0.01);
}

TEST(LiveFeed, GivesEveryFilterCallOfOneSampleTheSameFrame)
{
    Rig rig;
    rig.has_fix = true;
    rig.start();
    rig.run(5s);
    rig.log.replay = true;
    rig.ahrs.Log_Write();
    // Taken right after a step; all answers up to the next step must keep this time.
    const uint64_t frame_us = QX::dal().micros64();

    test::run_for(1600us);
    // The vehicle is armed in the middle of a frame. Starting another filter call must show
    // neither this nor the time that has passed, or two filters would see different inputs for one
    // sample.
    test::util().set_soft_armed(true);
    QX::dal().start_frame(QX_DAL::FrameType::UpdateFilterEKF2);
    EXPECT_EQ(QX::dal().micros64(), frame_us);
    EXPECT_FALSE(QX::dal().get_armed());
    // A third of the 5 ms loop is about 1667 us. 1600 us have passed here and 1700 us at the next
    // check.
    EXPECT_FALSE(QX::dal().ekf_low_time_remaining(QX_DAL::EKFType::EKF2, 1));
    test::run_for(100us); // past a third of the 5 ms loop
    EXPECT_TRUE(QX::dal().ekf_low_time_remaining(QX_DAL::EKFType::EKF2, 1));
    EXPECT_FALSE(QX::dal().ekf_low_time_remaining(QX_DAL::EKFType::EKF3, 4));

    // The next sample opens a new frame, which brings in the arming.
    rig.step();
    EXPECT_TRUE(QX::dal().get_armed());
    EXPECT_EQ(QX::dal().gps().location(0), HARBOUR);
    const LogEntry end = rig.log.all<replay::FrameEnd>().at(0);
    EXPECT_EQ(end["FTypes"], 1 | 2 | 8 | 32) << "EKF2 is asked to start even while it is off";
    EXPECT_EQ(end["Slow"], 2);
    // One step's share of gravity: 9.81 / 200, about 0.049 m/s.
    EXPECT_NEAR(rig.log.all<replay::Inertial>().at(0)["DVZ"], -GRAVITY_MSS / 200, 0.015);
    EXPECT_GT(rig.log.count(LOG_XKF1_MSG), 0u);

    for (const bool stable : {false, false, true}) {
        rig.ahrs.set_terrain_hgt_stable(stable);
    }
    // Three calls but two records: repeating `false` adds nothing to the log.
    EXPECT_EQ(rig.log.count(LOG_REV3_MSG), 2u);
}

TEST(LiveFeed, ATakeOffWarningLapsesAfterASecond)
{
    Rig rig;
    rig.start();
    rig.run(5s);
    QX::dal().set_takeoff_expected();
    // 990 ms after the warning it still holds; at 1010 ms it is gone, although nobody has
    // withdrawn it.
    rig.run(990ms);
    EXPECT_TRUE(QX::dal().get_takeoff_expected());
    rig.run(20ms);
    EXPECT_FALSE(QX::dal().get_takeoff_expected());
}

} // namespace
