// Starting, the lanes, the origin, the parameters and the reports.

#include "estimation/ekf3/log_records.h"
#include "estimation/ekf3/test/rig.h"
#include "tests/support/captured_log.h"

namespace {

// Folds the verdict and its message into one string, so that a single comparison checks both. The
// buffer starts empty, so a refusal without a message would show up as an empty string.
std::string pre_arm_text(const Rig& rig)
{
    char failure[50] = "";
    return rig.ekf.pre_arm_check(false, failure, sizeof failure) ? "ok" : failure;
}

TEST(Start, TakesASecondAndIsUnhealthyForAnother)
{
    Rig rig;
    rig.place({0, 30, 0});
    // The nines are a marker: while there is no lane the call must leave its output untouched, so
    // the 9 has to survive it.
    Vector3f eulers(9, 9, 9);
    rig.ekf.getEulerAngles(-1, eulers);
    EXPECT_EQ(eulers.y, 9);
    EXPECT_EQ(rig.ekf.getPrimaryCoreIndex(), -1);
    EXPECT_EQ(pre_arm_text(rig), "no EKF3 cores");

    rig.run(1s);
    EXPECT_FALSE(rig.started);
    uint16_t faults = 0;
    rig.ekf.getFilterFaults(-1, faults);
    EXPECT_EQ(faults, 0x80);

    rig.run(10ms);
    EXPECT_TRUE(rig.started);
    // The pitch was placed at 30 degrees and the trim takes off 2, hence 28. Index 7 lies beyond
    // the two lanes that the default mask of 3 can give, yet the call still answers with an
    // attitude.
    rig.frame().vehicle.trim_rad = {0, radians(2.0f), 0};
    rig.ekf.getEulerAngles(7, eulers);
    EXPECT_NEAR(degrees(eulers.y), 28, 0.3);
    EXPECT_EQ(pre_arm_text(rig), "EKF3 still initialising");

    rig.run(1s);
    EXPECT_EQ(pre_arm_text(rig), "ok");
    // The parameter is changed on a running filter that has just passed, so the check has to read
    // the present value rather than one taken at the start.
    rig.params.set("EK3_MAG_CAL", 5);
    EXPECT_EQ(pre_arm_text(rig), "EK3_MAG_CAL and EK3_SRC1_YAW inconsistent");
}

TEST(Start, SizesTheBuffersForTheLongestDelay)
{
    const struct {
        uint16_t loop_rate_hz;
        float gps_lag_s, height_delay_ms;
        const char* text;
    } cases[] = {
        {50, 0, 60, "IMU=6 OBS=2 OF=5 EN:5 dt=0.0200"},
        {200, 0.22f, 60, "IMU=19 OBS=7 OF=17 EN:17 dt=0.0120"},
        {200, 0.3f, 60, "IMU=21 OBS=8 OF=19 EN:19"},
        {200, 0, -5, "IMU=6 OBS=2"},
        {200, 0, 3060, "IMU=254 OBS=92"},
    };
    // The second row shows the sum: 220 ms at 12 ms a step is 18 whole steps, and one more makes
    // the 19. By the same sum 300 ms would need 26, so the 21 shows that the lag is limited. A
    // delay of -5 ms still leaves six entries, and 3060 ms, which is 255 whole steps, stops at
    // 254.
    for (const auto& c : cases) {
        Rig rig({.loop_rate_hz = c.loop_rate_hz, .beacons = true}, {{"EK3_HGT_DELAY", c.height_delay_ms}});
        rig.frame().gps.instances[0].lag_s = c.gps_lag_s;
        rig.run(10s);
        EXPECT_TRUE(rig.texts.heard(c.text)) << rig.texts.all().at(0);
        EXPECT_TRUE(rig.started) << c.text;
    }
}

TEST(Start, WaitsForTheReceiversLagAndComplainsEverLouder)
{
    Rig rig({.gps = true});
    rig.frame().gps.instances[0].has_lag = false;
    rig.run(30s);
    ASSERT_EQ(rig.texts.count("EKF3 waiting for GPS config data"), 3u);
    EXPECT_EQ(rig.texts.entries()[0].severity, MAV_SEVERITY_INFO);
    EXPECT_EQ(rig.texts.entries()[1].severity, MAV_SEVERITY_WARNING);
    EXPECT_EQ(rig.texts.entries()[2].severity, MAV_SEVERITY_ERROR);

    // Waiting must not be final: once the lag is known the same filter starts within two seconds,
    // without a new rig.
    rig.frame().gps.instances[0].has_lag = true;
    rig.run(2s);
    EXPECT_TRUE(rig.started);
}

TEST(Start, MakesALaneForEachSelectedImuThatIsThere)
{
    // A lane needs both its bit in the mask and the IMU itself. Mask 7 with two IMUs gives two
    // lanes, mask 6 with three gives lanes on IMUs 1 and 2, and mask 4 with one IMU gives none.
    // The requested primary, 2, is past the last lane in each case, so the first lane leads where
    // there is one, and the index is -1 where there is none.
    for (const auto& [mask, imus, lanes, primary_imu] :
         {std::array<int, 4>{7, 2, 2, 0}, {6, 3, 2, 1}, {4, 1, 0, -1}, {0, 1, 0, -1}}) {
        Rig rig({.imus = uint8_t(imus)}, {{"EK3_IMU_MASK", float(mask)}, {"EK3_PRIMARY", 2}});
        rig.run(2s);
        EXPECT_EQ(rig.started, lanes > 0);
        EXPECT_EQ(rig.ekf.activeCores(), lanes);
        EXPECT_EQ(rig.ekf.getPrimaryCoreIMUIndex(), primary_imu);
    }
}

TEST(Start, TurnsTheFilterOffWithoutMemory)
{
    Rig rig;
    rig.frame().vehicle.available_memory = 5000;
    rig.run(2s);
    // Comparing the whole list, instead of searching it, also proves that the refusal is announced
    // only once in the two seconds.
    EXPECT_EQ(rig.texts.all(), std::vector<std::string>{"EKF3 not enough memory"});
    EXPECT_EQ(rig.params.get("EK3_ENABLE"), 0);
}

TEST(Lanes, ASpoiledPrimaryGivesWayWhileArmedAndReturnsAfterDisarming)
{
    Rig rig({.imus = 2});
    rig.run(20s);
    rig.set_armed(true);
    rig.run(2s);

    rig.errors.accel_mss[0].z = 4;
    uint32_t last_reset_ms = 0;
    float last_depth_m = 0, reported_jump_m = 0, actual_jump_m = 0;
    // Runs at each sample. A changed reset time means that the depth has just jumped, and the jump
    // is this sample's depth less the previous one's. The previous depth must therefore be stored
    // last, after the comparison.
    rig.each_sample = [&] {
        float change_m = 0;
        if (const uint32_t reset_ms = rig.ekf.getLastPosDownReset(change_m); reset_ms != last_reset_ms) {
            last_reset_ms = reset_ms;
            reported_jump_m = change_m;
            actual_jump_m = rig.position().z - last_depth_m;
        }
        last_depth_m = rig.position().z;
    };
    rig.run(3s);
    EXPECT_TRUE(rig.texts.heard(MAV_SEVERITY_CRITICAL, "EKF3 lane switch 1"));
    EXPECT_EQ(rig.ekf.getPrimaryCoreIMUIndex(), 1);
    // Depth counts downwards, and the error of +4 drags the first lane's estimate down. Going over
    // to the good lane hence moves the estimate up, which is a negative jump. The reported figure
    // has to match what a reader of the position sees, within 2 cm.
    EXPECT_LT(actual_jump_m, -0.1);
    EXPECT_NEAR(reported_jump_m, actual_jump_m, 0.02);
    EXPECT_LT(rig.run(2s).depth_m, 0.05);

    // The first lane gets twenty seconds to recover, which must not bring it back while the
    // vehicle is armed.
    rig.errors.accel_mss[0].z = 0;
    rig.run(20s);
    EXPECT_EQ(rig.ekf.getPrimaryCoreIndex(), 1);
    rig.set_armed(false);
    rig.run(10s);
    EXPECT_EQ(rig.ekf.getPrimaryCoreIndex(), 0);
    // The count is still one, so the return to the first lane after disarming goes unannounced.
    EXPECT_EQ(rig.texts.count("lane switch"), 1u);
}

TEST(Lanes, SwitchOnRequestToTheBetterOneButNotTwiceInFiveSeconds)
{
    Rig rig({.imus = 2});
    rig.run(20s);
    rig.set_armed(true);
    // Spoils a lane's vertical velocity by 0.5 m/s, lets the error show for half a second, and
    // only then asks for a switch. The result is the primary after the request, whether or not it
    // was granted.
    const auto request_after_pushing = [&] {
        LaneProbe(rig.ekf).velocity().z += 0.5;
        rig.run(500ms);
        rig.ekf.checkLaneSwitch();
        return rig.ekf.getPrimaryCoreIndex();
    };
    EXPECT_EQ(request_after_pushing(), 1);
    // The first switch comes 0.5 s into the sequence. The second request falls at 4 s, only 3.5 s
    // after it, and is refused; the third falls at 6.5 s, which is 6 s after it, and is granted.
    rig.run(3s);
    EXPECT_EQ(request_after_pushing(), 1);
    rig.run(2s);
    EXPECT_EQ(request_after_pushing(), 0);
}

TEST(Lanes, OneThatLosesItsGyroGoesOnWithAnotherWhoseBiasItHasLearned)
{
    // Mask 1 allows a lane for the first IMU alone, so the change of IMU below happens inside that
    // lane and is no lane switch.
    Rig rig({.imus = 2}, {{"EK3_IMU_MASK", 1}});
    rig.errors.gyro_rads[1] = {0.02, 0, 0};
    rig.run(200s);
    rig.frame().ins.instances[0].use_gyro = false;
    rig.frame().ins.primary_gyro = 1;
    // A single short step is far too little to learn a bias in. The 0.02 found afterwards must
    // have been learned during the 200 s in which the second gyro was not the one in use.
    rig.run(5ms);

    Vector3f bias;
    rig.ekf.getGyroBias(-1, bias);
    EXPECT_EQ(rig.ekf.getPrimaryCoreIMUIndex(), 1);
    EXPECT_NEAR(bias.x, 0.02, 0.001);
    EXPECT_LT(rig.run(10s).tilt_deg, 0.5);
}

TEST(Lanes, OneInTheMagnetometerMaskNeverLearnsTheField)
{
    // The mask is by bits, so 2 selects lane 1 and leaves lane 0 free to learn.
    Rig rig({.imus = 2}, {{"EK3_MAG_CAL", 4}, {"EK3_MAG_MASK", 2}});
    rig.errors.compass_gauss[0] = {0.02, -0.015, 0.01};
    rig.run(20s);
    rig.set_armed(true);
    rig.cruise();
    rig.cruise();
    Vector3f learned_mgauss, masked_mgauss;
    rig.ekf.getMagXYZ(0, learned_mgauss);
    rig.ekf.getMagXYZ(1, masked_mgauss);
    // The errors are set in gauss and reported in milligauss, so 0.02 becomes 20. The masked lane
    // has to report exactly zero, not merely something small.
    EXPECT_LT((learned_mgauss - Vector3f(20, -15, 10)).length(), 5);
    EXPECT_TRUE(masked_mgauss.is_zero());
}

TEST(Lanes, PutOffTheirPredictionWhileTheLoopIsLate)
{
    // Declared before the rig, and so destroyed after it. The feed is attached to shared state,
    // which is why it is detached again before the test returns.
    struct : QX_DAL::Feed {
        bool ekf_low_time_remaining(QX_DAL::EKFType, uint8_t) override { return true; }
    } late_loop;
    Rig rig;
    const auto longest_step = [&] {
        uint32_t longest = 0;
        // Keeps the largest number of samples that one prediction has covered. The hook holds a
        // reference to a local variable, so it has to be cleared before the lambda returns.
        rig.each_sample = [&] { longest = std::max(longest, rig.ekf.lane(0)->getFramesSincePredict() + 1); };
        rig.run(1s);
        rig.each_sample = nullptr;
        return longest;
    };
    rig.run(15s);
    EXPECT_EQ(longest_step(), 2u);
    QX::dal().attach(&late_loop);
    // The delay is bounded: even when the loop reports at every sample that it is short of time,
    // the prediction goes from every second sample to every fifth and no further.
    EXPECT_EQ(longest_step(), 5u);
    QX::dal().attach(nullptr);
}

TEST(Origin, IsAcceptedOnceUnlessGpsIsToGiveItAndOutlastsAForcedReset)
{
    Rig rig;
    rig.run(15s);
    EXPECT_FALSE(rig.ekf.setOriginLLH(Rig::START));
    // With 0 the horizontal position no longer comes from GPS, which was the ground for the first
    // refusal.
    rig.params.set("EK3_SRC1_POSXY", 0);
    EXPECT_TRUE(rig.ekf.setOriginLLH(Rig::START));
    EXPECT_FALSE(rig.ekf.setOriginLLH(Location()));
    // One text for each refusal, the one before the source was changed and the one after the
    // origin was set; the accepted call adds none.
    EXPECT_EQ(rig.texts.count("EKF3 refusing set origin"), 2u);

    // Being carried off at speed makes a disarmed lane unhealthy.
    rig.each_sample = [&] { LaneProbe(rig.ekf).velocity() = {20, 0, 0}; };
    ASSERT_TRUE(rig.run_until_heard("EKF3 IMU0 forced reset", 10s));
    Location origin;
    EXPECT_TRUE(rig.ekf.getOriginLLH(-1, origin));
    EXPECT_EQ(origin, Rig::START);
}

TEST(Origin, RisesWithTheHeightDatumButOnlyWhileDisarmed)
{
    // Stands in for a barometer that is zeroed where it is. At a true z of 2 m the depth error
    // becomes -2, so the sensor reads 0 from then on. The rig is a member because the callback has
    // to reach it.
    struct Recalibrating : QX_DAL::Feed {
        void update_baro_calibration() override { rig.errors.depth_m = -rig.truth().position.z; }
        Rig rig{{}, {{"EK3_SRC1_POSXY", 0}}};
    } feed;
    Rig& rig = feed.rig;
    QX::dal().attach(&feed);
    rig.run(15s);
    rig.ekf.setOriginLLH(Rig::START);
    rig.set_armed(true);
    // Half a metre per second downwards for four seconds leaves the vehicle near z = 2 m, so that
    // a moved datum can be told from an unmoved one.
    rig.target_velocity_ms.z = 0.5;
    rig.run(4s);
    rig.target_velocity_ms.z = 0;
    rig.run(4s);
    EXPECT_FALSE(rig.ekf.resetHeightDatum());

    rig.set_armed(false);
    rig.run(1s);
    EXPECT_TRUE(rig.ekf.resetHeightDatum());
    rig.run(5s);
    Location origin;
    rig.ekf.getOriginLLH(-1, origin);
    EXPECT_NEAR(rig.position().z, 0, 0.05);
    // The altitude is in centimetres and z points down, hence the factor of -100: at z = 2 m the
    // origin has to go down by 200. Position and origin change together, so the vehicle's absolute
    // altitude stays the same.
    EXPECT_NEAR(origin.alt, Rig::START.alt - 100 * rig.truth().position.z, 3);
    QX::dal().attach(nullptr);
}

/// The group as older firmware stored it.
struct RetiredParameters {
    QX_HAS_PARAMS(RetiredParameters);
    QX_ParamInt8 gps_type, alt_source;
};

// Indices 1 and 9 do not occur among the current rows listed further down, so the old values lie
// under keys that those rows do not claim.
QX_PARAM_TABLE(RetiredParameters) = {
    QX_PARAM(1, "GPS_TYPE", gps_type, 0),
    QX_PARAM(9, "ALT_SOURCE", alt_source, 0),
    QX_PARAM_END,
};

TEST(Parameters, RetiredOnesAreConvertedOnce)
{
    {
        // The inner scope ends the old group before the rig registers its own under the same key,
        // so only the stored values pass from one to the other.
        RetiredParameters retired;
        test::Params old_firmware;
        old_firmware.add("EK3_", retired, Rig::STORAGE_KEY);
        old_firmware.save("EK3_GPS_TYPE", 2);
        old_firmware.save("EK3_ALT_SOURCE", 4);
    }
    Rig rig({}, {{"EK3_MAG_CAL", 6}});
    rig.ekf.convert_parameters();
    // The three expectations follow from the two stored values and from EK3_MAG_CAL: GPS type 2
    // gives no horizontal velocity source, altitude source 4 becomes 6, and calibration 6 becomes
    // yaw source 3.
    EXPECT_EQ(rig.params.get("EK3_SRC1_VELXY"), 0);
    EXPECT_EQ(rig.params.get("EK3_SRC1_POSZ"), 6);
    EXPECT_EQ(rig.params.get("EK3_SRC1_YAW"), 3);
    // 57 and 7 are the rows of the two tables in the next test, and 16 are the parameters outside
    // them, such as EK3_SRC1_POSZ.
    EXPECT_EQ(rig.params.names().size(), 57 + 16 + 7u);

    // A later choice of the user has to survive. A second conversion that ran again would put the
    // 6 back.
    rig.params.set("EK3_SRC1_POSZ", 1);
    rig.ekf.convert_parameters();
    EXPECT_EQ(rig.params.get("EK3_SRC1_POSZ"), 1);
}

TEST(Parameters, EachIsStoredUnderItsIndexWithItsTypeAndHasItsDefault)
{
    constexpr qx_var_type I8 = VarType_Int8, I16 = VarType_Int16, I32 = VarType_Int32, F = VarType_Float;
    // The rows of the second table are nested below its entry at 63.
    constexpr auto second = [](uint32_t index) { return 63 + (index << 6); };
    // Stored values are found by index and read by type, so a change to either would lose or
    // misread what a vehicle has saved. A nested index is shifted by six bits: second(2) is 63 + 2
    // * 64 = 191.
    const StoredParameter rows[] = {
        {0, "ENABLE", I8, 1},
        {2, "VELNE_M_NSE", F, 0.5},
        {3, "VELD_M_NSE", F, 0.7},
        {4, "VEL_I_GATE", I16, 500},
        {5, "POSNE_M_NSE", F, 0.5},
        {6, "POS_I_GATE", I16, 500},
        {7, "GLITCH_RAD", I8, 25},
        {10, "ALT_M_NSE", F, 2},
        {11, "HGT_I_GATE", I16, 500},
        {12, "HGT_DELAY", I16, 60},
        {13, "MAG_M_NSE", F, 0.05},
        {14, "MAG_CAL", I8, 3},
        {15, "MAG_I_GATE", I16, 300},
        {16, "EAS_M_NSE", F, 1.4},
        {17, "EAS_I_GATE", I16, 400},
        {18, "RNG_M_NSE", F, 0.5},
        {19, "RNG_I_GATE", I16, 500},
        {20, "MAX_FLOW", F, 2.5},
        {21, "FLOW_M_NSE", F, 0.25},
        {22, "FLOW_I_GATE", I16, 300},
        {23, "FLOW_DELAY", I8, 10},
        {24, "GYRO_P_NSE", F, 0.015},
        {25, "ACC_P_NSE", F, 0.35},
        {26, "GBIAS_P_NSE", F, 0.001},
        {28, "ABIAS_P_NSE", F, 0.003},
        {30, "WIND_P_NSE", F, 0.1},
        {31, "WIND_PSCALE", F, 1},
        {32, "GPS_CHECK", I8, 31},
        {33, "IMU_MASK", I8, 3},
        {34, "CHECK_SCALE", I16, 100},
        {35, "NOAID_M_NSE", F, 10},
        {36, "BETA_MASK", I8, 0},
        {37, "YAW_M_NSE", F, 0.5},
        {38, "YAW_I_GATE", I16, 300},
        {39, "TAU_OUTPUT", I8, 25},
        {40, "MAGE_P_NSE", F, 0.001},
        {41, "MAGB_P_NSE", F, 0.0001},
        {42, "RNG_USE_HGT", I8, -1},
        {43, "TERR_GRAD", F, 0.1},
        {44, "BCN_M_NSE", F, 1},
        {45, "BCN_I_GTE", I16, 500},
        {46, "BCN_DELAY", I8, 50},
        {47, "RNG_USE_SPD", F, 2},
        {48, "ACC_BIAS_LIM", F, 1},
        {49, "MAG_MASK", I8, 0},
        {50, "OGN_HGT_MASK", I8, 0},
        {51, "VIS_VERR_MIN", F, 0.1},
        {52, "VIS_VERR_MAX", F, 0.9},
        {53, "WENC_VERR", F, 0.1},
        {54, "FLOW_USE", I8, 1},
        {55, "HRT_FILT", F, 2},
        {56, "MAG_EF_LIM", I16, 50},
        {57, "GSF_RUN_MASK", I8, 3},
        {58, "GSF_USE_MASK", I8, 3},
        {60, "GSF_RST_MAX", I8, 2},
        {61, "ERR_THRESH", F, 0.2},
        {62, "AFFINITY", I32, 0},
        {second(2), "DRAG_BCOEF_X", F, 0},
        {second(3), "DRAG_BCOEF_Y", F, 0},
        {second(4), "DRAG_M_NSE", F, 0.5},
        {second(5), "DRAG_MCOEF", F, 0},
        {second(6), "OGNM_TEST_SF", F, 2},
        {second(7), "GND_EFF_DZ", F, 4},
        {second(8), "PRIMARY", I8, 0},
    };
    expect_stored_as<NavEKF3>("EK3_", rows);
}

TEST(StatusReport, GivesTheFlagsAndTheInnovationsAsFractionsOfTheirGates)
{
    Rig rig;
    rig.run(1500ms);
    EXPECT_EQ(rig.status_report().flags, 0x400) << "uninitialised";

    // A metre is ten deviations of the depth sensor, and the gate is five.
    rig.run(30s);
    rig.errors.depth_m = 1;
    rig.run(200ms);
    // 0xA7 is 1 + 2 + 4 + 32 + 128, one bit for each item that the message names.
    EXPECT_EQ(rig.status_report().flags, 0xA7) << "attitude, both velocities, depth, constant position";
    // Ten deviations over a gate of five would give 2. The estimate's own variance adds to the
    // sensor's in the divisor, which brings the ratio down to about 1.8.
    EXPECT_NEAR(rig.status_report().pos_vert_variance, 1.8, 0.2);
    EXPECT_LT(rig.status_report().compass_variance, 0.1);
}

TEST(Log, HasEachLanesRecordsOncePerSampleAndSomeForThePrimaryAlone)
{
    Rig rig({.imus = 2});
    rig.place({10, -20, -90});
    rig.run(15s);
    CapturedLog log;
    rig.ekf.Log_Write();
    rig.ekf.Log_Write();
    // The second call adds nothing, as no new sample has come between the two. The first ten
    // records are the primary lane's; the six after them are the other lane's, which lacks 80, 85,
    // 87 and 88.
    EXPECT_EQ(log.ids(), (std::vector<uint8_t>{76, 77, 78, 79, 80, 83, 84, 87, 88, 85, 76, 77, 78, 79, 83, 84}));

    const LogEntry solution = log.all<ekf3::SolutionRecord>().at(1);
    EXPECT_EQ(solution["C"], 1);
    // Angles are logged in hundredths of a degree, and the yaw from 0 to 360, so -90 degrees
    // appears as 27000.
    EXPECT_NEAR(solution["Roll"], 1000, 50);
    EXPECT_NEAR(solution["Pitch"], -2000, 50);
    EXPECT_NEAR(solution["Yaw"], 27000, 200);
    EXPECT_NEAR(log.all<ekf3::EnvironmentRecord>().at(0)["MD"], 410, 15);
    EXPECT_EQ(log.all<ekf3::HealthRecord>().at(0)["SS"], rig.status().value());
    EXPECT_NEAR(log.all<ekf3::TimingRecord>().at(0)["AngMax"], 0.01, 1e-6);
    EXPECT_FLOAT_EQ(log.all(ekf3::XKV2_STRUCTURE).at(0)["V15"], LaneProbe(rig.ekf).covariance().variance(15));

    log.clear();
    // A new sample has come, but 100 ms is too soon for these two records, which are written less
    // often than the rest.
    rig.run(100ms);
    rig.ekf.Log_Write();
    EXPECT_EQ(log.count(LOG_XKV1_MSG) + log.count(LOG_XKT_MSG), 0u);
}

} // namespace
