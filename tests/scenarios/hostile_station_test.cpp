// A ground station that sends what the standard allows it to send, and what it does not: numbers that are not
// numbers, numbers out of range, and commands at the wrong time. What it may not do is harm the dive.

#include "mavlink/messages/command_long.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test {
namespace {

using enum control_mode_t;

constexpr uint16_t DO_AUX_FUNCTION = 218, ARMDISARM = 41, EMERGENCY_STOP = 31;

TEST(StationCommands, AnAuxiliarySwitchPositionThatIsNoPositionNeitherDisarmsNorEndsAnEmergencyStop)
{
    Dive dive;
    dive.arm();
    dive.sticks.x = 1000;
    ASSERT_EQ(dive.command(DO_AUX_FUNCTION, {EMERGENCY_STOP, 2}), MAV_RESULT_ACCEPTED);
    for (const float position : {NAN, -1.0f, -1e30f, 0.5f}) {
        EXPECT_EQ(dive.command(DO_AUX_FUNCTION, {ARMDISARM, position}), MAV_RESULT_DENIED) << position;
        EXPECT_EQ(dive.command(DO_AUX_FUNCTION, {EMERGENCY_STOP, position}), MAV_RESULT_DENIED) << position;
        dive.run(300ms);
        EXPECT_TRUE(dive.armed()) << position;
        EXPECT_TRUE(dive.thrusters_stopped()) << position;
    }

    // The three positions still work the switch.
    EXPECT_EQ(dive.command(DO_AUX_FUNCTION, {EMERGENCY_STOP, 0}), MAV_RESULT_ACCEPTED);
    dive.run(2s);
    EXPECT_NEAR(dive.board().pwm_us(3), 1700, 2);
    EXPECT_EQ(dive.command(DO_AUX_FUNCTION, {ARMDISARM, 0}), MAV_RESULT_ACCEPTED);
    dive.run(100ms);
    EXPECT_FALSE(dive.armed());
}

} // namespace
} // namespace test
