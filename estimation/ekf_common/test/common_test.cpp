#include "estimation/ekf_common/attitude.h"
#include "estimation/ekf_common/covariance.h"
#include "estimation/ekf_common/gps_checks.h"
#include "estimation/ekf_common/log_records.h"
#include "estimation/ekf_common/nav_filter_status.h"
#include "estimation/ekf_common/resets.h"
#include "estimation/ekf_common/source.h"
#include "estimation/ekf_common/terrain.h"
#include "estimation/ekf_common/test/simulated_dive.h"
#include "estimation/ekf_common/yaw_estimator.h"
#include "tests/support/captured_log.h"
#include "tests/support/params.h"

#include <gtest/gtest.h>

namespace {

using test::SimulatedDive;
using XY = QX_NavEKF_Source::SourceXY;
using Heading = QX_NavEKF_Source::SourceHeading;

struct Stamped {
    uint32_t stamp_ms = 0;
};

TEST(ObservationBuffer, RecallsTheNewestElementThatTheHorizonHasReached)
{
    const struct {
        const char* story;
        uint8_t slots;
        std::vector<uint32_t> pushed;
        std::vector<std::pair<uint32_t, uint32_t>> horizon_and_recalled;
    } cases[] = {
        {"the very first waits for a second", 4, {1000}, {{1000, 0}}},
        {"the youngest comes last, and nothing twice", 4, {1000, 1050}, {{1060, 1000}, {1060, 1050}, {1060, 0}}},
        {"of two that are due the older is dropped", 5, {1000, 1020, 1200}, {{1030, 1020}, {1030, 0}, {1200, 1200}}},
        {"one from the future stays", 4, {1001, 1100}, {{1000, 0}, {1001, 1001}}},
        {"100 ms is too old", 1, {1000}, {{1100, 0}, {1099, 1000}}},
        {"wrapping onto the oldest leaves only the youngest", 2, {1000, 1010}, {{1010, 1010}, {1010, 0}}},
        {"there is no storage", 0, {1000}, {{1000, 0}}},
    };
    for (const auto& c : cases) {
        ekf_ring_buffer<Stamped> buffer;
        EXPECT_EQ(buffer.init(c.slots), c.slots > 0);
        for (const uint32_t stamp_ms : c.pushed) {
            buffer.push({stamp_ms});
        }
        for (const auto& [horizon_ms, expected_ms] : c.horizon_and_recalled) {
            Stamped element;
            EXPECT_EQ(buffer.recall(element, horizon_ms), expected_ms != 0) << c.story;
            EXPECT_EQ(element.stamp_ms, expected_ms) << c.story;
        }
    }
}

TEST(ImuBuffer, DelaysByOneLessThanItsLengthAndRemembersHavingBeenFull)
{
    ekf_imu_buffer<int> buffer;
    buffer.reset();
    EXPECT_EQ(buffer.get_oldest_element(), 0);
    EXPECT_TRUE(QX::internalerror().has(QX_InternalError::error_t::flow_of_ctrl));

    ASSERT_TRUE(buffer.init(3));
    for (int element = 1; element <= 4; element++) {
        buffer.push_youngest_element(element);
        EXPECT_EQ(buffer.get_oldest_element(), std::max(element - 2, 0));
        EXPECT_EQ(buffer.is_filled(), element >= 2);
    }
    buffer.reset();
    EXPECT_EQ(buffer.get_oldest_element(), 0);
    EXPECT_TRUE(buffer.is_filled());
}

TEST(ScalarUpdate, IsTheKalmanUpdateForTheCorrectedStatesAndRefusesANegativeVariance)
{
    ekf::Covariance P;
    P.set_variances({0, 2}, Vector3d(4, 9, 16));
    P.set(0, 1, 2);
    P.set(0, 2, 3);
    const ekf::Covariance before = P;

    // H P = (4 + 2·2, 2 + 2·9, 3) and H P Hᵀ = 8 + 2·20.
    ekf::ScalarObservation observation{ekf::Jacobian().add(0, 1).add(1, 2), 5, 50, ekf::StateRange{0, 1}.mask()};
    EXPECT_DOUBLE_EQ(P.projected(observation.H), 48);
    const ekf::StateVector correction = ekf::scalar_update(P, observation, 2).value();
    EXPECT_DOUBLE_EQ(correction[0], -0.8);
    EXPECT_DOUBLE_EQ(correction[1], -2);
    EXPECT_EQ(correction[2], 0);
    EXPECT_DOUBLE_EQ(P[1][1], 9 - 20 * 20 / 50.0);
    EXPECT_DOUBLE_EQ(P[1][0], 2 - 8 * 20 / 50.0);
    EXPECT_DOUBLE_EQ(P[2][0], 3 - 8 * 3 / 50.0 / 2) << "only one of the two mirror images has a gain";
    EXPECT_EQ(P[2][2], 16);

    P = before;
    observation.innovation_variance = 40;
    EXPECT_FALSE(ekf::scalar_update(P, observation, 2));
    EXPECT_EQ(P[0], before[0]);
}

TEST(Attitude, TheChosenEulerOrderHasAYawWhateverTheHeading)
{
    const Vector3d field(0.2, 0, 0.4);
    for (const Vector3d& euler_deg :
         {Vector3d(0, 90, 90), Vector3d(0, -90, 0), Vector3d(90, 0, 90), Vector3d(170, 30, -120)}) {
        QuaternionD attitude;
        attitude.from_euler(radians(euler_deg.x), radians(euler_deg.y), radians(euler_deg.z));
        const rotationOrder order = ekf::best_rotation_order(attitude.inverse() * Vector3d(0, 0, 1));
        const QuaternionD turned = QuaternionD(std::cos(0.4), 0, 0, std::sin(0.4)) * attitude;

        const double yaw = ekf::magnetic_yaw(turned, attitude.inverse() * field, 0, order);
        Vector3d error;
        (ekf::with_yaw(turned, yaw, order) / attitude).to_axis_angle(error);
        EXPECT_LT(error.length(), 1e-6) << euler_deg.x << " " << euler_deg.y << " " << euler_deg.z;
    }
}

TEST(FilterStatus, KeepsItsBitOrder)
{
    EXPECT_EQ(
        (nav_filter_status{.attitude = 1, .const_pos_mode = 1, .gps_position_in_use = 1, .initialised = 1}).value(),
        0x12081u);
}

TEST(LaneSwitchReset, IsSeenDuringOneSampleAndIncludesWhatTheOldLaneHadNotReported)
{
    ekf::LaneSwitchReset<double> record;
    EXPECT_EQ(record.read({}, 100).time_ms, 0u);

    record.record_switch(1, {0.25, 150}, 200);
    for (int reader = 0; reader < 2; reader++) {
        const ekf::Reset<double> seen = record.read({7, 50}, 200);
        EXPECT_EQ(seen.change, 1.25);
        EXPECT_EQ(seen.time_ms, 200u);
    }
    for (int reader = 0; reader < 2; reader++) {
        EXPECT_EQ(record.read({7, 50}, 205).change, 0);
    }
    EXPECT_EQ(record.read({3, 300}, 300).change, 3);
}

TEST(RangeIntake, PassesOnTheMedianAndAssumesTheGroundUntilItHasThreeRanges)
{
    QX_DAL_RangeFinder sensors{.ground_clearance_cm = 20, .count = 1};
    sensors.instances[0] = {.facing = QX_DAL_RangeFinder::DOWNWARD, .status_value = QX_DAL_RangeFinder::STATUS_GOOD};
    ekf_ring_buffer<range_elements> store;
    ekf::RangeIntake intake;

    uint32_t now_ms = 1000;
    for (const auto& [range_cm, expected_m] :
         {std::pair{100, 0.2}, {300, 0.2}, {200, 2.0}, {900, 3.0}, {250, 2.5}, {5, 2.5}, {5, 0.2}}) {
        sensors.instances[0].range_cm = uint16_t(range_cm);
        intake.readRangeFinder(sensors, now_ms += 60, false, store);
        EXPECT_DOUBLE_EQ(intake.rangeDataNew().rng, expected_m) << now_ms;
    }
}

struct SourceSets : testing::Test {
    std::string check(bool requires_position)
    {
        char failure[50] = "";
        return sources.pre_arm_check(requires_position, failure, sizeof failure) ? "ok" : failure;
    }

    SimulatedDive dive{{.gps = true}};
    QX_NavEKF_Source sources;
    test::Params params{"EK3_SRC", sources};
};

TEST_F(SourceSets, PreArmCheckNamesTheFirstInvalidChoiceOrMissingSensor)
{
    const struct {
        const char* name;
        float value;
        const char *with_position, *without_position;
    } cases[] = {
        {"EK3_SRC1_YAW", 2, "ok", "ok"},
        {"EK3_SRC2_POSZ", 0, "Check EK3_SRC2_POSZ", "ok"},
        {"EK3_SRC1_POSXY", 5, "Check EK3_SRC1_POSXY", "ok"},
        {"EK3_SRC3_YAW", 5, "Check EK3_SRC3_YAW", "Check EK3_SRC3_YAW"},
        {"EK3_SRC2_POSXY", 4, "EK3 sources require Beacon", "ok"},
        {"EK3_SRC2_VELXY", 5, "EK3 sources require OpticalFlow", "ok"},
        {"EK3_SRC3_VELXY", 7, "EK3 sources require WheelEncoder", "ok"},
        {"EK3_SRC1_POSZ", 2, "EK3 sources require RangeFinder", "ok"},
        {"EK3_SRC2_YAW", 6, "EK3 sources require VisualOdom", "EK3 sources require VisualOdom"},
    };
    for (const auto& c : cases) {
        const float before = params.get(c.name);
        params.set(c.name, c.value);
        EXPECT_EQ(check(true), c.with_position);
        EXPECT_EQ(check(false), c.without_position);
        params.set(c.name, before);
    }

    dive.frame().gps.count = 0;
    EXPECT_EQ(check(true), "EK3 sources require GPS");
    params.set("EK3_SRC3_VELZ", 1);
    EXPECT_EQ(check(true), "Check EK3_SRC3_VELZ");
}

TEST_F(SourceSets, AnswerForTheActiveSetAndForVelocitiesOptionallyForAll)
{
    params.set({{"EK3_SRC2_VELXY", 6}, {"EK3_SRC2_YAW", 8}});
    EXPECT_TRUE(sources.useVelXYSource(XY::EXTNAV));
    params.set("EK3_SRC_OPTIONS", 0);
    EXPECT_FALSE(sources.useVelXYSource(XY::EXTNAV));

    dive.frame().compass.num_enabled = 0;
    EXPECT_EQ(sources.getYawSource(), Heading::NONE);

    sources.setPosVelYawSourceSet(1);
    sources.setPosVelYawSourceSet(3);
    EXPECT_TRUE(sources.useVelXYSource(XY::EXTNAV));
    EXPECT_FALSE(sources.haveVelZSource());
    EXPECT_TRUE(sources.usingGPS()) << "for the yaw estimator";
}

TEST_F(SourceSets, KeepAnIdleExternalSystemAlignedWithTheVehicle)
{
    struct : QX_DAL::Feed {
        void align_visual_odometry(bool xy, bool z) override { asked = {xy, z}; }
        std::pair<bool, bool> asked;
    } feed;
    QX::dal().attach(&feed);
    dive.frame().visualodom = {.is_enabled = true};
    params.set({{"EK3_SRC2_POSXY", 6}, {"EK3_SRC3_POSZ", 6}});

    sources.align_inactive_sources();
    EXPECT_EQ(feed.asked, std::pair(true, true));
    sources.setPosVelYawSourceSet(1);
    sources.align_inactive_sources();
    EXPECT_EQ(feed.asked, std::pair(false, true));
    QX::dal().attach(nullptr);
}

struct GpsChecks : testing::Test {
    void run(uint32_t duration_ms)
    {
        for (uint32_t elapsed_ms = 0; elapsed_ms < duration_ms; elapsed_ms += 200) {
            inputs.horizon_ms = inputs.now_ms += 200;
            checks.calcGpsGoodToAlign(QX::dal().gps(), inputs, text);
        }
    }

    SimulatedDive dive{{.gps = true}};
    QX_DAL_GPS::Instance& gps = dive.frame().gps.instances[0];
    ekf::GpsAlignmentChecks checks;
    ekf::GpsAlignmentChecks::Inputs inputs{.enabled_checks = 255, .scale_percent = 100, .on_ground = true};
    char text[50] = "";
};

TEST_F(GpsChecks, EachGivesItsTextAndItsBitUnlessItIsTurnedOff)
{
    const struct {
        std::function<void()> spoil;
        const char* text;
        unsigned status_bit, parameter_bit;
    } cases[] = {
        {[&] { gps.num_sats = 5; }, "GPS numsats 5 (needs 6)", 4, 0},
        {[&] { gps.hdop = 251; }, "GPS HDOP 2.5 (needs 2.5)", 7, 1},
        {[&] { inputs.speed_accuracy_ms = 1.2; }, "GPS speed error 1.2 (needs < 1.0)", 0, 2},
        {[&] { gps.horizontal_accuracy_m = 5.1f; }, "GPS horiz error 5.1m (needs 5.0)", 1, 3},
        {[&] { gps.vertical_accuracy_m = 8; }, "GPS vert error 8.0m (needs < 7.5)", 2, 3},
        {[&] {
             inputs.yaw_inconsistent = true, inputs.mag_test_ratio = {2, 0.5};
         },
         "Mag yaw error x=2.0 y=0.5", 3, 4},
        {[&] { gps.lat += 450; }, "GPS drift 4.9m (needs 3.0)", 6, 5},
        {[&] { inputs.vertical_speed_ms = -5; }, "GPS vertical speed 0.50m/s (needs 0.30)", 8, 6},
        {[&] { inputs.horizontal_speed_ms = 4; }, "GPS horizontal speed 0.40m/s (needs 0.30)", 10, 7},
    };
    const auto [good_gps, good_inputs] = std::pair(gps, inputs);
    for (const auto& c : cases) {
        gps = good_gps, inputs = good_inputs, checks = {};
        c.spoil();
        run(200);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(checks.status(), 1 << c.status_bit) << c.text;

        inputs.enabled_checks &= ~(1 << c.parameter_bit);
        run(200);
        EXPECT_EQ(checks.status(), 0) << c.text;
    }
}

TEST_F(GpsChecks, PassAfterTenGoodSecondsAndFailAfterFiveClearlyBadOnes)
{
    run(10200);
    EXPECT_STREQ(text, "EKF starting GPS checks");
    EXPECT_FALSE(checks.gpsGoodToAlign());
    run(200);
    EXPECT_TRUE(checks.gpsGoodToAlign());

    gps.horizontal_accuracy_m = 6.4f;
    run(6000);
    gps.horizontal_accuracy_m = 6.6f;
    run(5000);
    EXPECT_TRUE(checks.gpsGoodToAlign());
    run(200);
    EXPECT_FALSE(checks.gpsGoodToAlign());
}

TEST_F(GpsChecks, AWorseAccuracyIsBelievedAtOnceAndABetterOneSlowly)
{
    ekf::GpsAccuracy accuracy;
    for (const auto& [reported_m, believed_m] : {std::pair{0.1f, 0.5}, {5, 5}, {1, 4.8}, {500, 100}}) {
        gps.horizontal_accuracy_m = reported_m;
        accuracy.update(QX::dal().gps(), 0, 200, 0.5, 0.5);
        EXPECT_DOUBLE_EQ(accuracy.gpsPosAccuracy, believed_m);
    }
}

TEST(YawEstimator, FindsTheHeadingOfAVehicleThatAcceleratesAndStopsWhenTold)
{
    for (const double heading_deg : {-170.0, -30.0, 100.0}) {
        SimulatedDive dive({.loop_rate_hz = 100, .gps = true});
        dive.place({10, -15, heading_deg});
        dive.max_accel_mss = 2;
        EKFGSF_yaw estimator;
        const auto run = [&](test::Duration duration, bool run_filter_bank) {
            for (; duration > 0s; duration -= dive.sample_time()) {
                dive.step();
                const QX_DAL_InertialSensor::Instance& imu = dive.frame().ins.instances[0];
                estimator.update(imu.delta_angle_rad.to_double(), imu.delta_velocity_ms.to_double(), 0.01, 0.01,
                                 run_filter_bank, 0);
                if (dive.every(200ms)) {
                    estimator.fuseVelData((dive.truth().velocity + dive.noise3(0.05)).xy(), 0.1);
                }
            }
        };

        double yaw = 0, variance = 0, innovation_ms = 0;
        run(1s, false);
        EXPECT_FALSE(estimator.getYawData(yaw, variance));
        run(2s, true);
        ASSERT_TRUE(estimator.getYawData(yaw, variance));
        EXPECT_GT(variance, sq(radians(60))) << "nothing shows the yaw yet";

        for (const double north_ms : {3, -3, 3, -3, 0}) {
            dive.target_velocity_ms = {north_ms, 0, 0};
            run(3s, true);
        }
        ASSERT_TRUE(estimator.getYawData(yaw, variance) && estimator.getVelInnovLength(innovation_ms));
        EXPECT_NEAR(wrap_180(degrees(yaw) - heading_deg), 0, 5);
        EXPECT_LT(variance, sq(radians(15)));
        EXPECT_LT(innovation_ms, 1);

        CapturedLog log;
        estimator.Log_Write(5, LOG_NKY0_MSG, LOG_NKY1_MSG, 1);
        run(10ms, false);
        estimator.Log_Write(6, LOG_NKY0_MSG, LOG_NKY1_MSG, 1);
        EXPECT_EQ(log.ids(), (std::vector<uint8_t>{LOG_NKY0_MSG, LOG_NKY1_MSG}));
        EXPECT_NEAR(log.all<YawEstimateRecord>(LOG_NKY0_MSG).at(0)["YC"], yaw, 1e-6);
    }
}

} // namespace
