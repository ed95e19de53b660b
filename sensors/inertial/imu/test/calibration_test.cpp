/*
 * Checks gyro, accelerometer, level-trim and temperature calibration through the front end's
 * public calls, with one direct test of the ellipsoid fit. Many tests run in two boots: the first
 * calibrates or stores values inside earlier_boot, and the second builds a fresh bench that has
 * only the storage to go by. Workshop adds an operator and a ground station for the six-position
 * run, and Oven a sensor that drifts as it warms. Their signals read the fixture's members at each
 * sample, so changing a member changes what the sensor reads from then on.
 */
#include "accessories/notify/flags.h"
#include "core/internal_error/internal_error.h"
#include "mavlink/messages/command_ack.h"
#include "mavlink/messages/command_long.h"
#include "sensors/inertial/imu/accel_cal.h"
#include "sensors/inertial/imu/test/bench.h"
#include "tests/support/simulated_board.h"

using namespace test;

namespace {

constexpr Vector3f GYRO_BIAS{0.02f, -0.03f, 0.01f};
// Small enough to be accepted as a calibration: the table of settings below takes an offset of
// -1.5 and refuses 1.6.
constexpr Vector3f ACCEL_BIAS{0.3f, -0.2f, 0.5f};
constexpr Vector3f ACCEL_GAIN{1.05f, 0.96f, 1.02f};

// What an accelerometer in the vehicle's axes reads while the vehicle is held still at this
// attitude; at zero roll and pitch it equals LEVEL.
Vector3f resting_force(float roll_deg, float pitch_deg)
{
    return to_vector(sim::Attitude::from_euler_deg(roll_deg, pitch_deg, 0).to_body({0, 0, -GRAVITY_MSS}));
}

ScriptedImu::Signal tumbling()
{
    // Thirty degrees of roll a second, a full turn in 12 s. Only the accelerometer shows it, as
    // the gyro signal is scripted apart.
    return [](double t) { return resting_force(static_cast<float>(t * 30), 0); };
}

TEST(GyroCalibration, FindsTheBiasOfATurnedBoardForGood)
{
    // Run twice with the same expectations. The first boot calibrates; the second gets the bench's
    // INS_GYR_CAL of 0, so its offsets can come only from storage.
    const auto boot = [](Params::Settings settings) {
        SimulatedBoard board;
        board.hull().set_held(true);
        board.imu.gyro_bias_rads = {GYRO_BIAS.x, GYRO_BIAS.y, GYRO_BIAS.z};
        ImuBench bench(settings);
        bench.ins.set_board_orientation(Rotation::ROLL_90);
        bench.start();

        EXPECT_LT(now(), 1200ms);
        EXPECT_TRUE(bench.ins.gyro_calibrated_ok_all());
        // The offsets stay in the sensor's own axes, before the board's orientation is applied.
        // Turned with the board, the bias would be {0.02, -0.01, -0.03} instead.
        EXPECT_TRUE(near(bench.ins.get_gyro_offsets(0), GYRO_BIAS, 3e-4f));
        EXPECT_TRUE(near(bench.ins.get_gyro(), {}, 2e-3f));
        // The hull is level but the board is declared rolled by 90 degrees, which turns {0, 0, -g}
        // into {0, g, 0}.
        EXPECT_TRUE(near(bench.ins.get_accel(), {0, GRAVITY_MSS, 0}, 0.1f));
        EXPECT_NEAR(bench.params.get("INS_GYR1_CALTEMP"), 25, 0.1);
        EXPECT_FALSE(QX_Notify::flags.initialising);
    };
    earlier_boot([&] { boot({{"INS_GYR_CAL", 1}}); });
    boot({});
}

TEST(GyroCalibration, AFailureOnAMovingVehicleLeavesTheStoredOffsets)
{
    earlier_boot([] {
        ImuBench bench({{"INS_GYR_CAL", 1}});
        ScriptedImu& imu = bench.add_imu();
        imu.gyro = ScriptedImu::steady(GYRO_BIAS);
        bench.start();

        // The start-up calibration has already stored good offsets. From here the gyro stays
        // steady and only the accelerometer moves, so the motion must be noticed from the
        // accelerometer.
        imu.accel = tumbling();
        bench.ins.init_gyro();
        EXPECT_FALSE(bench.ins.gyro_calibrated_ok_all());
        // The difference of -57.295780 is -1 rad/s in degrees. The steady gyro cannot have
        // produced it, so it is not a measured value.
        EXPECT_EQ(console().take_text(), "Init Gyro**\nInit Gyro" + std::string(121, '*') +
                                             "\ngyro[0] did not converge: diff=-57.295780 dps (expected < 0.100000)\n");
    });
    ImuBench bench;
    bench.add_imu();
    bench.start();
    EXPECT_TRUE(near(bench.ins.get_gyro_offsets(0), GYRO_BIAS, 1e-4f));
}

TEST(ImuCalibration, DoesNotCarryOverToAnotherChipUnlessForced)
{
    earlier_boot([] {
        ImuBench bench({{"INS_GYR_CAL", 1}});
        // The id tells one chip from another: the calibration is stored under 1, and the next boot
        // brings a sensor with id 2.
        bench.add_imu(1).accel = ScriptedImu::steady(LEVEL + ACCEL_BIAS);
        bench.start();
        EXPECT_EQ(bench.ins.simple_accel_cal(), MAV_RESULT_ACCEPTED);
    });
    ImuBench bench;
    bench.add_imu(2);
    bench.start();
    EXPECT_FALSE(bench.ins.gyro_calibrated_ok_all());
    EXPECT_FALSE(bench.ins.accel_calibrated_ok_all());

    // Accepts the stored values for the chip that is there now, without a new measurement.
    bench.ins.force_save_calibration();
    EXPECT_TRUE(bench.ins.accel_calibrated_ok_all());
    // An offset for a second accelerometer, which this bench does not have, is a trace of a
    // calibrated sensor that is no longer found.
    bench.params.set("INS_ACC2OFFS_X", 0.1f);
    EXPECT_FALSE(bench.ins.accel_calibrated_ok_all()) << "a calibrated sensor has gone missing";
}

TEST(ImuCalibration, IsTakenFromOutsideOnlyWhileDisarmedAndAsACalibrationGivesIt)
{
    ImuBench bench;
    bench.add_imu();
    bench.start();
    // The rows share one bench and run in order, so a refused value must leave what an earlier row
    // stored. INS_GYROFFS_X is 0.02 when -3.4e38 is tried. Several pairs sit close on either side
    // of a limit: 20 °/s is 0.349 rad/s, so -0.34 is taken and 0.36 is not.
    const struct {
        const char* name;
        float value;
        bool armed;
        bool taken;
    } cases[] = {
        {"INS_GYROFFS_X", 0.02f, false, true},
        // A gyro's zero-rate output is within 20 °/s.
        {"INS_GYR2OFFS_Y", -0.34f, false, true},
        {"INS_GYR3OFFS_Z", 0.36f, false, false},
        {"INS_GYROFFS_X", -3.4e38f, false, false},
        {"INS_GYROFFS_Z", 0.01f, true, false},
        {"INS_ACCOFFS_X", 0.4f, false, true},
        {"INS_ACC2OFFS_Y", -1.5f, false, true},
        {"INS_ACC3OFFS_Z", 1.6f, false, false},
        {"INS_ACC2OFFS_X", -9.8f, false, false},
        {"INS_ACCOFFS_Y", 0.1f, true, false},
        {"INS_ACCSCAL_X", 1.05f, false, true},
        {"INS_ACC2SCAL_Y", 0, false, true},
        {"INS_ACC3SCAL_Z", 0.5f, false, false},
        {"INS_ACCSCAL_Z", 3.4e38f, false, false},
        {"INS_ACCSCAL_Y", 1.01f, true, false},
        // The temperature calibration corrects the same samples.
        {"INS_TCAL1_ENABLE", 1, false, true},
        {"INS_TCAL2_ENABLE", 2, true, false},
        {"INS_TCAL3_ENABLE", 3, false, false},
        {"INS_TCAL1_TMIN", 10, false, true},
        {"INS_TCAL1_TMAX", 60, true, false},
        {"INS_TCAL2_TMAX", 3.4e38f, false, false},
        {"INS_TCAL3_TMIN", -100, false, false},
        {"INS_TCAL1_GYR1_Z", 2000, false, true},
        {"INS_TCAL1_GYR1_Z", 1, true, false},
        {"INS_TCAL2_GYR3_X", 3.4e38f, false, false},
        {"INS_TCAL3_GYR2_Y", -3e4f, false, false},
        {"INS_TCAL1_ACC1_X", 2e4f, false, true},
        {"INS_TCAL1_ACC1_Z", 3e5f, false, true},
        {"INS_TCAL1_ACC1_Z", 3.1e5f, false, false},
        {"INS_TCAL1_GYR1_X", 6.9e4f, false, true},
        {"INS_TCAL1_GYR1_X", -7.1e4f, false, false},
        {"INS_TCAL1_ACC2_Y", 10, true, false},
        {"INS_TCAL2_ACC3_Z", -1e6f, false, false},
        {"INS_GYR1_CALTEMP", 30, false, true},
        {"INS_GYR1_CALTEMP", 35, true, false},
        {"INS_ACC2_CALTEMP", -300, false, true},
        {"INS_ACC3_CALTEMP", 3.4e38f, false, false},
        // Where each IMU lies, which the estimate allows for.
        {"INS_POS1_X", 0.2f, false, true},
        {"INS_POS2_Z", -2, false, true},
        {"INS_POS3_Y", 2.1f, false, false},
        {"INS_POS1_Z", -3.4e38f, false, false},
        {"INS_POS1_Y", 0.1f, true, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(testing::Message() << each.name << " " << each.value << (each.armed ? " armed" : ""));
        hal.util->set_soft_armed(each.armed);
        // Read before each attempt, because a refused row is judged against the value left by the
        // rows before it, not against the default.
        const float before = bench.params.get(each.name);
        EXPECT_EQ(QX_Param::set_by_name(each.name, each.value), each.taken);
        EXPECT_EQ(bench.params.get(each.name), each.taken ? each.value : before);
    }
    hal.util->set_soft_armed(false);
}

TEST(ImuCalibration, AStoredOneThatNoCalibrationGivesIsNotUsedAndAsksForACalibration)
{
    earlier_boot([] {
        ImuBench bench;
        bench.add_imu().accel = ScriptedImu::steady(LEVEL + ACCEL_BIAS);
        bench.start();
        EXPECT_EQ(bench.ins.simple_accel_cal(), MAV_RESULT_ACCEPTED);
        qx_var_type type{};
        // set_and_save() puts the value in place directly, where set_by_name() would refuse it. It
        // comes after a successful calibration, so that the bad values are the only reason for the
        // next boot to reject it.
        static_cast<QX_ParamVector3f*>(QX_Param::find("INS_GYROFFS", &type))->set_and_save({-3.4e38f, 0, 0});
        static_cast<QX_ParamVector3f*>(QX_Param::find("INS_ACCSCAL", &type))->set_and_save({1, 3, 1});
        static_cast<QX_ParamVector3f*>(QX_Param::find("INS_POS1", &type))->set_and_save({3.4e38f, -20, 0.1f});
    });
    ImuBench bench;
    ScriptedImu& imu = bench.add_imu();
    // There is no bias this time. The last boot stored offsets near ACCEL_BIAS, and applying them
    // would shift z by 0.5, so reading plain LEVEL shows that a bad scale sets the offsets aside
    // too.
    imu.accel = ScriptedImu::steady(LEVEL);
    imu.gyro = ScriptedImu::steady(GYRO_BIAS);
    bench.start();
    EXPECT_TRUE(near(bench.ins.get_gyro(), GYRO_BIAS, 1e-4f));
    EXPECT_TRUE(near(bench.ins.get_accel(), LEVEL, 1e-3f));
    EXPECT_FALSE(bench.ins.gyro_calibrated_ok_all());
    EXPECT_FALSE(bench.ins.accel_calibrated_ok_all());
    // One bad axis discards the whole vector: z was stored as a plausible 0.1 and is reported as
    // set aside as well.
    EXPECT_EQ(bench.ins.get_imu_pos_offset(0), Vector3f()) << "where no IMU of any vehicle lies";
    for (const char* text :
         {"INS_GYROFFS_X stored -3.4e+38 set aside, 0 used", "INS_ACCSCAL_Y stored 3 set aside, 0 used",
          "INS_POS1_X stored 3.4e+38 set aside, 0 used", "INS_POS1_Z stored 0.1 set aside, 0 used"}) {
        EXPECT_EQ(bench.texts.count(text), 1) << text;
    }
}

TEST(ImuCalibration, AStoredTemperatureCalibrationThatNoWarmUpGivesLeavesTheSamplesFinite)
{
    using Stored = std::vector<std::pair<const char*, float>>;
    // Three kinds of damage: huge coefficients alone, a range that is not a number or has no end,
    // and a range whose minimum lies above its maximum. The names carry no axis, so each
    // coefficient is set on all three.
    const Stored stored[] = {
        {{"INS_TCAL1_ACC2", 3.4e38f}, {"INS_TCAL1_GYR1", -3.4e38f}},
        {{"INS_TCAL1_TMIN", NAN}, {"INS_TCAL1_TMAX", INFINITY}, {"INS_TCAL1_GYR3", 1e30f}, {"INS_TCAL1_ACC1", 1e30f}},
        {{"INS_TCAL1_TMIN", 80}, {"INS_TCAL1_TMAX", -20}, {"INS_TCAL1_GYR1", 3e38f}, {"INS_TCAL1_ACC3", -3e38f}},
    };
    for (const Stored& values : stored) {
        earlier_boot([&] {
            ImuBench bench;
            bench.add_imu();
            bench.start();
            for (const auto& [name, value] : values) {
                qx_var_type type{};
                QX_Param* const param = QX_Param::find(name, &type);
                // find() returns the base type, so the cast has to follow the type it reports.
                if (type == VarType_Vector3f) {
                    static_cast<QX_ParamVector3f*>(param)->set_and_save(Vector3f(value, value, value));
                } else {
                    static_cast<QX_ParamFloat*>(param)->set_and_save(value);
                }
            }
            qx_var_type type{};
            // Switched on apart from the list, since the mode is an 8-bit integer and the branches
            // above write only vectors and floats.
            static_cast<QX_ParamInt8*>(QX_Param::find("INS_TCAL1_ENABLE", &type))->set_and_save(1);
        });
        ImuBench bench;
        ScriptedImu& imu = bench.add_imu();
        imu.accel = ScriptedImu::steady(LEVEL);
        imu.gyro = ScriptedImu::steady(GYRO_BIAS);
        // Five degrees from the 35 °C about which the cubics are taken, so their powers are not
        // zero and the coefficients count.
        imu.temperature_c = 40;
        bench.start();
        bench.run(300ms);
        const Vector3f gyro = bench.ins.get_gyro();
        const Vector3f accel = bench.ins.get_accel();
        const auto within = [](const Vector3f& error, float most) {
            // Comparisons with NaN are false, so a sample that is not a number fails here just as
            // one that is too large does.
            return std::fabs(error.x) <= most && std::fabs(error.y) <= most && std::fabs(error.z) <= most;
        };
        EXPECT_TRUE(within(gyro - GYRO_BIAS, 0.501f)) << "no more than a working gyro drifts";
        EXPECT_TRUE(within(accel - LEVEL, GRAVITY_MSS + 0.01f));
    }
}

TEST(LevelTrim, MeasuresATiltOfUpToTenDegrees)
{
    ImuBench bench;
    ScriptedImu& imu = bench.add_imu();
    bench.start();
    float roll = 0.0f;
    float pitch = 0.0f;

    // The two angles together make a tilt of about 9.96 degrees, just inside the limit.
    imu.accel = ScriptedImu::steady(resting_force(3, -9.5f));
    ASSERT_TRUE(bench.ins.calibrate_trim(roll, pitch));
    EXPECT_NEAR(degrees(roll), 3, 0.01);
    EXPECT_EQ(bench.texts.last(), "Trim OK: roll=3.00 pitch=-9.50");

    // Half a degree over the limit, on one axis alone.
    imu.accel = ScriptedImu::steady(resting_force(-10.5f, 0));
    EXPECT_FALSE(bench.ins.calibrate_trim(roll, pitch));
    EXPECT_EQ(bench.texts.last(), "trim over maximum of 10 degrees");
}

TEST(LevelCalibration, FailsOnAMovingVehicleAndKeepsTheOldOffsets)
{
    ImuBench bench({{"INS_ACCOFFS_X", 0.25f}});
    bench.add_imu().accel = tumbling();
    bench.start();
    EXPECT_EQ(bench.ins.simple_accel_cal(), MAV_RESULT_FAILED);
    // A tolerance of zero: the old offset must be untouched, not merely close.
    EXPECT_TRUE(near(bench.ins.get_accel_offsets(0), {0.25f, 0, 0}, 0));
    EXPECT_FALSE(bench.ins.calibrating());
}

// A way to mount the board. The matrix turns sensor axes into vehicle axes and must describe the
// same turn as the rotation, because the front end uses one and the simulated sensor the other.
struct Board {
    const char* name;
    Rotation rotation;
    Matrix3f to_body;
};

/// An operator, a ground station and a vehicle whose accelerometer is off.
class Workshop : public ImuBench {
public:
    // Roll and pitch in the order in which the run asks: level, left, right, nose down, nose up,
    // back. Each is a few degrees off, as a person would hold it, and the first pose is the trim
    // that the run then reports.
    static constexpr std::array<std::array<float, 2>, 6> POSES{
        {{2, -3}, {-88, 4}, {93, 0}, {0, -85}, {5, 89}, {178, 3}}};

    explicit Workshop(const Board& board = {"", Rotation::NONE, Matrix3f::identity()}) : _to_body(board.to_body)
    {
        ins.set_board_orientation(board.rotation, &_to_body);
        // The force is turned into sensor axes first and then given gain and bias, so both belong
        // to the sensor however it is mounted. Level and straight, z reads about -9.81 * 1.02 +
        // 0.5 = -9.50.
        imu.accel = [this](double) { return _to_body.mul_transpose(force).scaled_by(gain) + ACCEL_BIAS; };
    }

    // The front end must be running before the calibrators are set up and the run started. The
    // wait leaves time for the first prompt.
    void begin()
    {
        start();
        ins.acal_init();
        ins.get_acal()->start(Station::LINK);
        wait(1100ms);
    }

    // Unlike run(), this also drives the six-position run, with an update about every 100 ms. A
    // calibration moves on only while this is called.
    void wait(Duration duration)
    {
        for (const Duration end = now() + duration; now() < end;) {
            run(100ms);
            ins.acal_update();
        }
    }

    // A station reports the operator's key as a command acknowledgement. The wait after it lets
    // the position be sampled and the next one be asked for.
    void press_key(mavlink_channel_t link = Station::LINK)
    {
        ins.get_acal()->handleMessage(link, {.msgid = mavlink_command_ack_t::ID});
        wait(1100ms);
    }

    void place(size_t pose) { force = resting_force(POSES[pose][0], POSES[pose][1]); }

    void show_every_side()
    {
        for (size_t pose = 0; pose < POSES.size(); pose++) {
            place(pose);
            press_key();
        }
    }

    // Reads the last command the station received, so at least one must have been sent before the
    // call.
    float position_asked_for() { return station.take<mavlink_command_long_t>().back().param1; }

    Station station;
    // Added while the members are built, which works because the base class already holds the
    // front end; the signal itself is set in the constructor's body.
    ScriptedImu& imu = add_imu();
    Vector3f force = LEVEL;
    Vector3f gain = ACCEL_GAIN;

private:
    const Matrix3f _to_body;
};

class AnyBoard : public testing::TestWithParam<Board> {};

TEST_P(AnyBoard, LevelCalibrationRemovesTheBiasForGood)
{
    earlier_boot([] {
        Workshop shop(GetParam());
        // One level pose cannot tell gain from bias. With the usual gain of 1.02 on z, a straight
        // board would give an offset of about 0.30 instead of 0.5.
        shop.gain = {1, 1, 1};
        shop.start();
        EXPECT_FALSE(shop.ins.accel_calibrated_ok_all());
        EXPECT_EQ(shop.ins.simple_accel_cal(), MAV_RESULT_ACCEPTED);
        EXPECT_TRUE(near(shop.ins.get_accel(), LEVEL, 0.03f));
        EXPECT_EQ(QX::internalerror().errors(), 0U);
    });
    Workshop shop(GetParam());
    shop.start();
    EXPECT_TRUE(shop.ins.accel_calibrated_ok_all());
    // This boot has the usual gain again, which does not matter, as only the stored offsets are
    // compared.
    EXPECT_TRUE(near(shop.ins.get_accel_offsets(0), ACCEL_BIAS, 0.03f));
}

TEST_P(AnyBoard, SixPositionsRemoveBiasAndGainForGood)
{
    earlier_boot([] {
        Workshop shop(GetParam());
        // Starts from wrong offsets, which must not find their way into the new result.
        set_vector(shop.params, "INS_ACCOFFS", {1, 1, 1});
        shop.begin();
        shop.show_every_side();
        shop.wait(1100ms);

        EXPECT_EQ(shop.texts.all(), (std::vector<std::string>{
                                        "Place vehicle level and press any key.",
                                        "Place vehicle on its LEFT side and press any key.",
                                        "Place vehicle on its RIGHT side and press any key.",
                                        "Place vehicle nose DOWN and press any key.",
                                        "Place vehicle nose UP and press any key.",
                                        "Place vehicle on its BACK and press any key.",
                                        "Calibration successful",
                                    }));
        // The result goes only to the link that started the run.
        EXPECT_EQ(shop.texts.entries().back().channel_mask, 1U << Station::LINK);
        // Sent after a success; a failed run ends with 16777216. The parameter is a float, and
        // both numbers are exact in it, the larger being 2^24.
        EXPECT_EQ(shop.position_asked_for(), 16777215);
        EXPECT_TRUE(shop.ins.accel_cal_requires_reboot());
        EXPECT_EQ(QX::internalerror().errors(), 0U);

        float roll = 0.0f;
        float pitch = 0.0f;
        ASSERT_TRUE(shop.ins.get_new_trim(roll, pitch));
        EXPECT_NEAR(degrees(roll), 2, 0.02);
        EXPECT_NEAR(degrees(pitch), -3, 0.02);
        // The trim is handed out once, so a second call finds nothing.
        EXPECT_FALSE(shop.ins.get_new_trim(roll, pitch));
    });
    Workshop shop(GetParam());
    // An attitude that was not among the six, so that gain and bias must both be right for the
    // reading to match.
    shop.force = resting_force(40, -25);
    shop.start();
    EXPECT_TRUE(shop.ins.accel_calibrated_ok_all());
    EXPECT_TRUE(near(shop.ins.get_accel_offsets(0), ACCEL_BIAS, 0.002f));
    EXPECT_TRUE(near(shop.ins.get_accel(), shop.force, 0.005f));
}

INSTANTIATE_TEST_SUITE_P(, AnyBoard,
                         testing::Values(Board{"Straight", Rotation::NONE, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
                                         Board{"OnItsSide", Rotation::ROLL_90, {1, 0, 0, 0, 0, -1, 0, 1, 0}},
                                         Board{"Custom", Rotation::CUSTOM, from_euler_deg(80, 10, 100)}),
                         [](const auto& row) { return row.param.name; });

TEST(SixPositions, OnlyTheStationThatStartedConfirms)
{
    Workshop shop;
    shop.begin();
    EXPECT_EQ(shop.ins.simple_accel_cal(), MAV_RESULT_TEMPORARILY_REJECTED);

    // A key from another link must leave the run at the first position.
    shop.press_key(MAVLINK_COMM_2);
    EXPECT_EQ(shop.position_asked_for(), 1);
    shop.press_key();
    shop.wait(1s);
    EXPECT_EQ(shop.position_asked_for(), 2);

    shop.place(1);
    shop.texts.clear();
    EXPECT_FALSE(shop.ins.get_acal()->gcs_vehicle_position(3));
    // Position 3 was refused because the run is waiting for 2. Once a station answers with the
    // position itself, the run asks by command alone, hence no text at the end.
    EXPECT_TRUE(shop.ins.get_acal()->gcs_vehicle_position(2));
    shop.wait(2s);
    // Two positions are confirmed by now, one by key and one by command. This further key must not
    // count as a third.
    shop.press_key();
    EXPECT_EQ(shop.position_asked_for(), 3);
    EXPECT_TRUE(shop.texts.empty());
}

TEST(SixPositions, FailsOnARepeatedPositionOnSilenceAndOnAWildGain)
{
    Workshop shop;
    ScriptedImu& other = shop.add_imu();
    // The copied signal still refers to the shop, so both sensors follow the same force and gain.
    other.accel = shop.imu.accel;
    const std::function<void()> mishaps[] = {
        [&] {
            // The vehicle is not moved between the two keys, so the second position repeats the
            // first.
            shop.press_key();
            shop.press_key();
        },
        [&] {
            // One sensor without samples must fail the run for both. It speaks again afterwards,
            // because the next mishap uses the same shop.
            other.silent = true;
            shop.press_key();
            shop.wait(1s);
            other.silent = false;
        },
        [&] {
            // Correcting this gain would need a scale of about 0.77. The mishap comes last, as the
            // gain is not put back.
            shop.gain.y = 1.3f;
            shop.show_every_side();
        },
    };
    for (const auto& mishap : mishaps) {
        shop.begin();
        mishap();
        shop.wait(1100ms);
        EXPECT_EQ(shop.texts.last(), "Calibration FAILED");
        EXPECT_EQ(shop.position_asked_for(), 16777216);
        // No failed run may store anything, not even the id of a sensor that did deliver its
        // samples.
        EXPECT_FALSE(shop.params.stored("INS_ACC_ID"));
    }
}

TEST(SixPositions, ArmingCancelsTheRunAndBringsBackTheCorrections)
{
    Workshop shop;
    shop.gain = {1, 1, 1};
    set_vector(shop.params, "INS_ACCOFFS", ACCEL_BIAS);
    shop.begin();
    // While a run is on, the samples come uncorrected, so the bias shows although its exact offset
    // is set.
    EXPECT_TRUE(near(shop.ins.get_accel(), LEVEL + ACCEL_BIAS, 0.01f));

    hal.util->set_soft_armed(true);
    // run() leaves out acal_update(), so the cancellation has to come from the front end's own
    // loop.
    shop.run(300ms);
    EXPECT_EQ(shop.texts.count("Calibration cancelled"), 1U);
    EXPECT_FALSE(shop.ins.calibrating());
    EXPECT_TRUE(near(shop.ins.get_accel(), LEVEL, 0.01f));
}

TEST(SixPositions, ABodyFixedAccelerometerGivesTheTrimHoweverTheVehicleWasHeld)
{
    Workshop shop;
    shop.params.set({{"INS_TRIM_OPTION", 2}, {"INS_ACC_BODYFIX", 3}});
    shop.add_imu().accel = shop.imu.accel;
    // The third accelerometer, the one INS_ACC_BODYFIX names, sits rolled by 4 degrees against the
    // others. The trim is that difference, so the 2 and -3 degrees of the first pose drop out.
    shop.add_imu().accel = [&](double) { return from_euler_deg(4, 0, 0) * shop.force; };
    shop.begin();
    shop.show_every_side();

    float roll = 0.0f;
    float pitch = 0.0f;
    ASSERT_TRUE(shop.ins.get_new_trim(roll, pitch));
    EXPECT_NEAR(degrees(roll), 4, 0.05);
    EXPECT_NEAR(degrees(pitch), 0, 0.05);
}

TEST(SixPositions, ATrimOfOverTenDegreesIsDroppedButTheCalibrationIsKept)
{
    Workshop shop;
    shop.params.set("INS_TRIM_OPTION", 2);
    // The 25 degrees between the two sensors would become the trim. Only the trim is refused; the
    // offsets found in the same run are saved.
    shop.add_imu().accel = [&](double) { return from_euler_deg(25, 0, 0) * shop.force; };
    shop.begin();
    shop.show_every_side();

    float roll = 0.0f;
    float pitch = 0.0f;
    EXPECT_FALSE(shop.ins.get_new_trim(roll, pitch));
    EXPECT_EQ(console().take_text(), "ERR: Trim over maximum of 10 degrees!!\n");
    EXPECT_TRUE(near(shop.ins.get_accel_offsets(0), ACCEL_BIAS, 0.002f));
}

TEST(SixPositions, ATrimNotYetTakenIsKeptUnderOptionNoneAndDroppedUnderAnUnknownOne)
{
    for (const auto& [option, kept] : {std::pair{0, true}, {7, false}}) {
        SCOPED_TRACE(option);
        Workshop shop;
        shop.begin();
        shop.show_every_side();

        shop.params.set("INS_TRIM_OPTION", option);
        // The first run's trim has not been fetched yet, so the second run decides under the new
        // option whether it survives.
        shop.ins.get_acal()->start(Station::LINK);
        shop.wait(1100ms);
        shop.show_every_side();
        ASSERT_EQ(shop.texts.count("Calibration successful"), 2U);

        float roll = 0.0f;
        float pitch = 0.0f;
        ASSERT_EQ(shop.ins.get_new_trim(roll, pitch), kept);
        if (kept) {
            EXPECT_NEAR(degrees(roll), 2, 0.02);
            EXPECT_NEAR(degrees(pitch), -3, 0.02);
        }
    }
}

/// How the accelerometers sit in a level hull: each rolled by its angle, or stuck, which fails its calibration.
struct Mounting {
    const char* name;
    std::vector<std::optional<float>> rolls_deg;
    std::optional<float> trim_roll_deg; ///< nothing for no trim at all
};

class AnyMounting : public testing::TestWithParam<Mounting> {};

TEST_P(AnyMounting, TheLevelTrimIsTheMeanOfTheFirstTwoAccelerometersThatSucceeded)
{
    const Mounting& mounting = GetParam();
    ImuBench bench;
    Vector3f force = LEVEL;
    for (const std::optional<float> roll_deg : mounting.rolls_deg) {
        ScriptedImu& imu = bench.add_imu();
        // A sensor without a roll keeps the default signal and reads LEVEL in every pose. Its
        // samples repeat, and its calibration fails.
        if (roll_deg) {
            imu.accel = [&force, mount = from_euler_deg(*roll_deg, 0, 0)](double) {
                return mount.mul_transpose(force);
            };
        }
    }
    bench.start();
    bench.ins.acal_init();
    // Collects calibrators until the index runs past the last one, which gives a null pointer; the
    // check below expects one for each sensor.
    const auto calibrators = [&] {
        std::vector<AccelCalibrator*> all;
        for (uint8_t i = 0; AccelCalibrator* calibrator = bench.ins._acal_get_calibrator(i); i++) {
            all.push_back(calibrator);
        }
        return all;
    }();
    ASSERT_EQ(calibrators.size(), mounting.rolls_deg.size());

    // A run saves only once every calibrator has succeeded, so the calibrators are driven here, and saved as a run
    // would save them. The hull is truly level in the first position, so the trim is all the accelerometers' own.
    for (AccelCalibrator* calibrator : calibrators) {
        calibrator->start(accel_cal_fit_type_t::AXIS_ALIGNED_ELLIPSOID, Workshop::POSES.size(), 0.5f);
    }
    for (size_t pose = 0; pose < Workshop::POSES.size(); pose++) {
        force = pose == 0 ? LEVEL : resting_force(Workshop::POSES[pose][0], Workshop::POSES[pose][1]);
        for (AccelCalibrator* calibrator : calibrators) {
            calibrator->collect_sample();
        }
        // Longer than the half second of samples that each position takes, so the next pose starts
        // with this one complete.
        bench.run(700ms);
    }
    for (size_t i = 0; i < calibrators.size(); i++) {
        EXPECT_EQ(calibrators[i]->get_status(),
                  mounting.rolls_deg[i] ? accel_cal_status_t::SUCCESS : accel_cal_status_t::FAILED)
            << "accelerometer " << i;
    }
    bench.ins._acal_save_calibrations();

    float roll = 0.0f;
    float pitch = 0.0f;
    ASSERT_EQ(bench.ins.get_new_trim(roll, pitch), mounting.trim_roll_deg.has_value());
    if (mounting.trim_roll_deg) {
        EXPECT_NEAR(degrees(roll), *mounting.trim_roll_deg, 0.02);
        EXPECT_NEAR(degrees(pitch), 0, 0.02);
    }
}

// Two equal vectors rolled by 3 and 7 degrees average to one rolled by 5.
INSTANTIATE_TEST_SUITE_P(, AnyMounting,
                         testing::Values(Mounting{"One", {3}, 3}, Mounting{"OneStuck", {std::nullopt}, std::nullopt},
                                         Mounting{"ThreeTheFirstTwoCount", {3, 7, -9}, 5},
                                         Mounting{"ThreeTheFirstStuck", {std::nullopt, 3, 7}, 5},
                                         Mounting{"ThreeTheSecondStuck", {3, std::nullopt, 7}, 5},
                                         Mounting{"ThreeOnlyTheLastGood", {std::nullopt, std::nullopt, 7}, 7}),
                         [](const auto& row) { return row.param.name; });

TEST(AccelCalibrator, TheFullEllipsoidAlsoRemovesCrossCoupling)
{
    const Matrix3f distortion(1.04f, 0.03f, -0.02f, 0.03f, 0.97f, 0.04f, -0.02f, 0.04f, 1.0f);
    AccelCalibrator calibrator;
    // A full ellipsoid has nine unknowns: three offsets, three gains and three cross terms. Seven
    // positions cannot settle them, so the start is refused, while twelve are enough.
    calibrator.start(accel_cal_fit_type_t::ELLIPSOID, 7, 0.5f);
    EXPECT_EQ(calibrator.get_status(), accel_cal_status_t::FAILED);

    calibrator.start(accel_cal_fit_type_t::ELLIPSOID, 12, 0.5f);
    // Integer division makes three rings of four, at pitches of -50, 0 and 50 degrees, each ring
    // rolled 45 degrees further. For i = 5 the roll is 450 + 45, which is 135, and the pitch is 0.
    const auto force_at = [](int i) { return resting_force(i * 90.0f + i / 4 * 45.0f, i / 4 * 50.0f - 50.0f); };
    for (int i = 0; i < 12; i++) {
        calibrator.collect_sample();
        // One sample that stands for a whole second covers the half second a position needs, so no
        // clock has to run.
        calibrator.new_sample(distortion * force_at(i) + ACCEL_BIAS, 1.0f);
    }
    Vector3f corrected;
    ASSERT_TRUE(calibrator.get_sample_corrected(1, corrected));
    EXPECT_TRUE(near(corrected, force_at(1), 0.005f));
}

/// A vehicle on the shelf whose sensors drift with their temperature.
class Oven : public ImuBench {
public:
    explicit Oven(Params::Settings settings) : ImuBench(settings)
    {
        // Set before start(), because learning takes its starting temperature from the first
        // samples.
        imu.temperature_c = 20;
        imu.accel = [this](double) { return LEVEL + Vector3f(0.01f, 0, -0.02f) * drift(); };
        imu.gyro = [this](double) { return Vector3f(0, 0.001f, 0) * drift(); };
        start();
    }

    // Adds 0.002 °C in each 5 ms loop, or 0.4 °C a second: 20 to 40 °C is 10000 steps in 50 s. The
    // last 3 s let the filtered temperature catch up. It can only warm, as a lower target gives no
    // steps.
    void warm_to(float temperature_c)
    {
        const auto steps = static_cast<int>((temperature_c - imu.temperature_c) / 0.002f);
        run(steps * 5ms, [this] { imu.temperature_c += 0.002f; });
        run(3s);
    }

    ScriptedImu& imu = add_imu();

private:
    /// Zero at 25 °C.
    float drift() const
    {
        // A cubic, which the fit can follow exactly. At 45 °C it is 20 + 8 - 8 = 20, which puts
        // the accelerometer off by 0.2 on x and -0.4 on z.
        const float t = imu.temperature_c - 25;
        return t + 0.02f * t * t - 0.001f * t * t * t;
    }
};

TEST(TemperatureCalibration, LearnsTheDriftAndRemovesItAfterARestart)
{
    earlier_boot([] {
        Oven oven({{"INS_TCAL1_ENABLE", 2}, {"INS_TCAL1_TMAX", 45}});
        EXPECT_EQ(oven.texts.last(), "TCAL[1]: started calibration t=20.0C tmax=45.0C");
        oven.warm_to(40);
        EXPECT_TRUE(QX_Notify::flags.temperature_calibrating);
        EXPECT_GT(oven.params.get("INS_TCAL1_ACC1_X"), 0) << "saved on the way";

        oven.warm_to(46);
        EXPECT_TRUE(oven.texts.heard("TCAL[1]: completed calibration tmin=20.3 tmax=45."));
        EXPECT_EQ(oven.texts.last(), "TCAL finished all IMUs");
        EXPECT_FALSE(QX_Notify::flags.temperature_calibrating);
        // From 20 to 45 °C there are 50 steps of half a degree, each logged for both gyro and
        // accelerometer.
        EXPECT_NEAR(oven.log.all("TCLR").size(), 100, 2);
    });
    // The mode is not set here, so correcting must have been stored by the last boot. The offsets
    // count as taken at 25 °C, where the drift is zero, so the correction has to remove all of it.
    Oven oven({{"INS_ACC1_CALTEMP", 25}, {"INS_GYR1_CALTEMP", 25}});
    for (const float temperature_c : {21, 33, 44}) {
        oven.imu.temperature_c = temperature_c;
        oven.run(300ms);
        EXPECT_TRUE(near(oven.ins.get_accel(), LEVEL, 0.003f)) << temperature_c;
        EXPECT_TRUE(near(oven.ins.get_gyro(), {}, 2e-4f)) << temperature_c;
    }
}

TEST(TemperatureCalibration, EndsTenMinutesAfterAWarmUpOfTenDegreesStalls)
{
    Oven oven({{"INS_TCAL1_ENABLE", 2}});
    // Only 8 degrees above the start, so even a stall of 11 minutes must not end the learning.
    oven.warm_to(28);
    jump_to(now() + 11min);
    oven.run(1s);
    EXPECT_TRUE(oven.ins.temperature_cal_running());

    oven.warm_to(32.2f);
    jump_to(now() + 9min);
    oven.run(1s);
    // Now 12 degrees have been gained, but the temperature has stood still for less than ten
    // minutes; the next jump passes them.
    EXPECT_TRUE(oven.ins.temperature_cal_running());
    jump_to(now() + 1min);
    oven.run(1s);
    EXPECT_EQ(oven.params.get("INS_TCAL1_ENABLE"), 1);
    // The upper limit is moved down to what was really reached, so the cubic is not relied on
    // beyond its points.
    EXPECT_NEAR(oven.params.get("INS_TCAL1_TMAX"), 32, 0.3);
}

TEST(TemperatureCalibration, FailsWhenTheTemperatureLeapsPastTooFewPointsForACubic)
{
    Oven oven({{"INS_TCAL1_ENABLE", 2}, {"INS_TCAL1_TMAX", 30}});
    // Passes the target of 30 °C in one leap, leaving fewer points than the four coefficients of a
    // cubic need.
    oven.imu.temperature_c = 120;
    oven.run(2s);

    EXPECT_TRUE(oven.texts.heard("TCAL[1]: failed fit"));
    EXPECT_EQ(oven.params.get("INS_TCAL1_ENABLE"), 0);
    EXPECT_FALSE(oven.params.stored("INS_TCAL1_ACC1_X"));
}

TEST(TemperatureCalibration, WaitsForTheFirstRealTemperature)
{
    SimulatedBoard board;
    ImuBench bench({{"INS_TCAL1_ENABLE", 2}});
    bench.ins.init(200);
    // Time passes without the main loop, so samples can arrive before update() has published a
    // temperature. The run must start from the real 25 °C and not from an unset value.
    run_for(100ms);
    bench.run(3s);
    EXPECT_EQ(bench.texts.all(), std::vector<std::string>{"TCAL[1]: started calibration t=25.0C tmax=70.0C"});
    EXPECT_TRUE(bench.log.all("TCLR").empty());
}

} // namespace
