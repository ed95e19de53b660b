/*
 * Provokes the vehicle's failsafes by cutting a link, a sensor or the main loop, or by disturbing
 * the simulated world, and checks the reaction. That reaction is read from several sides: the
 * mode, the armed state, the thrusters, the messages to the station and the log, whose last ARM
 * record tells how the vehicle was disarmed. Several time limits are pinned by looking once
 * shortly before and once shortly after the moment when the failsafe acts.
 */
#include "accessories/notify/flags.h"
#include "mavlink/messages/heartbeat.h"
#include "mavlink/messages/manual_control.h"
#include "mavlink/messages/sys_status.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

namespace test {
namespace {

using enum control_mode_t;
using Codes = std::vector<int>;

// MAV_STATE_CRITICAL of the MAVLink heartbeat.
constexpr uint8_t STATE_CRITICAL = 5;

// Takes the last ARM record, whether it arms or disarms: for a vehicle still armed it gives the
// method of arming, which GcsFailsafe expects to be 1.
double disarm_method(Dive& dive)
{
    return dive.log().last("ARM")["Method"];
}

/// Counts the times that the vehicle enters a mode, pass by pass.
struct ModeEntries {
    // Occupies the dive's on_pass hook and captures this, so the object must stay in place while
    // the dive runs. Only a change into the watched mode counts: ALT_HOLD, SURFACE, SURFACE,
    // ALT_HOLD gives 1.
    explicit ModeEntries(Dive& dive, control_mode_t watched)
    {
        dive.on_pass = [this, &dive, watched, last = dive.mode()]() mutable {
            count += dive.mode() == watched && last != watched;
            last = dive.mode();
        };
    }
    int count = 0;
};

TEST(ModeNames, AreWhatAFailedComparisonShows)
{
    EXPECT_EQ(testing::PrintToString(SURFACE), "SURFACE");
    EXPECT_EQ(testing::PrintToString(MOTOR_DETECT), "MOTOR_DETECT");
    EXPECT_EQ(testing::PrintToString(control_mode_t(5)), "mode 5");
}

TEST(LeakFailsafe, SurfacesAnArmedVehicleOnceAndClears)
{
    Dive dive({{"FS_LEAK_ENABLE", 2}});
    dive.arm();
    dive.hold_depth(5.0);

    const ModeEntries surfacing(dive, SURFACE);
    dive.board().set_leak(true);
    dive.run(25s);
    EXPECT_EQ(dive.times_heard("Leak Detected"), 2);
    EXPECT_LT(dive.hull().depth_m(), 0.3);
    EXPECT_EQ(dive.mode(), ALT_HOLD) << "at the surface";
    // The vehicle reaches the surface and changes to ALT_HOLD while the leak persists, so a
    // failsafe that acted on the leak's presence, and not on its start, would enter SURFACE again.
    EXPECT_EQ(surfacing.count, 1) << "the leak held throughout";

    dive.board().set_leak(false);
    dive.run(4s);
    EXPECT_EQ(dive.logged_errors(27), (Codes{1, 0}));
}

TEST(LeakFailsafe, WarnsOfWaterThatAnotherDeviceReports)
{
    Dive dive;
    dive.arm();
    dive.send(mavlink_sys_status_t{.onboard_control_sensors_enabled = 1U << 29}, 1, 100);
    dive.run(1s);
    EXPECT_TRUE(dive.heard("Leak Detected"));
    EXPECT_EQ(dive.mode(), MANUAL);
}

TEST(PilotInputFailsafe, DisarmsAndIsNotFedByAnotherSender)
{
    Dive dive;
    dive.arm();
    dive.sticks.x = 1000;
    dive.run(1s);
    dive.joystick_connected = false;
    // Both messages go out on each pass, so the time limit, which lies between 2.8 s and 3.2 s,
    // would never run out if either were accepted. One comes from system 254, the other is
    // addressed to vehicle 2.
    dive.on_pass = [&] {
        dive.send(mavlink_manual_control_t{.target = 1, .x = 1000, .z = 500}, 254);
        dive.send(mavlink_manual_control_t{.target = 2, .x = 1000, .z = 500});
    };
    dive.run(2800ms);
    EXPECT_TRUE(dive.armed());
    dive.run(400ms);
    EXPECT_TRUE(dive.heard("Lost manual control"));
    EXPECT_TRUE(dive.thrusters_stopped());
    EXPECT_EQ(dive.next<mavlink_heartbeat_t>().system_status, STATE_CRITICAL);
    EXPECT_EQ(disarm_method(dive), 29);

    dive.joystick_connected = true;
    dive.run(100ms);
    EXPECT_NE(dive.next<mavlink_heartbeat_t>().system_status, STATE_CRITICAL);
}

TEST(PilotInputFailsafe, CentresSticksThatFrozeWhenOverridesWereSwitchedOff)
{
    Dive dive({{"FS_PILOT_INPUT", 1}});
    dive.arm();
    dive.sticks.x = 1000;
    dive.run(200ms);
    dive.set_param("RC_OPTIONS", 2);
    dive.joystick_connected = false;
    dive.run(3200ms);
    EXPECT_TRUE(dive.armed());
    EXPECT_TRUE(dive.thrusters_stopped());
    EXPECT_EQ(dive.logged_errors(28), Codes{1});
}

struct LinkLoss {
    int action;
    bool depth_sensor;
    control_mode_t mode;
    int disarm_method; ///< 0 when it stays armed
};

class GcsFailsafe : public testing::TestWithParam<LinkLoss> {};
// Actions 3 and 4 appear twice. With a depth sensor they change to ALT_HOLD and SURFACE; without
// one, the vehicle ends disarmed in MANUAL, with a different method for each.
INSTANTIATE_TEST_SUITE_P(Actions, GcsFailsafe,
                         testing::Values(LinkLoss{1, true, MANUAL, 0}, LinkLoss{2, true, MANUAL, 18},
                                         LinkLoss{3, true, ALT_HOLD, 0}, LinkLoss{4, true, SURFACE, 0},
                                         LinkLoss{3, false, MANUAL, 26}, LinkLoss{4, false, MANUAL, 25}));

TEST_P(GcsFailsafe, ActsAndClears)
{
    const LinkLoss loss = GetParam();
    // FS_PILOT_INPUT 1 centres the sticks without disarming, as the test above shows, so a disarm
    // here is the work of the link failsafe.
    Dive dive({{"FS_GCS_ENABLE", loss.action}, {"FS_PILOT_INPUT", 1}, {"LOG_DISARMED", 1}},
              {.wait_for_estimator = loss.depth_sensor,
               .prepare = [&](auto& board, auto&) { board.set_dead("ms5837", !loss.depth_sensor); }});
    dive.run(2s);
    dive.arm();
    dive.sticks.z = 0;
    dive.run(6s);

    dive.joystick_connected = dive.heartbeat_connected = false;
    dive.run(2400ms);
    EXPECT_FALSE(dive.heard("heartbeat lost"));
    dive.run(600ms);
    EXPECT_TRUE(dive.heard("MYGCS: 255, heartbeat lost"));
    EXPECT_EQ(dive.mode(), loss.mode);
    EXPECT_EQ(dive.armed(), loss.disarm_method == 0);

    dive.heartbeat_connected = true;
    dive.run(1s);
    EXPECT_EQ(dive.logged_errors(8), (Codes{1, 0}));
    EXPECT_EQ(disarm_method(dive), loss.disarm_method != 0 ? loss.disarm_method : 1);

    // Back in touch, the pilot chooses the mode, and the failsafe does not take it back.
    if (dive.armed()) {
        dive.joystick_connected = true;
        dive.set_mode(STABILIZE);
        // Longer than the 3 s within which a lost link acts, so a failsafe that was still set
        // would have had time to change the mode again.
        dive.run(5s);
        EXPECT_EQ(dive.mode(), STABILIZE);
        EXPECT_EQ(dive.logged_errors(8), (Codes{1, 0}));
    }
}

TEST(EnclosureFailsafes, WarnEveryThirtySecondsWhileTheReadingIsHigh)
{
    Dive dive({{"FS_PRESS_ENABLE", 1}, {"FS_TEMP_ENABLE", 1}});
    dive.board().world.enclosure_pressure_pa = 106000;
    dive.run(29s);
    EXPECT_FALSE(dive.heard("Internal pressure critical!"))
        << "the first warning waits 30 s from the last good reading";
    // 35 s in all: the warning due at 30 s has come, the next at 60 s has not.
    dive.run(6s);
    EXPECT_EQ(dive.times_heard("Internal pressure critical!"), 1);
    EXPECT_FALSE(dive.heard("Internal temperature"));

    dive.board().world.enclosure_pressure_pa = 101000;
    dive.board().world.enclosure_temperature_c = 70;
    // Counted from the last good temperature, 65 s cover the warnings at 30 s and 60 s. The
    // pressure is good again, so its count stays at 1.
    dive.run(65s);
    EXPECT_EQ(dive.times_heard("Internal pressure critical!"), 1);
    EXPECT_EQ(dive.times_heard("Internal temperature critical!"), 2);
}

TEST(CrashCheck, DisarmsAVehicleThatIsHeldOffItsAttitude)
{
    Dive dive({{"FS_CRASH_CHECK", 2}});
    dive.arm();
    dive.set_mode(STABILIZE);
    // 0.8 rad/s for one second leaves the hull about 46 degrees off its roll target; the zero rate
    // below then keeps it there.
    dive.hull().turn_by_hand({0.8, 0, 0});
    dive.run(1s);
    dive.hull().turn_by_hand({});
    dive.run(1s);
    EXPECT_TRUE(dive.armed());
    dive.run(1s);
    EXPECT_TRUE(dive.heard("Crash detected"));
    EXPECT_EQ(dive.logged_errors(12), Codes{1});
    EXPECT_EQ(disarm_method(dive), 12);
}

// A vehicle caught on something is freed by hand: the pilot takes a mode without an attitude target, and the check
// that judges the distance from that target leaves it alone, however long it stays held.
class CrashCheckStaysOutOf : public testing::TestWithParam<control_mode_t> {};
// A mode's printed name becomes part of the test's name, where GoogleTest allows letters, digits
// and underscores; a value that prints as "mode 5" would not do.
INSTANTIATE_TEST_SUITE_P(Modes, CrashCheckStaysOutOf, testing::Values(MANUAL, ACRO),
                         [](const auto& mode) { return testing::PrintToString(mode.param); });

TEST_P(CrashCheckStaysOutOf, TheModeThatThePilotFreesTheVehicleIn)
{
    const control_mode_t freeing = GetParam();
    Dive dive({{"FS_CRASH_CHECK", 2}});
    dive.arm();
    dive.set_mode(STABILIZE);
    dive.hull().turn_by_hand({0.8, 0, 0});
    // Ends before the check can act: the test above is still armed after 2 s that begin with the
    // same turn.
    dive.run(1500ms);
    dive.set_mode(freeing);
    dive.run(5s);
    dive.hull().turn_by_hand({});
    dive.run(1s);
    EXPECT_TRUE(dive.armed());
    EXPECT_FALSE(dive.heard("Crash detected"));
    EXPECT_EQ(dive.logged_errors(12), Codes{});
    EXPECT_EQ(dive.mode(), freeing);
}

TEST(EkfFailsafe, DisarmsOnALastingMagneticDisturbanceAndClears)
{
    Dive dive({{"FS_EKF_ACTION", 2}});
    dive.arm();
    dive.board().world.hard_iron_gauss = {0, 0.6, 0.4};
    ASSERT_TRUE(dive.run_until([&] { return !dive.armed(); }, 10s));
    EXPECT_TRUE(QX_Notify::flags.ekf_bad);
    EXPECT_EQ(dive.logged_errors(16).at(0), 2);
    EXPECT_EQ(dive.times_heard("EKF bad"), 1);
    EXPECT_EQ(disarm_method(dive), 24);

    dive.board().world.hard_iron_gauss = {};
    EXPECT_TRUE(dive.run_until([] { return !QX_Notify::flags.ekf_bad; }, 60s));
}

TEST(DepthSensorFailsafe, HandsControlToThePilotUntilTheSensorIsBack)
{
    Dive dive;
    dive.arm();
    dive.hold_depth(3);
    dive.board().set_dead("ms5837");
    ASSERT_TRUE(dive.run_until([&] { return dive.mode() == MANUAL; }, 3s));
    EXPECT_FALSE(dive.try_mode(ALT_HOLD));
    dive.run(100ms);
    EXPECT_TRUE(dive.heard("Depth sensor error!"));
    EXPECT_TRUE(dive.heard("Depth sensor error."));

    dive.board().set_dead("ms5837", false);
    dive.run(2s);
    EXPECT_TRUE(dive.try_mode(ALT_HOLD));
    EXPECT_EQ(dive.logged_errors(26), (Codes{3, 0}));
}

TEST(LockupFailsafe, StopsTheThrustersWhileTheLoopIsStuckAndLetsThePilotArmAgain)
{
    // The failsafes for the pilot and the station are off, so that neither of them is what stops
    // the thrusters.
    Dive dive({{"LOG_DISARMED", 1}, {"FS_PILOT_INPUT", 0}, {"FS_GCS_ENABLE", 0}});
    dive.arm();
    dive.sticks.x = 1000;
    dive.run(1s);

    // The main loop is not run, while the other threads go on.
    run_for(1900ms);
    EXPECT_FALSE(dive.thrusters_stopped());
    run_for(200ms);
    EXPECT_TRUE(dive.thrusters_stopped());

    dive.run(1s);
    // The loop runs again and the stick is still at 1000, yet the thrusters stay still until the
    // pilot arms.
    EXPECT_TRUE(dive.thrusters_stopped());
    EXPECT_EQ(dive.logged_errors(19), (Codes{1, 0}));
    EXPECT_EQ(dive.log().last("ARM")["ArmState"], 0);
    dive.arm();
    EXPECT_FALSE(dive.thrusters_stopped());
}

TEST(LockupFailsafe, CatchesASilentInertialSensor)
{
    Dive dive;
    dive.arm();
    dive.sticks.x = 1000;
    dive.run(1s);

    dive.board().set_dead("icm20602");
    bool stopped = false;
    // dive.run below keeps this thread busy, so a second one looks at the thrusters after 2.3 s
    // and revives the sensor. The 4 s run outlasts it, so the captured locals are still there.
    spawn([&] {
        run_for(2300ms);
        stopped = dive.thrusters_stopped();
        dive.board().set_dead("icm20602", false);
    });
    dive.run(4s);
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(dive.armed());
    dive.allow_internal_errors = true; // the driver counts the sensor's resets
}

} // namespace
} // namespace test
