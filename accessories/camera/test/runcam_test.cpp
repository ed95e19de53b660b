/*
 * Drives the camera code through its public methods, simulated sticks and simulated time, and
 * compares the words noted by a fake camera with those expected. The fixture wires the parameters,
 * the serial port and four centred channels together. A test usually sets parameters, calls
 * start() to let the camera be found, then uses flick() or run() and reads complaint() to see
 * whether arming would be refused. Commands appear in the order in which they were sent, so the
 * strings check sequence as well as content.
 */
#include "accessories/camera/runcam.h"
#include "accessories/camera/test/runcam_peer.h"
#include "core/serial_manager/serial_manager.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/platform.h"
#include "tests/support/status_texts.h"
#include "vehicle/rc/rc.h"

#include <gtest/gtest.h>

namespace test {
namespace {

constexpr uint16_t TWO_KEY = 0x47, FIVE_KEY = 0x48;

struct Stick {
    uint8_t channel;
    int16_t pulse_us;
};
// Pulses of 1100 and 1900 lie 400 to either side of the centre at 1500.
constexpr Stick PITCH_LOW{0, 1100}, PITCH_HIGH{0, 1900}, ROLL_LEFT{1, 1100}, ROLL_RIGHT{1, 1900}, YAW_LEFT{3, 1100},
    YAW_RIGHT{3, 1900};

class RunCam : public testing::Test {
protected:
    RunCam()
    {
        params.add("SERIAL", ports);
        params.add("CAM_RC_", runcam);
        params.set("SERIAL5_PROTOCOL", 26);
        // All four sticks start centred, so that no test begins with a stick command.
        for (uint8_t i = 0; i < 4; i++) {
            channels.channel(i)->set_radio_in(1500);
        }
    }

    /// These return what the camera was told.
    std::string run(Duration duration)
    {
        run_for(duration, 20ms, [&] { runcam.update(); });
        return camera.told();
    }

    std::string start(uint16_t features)
    {
        camera.features = features;
        runcam.init();
        return run(10s);
    }

    std::string flick(Stick stick)
    {
        channels.channel(stick.channel)->set_radio_in(stick.pulse_us);
        run_for(120ms, 20ms, [&] { runcam.update(); });
        channels.channel(stick.channel)->set_radio_in(1500);
        // The words sent while the stick was held are still unread, so this returns them as well.
        return run(4s);
    }

    std::string complaint()
    {
        char text[50] = "";
        runcam.pre_arm_check(text, sizeof text);
        return text;
    }

    StatusTexts texts;
    QX_SerialManager ports;
    RC_Channels_Dovra channels;
    QX_RunCam runcam;
    Params params;
    RunCamPeer camera{serial(5), 0};
};

TEST_F(RunCam, IsAskedUntilItGivesAGoodAnswer)
{
    camera.silent = true;
    EXPECT_EQ(start(TWO_KEY), "info info info");
    // The request for information is a header, command 0 and a CRC, with no parameter.
    EXPECT_EQ(Bytes(serial(5).sent().begin(), serial(5).sent().begin() + 3), (Bytes{0xCC, 0x00, 0x60}));
    EXPECT_EQ(complaint(), "Camera not ready");

    camera.silent = false;
    // The first two answers fail their CRC and the third is accepted, hence three more requests.
    camera.replies_to_damage = 2;
    EXPECT_EQ(run(4s), "info info info");
    EXPECT_EQ(texts.all(), std::vector<std::string>{"RunCam initialized, features 0x0047, 2-key OSD\n"});
    EXPECT_EQ(complaint(), "");
}

TEST_F(RunCam, WithoutFeaturesIsNotFoundUnlessTheyAreGiven)
{
    start(0);
    EXPECT_EQ(texts.last(), "RunCam device not found\n");
    // The camera still reports 0, so the features in the message can only come from the parameter.
    params.set("CAM_RC_FEATURES", 0x4048);
    start(0);
    EXPECT_EQ(texts.last(), "RunCam initialized, features 0x4048, 5-key OSD\n");
}

TEST_F(RunCam, AStoredTypeIsLimited)
{
    params.save("CAM_RC_TYPE", -1);
    // With this type the camera is not even asked for information, and arming is not held up.
    EXPECT_EQ(start(TWO_KEY), "");
    EXPECT_EQ(complaint(), "");

    params.save("CAM_RC_TYPE", 5);
    // Asked for before the camera has answered, the recording starts once it has.
    runcam.start_recording();
    EXPECT_EQ(start(TWO_KEY), "info power") << "type 4 records by its power button";
}

TEST_F(RunCam, OneThatRecordsFromPowerOnIsLeftRecording)
{
    params.set("CAM_RC_CONTROL", 0x10);
    // No "start" follows, as the camera is taken to be recording already; the later "stop" shows
    // that it can still be stopped.
    EXPECT_EQ(start(TWO_KEY), "info");
    runcam.stop_recording();
    EXPECT_EQ(run(1s), "stop");
}

TEST_F(RunCam, ASwitchThatWasReadEarlierStopsIt)
{
    params.set("CAM_RC_CONTROL", 0x10);
    runcam.stop_recording();
    EXPECT_EQ(start(TWO_KEY), "info stop");
}

TEST_F(RunCam, AnUnknownProtocolGetsNoCommands)
{
    // The camera answers the request, but the recording asked for is never sent.
    camera.protocol_version = 2;
    runcam.start_recording();
    EXPECT_EQ(start(TWO_KEY), "info");
}

TEST_F(RunCam, FiveKeyMenuFollowsTheSticksWhileDisarmed)
{
    start(FIVE_KEY);
    // Yaw right is a key only inside the menu, so it does nothing here.
    EXPECT_EQ(flick(YAW_RIGHT), "");
    util().set_soft_armed(true);
    EXPECT_EQ(flick(ROLL_RIGHT), "");
    util().set_soft_armed(false);

    EXPECT_EQ(flick(ROLL_RIGHT), "open");
    EXPECT_EQ(complaint(), "In OSD menu");
    EXPECT_EQ(flick(PITCH_LOW), "up release");
    EXPECT_EQ(flick(PITCH_HIGH), "down release");
    EXPECT_EQ(flick(ROLL_LEFT), "left release");
    EXPECT_EQ(flick(YAW_RIGHT), "set release");
    camera.silent = true;
    // One press and its two repeats go unanswered. The failure clears the key, so no "release"
    // follows.
    EXPECT_EQ(flick(ROLL_RIGHT), "right right right");
    camera.silent = false;
    EXPECT_EQ(flick(YAW_LEFT), "close");
    EXPECT_EQ(complaint(), "");
}

TEST_F(RunCam, AFiveKeyMenuThatFailsToOpenDoesNotPreventArming)
{
    params.save("CAM_RC_TYPE", 2);
    start(FIVE_KEY);
    // The damaged reply undoes the opening: arming is allowed again, and the next flick sends
    // "open" rather than "right".
    camera.replies_to_damage = 1;
    EXPECT_EQ(flick(ROLL_RIGHT), "open");
    EXPECT_EQ(complaint(), "");
    EXPECT_EQ(flick(ROLL_RIGHT), "open");
    EXPECT_EQ(flick(YAW_LEFT), "close");
    EXPECT_EQ(complaint(), "");
}

TEST_F(RunCam, TwoKeyMenuIsTrackedToItsExits)
{
    runcam.start_recording();
    EXPECT_EQ(start(TWO_KEY), "info start");

    // Arriving at a level steps the cursor once.
    EXPECT_EQ(flick(ROLL_RIGHT), "stop mode power");
    // The cursor is on entry 0 after arriving; eight steps over six entries bring it to 8 % 6 = 2,
    // the third.
    for (int entry = 0; entry < 6 + 2; entry++) {
        EXPECT_EQ(flick(PITCH_HIGH), "power");
    }
    EXPECT_EQ(flick(ROLL_RIGHT), "wifi power") << "into the third entry's submenu of three";
    // Arriving put the submenu cursor on 1, and this step puts it on 2, the last of three.
    flick(PITCH_HIGH);
    EXPECT_EQ(flick(ROLL_RIGHT), "wifi power") << "out by its last entry";
    // Leaving the submenu stepped the top cursor from 2 to 3; two more steps reach 5, the last of
    // six.
    flick(PITCH_HIGH);
    flick(PITCH_HIGH);
    EXPECT_EQ(complaint(), "In OSD menu");
    EXPECT_EQ(flick(ROLL_RIGHT), "wifi start") << "out by the last top entry";
    EXPECT_EQ(complaint(), "");
}

TEST_F(RunCam, SelectingBeforeTheCursorHasMovedDoesNothing)
{
    start(TWO_KEY);
    // The stick is held and not let go, so the step that follows an arrival does not happen and
    // there is no entry to select.
    channels.channel(ROLL_RIGHT.channel)->set_radio_in(ROLL_RIGHT.pulse_us);
    EXPECT_EQ(run(4s), "mode");
}

TEST_F(RunCam, AMenuWithoutEntriesIsWorkedByTheSwitch)
{
    params.save("CAM_RC_TYPE", 2);
    start(TWO_KEY);
    runcam.osd_option();
    EXPECT_EQ(run(1s), "") << "the three-position switch is not enabled";
    runcam.enter_osd();
    // This type starts two levels below the open menu, so it takes two mode changes to get in.
    EXPECT_EQ(run(4s), "mode mode power");
    EXPECT_EQ(flick(PITCH_HIGH), "power");
    runcam.exit_osd();
    // One mode change is enough to leave: the next pass finds the level below the top menu and
    // only closes the books.
    EXPECT_EQ(run(4s), "mode");
    EXPECT_EQ(complaint(), "");
}

} // namespace
} // namespace test
