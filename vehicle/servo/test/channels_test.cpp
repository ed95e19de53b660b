/*
 * Drives the radio inputs and the servo outputs through their public calls and checks the results
 * in parameters, scaled values and the pulses that reach the test PWM controller. A test usually
 * sets parameters, has the functions taken up, gives a pulse or a scaled value, then runs an
 * output pass and reads what was written. Parameter names count outputs from 1, while the calls
 * and `pulse_us` count from 0, so SERVO3 is output 2. The thruster tests depend on two states
 * besides the pulse itself: whether the vehicle is armed, and whether the output's function has
 * been taken up.
 */
#include "core/scheduler/scheduler.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/pins.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"
#include "vehicle/rc/rc.h"
#include "vehicle/servo/servo.h"

#include <gtest/gtest.h>

namespace {

using Position = RC_Channel::AuxSwitchPos;

// Member order matters: `params` and `input` refer to `inputs`, so it must be built first and
// destroyed last. The outputs' parameters are added in the constructor body, when all members
// exist.
struct Channels : testing::Test {
    Channels() { params.add("SERVO", outputs); }

    // The override takes effect on the channel only through `read_input`, so both calls are needed
    // before a value is checked.
    void receive(uint16_t pulse_us)
    {
        RC_Channels::set_override(0, pulse_us);
        inputs.read_input();
    }

    /// As storage may hold it, however the outside routes now judge it.
    static void stored(const std::string& name, int16_t value)
    {
        // Sets the parameter object directly, so `accepts_min`, `accepts_max` and
        // `accepts_function` have no say. The cast suits only the 16-bit parameters MIN, MAX, TRIM
        // and FUNCTION; REVERSED is an 8-bit one. The name must exist, as the result of `find` is
        // used unchecked.
        static_cast<QX_ParamInt16*>(QX_Param::find(name.c_str(), nullptr))->set(value);
    }

    RC_Channels_Dovra inputs;
    SRV_Channels outputs;
    test::Params params{"RC", inputs};
    RC_Channel& input = *inputs.channel(0);
};

TEST_F(Channels, InputsAreScaledAboutTheirTrimAndDeadZone)
{
    // With ends of 1100 and 1900, a pulse of 1200 is 200 of the 300 us below trim, hence -2/3.
    // With the dead zone it is 100 of the 200 us below 1300, hence -0.5 and an angle of -2250. As
    // a range, 1480 is 280 of the 700 us above 1200, hence 400.
    params.set({{"RC1_TRIM", 1400}, {"RC1_DZ", 100}});
    const struct {
        uint16_t pulse_us;
        int angle, range;
        float norm, norm_dz;
        Position position;
    } cases[] = {
        {1000, -4500, 0, -1, -1, Position::LOW},    {1200, -2250, 0, -2 / 3.f, -0.5f, Position::MIDDLE},
        {1480, 0, 400, 0.16f, 0, Position::MIDDLE}, {1900, 4500, 1000, 1, 1, Position::HIGH},
        {2200, 4500, 1000, 1, 1, Position::LOW},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pulse_us);
        input.set_angle(4500);
        receive(row.pulse_us);
        EXPECT_EQ(input.get_control_in(), row.angle);
        EXPECT_FLOAT_EQ(input.norm_input(), row.norm);
        EXPECT_FLOAT_EQ(input.norm_input_dz(), row.norm_dz);
        EXPECT_EQ(input.get_aux_switch_pos(), row.position);
        input.set_range(1000);
        receive(row.pulse_us);
        EXPECT_EQ(input.get_control_in(), row.range);
    }

    params.set("RC1_REVERSED", 1);
    // The input is still a range from the last row of the loop, so its reversed low end reads as
    // the full 1000.
    receive(1100);
    EXPECT_EQ(input.get_control_in(), 1000);
    EXPECT_EQ(input.norm_input(), 1);
}

TEST_F(Channels, AnOverrideLastsItsTimeAndThenTheReceiverTakesOver)
{
    test::start_before_wrap();
    // A receiver frame of 1234 arrives at each step, so the pulse returned tells which source won.
    const auto pulse_after = [&](test::Duration wait) {
        test::run_for(wait);
        test::rc_input().receive_frame({1234});
        inputs.read_input();
        return input.get_radio_in();
    };
    receive(1700);
    EXPECT_EQ(pulse_after(2900ms), 1700);
    EXPECT_EQ(pulse_after(200ms), 1234);
    params.set("RC_OVERRIDE_TIME", -1);
    // No new override is sent here: the 1700 that had run out at 3.1 s applies again once its time
    // is -1.
    EXPECT_EQ(pulse_after(10s), 1700);
    params.set("RC_OPTIONS", 2);
    EXPECT_EQ(pulse_after(0s), 1234);
}

TEST_F(Channels, ScaledOutputsFollowTheirKindEndsAndReversal)
{
    params.set({{"SERVO1_FUNCTION", 124}, {"SERVO1_TRIM", 1400}, {"SERVO2_FUNCTION", 126}, {"SERVO2_REVERSED", 1}});
    const auto pulse_for = [](SRV_Channels::Function function, int16_t value) {
        uint16_t pulse_us = 0;
        SRV_Channels::set_output_scaled(function, value);
        EXPECT_TRUE(SRV_Channels::get_output_pwm(function, pulse_us));
        return pulse_us;
    };
    // Above trim the travel is 500 us and below it 300 us, so half deflection gives 1400 + 250 and
    // 1400 - 150. The 9000 is clamped to 4500 first. The reversed range output gives 1100 + (1000
    // - 250) * 800 / 1000 = 1700.
    EXPECT_EQ(pulse_for(SRV_Channel::k_roll_out, 2250), 1650);
    EXPECT_EQ(pulse_for(SRV_Channel::k_roll_out, -2250), 1250);
    EXPECT_EQ(pulse_for(SRV_Channel::k_roll_out, 9000), 1900);
    EXPECT_EQ(pulse_for(SRV_Channel::k_thrust_out, 250), 1700);
}

TEST_F(Channels, AFunctionDrivesAllOfItsOutputsAndTakesOnlyAFreeOne)
{
    params.set({{"SERVO3_FUNCTION", 51}, {"SERVO4_FUNCTION", 51}, {"SERVO5_FUNCTION", 136}});
    receive(1620);
    SRV_Channels::enable_aux_servos();
    SRV_Channels::output_ch_all();
    EXPECT_EQ(test::pwm().pulse_us(2), 1620);
    EXPECT_EQ(test::pwm().pulse_us(3), 1620);
    EXPECT_EQ(test::pwm().pulse_us(4), 1900);

    EXPECT_FALSE(SRV_Channels::set_aux_channel_default(SRV_Channel::k_motor1, 2));
    EXPECT_EQ(test::console().take_text(), "Channel 3 already assigned function 51\n");
}

TEST_F(Channels, ATimedPulseOnAThrusterStaysBetweenTheEndsThatTheOutputHasNow)
{
    const QX_Scheduler scheduler;
    // Disarmed, a thruster's output would show the motors' pulse and hide the timed ones.
    test::util().set_soft_armed(true);
    // Ends as storage may hold them from before they were refused: reversed, or leaving out neutral or the span.
    const struct {
        // Traced through `bounded`: ends of 1700 and 1900 have the low one pulled down to 1400, so
        // 1500 passes. Ends of -32768 and 1400 become 800 and 1600, so 700 is raised to 800. A
        // pulse of 0 stays 0, and function 0 has no bounds.
        uint16_t function;
        int16_t min_us, max_us;
        uint16_t asked_us, written_us;
    } cases[] = {
        {0, 1100, 1900, 2500, 2500},   {33, 1100, 1900, 65535, 1900}, {34, 1100, 1900, 600, 1100},
        {35, 1950, 1050, 65535, 1950}, {36, 1950, 1050, 0, 0},        {37, 1100, 1900, 1600, 1600},
        {82, 1200, 1800, 65535, 1800}, {38, 1700, 1900, 1500, 1500},  {39, -1, 32767, 65535, 2200},
        {40, -32768, 1400, 700, 800},
    };
    for (uint8_t index = 0; index < std::size(cases); index++) {
        const auto& row = cases[index];
        const std::string prefix = "SERVO" + std::to_string(index + 1) + "_";
        stored(prefix + "FUNCTION", row.function);
        stored(prefix + "MIN", row.min_us);
        stored(prefix + "MAX", row.max_us);
        SRV_Channels::set_output_pwm_chan_timeout(index, row.asked_us, 1000);
    }
    // Until this call the outputs do not count as driven by the motors, and each thruster would
    // show 1500 whatever its timed pulse.
    SRV_Channels::update_aux_servo_function();
    SRV_Channels::output_ch_all();
    for (uint8_t index = 0; index < std::size(cases); index++) {
        EXPECT_EQ(test::pwm().pulse_us(index), cases[index].written_us) << "output " << index + 1;
    }

    stored("SERVO1_FUNCTION", 38); // armed, no outside route gives it
    params.set("SERVO2_MAX", 1700);
    SRV_Channels::update_aux_servo_function();
    SRV_Channels::output_ch_all();
    EXPECT_EQ(test::pwm().pulse_us(0), 1900) << "a thruster now";
    EXPECT_EQ(test::pwm().pulse_us(1), 1700) << "its end moved";

    test::util().set_soft_armed(false);
    SRV_Channels::set_output_pwm(SRV_Channel::k_motor1, 1500);
    EXPECT_EQ(test::pwm().pulse_us(1), 1500) << "disarmed, the motors' pulse, whatever the timed one asks";
}

TEST_F(Channels, AnOutputGivenAThrustersFunctionCarriesItsDisarmedPulseUntilTheMotorsDriveIt)
{
    // Given before the output became a thruster's, as a servo of its own.
    params.set({{"SERVO1_FUNCTION", 0}, {"SERVO2_FUNCTION", 0}, {"SERVO3_FUNCTION", 33}});
    SRV_Channels::update_aux_servo_function();
    SRV_Channels::set_output_pwm_chan(0, 2600);
    SRV_Channels::set_output_pwm_chan(1, 1100);
    SRV_Channels::output_ch_all();
    ASSERT_EQ(test::pwm().pulse_us(0), 2600) << "any pulse on an output that is no thruster's";

    params.set({{"SERVO1_FUNCTION", 33}, {"SERVO2_FUNCTION", 34}});
    // The output already has a motor's function, so `set_output_pwm` leaves its pulse as it was.
    SRV_Channels::srv_channel(1)->set_output_pwm(1900); // as a repeating servo command would
    SRV_Channels::output_ch_all();
    EXPECT_EQ(test::pwm().pulse_us(0), 1500) << "neutral, from the moment it is a thruster's";
    EXPECT_EQ(test::pwm().pulse_us(1), 1500);

    SRV_Channels::update_aux_servo_function();
    SRV_Channels::output_ch_all();
    EXPECT_EQ(test::pwm().pulse_us(1), 1500) << "taken up, and not yet driven";
    SRV_Channels::set_output_pwm_chan(0, 1900);
    const SRV_Channels::Function motor2 = SRV_Channels::get_motor_function(1);
    SRV_Channels::set_output_scaled(motor2, 1000);
    EXPECT_EQ(SRV_Channels::get_output_norm(motor2), 0) << "a scaled value is no thruster's pulse";
    SRV_Channels::output_ch_all();
    EXPECT_EQ(test::pwm().pulse_us(0), 1500) << "disarmed, no pulse from outside the motors";
    EXPECT_EQ(test::pwm().pulse_us(1), 1500);

    test::util().set_soft_armed(true);
    // Functions 33 on outputs 0 and 2 both get this pulse, and 1950 is cut to their MAX of 1900.
    SRV_Channels::set_output_pwm(SRV_Channel::k_motor1, 1950);
    EXPECT_EQ(test::pwm().pulse_us(0), 1900) << "the motors' own pulse stays between the output's ends";
    EXPECT_EQ(test::pwm().pulse_us(2), 1900);

    // Disarming must come first, since `accepts_function` refuses to take a thruster's function
    // away while armed. The take-up then replaces the 1950 left in the output with neutral.
    test::util().set_soft_armed(false);
    params.set("SERVO1_FUNCTION", 0);
    SRV_Channels::update_aux_servo_function();
    SRV_Channels::output_ch_all();
    EXPECT_EQ(test::pwm().pulse_us(0), 1500) << "a thruster's output no more, it is left at neutral";
}

TEST_F(Channels, AThrustersOutputTakesOnlyEndsThatLetItStop)
{
    // SERVO10 may take a MIN of 1700 because it has no thruster's function yet; that MIN is what
    // later bars it from functions 33 and 85.
    params.set({{"SERVO1_FUNCTION", 33}, {"SERVO9_FUNCTION", 0}, {"SERVO10_MIN", 1700}});
    // The rows run in order on the same parameters. A thruster's MIN must lie in 800 to 1400 and
    // its MAX in 1600 to 2200, so 799 and 2201 are each one past a limit.
    const struct {
        const char* name;
        float value;
        bool taken;
    } cases[] = {
        {"SERVO1_MIN", 1700, false},     {"SERVO1_MIN", 1500, false},   {"SERVO1_MIN", 32767, false},
        {"SERVO1_MIN", 799, false},      {"SERVO1_MIN", 1000, true},    {"SERVO1_MAX", 1400, false},
        {"SERVO1_MAX", 0, false},        {"SERVO1_MAX", 2201, false},   {"SERVO1_MAX", 2000, true},
        {"SERVO9_MIN", 32767, true},     {"SERVO9_MAX", -1, true},      {"SERVO10_FUNCTION", 33, false},
        {"SERVO10_FUNCTION", 85, false}, {"SERVO10_FUNCTION", 7, true}, {"SERVO11_FUNCTION", 33, true},
    };
    for (const auto& [name, value, taken] : cases) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(value));
        const float before = params.get(name);
        params.set(name, value);
        EXPECT_EQ(params.get(name), taken ? value : before);
    }
}

TEST_F(Channels, AThrustersFunctionStaysOnItsOutputsWhileArmed)
{
    // Set while disarmed, as the thrusters' functions could not be given afterwards.
    params.set({{"SERVO1_FUNCTION", 33}, {"SERVO2_FUNCTION", 34}, {"SERVO9_FUNCTION", 0}, {"SERVO10_FUNCTION", 7}});
    // Changing one motor for another is refused like gaining or losing one. Writing 33 over 33
    // changes nothing and passes, as do changes between functions that are not motors'.
    const struct {
        const char* name;
        float value;
        bool taken;
    } cases[] = {
        {"SERVO1_FUNCTION", 0, false},  {"SERVO1_FUNCTION", 34, false},  {"SERVO2_FUNCTION", 7, false},
        {"SERVO9_FUNCTION", 33, false}, {"SERVO10_FUNCTION", 36, false}, {"SERVO1_FUNCTION", 33, true},
        {"SERVO9_FUNCTION", 7, true},   {"SERVO10_FUNCTION", 0, true},
    };
    test::util().set_soft_armed(true);
    for (const auto& [name, value, taken] : cases) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(value));
        const float before = params.get(name);
        params.set(name, value);
        EXPECT_EQ(params.get(name), taken ? value : before);
    }
    test::util().set_soft_armed(false);
    // The same write that the first row saw refused while armed.
    params.set("SERVO1_FUNCTION", 0);
    EXPECT_EQ(params.get("SERVO1_FUNCTION"), 0) << "settled while disarmed";
}

} // namespace
