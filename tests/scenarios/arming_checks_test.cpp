// What the vehicle runs, and what it refuses to arm with: each sensor fault named to the pilot, and forgiven once
// mended.

#include "accessories/notify/flags.h"
#include "core/scheduler/scheduler.h"
#include "mavlink/messages/command_long.h"
#include "sensors/positioning/external_ahrs/test/unit.h"
#include "tests/support/dive.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

namespace test {
namespace {

// One expected task. Rows are matched to the scheduler's tasks by index, so their order is part of
// what is tested.
struct TaskRow {
    const char* name;
    float rate_hz; ///< 0 runs on every pass
    uint16_t budget_us;
};

/// The vehicle's 23 tasks, then the six that every vehicle has, in the order they run.
constexpr TaskRow TASK_TABLE[] = {
    {"Dovra::fifty_hz_loop", 50, 75},
    {"QX_GPS::update", 50, 200},
    {"Dovra::update_batt_compass", 10, 120},
    {"Dovra::read_rangefinder", 20, 100},
    {"Dovra::update_altitude", 10, 100},
    {"Dovra::three_hz_loop", 3, 75},
    {"Dovra::update_turn_counter", 10, 50},
    {"QX_Baro::accumulate", 50, 90},
    {"QX_Notify::update", 50, 90},
    {"Dovra::one_hz_loop", 1, 100},
    {"GCS::update_receive", 400, 180},
    {"GCS::update_send", 400, 550},
    {"JQ_Fence::update", 10, 100},
    {"QX_Mount::update", 50, 75},
    {"Dovra::ten_hz_logging_loop", 10, 350},
    {"Dovra::twentyfive_hz_logging", 25, 110},
    {"QX_Logger::periodic_tasks", 400, 300},
    {"QX_InertialSensor::periodic", 400, 50},
    {"QX_Scheduler::update_logging", 0.1f, 75},
    {"Compass::cal_update", 100, 100},
    {"Dovra::accel_cal_update", 10, 100},
    {"Dovra::terrain_update", 10, 100},
    {"Dovra::read_airspeed", 10, 100},
    {"QX_RunCam::update", 50, 50},
    {"QX_Vehicle::update_dynamic_notch_at_specified_rate", 0, 200},
    {"QX_VideoTX::update", 2, 100},
    {"QX_Vehicle::send_watchdog_reset_statustext", 0.1f, 20},
    {"QX_Generator::update", 10, 50},
    {"QX_Vehicle::publish_osd_info", 1, 10},
};

TEST(TaskTable, RunsEveryTaskAtItsRateWithinItsBudgetInOrder)
{
    Dive dive;
    const QX_Scheduler& scheduler = QX::scheduler();
    // Stops the test before a longer task list could index past the table's end.
    ASSERT_EQ(scheduler.num_tasks(), std::size(TASK_TABLE));
    for (uint8_t index = 0; index < scheduler.num_tasks(); index++) {
        const QX_Scheduler::Task& task = scheduler.task_at(index);
        const TaskRow& row = TASK_TABLE[index];
        // The index is printed with the name, because one task out of place shifts the rows after
        // it and their rates and budgets then mismatch as well.
        EXPECT_STREQ(task.name, row.name) << "task " << int(index);
        EXPECT_EQ(task.rate_hz, row.rate_hz) << row.name;
        EXPECT_EQ(task.max_time_us, row.budget_us) << row.name;
    }
}

// Bits of ARMING_CHECK, held as float because settings are. Each fault switches on a single one,
// here 8, 16 or 4096, so that no unrelated check can refuse the arming.
constexpr float GNSS_CHECK = 1 << 3;
constexpr float INERTIAL_CHECK = 1 << 4;
constexpr float GNSS_CONFIGURATION_CHECK = 1 << 12;

/// One fault that arming must name, made and then mended on a running vehicle.
struct ArmingFault {
    // Becomes the end of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    // May be only the start of the message: some rows stop just before a measured number that
    // varies from run to run.
    const char* text; ///< after "PreArm: "
    Settings settings;
    bool gnss = false;
    /// Fits what the board lacks.
    void (*prepare)(SimulatedBoard&) = nullptr;
    /// Before the restart into the dive proper: the accelerometers are calibrated there, as on any vehicle in service.
    void (*earlier)(Dive&) = nullptr;
    // Called without a null check, as is `mend`, so each row must set both; `prepare` and
    // `earlier` may stay null.
    void (*spoil)(Dive&) = nullptr;
    void (*mend)(Dive&) = nullptr;
    // Cleared where the fault is the estimator's not having started yet, which waiting for it
    // would cure.
    bool wait_for_estimator = true;
};

// The 4 is the command's fifth parameter and asks for the calibration in one position. The
// function returns void because ASSERT_EQ needs it to, and that also lets it serve directly as
// `earlier` or `mend`. A failed assertion leaves this function only; the test goes on.
void calibrate_accelerometers(Dive& dive)
{
    ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {0, 0, 0, 0, 4}), MAV_RESULT_ACCEPTED);
}

// Fills `spoil` for a fault that is there from the start, since that pointer is called unchecked.
void nothing(Dive&) {}

// Must agree with the SERIAL4_PROTOCOL setting in TWO_RECEIVERS.
constexpr uint8_t SECOND_GNSS_PORT = 4;

/// A second receiver, beside the first on the same hull. The vehicle never lets go of a port, so neither does the test.
sim::GnssReceiver& second_receiver(SimulatedBoard* board = nullptr)
{
    // Holds the receiver made last. A call with a board makes and connects a new one, and a call
    // without returns it, so `prepare` has to come before any `spoil` or `mend` that uses it;
    // before that the pointer is null.
    static sim::GnssReceiver* receiver = nullptr;
    if (board != nullptr) {
        receiver = new sim::GnssReceiver(board->world, sim::Noise(7));
        board->connect(*receiver, SECOND_GNSS_PORT);
    }
    return *receiver;
}

// Must agree with the SERIAL5_PROTOCOL setting in TWO_IMUS.
constexpr uint8_t EXTERNAL_UNIT_PORT = 5;

/// A second IMU: an external unit beside the board, still on the bench as the hull is. It sends at 400 Hz, so that
/// every pass of the main loop has its sample.
bool& external_unit_feeding()
{
    // Shared between the test and the feeding loop. Static, because that loop has no end and reads
    // it for as long as it runs.
    static bool feeding = true;
    return feeding;
}

void fit_external_unit(SimulatedBoard&)
{
    spawn([] {
        static VectorNavUnit unit;
        for (;;) {
            // While feeding is off the loop keeps turning without sending, so setting the flag
            // again is enough to bring the unit back.
            if (external_unit_feeding()) {
                serial(EXTERNAL_UNIT_PORT).feed(unit.main_packet());
            }
            // 2.5 ms between packets makes the 400 Hz.
            run_for(2500us);
        }
    });
}

// The external unit needs both its driver and its port switched on; without them the board's IMU
// would have nothing to disagree with.
const Settings TWO_IMUS = {{"ARMING_CHECK", INERTIAL_CHECK}, {"EAHRS_TYPE", 1}, {"SERIAL5_PROTOCOL", 36}};
// Beside gravity, 1.5 m/s² sideways looks like a tilt of atan(1.5 / 9.81), about 8.7 degrees. Only
// the board's simulated IMU is shifted; the external unit keeps sending true values.
constexpr sim::Vector ACCEL_SHIFT_MSS{1.5, 0, 0};
// About 11.5 degrees a second on a hull that is held still.
constexpr sim::Vector GYRO_SHIFT_RADS{0, 0.2, 0};

/// The estimator's lane on a sensor that was wrong for a while has strayed with it, and must find its way back.
void settle(Dive& dive)
{
    constexpr Duration STEADY = 10s;
    Duration passing_since{};
    ASSERT_TRUE(dive.run_until(
        [&] {
            // Every look that finds the checks failing moves the mark to the present, and the wait
            // ends once the mark is 10 s old. A single failure after 9 s of passing therefore
            // starts the count again. Two minutes without such a stretch fail the assertion.
            if (!QX_Notify::flags.prearm_passed.load()) {
                passing_since = now();
            }
            return now() - passing_since >= STEADY;
        },
        2min));
}

// `sign` is a factor as well as a direction: the lane test passes 2 and then -2. The shift is
// added to whatever bias is there, so it is undone only by a call with the same number negated.
void shift_accelerometer(Dive& dive, double sign)
{
    dive.board().imu.accel_bias_mss = dive.board().imu.accel_bias_mss + ACCEL_SHIFT_MSS * sign;
}

void shift_gyro(Dive& dive, double sign)
{
    dive.board().imu.gyro_bias_rads = dive.board().imu.gyro_bias_rads + GYRO_SHIFT_RADS * sign;
}

// The second receiver needs a type as well as a port that speaks its protocol. Both rows that use
// these settings must also connect it in `prepare`.
const Settings TWO_RECEIVERS = {{"ARMING_CHECK", GNSS_CHECK}, {"GPS_TYPE2", 5}, {"SERIAL4_PROTOCOL", 5}};

// Designated initialisers must follow the order in which the struct declares its fields, and a
// field left out keeps its default. A row needs `earlier` when its refusal or its final arming
// depends on something stored before the restart.
const ArmingFault FAULTS[] = {
    {.name = "UncalibratedAccelerometers",
     .text = "3D Accel calibration needed",
     .settings = {{"ARMING_CHECK", INERTIAL_CHECK}},
     .spoil = nothing,
     .mend = calibrate_accelerometers},
    {.name = "GyroOfAnotherBoard",
     .text = "Gyros not calibrated",
     .settings = {{"ARMING_CHECK", INERTIAL_CHECK}},
     .earlier =
         [](Dive& dive) {
             // Calibrating first leaves the gyro's id as the one thing amiss, so that mending it
             // is enough to arm.
             calibrate_accelerometers(dive);
             // The altered id is stored and read back after the restart, where it no longer
             // matches the gyro on the board.
             dive.set_param("INS_GYR_ID", dive.param("INS_GYR_ID") + 1);
         },
     .spoil = nothing,
     .mend = [](Dive& dive) { ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {1}), MAV_RESULT_ACCEPTED); }},
    {.name = "TemperatureCalibrationRunning",
     .text = "temperature cal running",
     .settings = {{"ARMING_CHECK", INERTIAL_CHECK}},
     .earlier = calibrate_accelerometers,
     .spoil = [](Dive& dive) { dive.set_param("INS_TCAL1_ENABLE", 2); },
     .mend = [](Dive& dive) { dive.set_param("INS_TCAL1_ENABLE", 0); }},
    {.name = "ImuFallsSilent",
     .text = "Gyros not healthy",
     .settings = TWO_IMUS,
     .prepare = fit_external_unit,
     .earlier = calibrate_accelerometers,
     .spoil =
         [](Dive& dive) {
             // The arming attempt must come after the silence has lasted long enough to count,
             // hence the second that follows.
             external_unit_feeding() = false;
             dive.run(1s);
         },
     .mend = [](Dive&) { external_unit_feeding() = true; }},
    {.name = "AccelerometersDisagree",
     .text = "Accels inconsistent",
     .settings = TWO_IMUS,
     .prepare = fit_external_unit,
     .earlier = calibrate_accelerometers,
     .spoil =
         [](Dive& dive) {
             shift_accelerometer(dive, 1);
             dive.run(11s); // a disagreement is forgiven for 10 s
         },
     .mend =
         [](Dive& dive) {
             // Taking the shift away makes the sensors agree at once, but the estimator's lane
             // still carries its effect, so arming has to wait for `settle`.
             shift_accelerometer(dive, -1);
             settle(dive);
         }},
    {.name = "GyrosDisagree",
     .text = "Gyros inconsistent",
     .settings = TWO_IMUS,
     .prepare = fit_external_unit,
     .earlier = calibrate_accelerometers,
     .spoil =
         [](Dive& dive) {
             shift_gyro(dive, 1);
             // One second past the 10 s for which a disagreement is forgiven, as with the
             // accelerometers.
             dive.run(11s);
         },
     .mend =
         [](Dive& dive) {
             shift_gyro(dive, -1);
             settle(dive);
         }},
    {.name = "LaneTiltedByAnAccelerometer",
     .text = "EKF3 Roll/Pitch inconsistent by ",
     .settings = TWO_IMUS,
     .prepare = fit_external_unit,
     .earlier = calibrate_accelerometers,
     .spoil =
         [](Dive& dive) {
             // Twice the usual shift, 3 m/s², looks like a tilt of about 17 degrees. It is taken
             // away again before arming is tried, so the sensors agree by then and the refusal has
             // to name the lane that was led astray, not the accelerometers.
             shift_accelerometer(dive, 2);
             dive.run(11s);
             shift_accelerometer(dive, -2);
             dive.run(1s);
         },
     .mend = settle},
    {.name = "LaneTurnedByAGyro",
     .text = "EKF3 Yaw inconsistent by ",
     .settings = TWO_IMUS,
     .prepare = fit_external_unit,
     .earlier = calibrate_accelerometers,
     .spoil =
         [](Dive& dive) {
             shift_gyro(dive, 1);
             dive.run(11s);
             // As with the tilt, the gyros agree again before arming is tried, and what remains is
             // the heading the lane has gathered meanwhile.
             shift_gyro(dive, -1);
             dive.run(1s);
         },
     .mend = settle},
    {.name = "EstimatorNotStarted",
     .text = "AHRS: EKF3 not started",
     .settings = {{"ARMING_CHECK", INERTIAL_CHECK}},
     .earlier = calibrate_accelerometers,
     .spoil = nothing,
     .mend = [](Dive& dive) { dive.run(10s); },
     .wait_for_estimator = false},
    {.name = "NoFix",
     .text = "Bad GPS Position",
     .settings = {{"ARMING_CHECK", GNSS_CHECK}},
     .gnss = true,
     .spoil =
         [](Dive& dive) {
             dive.board().gnss.has_fix = false;
             dive.run(1s);
         },
     .mend = [](Dive& dive) { dive.board().gnss.has_fix = true; }},
    {.name = "ReceiverDroppedOut",
     .text = "GPS is not healthy",
     .settings = {{"ARMING_CHECK", GNSS_CHECK}},
     .gnss = true,
     .spoil =
         [](Dive& dive) {
             dive.board().gnss.dead = true;
             dive.run(1500ms);
             // The receiver is sending again when arming is tried: the refusal has to outlast the
             // gap itself. That is why `mend` touches nothing and only lets 15 s pass.
             dive.board().gnss.dead = false;
             dive.run(300ms);
         },
     .mend = [](Dive& dive) { dive.run(15s); }},
    {.name = "Glitch",
     .text = "GPS and AHRS differ by 30.0m",
     .settings = {{"ARMING_CHECK", GNSS_CHECK}},
     .gnss = true,
     .spoil =
         [](Dive& dive) {
             // Thirty metres on one axis, with the hull held still, is the whole distance that the
             // message must report as 30.0m.
             dive.board().gnss.error_m = {30, 0, 0};
             dive.run(1s);
         },
     .mend = [](Dive& dive) { dive.board().gnss.error_m = {}; }},
    {.name = "ReceiversDisagree",
     .text = "GPS positions differ by 60.0m",
     .settings = TWO_RECEIVERS,
     .gnss = true,
     .prepare = [](SimulatedBoard& board) { second_receiver(&board); },
     .spoil =
         [](Dive& dive) {
             // Only the second receiver is moved, so the distance between the two is the full 60 m
             // of the message.
             second_receiver().error_m = {0, 60, 0};
             dive.run(1s);
         },
     .mend = [](Dive&) { second_receiver().error_m = {}; }},
    {.name = "BlendWithoutAccuracies",
     .text = "GPS blending unhealthy",
     .settings = TWO_RECEIVERS,
     .gnss = true,
     .prepare = [](SimulatedBoard& board) { second_receiver(&board); },
     .spoil =
         [](Dive& dive) {
             // Value 2 asks for a blend of the two receivers; `mend` goes back to 1 and leaves
             // both of them connected.
             dive.set_param("GPS_AUTO_SWITCH", 2);
             dive.run(1s);
         },
     .mend = [](Dive& dive) { dive.set_param("GPS_AUTO_SWITCH", 1); }},
    {.name = "RoverWithoutYaw",
     .text = "GPS[2] yaw not available",
     .settings = {{"ARMING_CHECK", GNSS_CHECK}},
     .gnss = true,
     .spoil = [](Dive& dive) { dive.set_param("GPS_TYPE2", 18); },
     .mend = [](Dive& dive) { dive.set_param("GPS_TYPE2", 0); }},
    {.name = "SecondReceiverMissing",
     .text = "GPS 2 failing configuration checks",
     .settings = {{"ARMING_CHECK", GNSS_CONFIGURATION_CHECK}},
     .gnss = true,
     .spoil = [](Dive& dive) { dive.set_param("GPS_TYPE2", 5); },
     .mend = [](Dive& dive) { dive.set_param("GPS_TYPE2", 0); }},
};

class ArmingCheck : public testing::TestWithParam<ArmingFault> {};

TEST_P(ArmingCheck, NamesTheFaultAndArmsOnceItIsMended)
{
    const ArmingFault& fault = GetParam();
    DiveOptions options{.gnss = fault.gnss, .prepare = [&fault](SimulatedBoard& board, TempFolder&) {
                            // A held hull keeps still through the calibrations and gives the
                            // position faults a fixed place to be measured from.
                            board.hull().set_held(true);
                            if (fault.prepare != nullptr) {
                                fault.prepare(board);
                            }
                        }};
    options.wait_for_estimator = fault.wait_for_estimator;
    if (fault.earlier != nullptr) {
        // What this first dive stores is there when the dive below starts. It gets the same
        // settings and options, so the extra hardware is fitted in both.
        Dive::earlier([&] {
            Dive dive(fault.settings, options);
            dive.run(5s);
            fault.earlier(dive);
            dive.run(1s);
        });
    }
    Dive dive(fault.settings, options);
    fault.spoil(dive);

    // Drops the texts of start-up and of `spoil`, so that the message heard below must come from
    // this arming attempt.
    dive.forget();
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_FAILED);
    // The reply to the command can arrive before the text that gives the reason, so the texts get
    // a second to come in.
    dive.run(1s);
    EXPECT_FALSE(dive.armed());
    EXPECT_TRUE(dive.heard(std::string("PreArm: ") + fault.text)) << fault.text;

    fault.mend(dive);
    // Gives the checks time to see the mended state; `arm` would otherwise meet the old one.
    dive.run(2s);
    dive.arm();
    EXPECT_TRUE(dive.armed());
}

// The first argument is empty, so a row is named by its own name alone, as in
// ArmingCheck.NamesTheFaultAndArmsOnceItIsMended/NoFix.
INSTANTIATE_TEST_SUITE_P(, ArmingCheck, testing::ValuesIn(FAULTS), [](const auto& row) { return row.param.name; });

} // namespace
} // namespace test
