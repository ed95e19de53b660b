/*
 * Drives the thruster and rotor mixers through their public calls and checks the pulses that come
 * out at the PWM layer. A rig holds one motors object with its parameters: start() picks a frame,
 * arms it and asks for full spool, and output() sets the six demands, runs a number of passes and
 * reads the pulses back. Passes add up between the calls of a test, so the spool state that one
 * check leaves is where the next begins. The thrusters' expected pulses are worked out around a
 * neutral of 1500 us, with 400 us for a full demand.
 */
#include "control/motors/motors_6dof.h"
#include "core/internal_error/internal_error.h"
#include "sensors/positioning/battery/battery.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/pins.h"
#include "tests/support/platform.h"
#include "vehicle/servo/servo.h"

#include <gtest/gtest.h>

namespace {

using Pulses = std::vector<int>;
using Spool = QX_Motors::SpoolState;

struct Setting {
    const char* name;
    float value;
};

struct Demand {
    // Half throttle is neutral for a thruster, so an empty demand asks it to stand still; 0 and 1
    // are full vertical thrust in opposite directions.
    float roll = 0, pitch = 0, yaw = 0, throttle = 0.5f, forward = 0, lateral = 0;
};

template <typename Motors>
struct Rig : testing::Test {
    // May be called again within a test, and the same motors object then takes the new frame. The
    // spool state asked for here is reached only through passes of output().
    void start(int frame_class, int frame_type = 0)
    {
        motors.init(frame_class, frame_type);
        motors.armed(true);
        motors.set_interlock(true);
        motors.set_desired_spool_state(QX_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    }

    /// The pulses of the motors in the frame, after some passes.
    Pulses output(const Demand& demand, int passes = 250)
    {
        motors.set_roll(demand.roll);
        motors.set_pitch(demand.pitch);
        motors.set_yaw(demand.yaw);
        motors.set_throttle(demand.throttle);
        motors.set_forward(demand.forward);
        motors.set_lateral(demand.lateral);
        while (passes-- > 0) {
            motors.output();
        }
        Pulses pulses;
        // Reads one channel for every bit position up to the highest set one: a mask of binary 111
        // gives channels 0, 1 and 2. An empty mask gives no pulses.
        for (unsigned mask = motors.get_motor_mask(); mask != 0; mask >>= 1) {
            pulses.push_back(test::pwm().pulse_us(pulses.size()));
        }
        return pulses;
    }

    // Declared ahead of the motors so that the output channels exist before them and outlive them;
    // the parameters come last because they refer to the motors.
    SRV_Channels outputs;
    Motors motors{200, 200};
    test::Params params{"MOT_", motors};
};

using Thrusters = Rig<QX_Motors6DOF>;
using Rotors = Rig<QX_MotorsMatrix>;

// A thruster's pulse is the signed sum of its axes, cut to whole microseconds. In SIMPLEROV_3 the
// first is 1500 - 50 + 12.5 = 1462.5, read as 1462, and the third takes throttle alone. Throttle
// counts double from its middle, 2 * 1/32 * 400 = 25, which gives 1475.
TEST_F(Thrusters, MixEveryFrame)
{
    // Each axis has its own weight, so that any wrong factor shows: 200, 100, 50, 25, 12.5 and 6.25 microseconds.
    const Demand all{.roll = 1 / 2.f,
                     .pitch = 1 / 4.f,
                     .yaw = 1 / 8.f,
                     .throttle = 0.5f + 1 / 32.f,
                     .forward = 1 / 32.f,
                     .lateral = 1 / 64.f};
    // With throttle 0.25 the vertical demand is 200 us, so in full reverse the first pair keeps
    // 400 - 200 and stands at 1700. With yaw 0.5 and forward 1 the second thruster sums to 1500 -
    // 200 - 400 = 900 and is clipped to 1100. In the last row a vertical sum of -800 is halved to
    // -400, while the horizontal four keep their 200 us.
    const struct {
        int frame;
        const char* name;
        Demand demand;
        Pulses pulses;
    } cases[] = {
        {0, "TARNROV1", all, {1462, 1562, 1461, 1661, 1425, 1456}},
        {1, "VECTORED", all, {1543, 1431, 1468, 1556, 1675, 1275}},
        {2, "VECTORED_6DOF", all, {1543, 1431, 1468, 1556, 1575, 1175, 1775, 1375}},
        {3, "VECTORED_6DOF_90DEG", all, {1825, 1562, 1625, 1506, 1506, 1425, 1462, 1225}},
        {4, "SIMPLEROV_3", all, {1462, 1562, 1475}},
        {7, "SIMPLEROV_3", all, {1462, 1562, 1475}},
        {-3, "DEFAULT", all, {1462, 1562, 1675, 1275, 1506}},
        // Vertical thrust takes the trailing pair's share of the forward demand.
        {1, "VECTORED", {.throttle = 1, .forward = 1}, {1100, 1100, 1500, 1500, 1100, 1100}},
        {1, "VECTORED", {.throttle = 0.25f, .forward = -1}, {1700, 1700, 1100, 1100, 1700, 1700}},
        // One frame clips, and the other scales each group to fit.
        {1, "VECTORED", {.yaw = 0.5f, .forward = 1}, {1300, 1100, 1700, 1900, 1500, 1500}},
        {2,
         "VECTORED_6DOF",
         {.roll = 1, .throttle = 1, .forward = 0.5f},
         {1300, 1300, 1700, 1700, 1500, 1100, 1500, 1100}},
    };
    for (const auto& [frame, name, demand, pulses] : cases) {
        start(frame);
        EXPECT_STREQ(motors.get_frame_string(), name);
        EXPECT_EQ(output(demand), pulses) << name;
    }
}

TEST_F(Thrusters, StandStillUntilSpooledUpAndOnceDisarmed)
{
    // Parentheses matter here: braces would make a list of the two values 3 and 1500 instead of
    // three neutral pulses.
    const Pulses neutral(3, 1500);
    params.set("MOT_SAFE_DISARM", 1);
    start(QX_Motors6DOF::SIMPLEROV_3);
    // The demand is full from the first pass, so a neutral pulse shows that the spool state holds
    // it back. The checks fall after 195, 295 and 315 passes in all.
    EXPECT_EQ(output({.forward = 1}, 195), neutral);
    EXPECT_EQ(motors.get_spool_state(), Spool::SHUT_DOWN);
    EXPECT_EQ(output({.forward = 1}, 100), neutral);
    EXPECT_EQ(motors.get_spool_state(), Spool::GROUND_IDLE);
    EXPECT_EQ(output({.throttle = 0, .forward = 1}, 20), (Pulses{1900, 1900, 1900}));
    EXPECT_TRUE(motors.limit.throttle_lower && !motors.limit.throttle_upper);

    motors.set_desired_spool_state(QX_Motors::DesiredSpoolState::GROUND_IDLE);
    // The third thruster comes down from 1900 towards 1500, so halfway is 1700, with 2 us allowed
    // for where the pass falls on the ramp.
    EXPECT_NEAR(output({.throttle = 0}, 51)[2], 1700, 2) << "halfway down";
    EXPECT_EQ(output({.forward = 1}, 60), neutral);

    start(QX_Motors6DOF::SIMPLEROV_3);
    output({.forward = 1});
    motors.armed(false);
    // A single pass has to be enough, since disarming may not wait for a ramp.
    EXPECT_EQ(output({.forward = 1}, 1), neutral);
}

TEST_F(Thrusters, ObeyTheirDirectionAndThePulseLimits)
{
    start(QX_Motors6DOF::SIMPLEROV_3);
    // Motors count from 0 here and from 1 in the parameter names, so motor 1 is the one stored as
    // MOT_2_DIRECTION.
    EXPECT_TRUE(motors.set_reversed(1, true));
    EXPECT_FALSE(motors.set_reversed(12, true));
    params.set("MOT_PWM_MAX", 1800);
    // The limit clips and doesn't rescale: full forward would be 1900 and stops at 1800, the
    // reversed thruster goes to its own end at 1100, and neutral stays at 1500.
    EXPECT_EQ(output({.forward = 1}), (Pulses{1800, 1100, 1500}));
    EXPECT_TRUE(params.stored("MOT_2_DIRECTION"));
}

TEST_F(Thrusters, TakeNoRangeOrDirectionThatHoldsThemOffWhatIsAsked)
{
    const struct {
        const char* name;
        float value;
        bool taken;
    } cases[] = {
        {"MOT_PWM_MIN", 32767, false},  {"MOT_PWM_MIN", 1700, false},    {"MOT_PWM_MIN", 1500, false},
        {"MOT_PWM_MIN", 799, false},    {"MOT_PWM_MIN", 1100, true},     {"MOT_PWM_MAX", -1, false},
        {"MOT_PWM_MAX", -32768, false}, {"MOT_PWM_MAX", 0, false},       {"MOT_PWM_MAX", 2201, false},
        {"MOT_PWM_MAX", 1900, true},    {"MOT_1_DIRECTION", 127, false}, {"MOT_1_DIRECTION", -128, false},
        {"MOT_12_DIRECTION", 2, false}, {"MOT_1_DIRECTION", -1, true},   {"MOT_2_DIRECTION", 0, true},
    };
    // A refused value has to leave the one before it in place. Taken values stay for the later
    // rows and for the armed part below.
    for (const auto& [name, value, taken] : cases) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(value));
        const float before = params.get(name);
        params.set(name, value);
        EXPECT_EQ(params.get(name), taken ? value : before);
    }

    // Armed, a thruster keeps the direction it has.
    test::util().set_soft_armed(true);
    // Each value differs from the one in force, as the table above left the first direction at -1
    // and the second at 0; otherwise the inequality below would prove nothing.
    const Setting armed[] = {
        {"MOT_1_DIRECTION", 1}, {"MOT_3_DIRECTION", -1}, {"MOT_2_DIRECTION", 1}, {"MOT_4_DIRECTION", 0}};
    for (const auto& [name, value] : armed) {
        params.set(name, value);
        EXPECT_NE(params.get(name), value) << name;
    }
    params.set("MOT_1_DIRECTION", -1);
    EXPECT_EQ(params.get("MOT_1_DIRECTION"), -1) << "the direction in force is taken again";
    // The armed flag is held outside the rig, so it is put back for the tests that follow.
    test::util().set_soft_armed(false);
}

TEST_F(Thrusters, UseARangeOrDirectionFoundInStorageSoThatNoneIsHeldOffWhatIsAsked)
{
    // Stored before the outside routes refused such values.
    const auto stored = [](const char* name, int16_t value) {
        qx_var_type type{};
        // Writes to the parameter object itself, past the checks that params.set() meets. The
        // casts rest on the type that find() reports, so the name has to be that of an 8-bit or
        // 16-bit integer parameter.
        QX_Param* const param = QX_Param::find(name, &type);
        if (type == VarType_Int8) {
            static_cast<QX_ParamInt8*>(param)->set(static_cast<int8_t>(value));
        } else {
            static_cast<QX_ParamInt16*>(param)->set(value);
        }
    };
    start(QX_Motors6DOF::SIMPLEROV_3);
    // Half reverse would be 1300, but a lower end of 32767 is used as 1400 and clips it there. An
    // upper end of -1 is used as 1600 in the same way. Of a stored direction the sign counts: 127
    // drives forward by 0.2 * 400 = 80 us, and -128 turns the first thruster to 1420.
    const struct {
        int16_t min_us, max_us, direction;
        Demand demand;
        Pulses pulses;
    } cases[] = {
        {1700, 2000, 1, {}, {1500, 1500, 1500}},
        // An end at or past neutral is used as the one nearest neutral that still leaves the thruster 100 us.
        {32767, 2000, 1, {.forward = -0.5f}, {1400, 1400, 1500}},
        {1000, -1, 1, {.forward = 0.5f}, {1600, 1600, 1500}},
        {1000, 0, 1, {.forward = -0.5f}, {1300, 1300, 1500}},
        {1000, 2000, 127, {.forward = 0.2f}, {1580, 1580, 1500}},
        {1000, 2000, -128, {.forward = 0.2f}, {1420, 1580, 1500}},
    };
    for (const auto& [min_us, max_us, direction, demand, pulses] : cases) {
        SCOPED_TRACE(std::to_string(min_us) + " " + std::to_string(max_us) + " " + std::to_string(direction));
        stored("MOT_PWM_MIN", min_us);
        stored("MOT_PWM_MAX", max_us);
        stored("MOT_1_DIRECTION", direction);
        EXPECT_EQ(output(demand), pulses);
    }
}

struct CurrentLimit : Thrusters, testing::WithParamInterface<float> {};

// The time constant is used as its magnitude: a negative one would turn the limit round, and one of minus a pass make
// its gain infinite.
TEST_P(CurrentLimit, GivesWayUntilTheBatteryCurrentIsAtItsLimit)
{
    // Static, so that the array outlives the battery monitor that is given a pointer to it.
    static constexpr int8_t NO_ACTIONS[] = {-1};
    QX_BattMonitor battery(0, nullptr, NO_ACTIONS);
    params.add("BATT", battery);
    params.set({{"BATT_MONITOR", 4},
                {"BATT_AMP_PERVLT", 40},
                {"BATT_AMP_OFFSET", 0},
                {"MOT_BAT_CURR_MAX", 10},
                {"MOT_BAT_CURR_TC", GetParam()}});
    battery.init();
    start(QX_Motors6DOF::SIMPLEROV_3);
    // The error count is shared by the whole program, so the test compares it with its value at
    // the start and not with zero.
    const uint32_t errors = QX::internalerror().count();

    // Full thrust draws 40 A.
    int pulse_us = 1500;
    // Closes the loop by hand: the last pulse sets the current, the battery reads it, and the
    // motors then answer to it. Twenty passes go with each 100 ms step, which makes 5 ms a pass.
    test::run_for(20s, 100ms, [&] {
        // At full thrust this is 1 V, and at 40 A per volt that is the 40 A above.
        test::analog_in().set_voltage(params.get("BATT_CURR_PIN"), (pulse_us - 1500) / 400.0f);
        battery.read();
        pulse_us = output({.forward = 1}, 20)[0];
    });
    // The limit of 10 A is a quarter of the full current, 0.25 V on the pin, and so 100 us above
    // neutral.
    EXPECT_NEAR(pulse_us, 1600, 5);
    EXPECT_EQ(QX::internalerror().count(), errors);
}

INSTANTIATE_TEST_SUITE_P(, CurrentLimit, testing::Values(1.0f, -1.0f, -0.5f));

TEST_F(Rotors, PutAttitudeBeforeThrottle)
{
    // A rotor's output spans the whole range of the pulses.
    params.add("SERVO", outputs);
    // The joined names are temporaries that live until the call to set() has ended, so their
    // pointers hold just that long.
    for (const char* output : {"1", "2", "3", "4"}) {
        params.set({{(std::string("SERVO") + output + "_MIN").c_str(), 1000},
                    {(std::string("SERVO") + output + "_MAX").c_str(), 2000}});
    }
    // With no thrust curve and the full spin range, the pulse is linear in the demand, and the
    // figures below can be summed by hand.
    params.set({{"MOT_THST_EXPO", 0}, {"MOT_SPIN_MIN", 0}, {"MOT_SPIN_MAX", 1}});
    start(1, 1);
    EXPECT_STREQ(motors.get_type_string(), "X");

    // Clockwise from the front right.
    const auto expect_near = [](const Pulses& pulses, const Pulses& expected) {
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_NEAR(pulses.at(i), expected[i], 1) << i;
        }
    };
    // Half throttle is 1500, roll 0.4 moves a rotor by 200 and yaw 0.2 by 100: the front right one
    // gets 1500 - 200 + 100 = 1400.
    expect_near(output({.roll = 0.4f, .yaw = 0.2f}), {1400, 1200, 1800, 1600});
    // Throttle alone would be 1950, and 200 of pitch on top would pass 2000. The mean comes down
    // to 1800, so pitch keeps its whole spread of 400 and throttle reports the limit.
    expect_near(output({.pitch = 0.4f, .throttle = 0.95f}), {2000, 1600, 1600, 2000});
    EXPECT_TRUE(motors.limit.throttle_upper && !motors.limit.pitch);
    // Roll and pitch of 500 each add up to 1000 either way on two rotors, twice the room there is.
    // Both are halved, and roll is reported as limited.
    expect_near(output({.roll = 1, .pitch = 1}), {1500, 1000, 1500, 2000});
    EXPECT_TRUE(motors.limit.roll);
}

TEST_F(Rotors, NameTheMotorThatIsAskedForFarMoreThanTheRest)
{
    start(2, 0);
    output({});
    EXPECT_TRUE(motors.is_thrust_balanced());
    motors.set_throttle_avg_max(0.5f);
    // Runs four times the usual number of passes before the verdict on the balance is read.
    output({.pitch = -0.8f}, 1000);
    EXPECT_FALSE(motors.is_thrust_balanced());
    EXPECT_EQ(motors.get_lost_motor(), 3);

    motors.armed(false);
    // An unsupported class has to clear the mask as well, so that no motor of the earlier frame
    // stays in it.
    motors.set_frame_class_and_type(9, 0);
    EXPECT_STREQ(motors.get_frame_string(), "UNSUPPORTED");
    EXPECT_EQ(motors.get_motor_mask(), 0);
}

} // namespace
