// Each calibration as an operator does it from a ground station, judged by the readings after a restart.

#include "mavlink/enums/mav_mode_flag.h"
#include "mavlink/messages/attitude.h"
#include "mavlink/messages/command_ack.h"
#include "mavlink/messages/command_int.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/global_position_int.h"
#include "mavlink/messages/heartbeat.h"
#include "mavlink/messages/mag_cal_progress.h"
#include "mavlink/messages/mag_cal_report.h"
#include "mavlink/messages/manual_control.h"
#include "mavlink/messages/raw_imu.h"
#include "mavlink/messages/scaled_imu2.h"
#include "mavlink/messages/set_mode.h"
#include "sensors/inertial/compass/compass.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

namespace test {
namespace {

using sim::Vector;

// Bits of ARMING_CHECK, 4 and 16, held as float because settings are.
constexpr float COMPASS_CHECK = 1 << 2;
constexpr float INERTIAL_CHECK = 1 << 4;
// Its length is 0.039 rad/s, so the test's "over 0.03 before, under 0.003 after" asks for the
// error to fall more than tenfold.
constexpr Vector GYRO_BIAS_RADS{0.02, -0.03, 0.015};
// Its length is 0.71 m/s², which the tests first look for as an error above 0.6 and then below
// 0.05.
constexpr Vector ACCEL_BIAS_MSS{0.4, -0.3, 0.5};
// Its length is 0.153 gauss, seen first as an error above 0.1.
constexpr Vector HARD_IRON_GAUSS{0.12, -0.08, 0.05};

// Options for a dive whose hull is held still, with `spoil` run on the board before it starts.
// `spoil` is a plain function pointer, so a lambda given here may capture nothing, and it is
// copied into `prepare` because the options outlive this call.
DiveOptions on_the_bench(void (*spoil)(SimulatedBoard&))
{
    const auto prepare = [spoil](SimulatedBoard& board, TempFolder&) {
        board.hull().set_held(true);
        spoil(board);
    };
    return {.prepare = prepare};
}

// Used for the dive that calibrates and for the one after the restart. The bias is still in the
// sensor then, so good readings can only come from the stored correction.
const DiveOptions BIASED_IMU = on_the_bench([](SimulatedBoard& board) {
    board.imu.gyro_bias_rads = GYRO_BIAS_RADS;
    board.imu.accel_bias_mss = ACCEL_BIAS_MSS;
});

const DiveOptions MAGNET_ABOARD =
    on_the_bench([](SimulatedBoard& board) { board.world.hard_iron_gauss = HARD_IRON_GAUSS; });

// The whole reading counts as error, so the hull must not be turning when this is called. The
// message carries thousandths of a rad/s.
double gyro_error_rads(Dive& dive)
{
    const auto imu = dive.next<mavlink_raw_imu_t>();
    return Vector{imu.xgyro * 1e-3, imu.ygyro * 1e-3, imu.zgyro * 1e-3}.length();
}

// Compares with what an ideal accelerometer would feel in the hull's present attitude, so it holds
// at any tilt. The message carries thousandths of g: a z of -1000 becomes -1 g and then m/s².
double accel_error_mss(Dive& dive)
{
    const auto imu = dive.next<mavlink_raw_imu_t>();
    const Vector reading_g{imu.xacc * 1e-3, imu.yacc * 1e-3, imu.zacc * 1e-3};
    return (reading_g * sim::GRAVITY_MSS - dive.hull().specific_force_mss()).length();
}

/// Of the worse of the two compasses.
double field_error_gauss(Dive& dive)
{
    // The simulated field includes the magnet's share, which is taken off again to leave the
    // earth's. This is right only in a dive that has HARD_IRON_GAUSS fitted.
    const Vector earth_gauss = dive.board().world.magnetic_field_gauss() - HARD_IRON_GAUSS;
    const auto error_of = [&](const auto& imu) {
        // From milligauss to gauss. The earth's field is taken in the hull's present attitude, so
        // the hull should be still while the two messages come in.
        return (Vector{imu.xmag * 1e-3, imu.ymag * 1e-3, imu.zmag * 1e-3} - earth_gauss).length();
    };
    return std::max(error_of(dive.next<mavlink_raw_imu_t>()), error_of(dive.next<mavlink_scaled_imu2_t>()));
}

// Forgets older texts first, so the reason must be given for this very attempt. Other reasons may
// be given beside it without failing the test.
void expect_refusal(Dive& dive, const char* reason)
{
    dive.forget();
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_FAILED);
    dive.run(1s);
    EXPECT_TRUE(dive.heard(reason)) << reason;
}

TEST(GyroCalibration, RemovesTheBiasForGoodAndAFailureDoesNotUndoIt)
{
    Dive::earlier([] {
        Dive dive({}, BIASED_IMU);
        // Shows that the bias does reach the readings before it is removed; without this the last
        // check could pass for nothing.
        EXPECT_GT(gyro_error_rads(dive), 0.03);
        EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {1}), MAV_RESULT_ACCEPTED);

        // A calibration needs a still hull, so turning it at 0.3 rad/s makes the next one fail.
        dive.hull().turn_by_hand({0.3, 0, 0});
        dive.send(mavlink_command_long_t{1, 1, MAV_CMD_PREFLIGHT_CALIBRATION, 0, 1});
        dive.run(40s);
        // The first request was answered before this one was sent, so the last acknowledgement is
        // the answer to the second.
        EXPECT_EQ(dive.received<mavlink_command_ack_t>().back().result, MAV_RESULT_FAILED);
    });
    Dive dive({}, BIASED_IMU);
    // The sensor still has its bias of 0.039 rad/s: a low reading shows that the first result was
    // stored and that the failed run did not overwrite it.
    EXPECT_LT(gyro_error_rads(dive), 0.003);
}

constexpr float BAROMETER = 1;
// The zero after the command is the confirmation count, and two empty parameters follow, which
// puts BAROMETER in the third parameter.
const mavlink_command_long_t CALIBRATE_BAROMETER{1, 1, MAV_CMD_PREFLIGHT_CALIBRATION, 0, 0, 0, BAROMETER};

/// The result of each answer to that command, by whom it names, in the order sent.
std::vector<std::array<int, 3>> answers_to(Dive& dive, uint16_t command)
{
    std::vector<std::array<int, 3>> answers;
    for (const auto& ack : dive.received<mavlink_command_ack_t>()) {
        // Acknowledgements of other commands may arrive in the same stretch and are passed over.
        if (ack.command == command) {
            answers.push_back({ack.target_system, ack.target_component, ack.result});
        }
    }
    return answers;
}

TEST(BarometerCalibration, AsksForWhileOneRunsAreEachAnsweredOnceAndWaitForIt)
{
    Dive dive;
    dive.run(6s); // longer than start-up's progress texts are apart
    dive.forget();
    // The vehicle's main thread waits inside the first, and the station goes on sending meanwhile.
    spawn([&] {
        // Two of the senders share a system id and two share a component id, so an answer reaches
        // the right one only if both numbers are right. They ask at 0, 300 and 600 ms, the later
        // two while the first calibration still runs.
        const std::pair<uint8_t, uint8_t> senders[] = {{255, 190}, {42, 191}, {255, 191}};
        for (const auto& [sysid, compid] : senders) {
            dive.send(CALIBRATE_BAROMETER, sysid, compid);
            run_for(300ms);
        }
    });
    dive.run(10s);

    // In sorted order, since only who got which answer matters here and not when. Three entries
    // compared whole also rule out a second answer to anyone.
    const std::vector<std::array<int, 3>> answers = {
        {42, 191, MAV_RESULT_TEMPORARILY_REJECTED},
        {255, 190, MAV_RESULT_ACCEPTED},
        {255, 191, MAV_RESULT_TEMPORARILY_REJECTED},
    };
    auto answered = answers_to(dive, MAV_CMD_PREFLIGHT_CALIBRATION);
    std::ranges::sort(answered);
    EXPECT_EQ(answered, answers);
    // The refused requests must not be queued up and run later either.
    EXPECT_EQ(dive.times_heard("Calibrating barometer"), 1);
    EXPECT_EQ(dive.times_heard("Barometer 1 calibration complete"), 1);
    EXPECT_FALSE(dive.heard("Initialising Morvane"));
}

TEST(BarometerCalibration, LeavesTheDepthThatTheStationSeesTrue)
{
    Dive dive({}, {.gnss = true});
    // A held hull stays at its starting height, so whatever altitude is reported is error.
    dive.hull().set_held(true);
    ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, BAROMETER}), MAV_RESULT_ACCEPTED);
    double worst_m = 0;
    // Takes the worst of five seconds of messages, so a jump that settles again still counts. The
    // altitude comes in millimetres.
    for (const Duration end = now() + 5s; now() < end;) {
        worst_m = std::max(worst_m, std::fabs(dive.next<mavlink_global_position_int_t>().relative_alt * 1e-3));
    }
    EXPECT_LT(worst_m, 0.3);
}

TEST(BarometerCalibration, HoldsOffEveryOtherCommandAndModeChangeUntilItEnds)
{
    Dive dive;
    dive.forget();
    // A mode change and a command, each in a message type of its own, so that both ways in are
    // tried.
    const auto ask = [&] {
        dive.send(
            mavlink_set_mode_t{.target_system = 1, .base_mode = 1, .custom_mode = uint32_t(control_mode_t::ACRO)});
        dive.send(
            mavlink_command_int_t{.target_system = 1, .target_component = 1, .command = MAV_CMD_DO_SET_ROI_SYSID});
    };
    dive.send(CALIBRATE_BAROMETER);
    control_mode_t mode_meanwhile{};
    // This runs beside the main thread, which is inside the calibration by then. The mode is read
    // 300 ms after asking, while the calibration still has the vehicle.
    spawn([&] {
        run_for(300ms);
        ask();
        run_for(300ms);
        mode_meanwhile = dive.mode();
    });
    dive.run(10s);
    EXPECT_EQ(mode_meanwhile, control_mode_t::MANUAL);
    // The same two requests once more, to show that they were held off for a while and not turned
    // down for good.
    ask();
    dive.run(1s);

    // Left unsorted on purpose: the refusal has to come first and the acceptance second. The ids
    // are those that `send` uses when none are given.
    const std::vector<std::array<int, 3>> busy_then_done = {{255, 190, MAV_RESULT_TEMPORARILY_REJECTED},
                                                            {255, 190, MAV_RESULT_ACCEPTED}};
    // A mode change is no command, and its acknowledgement carries the message's own id in place
    // of a command number.
    EXPECT_EQ(answers_to(dive, mavlink_set_mode_t::ID), busy_then_done);
    EXPECT_EQ(answers_to(dive, MAV_CMD_DO_SET_ROI_SYSID), busy_then_done);
    EXPECT_EQ(dive.mode(), control_mode_t::ACRO);
}

// Default buttons.
constexpr uint16_t STABILIZE_BUTTON = 1 << 3, ARM_BUTTON = 1 << 6;

/// The pilot's joystick at its usual rate, from beside the vehicle while its main thread waits.
void hold_buttons(Dive& dive, uint16_t buttons, Duration duration)
{
    // Sends first and waits afterwards, so even a short hold sends at least once: 300 ms gives
    // eight messages, at 0, 40 and so on up to 280 ms.
    for (const Duration end = now() + duration; now() < end; run_for(40ms)) {
        dive.send(mavlink_manual_control_t{.target = 1, .z = 500, .buttons = buttons});
    }
}

/// Of every HEARTBEAT heard since the last `forget`: whether one said armed, and whether one named another mode.
std::pair<bool, bool> armed_or_moved(const Dive& dive, control_mode_t mode)
{
    bool armed = false, moved = false;
    for (const auto& beat : dive.received<mavlink_heartbeat_t>()) {
        // Gathered over all the heartbeats, so that arming or a mode held only for a moment is
        // caught as well.
        armed |= (beat.base_mode & MAV_MODE_FLAG_SAFETY_ARMED) != 0;
        moved |= beat.custom_mode != uint32_t(mode);
    }
    return {armed, moved};
}

TEST(BarometerCalibration, HoldsOffThePilotsArmAndModeButtonsUntilItEnds)
{
    Dive dive;
    dive.forget();
    dive.send(CALIBRATE_BAROMETER);
    spawn([&] {
        run_for(300ms);
        hold_buttons(dive, ARM_BUTTON | STABILIZE_BUTTON, 300ms);
        // The release is sent before the calibration ends. No button is then down when the main
        // loop resumes, and nothing is left over that could act.
        hold_buttons(dive, 0, 200ms);
    });
    dive.run(10s);
    ASSERT_TRUE(dive.heard("Barometer 1 calibration complete"));
    EXPECT_EQ(armed_or_moved(dive, control_mode_t::MANUAL), std::pair(false, false));
    // The text would begin a message about arming as well as one about a refusal.
    EXPECT_FALSE(dive.heard("Arm")) << "neither armed nor refused";

    // The same two buttons afterwards, to show that they are the right ones and work again.
    dive.press(ARM_BUTTON | STABILIZE_BUTTON);
    const auto beat = dive.next<mavlink_heartbeat_t>();
    EXPECT_NE(beat.base_mode & MAV_MODE_FLAG_SAFETY_ARMED, 0);
    EXPECT_EQ(beat.custom_mode, uint32_t(control_mode_t::STABILIZE));
}

TEST(BarometerCalibration, APressStillHeldWhenItEndsActsThenOnce)
{
    Dive dive;
    dive.send(CALIBRATE_BAROMETER);
    bool armed_meanwhile = true;
    spawn([&] {
        run_for(300ms);
        hold_buttons(dive, ARM_BUTTON, 500ms);
        // Read from beside the main thread while the calibration runs; the initial `true` makes
        // the check below fail if this line is never reached.
        armed_meanwhile = dive.armed();
    });
    // Set before the run, so the button is still down from the first joystick message after the
    // calibration and never seems to be let go.
    dive.sticks.buttons = ARM_BUTTON; // what the joystick sends once the main loop runs again
    dive.run(10s);
    ASSERT_TRUE(dive.heard("Barometer 1 calibration complete"));
    EXPECT_FALSE(armed_meanwhile);
    ASSERT_TRUE(dive.armed());

    // Held on, it does not arm again after the station's disarm.
    dive.disarm();
    // The button is still down in `sticks`. A second without arming shows that one press arms
    // once, however long it lasts.
    EXPECT_FALSE(dive.run_until([&] { return dive.armed(); }, 1s));
}

TEST(BarometerCalibration, AButtonLetGoAndPressedAgainInsideItIsANewPress)
{
    Dive dive;
    // The button is pressed and stays down while the station changes the mode back to MANUAL. A
    // button merely held must not bring STABILIZE back, so the vehicle enters the calibration with
    // an old press.
    dive.sticks.buttons = STABILIZE_BUTTON;
    dive.run(200ms);
    dive.set_mode(control_mode_t::MANUAL);
    dive.send(CALIBRATE_BAROMETER);
    control_mode_t mode_meanwhile{};
    spawn([&] {
        run_for(300ms);
        // Letting go and pressing again both happen inside the calibration. The vehicle has to
        // notice the release, because the button is down both before and after and would otherwise
        // pass for the old press.
        hold_buttons(dive, 0, 200ms);
        hold_buttons(dive, STABILIZE_BUTTON, 200ms);
        mode_meanwhile = dive.mode();
    });
    dive.run(10s);
    ASSERT_TRUE(dive.heard("Barometer 1 calibration complete"));
    // The new press has to wait for the end: the mode is still the station's while the calibration
    // runs.
    EXPECT_EQ(mode_meanwhile, control_mode_t::MANUAL);
    EXPECT_EQ(dive.mode(), control_mode_t::STABILIZE);
}

TEST(LevelCalibration, TrimsATiltedBoardForGood)
{
    // The hull itself is tilted by 4 degrees of roll and -3 of pitch, in both dives. A level
    // reading after the restart is therefore the work of the stored trim.
    const DiveOptions tilted = on_the_bench([](SimulatedBoard& board) { board.hull().orient(4, -3, 0); });
    Dive::earlier([&] {
        Dive dive({}, tilted);
        EXPECT_NEAR(dive.next<mavlink_attitude_t>().roll, 4 * sim::RADIANS_PER_DEGREE, 0.005);
        // The fifth parameter chooses the kind of accelerometer calibration: 2 takes the present
        // attitude as level, while 4 and 1, used further down, are the one-position and the
        // six-position kinds.
        EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 2}), MAV_RESULT_ACCEPTED);
    });
    Dive dive({}, tilted);
    const auto attitude = dive.next<mavlink_attitude_t>();
    EXPECT_NEAR(attitude.roll, 0, 0.005);
    EXPECT_NEAR(attitude.pitch, 0, 0.005);
}

TEST(LevelCalibration, InOnePositionRemovesTheBiasAndTheTrimForGood)
{
    Dive::earlier([] {
        Dive dive({}, BIASED_IMU);
        // A wrong trim of 0.1 rad, nearly 6 degrees, which the calibration has to clear along with
        // the bias.
        dive.set_param("AHRS_TRIM_X", 0.1f);
        EXPECT_GT(accel_error_mss(dive), 0.6);
        EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 4}), MAV_RESULT_ACCEPTED);
        // Time for the estimated attitude to follow the corrected readings back to level.
        dive.run(20s);
        EXPECT_NEAR(dive.next<mavlink_attitude_t>().roll, 0, 0.01);
    });
    Dive dive({}, BIASED_IMU);
    EXPECT_LT(accel_error_mss(dive), 0.05);
    EXPECT_EQ(dive.param("AHRS_TRIM_X"), 0);
}

struct Side {
    const char* prompt;
    double roll_deg;
    double pitch_deg;
};

// The order matters: a side's place in the list plus one is the position number in the commands.
// "nose DOWN" at index 3 is position 4.
constexpr Side SIDES[] = {{"level", 0, 0},       {"on its LEFT side", -90, 0}, {"on its RIGHT side", 90, 0},
                          {"nose DOWN", 0, -90}, {"nose UP", 0, 90},           {"on its BACK", 180, 0}};

void calibrate_by_prompts(Dive& dive)
{
    for (const Side& side : SIDES) {
        // The six prompts all differ, so one heard earlier cannot be taken for the one awaited.
        ASSERT_TRUE(dive.run_until([&] { return dive.heard(std::string("Place vehicle ") + side.prompt); }));
        dive.hull().orient(side.roll_deg, side.pitch_deg, 0);
        // The hull has to be in place and still before the vehicle is told to go on and take its
        // samples.
        dive.run(1s);
        // An acknowledgement with nothing filled in serves as the operator's "ready", the way a
        // ground station answers a prompt.
        dive.send(mavlink_command_ack_t{});
    }
}

void calibrate_by_commands(Dive& dive)
{
    for (size_t i = 0; i < std::size(SIDES); i++) {
        const float position = float(i + 1);
        // Lets the vehicle go on from the side before, so that the request read next is the one
        // for this side.
        dive.run(1s);
        const auto request = dive.next<mavlink_command_long_t>();
        // The vehicle asks by sending the command itself, with the wanted position in its first
        // parameter; the same command with the same number answers it.
        ASSERT_EQ(std::tuple(request.command, request.param1), std::tuple(MAV_CMD_ACCELCAL_VEHICLE_POS, position));
        dive.hull().orient(SIDES[i].roll_deg, SIDES[i].pitch_deg, 0);
        dive.run(1s);
        ASSERT_EQ(dive.command(MAV_CMD_ACCELCAL_VEHICLE_POS, {position}), MAV_RESULT_ACCEPTED);
    }
}

// The parameter is the way in which the operator answers, by prompts or by commands; the rest of
// the test is common to both.
class SixPositions : public testing::TestWithParam<void (*)(Dive&)> {};

TEST_P(SixPositions, RemoveTheBiasForGoodAndSatisfyTheArmingCheck)
{
    Dive::earlier([] {
        Dive dive({{"ARMING_CHECK", INERTIAL_CHECK}}, BIASED_IMU);
        // With the gyros calibrated first, the accelerometers are what is left for the arming
        // check to object to.
        ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {1}), MAV_RESULT_ACCEPTED);
        expect_refusal(dive, "3D Accel calibration needed");

        ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 1}), MAV_RESULT_ACCEPTED);
        // GetParam is static, so the lambda needs no capture to call it.
        GetParam()(dive);
        dive.run(2s);
        EXPECT_TRUE(dive.heard("Calibration successful"));
        // The new calibration is stored, but arming stays barred until the restart that the next
        // dive makes.
        expect_refusal(dive, "Accels calibrated requires reboot");
    });
    Dive dive({{"ARMING_CHECK", INERTIAL_CHECK}}, BIASED_IMU);
    dive.run(20s);
    dive.arm();
    dive.disarm();
    // An attitude that is none of the six sides, so the correction has to hold between them and
    // not just where it was measured.
    dive.hull().orient(40, -25, 0);
    dive.run(1s);
    EXPECT_LT(accel_error_mss(dive), 0.05);
    EXPECT_LT(gyro_error_rads(dive), 0.003);
}

// The names go by index and so depend on the order of the two functions in `Values`.
INSTANTIATE_TEST_SUITE_P(, SixPositions, testing::Values(calibrate_by_prompts, calibrate_by_commands),
                         [](const auto& row) { return row.index == 0 ? "ByPrompts" : "ByCommands"; });

TEST(SixPositionRun, IsCancelledByArming)
{
    Dive dive({}, BIASED_IMU);
    // Gives the board a good calibration first, so that the last check can tell whether the
    // cancelled run spoiled it.
    ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 4}), MAV_RESULT_ACCEPTED);
    ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 1}), MAV_RESULT_ACCEPTED);
    dive.run(1s);
    dive.arm();
    EXPECT_TRUE(dive.heard("Calibration cancelled"));
    // The six-position run was abandoned before it finished, and the correction from before it
    // must still be in force.
    EXPECT_LT(accel_error_mss(dive), 0.05);
}

TEST(CompassCalibration, RemovesHardIronFromBothCompassesForGood)
{
    Dive::earlier([] {
        Dive dive({}, MAGNET_ABOARD);
        // Confirms that the magnet, at 0.153 gauss, disturbs the readings before anything is
        // corrected.
        EXPECT_GT(field_error_gauss(dive), 0.1);
        ASSERT_EQ(dive.command(MAV_CMD_DO_START_MAG_CAL), MAV_RESULT_ACCEPTED);
        expect_refusal(dive, "Compass calibration running");

        // The three rates share no period, so the field wanders over the whole sphere.
        dive.on_pass = [&] {
            // The turning depends on the clock alone and is set anew on each pass, so it carries
            // on for as long as the calibration needs.
            const double t = std::chrono::duration<double>(now()).count();
            dive.hull().turn_by_hand({1.5 * std::sin(0.31 * t), 1.3 * std::cos(0.47 * t), std::sin(0.19 * t)});
        };
        ASSERT_TRUE(dive.run_until(
            [&] {
                const auto reports = dive.received<mavlink_mag_cal_report_t>();
                // Two reports in a row from different compasses mean that both are done. The size
                // is tested first because the two lookups from the end need at least two reports.
                return reports.size() >= 2 && reports.end()[-1].compass_id != reports.end()[-2].compass_id;
            },
            3min));
        EXPECT_GT(dive.received<mavlink_mag_cal_progress_t>().back().completion_pct, 90);
        EXPECT_EQ(dive.param("COMPASS_OFS_X"), 0) << "saved before it was accepted";
        // Accepting is what stores the offsets; like the accelerometers', they then need a restart
        // before arming.
        EXPECT_EQ(dive.command(MAV_CMD_DO_ACCEPT_MAG_CAL), MAV_RESULT_ACCEPTED);
        expect_refusal(dive, "Compass calibrated requires reboot");
    });
    Dive dive({{"ARMING_CHECK", COMPASS_CHECK}}, MAGNET_ABOARD);
    // The hull heads north in this dive, so a magnet left uncorrected would show as a heading off
    // zero.
    EXPECT_NEAR(dive.next<mavlink_attitude_t>().yaw, 0, 3 * sim::RADIANS_PER_DEGREE);
    dive.arm();
    // The magnet turns with the hull while the earth's field does not, so a wrong offset shows up
    // in an attitude far from the first.
    dive.hull().orient(40, -25, 130);
    dive.run(1s);
    EXPECT_LT(field_error_gauss(dive), 0.01);
}

/// The compass numbers of MAV_CMD_PREFLIGHT_SET_SENSOR_OFFSETS for the first and second compass.
constexpr float FIRST_COMPASS = 2;
constexpr float SECOND_COMPASS = 5;

// Sets all three axes of one compass, in milligauss; an axis given as zero is overwritten with
// zero, not left alone.
MAV_RESULT set_offsets(Dive& dive, float compass, const Vector3f& offsets_mgauss)
{
    return dive.command(MAV_CMD_PREFLIGHT_SET_SENSOR_OFFSETS,
                        {compass, offsets_mgauss.x, offsets_mgauss.y, offsets_mgauss.z});
}

TEST(CompassArmingCheck, NamesWhatIsWrongWithTheCompasses)
{
    // Nothing is wrong with this board. Each fault below is put right before the next is made, so
    // that every refusal has a cause of its own and the last `arm` can succeed.
    Dive dive({{"ARMING_CHECK", COMPASS_CHECK}}, on_the_bench([](SimulatedBoard&) {}));
    const Vector3f small_offsets{5, 0, 0};

    // Offsets typed in by hand name no device: a fresh storage holds no COMPASS_DEV_ID.
    dive.set_param("COMPASS_OFS_X", small_offsets.x);
    dive.set_param("COMPASS_OFS2_X", small_offsets.x);
    expect_refusal(dive, "Compass not calibrated");

    // Accepting the stored calibration ties them to the compasses that are there.
    constexpr float ACCEPT_STORED = 76;
    ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, ACCEPT_STORED}), MAV_RESULT_ACCEPTED);
    dive.run(1s);
    // Arming here proves that the small offsets are acceptable, and they are what each later step
    // goes back to.
    dive.arm();
    dive.disarm();

    // Each axis within COMPASS_OFFS_MAX, which no offset may pass, and the whole beyond it.
    ASSERT_EQ(set_offsets(dive, FIRST_COMPASS, {800, 800, 0}), MAV_RESULT_ACCEPTED);
    expect_refusal(dive, "Compass offsets too high");

    // Offsets within their limit that lengthen the field beyond what the earth gives.
    const Vector3f along_field = QX::compass()->get_field(0).normalized() * 600;
    ASSERT_EQ(set_offsets(dive, FIRST_COMPASS, small_offsets + along_field), MAV_RESULT_ACCEPTED);
    dive.run(1s);
    expect_refusal(dive, "Check mag field: ");
    EXPECT_TRUE(dive.heard(", max 875, min 185"));
    ASSERT_EQ(set_offsets(dive, FIRST_COMPASS, small_offsets), MAV_RESULT_ACCEPTED);

    // The second compass turned round. Offsets reach the field at the next read.
    const Vector3f second_field = QX::compass()->get_field(1);
    // If the compass now reads f, an offset lower by 2f makes it read f - 2f = -f. The field keeps
    // its length and only its direction is wrong, so the check of the length has nothing to object
    // to.
    ASSERT_EQ(set_offsets(dive, SECOND_COMPASS, small_offsets - second_field * 2), MAV_RESULT_ACCEPTED);
    dive.run(1s);
    expect_refusal(dive, "Compasses inconsistent");
    ASSERT_EQ(set_offsets(dive, SECOND_COMPASS, small_offsets), MAV_RESULT_ACCEPTED);

    const float first_id = dive.param("COMPASS_PRIO1_ID");
    // Names the second compass as the first. The order is settled at start, so a change to it on a
    // running vehicle has to bar arming until it is undone or the vehicle restarted.
    dive.set_param("COMPASS_PRIO1_ID", dive.param("COMPASS_PRIO2_ID"));
    expect_refusal(dive, "Compass order change requires reboot");
    dive.set_param("COMPASS_PRIO1_ID", first_id);

    dive.board().find("ak09916")->dead = true;
    dive.board().find("mmc5983")->dead = true;
    dive.run(1s); // a silent compass turns unhealthy after 500 ms
    expect_refusal(dive, "Compass not healthy");
    dive.board().find("ak09916")->dead = false;
    dive.board().find("mmc5983")->dead = false;
    // Both compasses must be heard again before the final `arm`, which shows that none of the
    // faults left a trace.
    dive.run(1s);
    dive.arm();
}

// The hull carries two compasses: offsets for a third would be kept nowhere, and a station told so.
TEST(CompassOffsets, ForASlotWithNoCompassAreRefused)
{
    constexpr float THIRD_COMPASS = 6;
    Dive dive;
    EXPECT_EQ(set_offsets(dive, THIRD_COMPASS, {5, 0, 0}), MAV_RESULT_FAILED);
    // A refusal has to leave the third slot's offset untouched, and the second slot is then set to
    // show that the command itself works.
    EXPECT_EQ(dive.param("COMPASS_OFS3_X"), 0);
    EXPECT_EQ(set_offsets(dive, SECOND_COMPASS, {5, 0, 0}), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(dive.param("COMPASS_OFS2_X"), 5);
}

TEST(CompassArmingCheck, WatchesTheSecondCompassWhenItIsTheOneInUse)
{
    // COMPASS_USE at 0 takes the first compass out of use and leaves the second to answer for the
    // check.
    Dive dive({{"ARMING_CHECK", COMPASS_CHECK}, {"COMPASS_USE", 0}}, on_the_bench([](SimulatedBoard&) {}));
    expect_refusal(dive, "Compass not calibrated");

    // Only the second compass gets offsets. Arming then succeeds although the first still has
    // none.
    ASSERT_EQ(set_offsets(dive, SECOND_COMPASS, {5, 0, 0}), MAV_RESULT_ACCEPTED);
    dive.run(1s);
    dive.arm();
}

TEST(CompassCalibration, AtAKnownHeadingRemovesHardIronForGood)
{
    Dive::earlier([] {
        Dive dive({}, MAGNET_ABOARD);
        // Turned by hand for 2 s at 0.5 rad/s, about 57 degrees, so that the heading given to the
        // calibration is not simply zero.
        dive.hull().turn_by_hand({0, 0, 0.5});
        dive.run(2s);
        dive.hull().set_held(true);
        dive.run(2s);
        const float heading_deg = float(dive.hull().yaw_deg());
        // The parameters are the true heading, a compass mask where 0 means all of them, and the
        // latitude and longitude, given here because the dive has no position of its own.
        EXPECT_EQ(dive.command(MAV_CMD_FIXED_MAG_CAL_YAW, {heading_deg, 0, 50, 0}), MAV_RESULT_ACCEPTED);
    });
    Dive dive({}, MAGNET_ABOARD);
    EXPECT_LT(field_error_gauss(dive), 0.015);
}

TEST(CompassCalibration, AtAKnownHeadingChangesNoCompassWhenOneOfThemFails)
{
    Dive dive({}, MAGNET_ABOARD);
    dive.hull().set_held(true);
    dive.run(1s);
    // Each compass fails in turn, so the refusal cannot depend on which of the two is dealt with
    // first.
    for (const char* const failing : {"ak09916", "mmc5983"}) {
        dive.board().find(failing)->dead = true;
        dive.run(1s); // a silent compass turns unhealthy after 500 ms
        EXPECT_EQ(dive.command(MAV_CMD_FIXED_MAG_CAL_YAW, {float(dive.hull().yaw_deg()), 0, 50, 0}), MAV_RESULT_FAILED);
        EXPECT_TRUE(dive.heard("unhealthy"));
        for (const char* const offset : {"COMPASS_OFS_X", "COMPASS_OFS2_X"}) {
            // Both are looked at: the healthy compass must not keep a new offset when the other
            // could not be given one.
            EXPECT_EQ(dive.param(offset), 0) << offset << " with " << failing << " failing";
        }
        dive.board().find(failing)->dead = false;
    }
    // The compass that failed last needs time to be heard again before the calibration can take
    // both.
    dive.run(1s);
    EXPECT_EQ(dive.command(MAV_CMD_FIXED_MAG_CAL_YAW, {float(dive.hull().yaw_deg()), 0, 50, 0}), MAV_RESULT_ACCEPTED);
    EXPECT_NE(dive.param("COMPASS_OFS_X"), 0);
    EXPECT_NE(dive.param("COMPASS_OFS2_X"), 0);
}

TEST(CompassLearning, FindsHardIronUnderWayAndKeepsIt)
{
    DiveOptions afloat{.gnss = true, .prepare = [](SimulatedBoard& board, TempFolder&) {
                           board.world.hard_iron_gauss = HARD_IRON_GAUSS;
                       }};
    // The run of 20 s below takes the place of waiting for the estimator.
    afloat.wait_for_estimator = false;
    Dive::earlier([&] {
        Dive dive({}, afloat);
        dive.run(20s);
        dive.set_param("COMPASS_LEARN", 3);
        dive.arm();
        // Forward and turning at once, so that the heading keeps changing and the magnet's share,
        // fixed to the hull, can be told from the earth's.
        dive.sticks = {.x = 300, .r = 200};
        ASSERT_TRUE(dive.run_until([&] { return dive.heard("CompassLearn: finished"); }, 3min));
    });
    Dive dive({}, MAGNET_ABOARD);
    EXPECT_LT(field_error_gauss(dive), 0.03);
    // Learning switches itself off once it has finished, and that is stored too, so the next dive
    // does not start to learn again.
    EXPECT_EQ(dive.param("COMPASS_LEARN"), 0);
}

TEST(TemperatureCalibration, RemovesTheDriftOfAWarmingImuForGood)
{
    constexpr double COLD_C = 10;
    // Static, so that the lambdas given to `on_the_bench` can use it without a capture, which a
    // function pointer would not allow.
    static const auto warm_to = [](SimulatedBoard& board, double temperature_c) {
        board.world.enclosure_temperature_c = temperature_c;
        // The drift is a straight line from zero at 10 °C. At the 27 °C of the last dive it is 17
        // times these figures, about 0.023 rad/s and, for the accelerometers, 0.46 m/s².
        board.imu.gyro_bias_rads = Vector{1e-3, -5e-4, 8e-4} * (temperature_c - COLD_C);
        board.imu.accel_bias_mss = Vector{0.01, 0.02, -0.015} * (temperature_c - COLD_C);
    };
    const DiveOptions cold = on_the_bench([](SimulatedBoard& board) { warm_to(board, COLD_C); });

    Dive::earlier([&] {
        Dive dive({}, cold);
        // Done cold, where the simulated bias is zero, so that these corrections hold none of the
        // drift that is to be learned.
        ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {1}), MAV_RESULT_ACCEPTED);
        ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 4}), MAV_RESULT_ACCEPTED);
        dive.set_param("INS_TCAL1_TMAX", 30);
        // Set as this dive ends, so that the learning begins with the next start, while the board
        // is still cold.
        dive.set_param("INS_TCAL1_ENABLE", 2);
    });
    Dive::earlier([&] {
        Dive dive({}, cold);
        // One thousandth of a degree per pass: the 20 degrees up to INS_TCAL1_TMAX take 20,000
        // passes, or 50 s at 400 passes a second, well inside the 3 min.
        dive.on_pass = [&] { warm_to(dive.board(), dive.board().world.enclosure_temperature_c + 0.001); };
        ASSERT_TRUE(dive.run_until([&] { return dive.heard("TCAL[1]: completed"); }, 3min));
    });
    // 27 °C lies inside the learned range of 10 to 30, and the board starts warm, so the
    // correction must come from the stored curve at once.
    Dive dive({}, on_the_bench([](SimulatedBoard& board) { warm_to(board, 27); }));
    EXPECT_LT(gyro_error_rads(dive), 0.003);
    EXPECT_LT(accel_error_mss(dive), 0.05);
}

} // namespace
} // namespace test
