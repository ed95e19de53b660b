/*
 * Runs two camera drivers inside a simulated dive: a RunCam that the vehicle sets up from its
 * parameters, talking to a peer on serial port 5, and a trigger that the fixture builds and
 * updates from the dive's pass hook. Shots are asked for by message or auxiliary function. They
 * are judged by the servo and relay outputs, the messages that reach a second MAVLink component,
 * and the log. Until a test has called fit, the fixture has no camera at all.
 */
#include "accessories/camera/camera.h"
#include "accessories/camera/test/runcam_peer.h"
#include "mavlink/messages/camera_feedback.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/digicam_control.h"
#include "mavlink/messages/gopro_heartbeat.h"
#include "mavlink/messages/gopro_set_request.h"
#include "mavlink/messages/heartbeat.h"
#include "tests/support/dive.h"
#include "tests/support/mavlink_peer.h"
#include "tests/support/pins.h"
#include "tests/support/platform.h"

#include <gtest/gtest.h>

namespace test {
namespace {

constexpr uint16_t DO_AUX_FUNCTION = 218;
// Floats, as a command's parameters are: the first three go out as the function, LOW and HIGH as
// the switch position beside it.
constexpr float CAMERA_TRIGGER = 9, RUNCAM_CONTROL = 78, CAMERA_MODE_TOGGLE = 102, LOW = 0, HIGH = 2;

TEST(RunCam, IsInitialisedAndRecordsADive)
{
    RunCamPeer camera(serial(5), 0x47);
    // Silent before the dive starts, so that the first arming attempt meets a camera that has not
    // answered yet.
    camera.silent = true;
    Dive dive({{"SERIAL5_PROTOCOL", 26}, {"ARMING_CHECK", 1 << 16}});
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_FAILED);
    camera.silent = false;
    dive.run(5s);
    EXPECT_TRUE(dive.heard("Camera not ready"));
    EXPECT_TRUE(dive.heard("RunCam initialized, features 0x0047, 2-key OSD"));
    // Discards what the camera was told while it was being initialised, so that the last check
    // sees the recording commands alone.
    camera.told();

    // The two switch positions must give exactly one start and one stop; arming between them may
    // add no command of its own.
    dive.command(DO_AUX_FUNCTION, {RUNCAM_CONTROL, HIGH});
    dive.run(1s);
    dive.arm();
    dive.command(DO_AUX_FUNCTION, {RUNCAM_CONTROL, LOW});
    dive.run(1s);
    EXPECT_EQ(camera.told(), "start stop");
}

/// Gives the vehicle the camera trigger that it does not build itself.
class CameraTrigger : public testing::Test {
protected:
    // Replaces any earlier camera and hooks its update to every fourth pass. The component then
    // announces itself, and 100 ms of running lets the vehicle take that in before the test goes
    // on.
    void fit(const QX_Camera::Settings& settings)
    {
        camera.emplace(UINT32_MAX, place, settings);
        dive.on_pass = [this] {
            if (++_passes % 4 == 0) {
                camera->update();
            }
        };
        component.send(mavlink_heartbeat_t{});
        dive.run(100ms);
    }

    void shoot()
    {
        dive.send(mavlink_digicam_control_t{.target_system = 1, .target_component = 1, .zoom_step = -2, .shot = 1});
        dive.run(100ms);
    }

    /// The pictures that the pin confirms are the ones reported.
    void expect_feedback_from_pin(bool interrupts)
    {
        // The driver and its interrupt support are settled before fit, so that the camera finds
        // them when it is built.
        test::drivers().gpio = &gpio();
        gpio().interrupts_supported = interrupts;
        fit({.feedback_pin = 20, .feedback_active_high = false});
        shoot();
        EXPECT_TRUE(dive.received<mavlink_camera_feedback_t>().empty());

        const Duration fired = now();
        // The pin is active low, so the falling level is what confirms the picture; the shot alone
        // reported nothing.
        gpio().set_level(20, false);
        EXPECT_EQ(dive.next<mavlink_camera_feedback_t>().completed_captures, 1);
        const DecodedLog log = dive.log();
        EXPECT_EQ(log.count("TRIG"), 1u);
        EXPECT_EQ(log.count("CAM"), 1u);
        // Both times are in microseconds, so the logged picture may differ from the pin's change
        // by 1 ms at most.
        EXPECT_NEAR(log.last("CAM")["TimeUS"], fired.count(), 1000);
    }

    // Declared first, so that it is destroyed last, after the peer and the camera. LOG_DISARMED is
    // needed because these tests read the log without ever arming.
    Dive dive{{{"LOG_DISARMED", 1},
               {"RELAY_PIN", 15},
               {"SERVO12_FUNCTION", 10},
               {"SERVO13_FUNCTION", 90},
               {"SERVO14_FUNCTION", 91}}};
    MavlinkPeer component{serial(2), 1, 154};
    // The altitude is in centimetres: -250 is logged as it stands and reported to the station as
    // -2.5 m.
    Location place{500'000'000, 123, -250, Location::AltFrame::ABOVE_HOME};
    std::optional<QX_Camera> camera;

private:
    unsigned _passes = 0;
};

TEST_F(CameraTrigger, HoldsTheServoReportsThePictureAndTellsOtherCameras)
{
    shoot();
    EXPECT_EQ(dive.board().pwm_us(12), 0) << "the vehicle itself has no camera";

    // Three tenths of a second: shoot runs for 100 ms, so the servo is still held at the first
    // check, and 250 ms later, at 350 ms, it has let go.
    fit({.trigger_duration_ds = 3, .kind = QX_Camera::Kind::SERVO_CONTROLLED});
    shoot();
    EXPECT_NEAR(dive.board().pwm_us(12), 2000, 2);
    dive.run(250ms);
    EXPECT_NEAR(dive.board().pwm_us(12), 1000, 2);

    const auto feedback = dive.received<mavlink_camera_feedback_t>().at(0);
    EXPECT_EQ(std::tuple(feedback.img_idx, feedback.lng, feedback.alt_rel), std::tuple(1, 123, -2.5f));
    EXPECT_EQ(dive.log().last("CAM")["RelAlt"], -250);
    const auto command = component.take<mavlink_command_long_t>().at(0);
    EXPECT_EQ(std::tuple(command.command, command.param3, command.param5), std::tuple(203, -2, 1));

    // The third and fourth values surface in different places: 1300 as the pulse on output 14, 400
    // as param4 of the command passed on to the other camera.
    camera->configure(0, 0, 1300, 400, 0, 0, 0);
    dive.run(100ms);
    EXPECT_NEAR(dive.board().pwm_us(13), 2000, 2);
    EXPECT_NEAR(dive.board().pwm_us(14), 1300, 2);
    EXPECT_EQ(component.take<mavlink_command_long_t>().at(0).param4, 400);
    dive.run(250ms);
    EXPECT_NEAR(dive.board().pwm_us(13), 1000, 2);
}

TEST_F(CameraTrigger, HoldsTheRelayForFiveSecondsAtMost)
{
    // Asks for 6 s. Still on after 5 s and off 200 ms later, the relay shows the limit and not the
    // setting at work.
    fit({.trigger_type = QX_Camera::TriggerType::RELAY, .trigger_duration_ds = 60});
    dive.command(DO_AUX_FUNCTION, {CAMERA_TRIGGER, HIGH});
    dive.run(5s);
    EXPECT_GT(dive.board().pwm_us(15), 0);
    dive.run(200ms);
    EXPECT_EQ(dive.board().pwm_us(15), 0);
}

TEST_F(CameraTrigger, CountsFeedbackByInterrupt)
{
    expect_feedback_from_pin(true);
}

TEST_F(CameraTrigger, CountsFeedbackByPolling)
{
    expect_feedback_from_pin(false);
}

TEST_F(CameraTrigger, WorksAGoProByWhatItsHeartbeatSays)
{
    struct Case {
        mavlink_gopro_heartbeat_t heartbeat; ///< status, mode and flags
        float function;
        const char* text;
        Bytes request; ///< command and value
    };
    const Case cases[] = {
        {{1, 1, 0}, CAMERA_TRIGGER, "GoPro Not Available", {}},
        {{2, 1, 0}, CAMERA_TRIGGER, "GoPro Photo Trigger", {2, 1}},
        {{7, 9, 0}, CAMERA_TRIGGER, "GoPro Photo Trigger", {2, 1}},
        {{2, 255, 0}, CAMERA_TRIGGER, "GoPro Unsupported Capture Mode", {}},
        {{2, 0, 0}, CAMERA_TRIGGER, "GoPro Recording Start", {2, 1}},
        {{2, 0, 1}, CAMERA_TRIGGER, "GoPro Recording Stop", {2, 0}},
        {{2, 0, 1}, CAMERA_MODE_TOGGLE, "GoPro recording, can't change modes", {}},
        {{2, 0, 0}, CAMERA_MODE_TOGGLE, "GoPro changing to mode photo", {1, 1}},
        {{2, 2, 0}, CAMERA_MODE_TOGGLE, "GoPro changing to mode video", {1, 0}},
    };
    fit({.trigger_type = QX_Camera::TriggerType::GOPRO});
    for (const Case& c : cases) {
        component.send(c.heartbeat);
        dive.run(100ms);
        // Clears the texts of the row before, as several rows expect the same one.
        dive.forget();
        dive.command(DO_AUX_FUNCTION, {c.function, HIGH});
        dive.run(100ms);
        EXPECT_TRUE(dive.heard(c.text)) << c.text;
        Bytes requested;
        for (const auto& request : component.take<mavlink_gopro_set_request_t>()) {
            // All requests are strung together as pairs of command and value, so a surplus request
            // fails the comparison as surely as a wrong one.
            requested.insert(requested.end(), {request.cmd_id, request.value[0]});
        }
        EXPECT_EQ(requested, c.request) << c.text;
    }

    // The same system but another component. The last row left the camera in mode 2; had this
    // heartbeat's mode 1 been believed, the trigger would answer with a photo.
    MavlinkPeer impostor{serial(2), 1, 100};
    impostor.send(mavlink_gopro_heartbeat_t{.status = 2, .capture_mode = 1});
    dive.run(100ms);
    dive.forget();
    dive.command(DO_AUX_FUNCTION, {CAMERA_TRIGGER, HIGH});
    dive.run(100ms);
    EXPECT_TRUE(dive.heard("GoPro Unsupported Capture Mode")) << "the camera is still in burst mode";
    EXPECT_TRUE(component.take<mavlink_gopro_set_request_t>().empty());
}

} // namespace
} // namespace test
