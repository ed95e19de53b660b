// Starting, the lanes, the origin and the log.

#include "estimation/ekf2/log_records.h"
#include "estimation/ekf2/test/rig.h"
#include "tests/support/captured_log.h"

namespace {

// The buffer starts empty, so a failed check that writes no reason gives an empty string instead
// of stray bytes. The result is copied into the string before the buffer goes out of scope.
std::string pre_arm_text(const Rig& rig)
{
    char failure[50] = "";
    return rig.ekf.pre_arm_check(failure, sizeof failure) ? "ok" : failure;
}

TEST(Start, WaitsToBeEnabledThenFillsItsHistoryAndSettlesForASecond)
{
    Rig rig({}, {{"EK2_ENABLE", 0}});
    rig.place({0, 30, 0});
    rig.run(1s);
    EXPECT_EQ(pre_arm_text(rig), "no EKF2 cores");

    rig.params.set("EK2_ENABLE", 1);
    // Measured from the enabling, the filter has not started at 400 ms, has started but is not
    // ready at 600 ms, and is ready at 1.1 s.
    rig.run(400ms);
    EXPECT_FALSE(rig.started);
    rig.run(200ms);
    EXPECT_TRUE(rig.started);
    EXPECT_EQ(pre_arm_text(rig), "EKF2 still initialising");
    EXPECT_EQ(rig.status_report().flags, 0x400) << "uninitialised";
    rig.run(500ms);
    EXPECT_EQ(pre_arm_text(rig), "ok");
    // The limit shows that the filter starts with the pitch of 30 degrees already in its attitude.
    EXPECT_LT(rig.run(1s).tilt_deg, 1);

    rig.run(10s);
    EXPECT_TRUE(rig.ekf.InitialiseFilter());
    EXPECT_TRUE(rig.ekf.healthy()) << "a lane that has started does not start again";
}

TEST(Start, StepsEveryTenMillisecondsOrEverySampleAndEveryTwentyWhileTheLoopIsLate)
{
    // This feed claims a shortage of time for EKF2 alone. It lives on the stack while the DAL
    // outlives the test, so it must be detached before the function ends.
    struct : QX_DAL::Feed {
        bool ekf_low_time_remaining(QX_DAL::EKFType type, uint8_t) override { return type == QX_DAL::EKFType::EKF2; }
    } late_loop;
    // At 200 Hz a sample lasts 5 ms, so a step of 10 ms takes 2 samples and one of 20 ms takes 4.
    // At 50 Hz a single sample already lasts 20 ms, and lateness changes nothing.
    for (const auto& [rate_hz, samples, samples_when_late] :
         {std::array<unsigned, 3>{50, 1, 1}, {200, 2, 4}, {400, 4, 8}}) {
        Rig rig({.loop_rate_hz = uint16_t(rate_hz)});
        rig.run(10s);
        for (const bool late : {false, true}) {
            unsigned longest = 0;
            QX::dal().attach(late ? &late_loop : nullptr);
            // The count is 0 at the sample that predicts, so one is added: a step of two samples
            // shows 0 and 1, hence 2. The hook refers to a variable that ends with each pass and
            // is installed anew before the rig runs again.
            rig.each_sample = [&] { longest = std::max(longest, rig.ekf.lane(0)->getFramesSincePredict() + 1); };
            EXPECT_LT(rig.run(2s).depth_m, 0.05);
            EXPECT_EQ(longest, late ? samples_when_late : samples) << rate_hz;
        }
        QX::dal().attach(nullptr);
    }
}

TEST(Start, CountsTheFramesOfATenMillisecondPredictionInWholeMicroseconds)
{
    for (const uint16_t rate_hz : {50, 100, 150, 200, 250, 300, 333, 350, 400, 450, 1000, 1250}) {
        // frames = trunc(10000 / frame_us + 1/2) = floor((20000 + frame_us) / (2 frame_us)), in exact arithmetic.
        const uint32_t frame_us = 1'000'000 / rate_hz;
        // At 350 Hz the period is cut from 2857.14 to 2857 us, which gives (20000 + 2857) / 5714 =
        // 4 frames. The quotient lies just above 4, so a small rounding error in the filter's own
        // arithmetic would give 3.
        const uint32_t expected = (20'000 + frame_us) / (2 * frame_us);
        Rig rig({.loop_rate_hz = rate_hz});
        rig.run(1s);
        ASSERT_TRUE(rig.started) << rate_hz;
        EXPECT_EQ(unsigned{rig.ekf.frames_per_prediction()}, expected) << rate_hz << " Hz";
    }
}

TEST(Start, GivesUpForGoodWithoutMemoryForTheLanes)
{
    Rig rig;
    rig.frame().vehicle.available_memory = 5000;
    rig.run(1s);
    // Plenty of memory comes back, yet no lane may start and the message must not be repeated.
    rig.frame().vehicle.available_memory = 1'000'000;
    rig.run(1s);
    EXPECT_EQ(rig.texts.all(), std::vector<std::string>{"NavEKF2: not enough memory available"});
    EXPECT_EQ(rig.ekf.activeCores(), 0);
}

TEST(Start, NeedsAFixOnlyForAVehicleThatFliesForward)
{
    Rig rig;
    // The rig has no GPS, so the filter waits for a fix that does not come.
    rig.frame().vehicle.fly_forward = true;
    rig.run(2s);
    EXPECT_FALSE(rig.started);
    EXPECT_EQ(pre_arm_text(rig), "EKF2 init failure: No GPS lock");
}

TEST(Lanes, ASpoiledPrimaryGivesWaySilentlyAndReturnsAfterDisarming)
{
    Rig rig({.imus = 2, .gps = true});
    rig.start_on_gps();
    EXPECT_EQ(rig.ekf.activeCores(), 2);

    // The error of 8 m/s^2 affects the first IMU alone, so the lane on the second one stays good.
    rig.errors.accel_mss[0].z = 8;
    float depth_before_m = 0;
    // The rig advances by single samples, for 5 s at most, so that depth_before_m is the depth
    // just before the switch. A longer step would mix the vehicle's motion and the filter's drift
    // into the jump.
    for (int sample = 0; sample < 1000 && rig.ekf.getPrimaryCoreIndex() == 0; sample++) {
        depth_before_m = rig.position().z;
        rig.run(5ms);
    }
    ASSERT_EQ(rig.ekf.getPrimaryCoreIMUIndex(), 1);
    float jump_m = 0;
    EXPECT_EQ(rig.ekf.getLastPosDownReset(jump_m), rig.now_ms());
    EXPECT_LT(jump_m, -0.3);
    // A change of lanes is reported like a reset of the height, and the reported jump must equal
    // the step that a user of the position sees.
    EXPECT_NEAR(jump_m, rig.position().z - depth_before_m, 0.05);
    rig.errors.accel_mss[0].z = 0;
    const test::WorstErrors worst = rig.run(30s);
    EXPECT_LT(worst.depth_m, 0.05);
    EXPECT_LT(worst.position_m, 0.5) << "both lanes have the same origin";
    EXPECT_FALSE(rig.texts.heard("lane switch"));

    CapturedLog log;
    rig.ekf.Log_Write();
    rig.ekf.Log_Write();
    // Both calls write eight records. The first has 72 at its end and no 70, while the second has
    // 70 and no 72.
    EXPECT_EQ(log.ids(), (std::vector<uint8_t>{66, 67, 68, 69, 71, 73, 74, 72, 66, 67, 68, 69, 70, 71, 73, 74}));

    rig.set_armed(false);
    rig.run(1s);
    EXPECT_EQ(rig.ekf.getPrimaryCoreIndex(), 0);
}

TEST(Lanes, AreNotComparedUntilThePrimaryHasBeenHealthyForTenSeconds)
{
    Rig rig({.imus = 2});
    rig.run(5s);
    rig.set_armed(true);
    LaneProbe(rig.ekf).velocity().z = 5;
    rig.run(4s);
    // The score is bad enough to justify a switch, but just 9 s have passed since the start, so
    // the primary must stay.
    EXPECT_GT(rig.ekf.lane(0)->errorScore(), 1);
    EXPECT_EQ(rig.ekf.getPrimaryCoreIndex(), 0);
}

TEST(Lanes, SwitchOnRequestToABetterOneAtMostEveryFiveSeconds)
{
    Rig rig({.imus = 2});
    rig.run(20s);
    rig.set_armed(true);
    // Each pass adds 400 ms to its wait. The second request thus comes 3.4 s after the switch and
    // is refused, and the third comes 5.8 s after it and is granted.
    for (const auto& [wait, primary] : {std::pair{0s, 1}, {3s, 1}, {2s, 0}}) {
        rig.run(wait);
        LaneProbe(rig.ekf).velocity().z += 0.8;
        rig.run(400ms);
        rig.ekf.checkLaneSwitch();
        EXPECT_EQ(rig.ekf.getPrimaryCoreIndex(), primary);
    }
    EXPECT_TRUE(rig.texts.heard(MAV_SEVERITY_CRITICAL, "NavEKF2: lane switch 1"));
}

TEST(Origin, IsAcceptedOnceAndOnlyWithoutGpsAndOutlastsAForcedReset)
{
    Rig rig;
    rig.run(15s);
    EXPECT_FALSE(rig.ekf.setOriginLLH(Rig::START));
    rig.params.set("EK2_GPS_TYPE", 3);
    EXPECT_TRUE(rig.ekf.setOriginLLH(Rig::START));
    // The origin is already set, so even a different location is refused. With the first refusal,
    // while GPS was in use, this makes the two that are counted.
    EXPECT_FALSE(rig.ekf.setOriginLLH(Location()));
    EXPECT_EQ(rig.texts.count("EKF2 refusing set origin"), 2u);

    // The false velocity is forced at every sample until the filter resets. It then turns to zero,
    // so that the restarted filter is not spoiled before the hook is removed.
    rig.each_sample = [&] { LaneProbe(rig.ekf).velocity().x = rig.texts.heard("forced reset") ? 0 : 20; };
    ASSERT_TRUE(rig.run_until_heard("EKF2 IMU0 forced reset", 10s));
    rig.each_sample = nullptr;
    rig.run(10s);
    Location origin;
    EXPECT_TRUE(rig.ekf.getOriginLLH(-1, origin));
    EXPECT_EQ(origin, Rig::START);
    EXPECT_TRUE(rig.status().attitude);
}

TEST(Parameters, EachIsStoredUnderItsIndexWithItsTypeAndHasItsDefault)
{
    constexpr qx_var_type I8 = VarType_Int8, I16 = VarType_Int16, F = VarType_Float;
    // Saved values are found by index and type, so a changed number or type here means that a
    // stored setting no longer reaches its parameter.
    const StoredParameter rows[] = {
        {0, "ENABLE", I8, 0},          {1, "GPS_TYPE", I8, 0},         {2, "VELNE_M_NSE", F, 0.5},
        {3, "VELD_M_NSE", F, 0.7},     {4, "VEL_I_GATE", I16, 500},    {5, "POSNE_M_NSE", F, 1},
        {6, "POS_I_GATE", I16, 500},   {7, "GLITCH_RAD", I8, 25},      {8, "ALT_SOURCE", I8, 0},
        {9, "ALT_M_NSE", F, 3},        {10, "HGT_I_GATE", I16, 500},   {11, "HGT_DELAY", I16, 60},
        {12, "MAG_M_NSE", F, 0.05},    {13, "MAG_CAL", I8, 3},         {14, "MAG_I_GATE", I16, 300},
        {15, "EAS_M_NSE", F, 1.4},     {16, "EAS_I_GATE", I16, 400},   {17, "RNG_M_NSE", F, 0.5},
        {18, "RNG_I_GATE", I16, 500},  {19, "MAX_FLOW", F, 2.5},       {20, "FLOW_M_NSE", F, 0.25},
        {21, "FLOW_I_GATE", I16, 300}, {22, "FLOW_DELAY", I8, 10},     {23, "GYRO_P_NSE", F, 0.03},
        {24, "ACC_P_NSE", F, 0.6},     {25, "GBIAS_P_NSE", F, 0.0001}, {26, "GSCL_P_NSE", F, 0.0005},
        {27, "ABIAS_P_NSE", F, 0.005}, {28, "WIND_P_NSE", F, 0.1},     {29, "WIND_PSCALE", F, 0.5},
        {30, "GPS_CHECK", I8, 31},     {31, "IMU_MASK", I8, 3},        {32, "CHECK_SCALE", I16, 100},
        {33, "NOAID_M_NSE", F, 10},    {34, "YAW_M_NSE", F, 0.5},      {35, "YAW_I_GATE", I16, 300},
        {36, "TAU_OUTPUT", I8, 25},    {37, "MAGE_P_NSE", F, 0.001},   {38, "MAGB_P_NSE", F, 0.0001},
        {39, "RNG_USE_HGT", I8, -1},   {40, "TERR_GRAD", F, 0.1},      {41, "BCN_M_NSE", F, 1},
        {42, "BCN_I_GTE", I16, 500},   {43, "BCN_DELAY", I8, 50},      {44, "RNG_USE_SPD", F, 2},
        {45, "MAG_MASK", I8, 0},       {46, "OGN_HGT_MASK", I8, 0},    {47, "FLOW_USE", I8, 1},
        {48, "MAG_EF_LIM", I16, 50},   {49, "HRT_FILT", F, 2},         {50, "GSF_RUN_MASK", I8, 3},
        {51, "GSF_USE_MASK", I8, 3},   {52, "GSF_RST_MAX", I8, 2},
    };
    // The count must be 53, for the indexes 0 to 52, so a new parameter without a row of its own
    // fails.
    EXPECT_EQ(expect_stored_as<NavEKF2>("EK2_", rows), std::size(rows)) << "and no others";
}

TEST(Log, ShowsTheSolutionTheTimeoutsAndTheFailingGpsChecks)
{
    Rig rig({.gps = true});
    rig.place({10, -20, -90});
    rig.errors.accel_mss[0].z = -0.2;
    rig.frame().gps.instances[0].num_sats = 5;
    rig.frame().gps.instances[0].vertical_accuracy_m = 9;
    rig.run(30s);
    CapturedLog log;
    rig.ekf.Log_Write();

    // The heading of -90 degrees is logged as 270, in hundredths of a degree. The bias of -0.2
    // m/s^2 likewise appears as -20, in cm/s^2.
    EXPECT_NEAR(log.all<ekf::SolutionRecord>(LOG_NKF1_MSG).at(0)["Yaw"], 27000, 300);
    EXPECT_NEAR(log.all<ekf2::EnvironmentRecord>().at(0)["AZbias"], -20, 4);
    const LogEntry health = log.all<ekf::HealthRecord>(LOG_NKF4_MSG).at(0);
    // The two spoiled GPS values must set exactly these two bits, so a further failing check would
    // show as well.
    EXPECT_EQ(health["GPS"], 1 << 3 | 1 << 10);
    EXPECT_EQ(health["TS"], 0b10011) << "position, velocity and airspeed";
    EXPECT_LT(health["errRP"], 0.005);
}

} // namespace
