#include "tests/support/dive.h"

#include <gtest/gtest.h>

namespace test {
namespace {

using enum control_mode_t;

// The default buttons.
constexpr uint16_t INPUT_HOLD = 1 << 8;

TEST(PilotInputFailsafe, ReleasesTheInputHoldSoThatTheReturningJoystickGivesNoThrust)
{
    Dive dive({{"FS_PILOT_INPUT", 1}});
    dive.arm();
    dive.sticks.x = 600;
    dive.run(100ms);
    dive.press(INPUT_HOLD);
    dive.sticks.x = 0;
    dive.run(200ms);
    ASSERT_NEAR(dive.board().pwm_us(3), 1620, 2);

    dive.joystick_connected = false;
    dive.run(3500ms);
    ASSERT_TRUE(dive.heard("Lost manual control"));
    EXPECT_TRUE(dive.thrusters_stopped());

    dive.joystick_connected = true;
    dive.run(500ms);
    EXPECT_TRUE(dive.thrusters_stopped());
    EXPECT_EQ(dive.named_value("InputHold"), 0);
}

} // namespace
} // namespace test
