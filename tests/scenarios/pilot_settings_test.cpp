// The pilot's gains and speeds, the controllers' gains and the settings found in storage, each judged by the hull and
// by what the station hears.

#include "core/param/param.h"
#include "core/param/value.h"
#include "mavlink/messages/command_ack.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/raw_imu.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test {
namespace {

using enum control_mode_t;

/// Stores values as an older build or another program may have left them: past the checks of today.
void store_unchecked(const Settings& stored)
{
    // The dive that writes is over before the caller builds its own, which then starts from these
    // stored values.
    Dive::earlier([&] {
        const Dive dive({}, {.wait_for_estimator = false});
        for (const auto& [name, value] : stored) {
            qx_var_type type = VarType_None;
            QX_Param* const param = QX_Param::find(name.c_str(), &type);
            // The assertion leaves the lambda at the first unknown name; values before it are
            // already saved, and those after it are not.
            ASSERT_NE(param, nullptr) << name;
            // Written straight to the parameter: a station's set of such a value, 32767 for
            // PILOT_SPEED_UP for one, would be refused.
            assign_truncated(*param, type, value);
            param->save(true);
        }
    });
}

// One gain and value to set, and the stick to move in `mode`. The hull has to answer to the right
// whatever the sign of `value`.
struct StickCase {
    const char* gain;
    float value;
    control_mode_t mode;
    bool roll; ///< the roll stick, else the yaw stick
};

/// With the default gains, a yaw stick to the right turns the hull to the right and a roll stick rolls it right.
class StickGains : public testing::TestWithParam<std::tuple<StickCase, bool>> {};

// The gain is set either before arming or once the vehicle is already in the mode, so a sign that
// is dealt with at one of these moments alone fails half of the cases.
TEST_P(StickGains, OfEitherSignMoveTheHullAsTheStickAsksSetBeforeOrWhileArmed)
{
    const auto& [row, while_armed] = GetParam();
    {
        // Button 15 is given the function that makes the y stick roll the hull. The trainer is off
        // because it would level that roll in ACRO.
        Dive dive({{"BTN15_FUNCTION", 49}, {"ACRO_TRAINER", 0}});
        if (!while_armed) {
            dive.set_param(row.gain, row.value);
        }
        dive.arm();
        dive.hold_depth(3);
        dive.set_mode(row.mode);
        if (while_armed) {
            EXPECT_EQ(dive.answer_to_set(row.gain, row.value), row.value) << row.gain;
        }
        // The hull may have drifted while it dived to 3 m, so the movement is measured from here
        // and not from zero.
        const double start_deg = row.roll ? dive.hull().roll_deg() : dive.hull().yaw_deg();
        if (row.roll) {
            dive.press(1 << 15);
            dive.sticks.y = 400;
        } else {
            dive.sticks.r = 400;
        }
        dive.run(1500ms);
        // Yaw is wrapped to within 180 degrees either way: from 355 to 15 the plain difference is
        // -340, and the remainder gives the 20 that the hull turned.
        const double moved_deg =
            row.roll ? dive.hull().roll_deg() - start_deg : std::remainder(dive.hull().yaw_deg() - start_deg, 360);
        EXPECT_GT(moved_deg, 10) << row.gain << " " << row.value << (while_armed ? " set while armed" : "");
    }
}

// Six rows, each with false and true, make twelve tests. They are named by index because a test
// name may not hold the signs and points of the values. The last row is the positive gain, to
// compare the negative ones with.
INSTANTIATE_TEST_SUITE_P(, StickGains,
                         testing::Combine(testing::Values(StickCase{"ACRO_YAW_P", -3.375f, STABILIZE, false},
                                                          StickCase{"ACRO_YAW_P", -3.375f, ALT_HOLD, false},
                                                          StickCase{"ACRO_YAW_P", -3.375f, ACRO, false},
                                                          StickCase{"ACRO_YAW_P", -3.375f, MANUAL, false},
                                                          StickCase{"ACRO_RP_P", -4.5f, ACRO, true},
                                                          StickCase{"ACRO_YAW_P", 3.375f, STABILIZE, false}),
                                          testing::Bool()),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Two ways in for a bad value: a station's set is refused and changes nothing, while one already
// in storage is replaced at the start and the station is told.
TEST(PilotSpeeds, AreRefusedBeyondWhatThrustersDoAndAStoredOneIsHeldAndSaid)
{
    Dive::earlier([] {
        Dive dive({}, {.wait_for_estimator = false});
        for (const char* name : {"PILOT_SPEED_UP", "PILOT_SPEED_DN", "PILOT_ACCEL_Z"}) {
            const float in_force = dive.param(name);
            // A refused set is answered with the value still in force, so the answer alone tells a
            // refusal from an acceptance.
            EXPECT_EQ(dive.answer_to_set(name, 32767), in_force) << name;
            EXPECT_TRUE(dive.heard(std::string("Param write denied (") + name + ")"));
        }
        // A negative speed of ordinary size is taken with its sign; it is the size that gets a
        // value refused.
        EXPECT_EQ(dive.answer_to_set("PILOT_SPEED_DN", -300), -300);
    });

    store_unchecked({{"PILOT_SPEED_UP", 32767}, {"PILOT_ACCEL_Z", -32768}});
    Dive dive;
    EXPECT_EQ(dive.times_heard("PILOT_SPEED_UP stored 32767 set aside, 300 used"), 1);
    // The sign survives the replacement: -32768 becomes -500, not 500.
    EXPECT_EQ(dive.times_heard("PILOT_ACCEL_Z stored -32768 set aside, -500 used"), 1);
    EXPECT_EQ(dive.param("PILOT_SPEED_UP"), 300);

    // A forward stick tilts the hull a little: at 32767 that tilt asked for a climb at full thrust.
    dive.arm();
    dive.hold_depth(4);
    dive.sticks.x = 700;
    dive.run(5s);
    // From 4 m, this allows the hull to rise by less than a metre in five seconds of forward
    // stick.
    EXPECT_GT(dive.hull().depth_m(), 3.0);
}

TEST(AttitudeTrim, StoredBeyondWhatACalibrationGivesIsForgottenAndSaid)
{
    store_unchecked({{"AHRS_TRIM_X", 0.5f}});
    Dive dive;
    EXPECT_EQ(dive.times_heard("AHRS_TRIM_X stored 0.5 set aside, 0 used"), 1);
    EXPECT_EQ(dive.param("AHRS_TRIM_X"), 0);
    dive.arm();
    dive.hold_depth(3);
    dive.run(5s);
    // A trim still in force would shift what the vehicle takes for level, so the hull itself is
    // measured and not just the parameter.
    EXPECT_NEAR(dive.hull().roll_deg(), 0, 2);
}

/// The hull's greatest departure from where it was, and the most thrusters at an end at once, over `span`.
struct Hold {
    // The largest departure in roll, pitch or yaw, not their sum.
    double attitude_deg = 0;
    double depth_m = 0;
};

// Takes the present attitude and depth as the reference, then compares every pass with it, so a
// swing that is over before the span ends still counts. It replaces any hook that the caller had
// set.
Hold watch_the_hold(Dive& dive, std::chrono::milliseconds span)
{
    const double roll_deg = dive.hull().roll_deg();
    const double pitch_deg = dive.hull().pitch_deg();
    const double yaw_deg = dive.hull().yaw_deg();
    const double depth_m = dive.hull().depth_m();
    Hold hold;
    dive.on_pass = [&] {
        hold.attitude_deg = std::max({hold.attitude_deg, std::fabs(dive.hull().roll_deg() - roll_deg),
                                      std::fabs(dive.hull().pitch_deg() - pitch_deg),
                                      std::fabs(std::remainder(dive.hull().yaw_deg() - yaw_deg, 360))});
        hold.depth_m = std::max(hold.depth_m, std::fabs(dive.hull().depth_m() - depth_m));
    };
    dive.run(span);
    // The hook refers to locals of this function, and the dive outlives them, so it must go before
    // the return.
    dive.on_pass = nullptr;
    return hold;
}

// Tried first as a station's sets and then as stored values.
constexpr const char* GAINS[] = {"ATC_RAT_RLL_P", "ATC_RAT_PIT_I", "ATC_RAT_YAW_D", "ATC_ANG_RLL_P",
                                 "PSC_POSZ_P",    "PSC_VELZ_P",    "PSC_ACCZ_D",    "PSC_VELXY_P"};

TEST(ControllerGains, FarBeyondAnyTuningAreRefusedAndAStoredOneIsHeldAndSaid)
{
    Dive::earlier([] {
        Dive dive({}, {.wait_for_estimator = false});
        for (const char* name : GAINS) {
            const float in_force = dive.param(name);
            // 3.4e38 is just below the largest float, so it is a finite number and has to be
            // refused for its size. The value in force is read once, before both attempts, so
            // neither may move it.
            EXPECT_EQ(dive.answer_to_set(name, 3.4e38f), in_force) << name;
            EXPECT_EQ(dive.answer_to_set(name, -3.4e38f), in_force) << name;
            EXPECT_TRUE(dive.heard(std::string("Param write denied (") + name + ")"));
        }
    });

    Settings stored;
    for (const char* name : GAINS) {
        stored.emplace_back(name, 3.4e38f);
    }
    store_unchecked(stored);
    Dive dive;
    for (const char* name : GAINS) {
        // Matched up to the comma, because the value used instead differs from gain to gain; the
        // one for ATC_RAT_RLL_P is checked in full below.
        EXPECT_EQ(dive.times_heard(name + std::string(" stored 3.4e+38 set aside, ")), 1) << name;
        EXPECT_LT(dive.param(name), 1e3f) << name;
    }
    EXPECT_TRUE(dive.heard("ATC_RAT_RLL_P stored 3.4e+38 set aside, 2 used"));
    dive.arm();
    dive.hold_depth(3);
    // The replacements must also fly: with all eight in force at once, the vehicle has to keep its
    // attitude and depth for ten seconds.
    const Hold hold = watch_the_hold(dive, 10s);
    EXPECT_LT(hold.attitude_deg, 5);
    EXPECT_LT(hold.depth_m, 0.3);
}

TEST(MotorRange, StoredBeyondItsBoundsIsSaidWithWhatIsUsed)
{
    store_unchecked({{"MOT_PWM_MIN", 1700}});
    Dive dive({}, {.wait_for_estimator = false});
    dive.run(1s);
    // Counted after a second of running, so a message repeated on later passes would fail.
    EXPECT_EQ(dive.times_heard("MOT_PWM_MIN stored 1700 set aside, 1400 used"), 1);
}

// Barometer 0 is the enclosure's, which measures air, and 1 is the depth sensor. The file's choice
// is overruled, and the station is told which one is used.
TEST(DepthSensor, ADefaultsFilesPrimaryInTheAirIsSaidToBeSetAside)
{
    Dive dive({{"BARO_PRIMARY", 0}}, {.wait_for_estimator = false});
    dive.run(1s);
    EXPECT_EQ(dive.param("BARO_PRIMARY"), 1);
    EXPECT_EQ(dive.times_heard("BARO_PRIMARY 0 set aside, 1 is primary"), 1);
}

// The distance between the acceleration that the vehicle reports and the one that the hull truly
// feels. The message counts thousandths of g, so -1000 becomes -1 g and is then scaled to m/s².
// Taking the length catches an error on any axis.
double accel_error_mss(Dive& dive)
{
    const auto imu = dive.next<mavlink_raw_imu_t>();
    const sim::Vector reading_g{imu.xacc * 1e-3, imu.yacc * 1e-3, imu.zacc * 1e-3};
    return (reading_g * sim::GRAVITY_MSS - dive.hull().specific_force_mss()).length();
}

TEST(SixPositionRun, ThatFailsLeavesTheWorkingCalibrationInForce)
{
    // The bias alone is an error of √(0.16 + 0.09 + 0.25), about 0.71 m/s², far above the 0.05
    // allowed below, so an uncalibrated sensor cannot pass. The hull is held to keep motion out of
    // the readings.
    const auto biased = [](SimulatedBoard& board, TempFolder&) {
        board.hull().set_held(true);
        board.imu.accel_bias_mss = {0.4, -0.3, 0.5};
    };
    Dive dive({}, {.prepare = biased});
    ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 4}), MAV_RESULT_ACCEPTED);
    dive.run(2s);
    // Proves that there is a working calibration to lose before the run that is meant to fail.
    ASSERT_LT(accel_error_mss(dive), 0.05);

    ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 1}), MAV_RESULT_ACCEPTED);
    for (const char* prompt : {"Place vehicle level", "Place vehicle on its LEFT side"}) {
        ASSERT_TRUE(dive.run_until([&] { return dive.heard(prompt); }, 5s)) << prompt;
        dive.run(500ms);
        // The acknowledgement tells the vehicle that it lies as asked, so both samples are of the
        // same attitude and the run fails after its second prompt.
        dive.send(mavlink_command_ack_t{}); // without turning the vehicle onto its side
    }
    ASSERT_TRUE(dive.run_until([&] { return dive.heard("Calibration FAILED"); }, 5s));
    dive.run(1s);
    EXPECT_LT(accel_error_mss(dive), 0.05);
    // Wrong offsets and scales can cancel out in one attitude, so the error is measured again in a
    // tilted one.
    dive.hull().orient(40, -25, 0);
    dive.run(1s);
    EXPECT_LT(accel_error_mss(dive), 0.05);
}

} // namespace
} // namespace test
