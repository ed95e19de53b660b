/*
 * Puts a simulated vehicle through a water leak and through the loss of its joystick, and judges
 * it by its mode, arming state, outputs, logged errors and the messages it sends. Each test builds
 * its own Dive from parameters, arms it, provokes the failure and lets simulated time pass with
 * run or run_until before it looks.
 */
#include "tests/support/dive.h"

#include <gtest/gtest.h>

namespace test {
namespace {

using enum control_mode_t;

// The default buttons.
constexpr uint16_t MODE_STABILIZE = 1 << 3;
constexpr uint16_t INPUT_HOLD = 1 << 8;

// The leak failsafe asks for SURFACE once a leak; the pilot, who sees the vehicle, may then choose another mode, and
// keeps it while the water stays.
TEST(LeakFailsafe, AsksForSurfaceOnceAndLeavesThePilotTheModeChosenAfter)
{
    Dive dive({{"FS_LEAK_ENABLE", 2}});
    dive.arm();
    dive.hold_depth(5);
    int surfacing = 0;
    // The hook keeps the previous mode in its own copy, so it counts entries into SURFACE and not
    // the passes spent there.
    dive.on_pass = [&, last = dive.mode()]() mutable {
        surfacing += dive.mode() == SURFACE && last != SURFACE;
        last = dive.mode();
    };

    dive.board().set_leak(true);
    ASSERT_TRUE(dive.run_until([&] { return dive.mode() == SURFACE; }, 2s));
    dive.run(1s);
    dive.press(MODE_STABILIZE);
    EXPECT_EQ(dive.mode(), STABILIZE);
    dive.run(30s);
    EXPECT_EQ(dive.mode(), STABILIZE) << "the leak held throughout";
    EXPECT_EQ(surfacing, 1);
    EXPECT_TRUE(dive.armed());
    EXPECT_EQ(dive.logged_errors(27), std::vector<int>{1});
}

TEST(LeakFailsafe, SurfacesAVehicleThatIsArmedAfterTheLeakWasFound)
{
    Dive dive({{"FS_LEAK_ENABLE", 2}});
    dive.arm();
    dive.hold_depth(4);
    dive.disarm();
    dive.board().set_leak(true);
    // Disarmed, the vehicle reports the leak but keeps its mode; the failsafe acts after the next
    // arming.
    dive.run(1s);
    ASSERT_TRUE(dive.heard("Leak Detected"));
    EXPECT_EQ(dive.mode(), ALT_HOLD);

    const double disarmed_at_m = dive.hull().depth_m();
    dive.arm();
    EXPECT_TRUE(dive.run_until([&] { return dive.mode() == SURFACE; }, 2s));
    dive.run(5s);
    EXPECT_LT(dive.hull().depth_m(), disarmed_at_m - 1);
    EXPECT_EQ(dive.logged_errors(27), std::vector<int>{1});
}

TEST(PilotInputFailsafe, ReleasesTheInputHoldSoThatTheReturningJoystickGivesNoThrust)
{
    Dive dive({{"FS_PILOT_INPUT", 1}});
    dive.arm();
    dive.sticks.x = 600;
    dive.run(100ms);
    dive.press(INPUT_HOLD);
    dive.sticks.x = 0;
    dive.run(200ms);
    // A full stick moves an output by 200 µs, so 600 of 1000 gives 1620, held though the stick is
    // back at 0.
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

TEST(PilotInputFailsafe, TakesANegativeTimeoutAsItsLength)
{
    Dive dive;
    dive.arm();
    dive.set_param("FS_PILOT_TIMEOUT", -3);
    // Longer than 3 s, so a timeout that had already run out would show.
    dive.run(5s);
    EXPECT_TRUE(dive.armed()) << "the joystick streams";
    EXPECT_FALSE(dive.heard("Lost manual control"));

    dive.joystick_connected = false;
    // 2.5 s lies within a timeout of 3 s, and the 3.5 s reached below lies beyond it.
    dive.run(2500ms);
    EXPECT_TRUE(dive.armed());
    dive.run(1s);
    EXPECT_TRUE(dive.heard("Lost manual control"));
    EXPECT_FALSE(dive.armed());
}

} // namespace
} // namespace test
