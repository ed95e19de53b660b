/*
 * Drives the camera mount through a simulated dive and checks what reaches the servos, the serial
 * gimbal protocols or the MAVLink gimbals. A test sets parameters in a Dive, sends a command or
 * feeds bytes to a port, lets simulated time run, and then reads pulse widths, sent frames or the
 * mount's status. Servo pulses are turned back into degrees so that expectations can be written as
 * angles. The serial gimbals are played by hand-built frames, while SoloGimbalPeer closes the
 * loop: it hooks into every pass of the dive, obeys the demanded rates and reports its own motion.
 * Nothing moves until the dive runs, so a check made straight after a bare send would see the old
 * state.
 */
#include "accessories/mount/mount.h"
#include "core/bytes/byte_reader.h"
#include "mavlink/enums/mav_type.h"
#include "mavlink/messages/command_int.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/gimbal_control.h"
#include "mavlink/messages/gimbal_report.h"
#include "mavlink/messages/global_position_int.h"
#include "mavlink/messages/heartbeat.h"
#include "mavlink/messages/mount_configure.h"
#include "mavlink/messages/mount_control.h"
#include "mavlink/messages/mount_status.h"
#include "mavlink/messages/param_request_list.h"
#include "mavlink/messages/param_set.h"
#include "mavlink/messages/param_value.h"
#include "mavlink/messages/rc_channels_override.h"
#include "tests/support/dive.h"
#include "tests/support/mavlink_peer.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>

namespace test {
namespace {

// Button masks, one bit for each button: pressing two at once would be the OR of both values.
constexpr uint16_t CENTRE_CAMERA = 1 << 7, TILT_UP = 1 << 9, TILT_DOWN = 1 << 10;
constexpr uint16_t DO_AUX_FUNCTION = 218;
// MAVLink gimbals sit on port 2 and those with a serial protocol of their own on port 5. GIMBAL is
// the component id that the simulated Solo gimbal sends from.
constexpr uint8_t MAVLINK_PORT = 2, GIMBAL_PORT = 5, GIMBAL = 154;

/// A servo that spans 90 degrees from 1100 to 1900.
double servo_deg(Dive& dive, unsigned output)
{
    // 800 us cover the 90 degrees around a centre of 1500, so 1700 us reads as 22.5 degrees and
    // 1100 us as -45. The tests change the mount's angle limits for pan, and there this scale no
    // longer gives the true angle.
    return (dive.board().pwm_us(output) - 1500) * 90 / 800;
}

/// The tilt servo is mounted the other way round.
double tilt_deg(Dive& dive)
{
    // A positive tilt therefore shortens the pulse on output 16: 1100 us is 45 degrees up.
    return -servo_deg(dive, 16);
}

// Returns after 100 ms of simulated time, so that the outputs have followed by the time the caller
// reads them. It also puts the mount into MAVLink targeting, whatever its mode was.
void point(Dive& dive, float roll_deg, float tilt_deg, float pan_deg)
{
    // The command takes tilt before roll, unlike the arguments here, and in hundredths of a
    // degree: a tilt of -20 goes out as -2000.
    EXPECT_EQ(dive.command(MAV_CMD_DO_MOUNT_CONTROL,
                           {tilt_deg * 100, roll_deg * 100, pan_deg * 100, 0, 0, 0, MAV_MOUNT_MODE_MAVLINK_TARGETING}),
              MAV_RESULT_ACCEPTED);
    dive.run(100ms);
}

// The three flags choose which axes are stabilised, 1 for on. They default to 0, so a call that
// gives just a mode also switches stabilisation off.
void configure(Dive& dive, MAV_MOUNT_MODE mode, float roll = 0, float tilt = 0, float pan = 0)
{
    EXPECT_EQ(dive.command(MAV_CMD_DO_MOUNT_CONFIGURE, {float(mode), roll, tilt, pan}), MAV_RESULT_ACCEPTED);
    dive.run(100ms);
}

mavlink_mount_status_t status(Dive& dive)
{
    // The interval is in microseconds, which asks for a status ten times a second; waiting for the
    // next one then gives a current report instead of an earlier one.
    dive.command(MAV_CMD_SET_MESSAGE_INTERVAL, {mavlink_mount_status_t::ID, 100'000});
    return dive.next<mavlink_mount_status_t>();
}

/// Turns the hull about its own axes for a second, and holds it there.
void turn_hull(Dive& dive, const sim::Vector& angles_deg)
{
    // The angles are used as rates per second, and the turn lasts exactly one second, so 25 means
    // 25 degrees. The second without rotation lets the mount and the estimator catch up.
    dive.hull().turn_by_hand(angles_deg * sim::RADIANS_PER_DEGREE);
    dive.run(1s);
    dive.hull().turn_by_hand({});
    dive.run(1s);
}

// With these functions output 14 carries roll and output 15 pan. Output 13 goes to 1900 us while
// the mount is in use and to 1100 us when it is retracted. Tilt stays on output 16 without a
// setting here.
const Settings THREE_SERVOS = {{"SERVO13_FUNCTION", 9}, {"SERVO14_FUNCTION", 8}, {"SERVO15_FUNCTION", 6}};

TEST(ServoMount, TiltsByTheButtonsAtHalfARadianASecondWithinItsLimits)
{
    Dive dive;
    dive.sticks.buttons = TILT_UP;
    dive.run(1s);
    // Half a radian is 28.6 degrees, reached after one second of holding the button.
    EXPECT_NEAR(tilt_deg(dive), 28.6, 2);

    // The target stops at the limit too, so the way back starts at once.
    dive.run(3s);
    // Another three seconds would take an unlimited target to about 115 degrees, and a second of
    // tilting down would still leave it beyond the limit. Stopped at 45, it comes back to 16.4.
    dive.sticks.buttons = TILT_DOWN;
    dive.run(1s);
    EXPECT_NEAR(tilt_deg(dive), 45 - 28.6, 2.5);

    dive.sticks.buttons = 0;
    dive.press(CENTRE_CAMERA);
    EXPECT_NEAR(tilt_deg(dive), 0, 0.5);
}

TEST(ServoMount, TakesAnInputAsAnAngleOnceItHasAPulse)
{
    // The joystick speed of 0 makes the input an angle instead of a rate. Before channel 14 has
    // had a pulse the servo has to stay centred, not run to the end that a reading of zero would
    // mean.
    Dive dive({{"MNT_JSTICK_SPD", 0}, {"MNT_RC_IN_ROLL", 14}, {"SERVO14_FUNCTION", 8}});
    EXPECT_NEAR(servo_deg(dive, 14), 0, 0.5);
    dive.send(mavlink_rc_channels_override_t{.target_system = 1, .chan14_raw = 1700});
    dive.run(200ms);
    // An input of 1700 is halfway from the centre to the top of its range, hence half of the 45
    // degrees.
    EXPECT_NEAR(servo_deg(dive, 14), 22.5, 0.5);
}

TEST(ServoMount, ObeysCommandsMessagesAndTheRetractSwitch)
{
    Settings settings = THREE_SERVOS;
    // The retracted and the neutral tilt get different values, so that each of the two positions
    // can be told apart from the other and from the centre.
    settings.insert(settings.end(), {{"MNT_RETRACT_Y", -40}, {"MNT_NEUTRAL_Y", 5}});
    Dive dive(settings);
    point(dive, 10, -20, 30);
    EXPECT_NEAR(servo_deg(dive, 14), 10, 0.5);
    EXPECT_NEAR(tilt_deg(dive), -20, 0.5);
    EXPECT_NEAR(servo_deg(dive, 15), 30, 0.5);
    EXPECT_NEAR(dive.board().pwm_us(13), 1900, 2);

    // 60 degrees is beyond the limit of 45. The servo stops at 45, but the request is kept as it
    // came.
    dive.send(mavlink_mount_control_t{.target_system = 1, .input_a = 6000});
    dive.run(100ms);
    EXPECT_NEAR(tilt_deg(dive), 45, 0.5);
    EXPECT_NEAR(status(dive).pointing_a, 6000, 1) << "the status tells the angle before its limits";

    dive.send(mavlink_mount_configure_t{.target_system = 1, .mount_mode = MAV_MOUNT_MODE_NEUTRAL});
    dive.run(100ms);
    EXPECT_NEAR(tilt_deg(dive), 5, 0.5);

    // Position 2 of the switch retracts the mount, and position 0 hands it back to the pilot's
    // inputs rather than to the mode it had before.
    dive.command(DO_AUX_FUNCTION, {27, 2});
    dive.run(100ms);
    EXPECT_NEAR(tilt_deg(dive), -40, 0.5);
    EXPECT_NEAR(dive.board().pwm_us(13), 1100, 2);
    dive.command(DO_AUX_FUNCTION, {27, 0});
    EXPECT_EQ(QX::mount()->get_mode(), MAV_MOUNT_MODE_RC_TARGETING);
}

TEST(ServoMount, KeepsItsAimWhenGivenAnglesThatAreNotNumbers)
{
    Dive dive(THREE_SERVOS);
    point(dive, 10, -20, 30);
    for (const float bad : {NAN, INFINITY}) {
        // One bad angle has to void the whole request: the zeros beside it are usable numbers, yet
        // roll and tilt must stay at 10 and -20 as well.
        QX::mount()->set_angle_targets(0, 0, bad, 0); // as a damaged stored DO_MOUNT_CONTROL would
        dive.run(1s);
        EXPECT_NEAR(servo_deg(dive, 14), 10, 0.5);
        EXPECT_NEAR(tilt_deg(dive), -20, 0.5);
        EXPECT_NEAR(servo_deg(dive, 15), 30, 0.5);
    }
}

// An angle is first brought within the travel by whole turns. If it still lies outside, the nearer
// end is taken, measured around the circle.
TEST(ServoMount, WrapsAnglesOntoItsTravel)
{
    struct Case {
        float min_deg, max_deg, angle_deg, pulse_us;
    };
    Dive dive(THREE_SERVOS);
    // With limits of -45 and 45, 190 is the same as -170, which is 125 degrees from the lower end
    // and 145 from the upper, so 1100 us. With 135 to 225, -157.5 becomes 202.5, three quarters of
    // the travel: 1100 + 600 = 1700 us.
    for (const Case& c : {Case{-45, 45, 190, 1100},
                          {-45, 45, 360, 1500},
                          {-180, 180, 270, 1300},
                          {0, 180, 180, 1900},
                          {135, 225, -157.5, 1700},
                          {135, 225, -90, 1900},
                          {135, 225, 90, 1100},
                          {-45, 45, 1e30, -1}}) {
        dive.set_param("MNT_ANGMIN_PAN", c.min_deg * 100);
        dive.set_param("MNT_ANGMAX_PAN", c.max_deg * 100);
        point(dive, 0, 0, c.angle_deg);
        // At 1e30 a float no longer resolves single degrees, so no particular position can be
        // expected. The test accepts the whole servo range, 1500 give or take 400 plus the usual
        // 3, and thereby checks that the wrapping ends at all.
        const bool anywhere = c.pulse_us < 0;
        EXPECT_NEAR(dive.board().pwm_us(15), anywhere ? 1500 : c.pulse_us, anywhere ? 403 : 3) << c.angle_deg;
    }
}

TEST(ServoMount, StabilisesAgainstTheHull)
{
    Settings settings = THREE_SERVOS;
    settings.insert(settings.end(), {{"MNT_LEAD_PTCH", 0.5f}, {"MNT_LEAD_RLL", 0.25f}});
    Dive dive(settings);
    point(dive, 0, -10, 0);
    // Pan is left unstabilised at first, so roll and tilt each simply oppose the hull's own angle.
    configure(dive, MAV_MOUNT_MODE_MAVLINK_TARGETING, 1, 1, 0);

    // A lead of 0.5 s at 10 degrees a second adds 5 degrees to the correction. With the hull at
    // about 10 degrees the tilt goes to about -25, still inside its limits.
    dive.hull().turn_by_hand({0, 10 * sim::RADIANS_PER_DEGREE, 0});
    dive.run(1s);
    EXPECT_NEAR(tilt_deg(dive), -10 - dive.hull().pitch_deg() - 5, 1) << "half a second ahead";
    // This replaces the pitching, so the tilt loses its lead while roll gains one: 0.25 s at 20
    // degrees a second is again 5 degrees.
    dive.hull().turn_by_hand({20 * sim::RADIANS_PER_DEGREE, 0, 0});
    dive.run(1s);
    EXPECT_NEAR(tilt_deg(dive), -10 - dive.hull().pitch_deg(), 1);
    EXPECT_NEAR(servo_deg(dive, 14), -dive.hull().roll_deg() - 5, 1);

    // With all three axes, the camera's attitude in the water is the target.
    turn_hull(dive, {0, 0, 25});
    configure(dive, MAV_MOUNT_MODE_MAVLINK_TARGETING, 1, 1, 1);
    // The joints are applied from the hull outwards: pan, then tilt, then roll. Each turns about
    // the axes left by the one before, and with the hull pitched, rolled and turned at once
    // another order would give another attitude.
    sim::Attitude camera = dive.hull().attitude();
    camera.turn({0, 0, servo_deg(dive, 15) * sim::RADIANS_PER_DEGREE});
    camera.turn({0, tilt_deg(dive) * sim::RADIANS_PER_DEGREE, 0});
    camera.turn({servo_deg(dive, 14) * sim::RADIANS_PER_DEGREE, 0, 0});
    EXPECT_NEAR(camera.roll_deg(), 0, 1.5);
    EXPECT_NEAR(camera.pitch_deg(), -10, 1.5);
    EXPECT_NEAR(camera.yaw_deg(), 0, 3);
}

TEST(ServoMount, LooksAtAPlaceOrAtAnotherSystem)
{
    Dive dive(THREE_SERVOS, {.gnss = true});
    turn_hull(dive, {0, 0, 20});

    // 100 m north, 100 m east and 50 m down.
    constexpr int32_t LAT = 500'000'000 + 8983, LNG = 13975;
    dive.send(mavlink_command_int_t{.target_system = 1,
                                    .target_component = 1,
                                    .frame = 3,
                                    .command = MAV_CMD_DO_SET_ROI,
                                    .x = LAT,
                                    .y = LNG,
                                    .z = -50});
    dive.run(200ms);
    // The horizontal distance is 141 m, and 50 m down over 141 m is 19.5 degrees.
    EXPECT_NEAR(tilt_deg(dive), -19.5, 1);
    // The place bears 45 degrees and the hull already heads 20, so the pan makes up the remaining
    // 25.
    EXPECT_NEAR(servo_deg(dive, 15), 45 - 20, 3);

    dive.command(MAV_CMD_DO_SET_ROI_SYSID, {7});
    // Altitude is in millimetres: 50 m up and 100 m north, which is 26.6 degrees of tilt at a
    // bearing of 0.
    const mavlink_global_position_int_t above{.lat = LAT, .lon = 0, .alt = 50'000};
    dive.send(above, 8, 1);
    // A latitude of 91 degrees does not exist, so this report is dropped although it comes from
    // the followed system 7. The good one before it came from system 8.
    dive.send(mavlink_global_position_int_t{.lat = 910'000'000}, 7, 1);
    dive.run(200ms);
    EXPECT_NEAR(tilt_deg(dive), -19.5, 1) << "neither position is that of the followed system";
    dive.send(above, 7, 1);
    dive.run(200ms);
    EXPECT_NEAR(tilt_deg(dive), 26.6, 1);
    EXPECT_NEAR(servo_deg(dive, 15), -20, 3);
}

TEST(Mount, ADefaultsFileCanTurnItOff)
{
    Dive dive({{"MNT_TYPE", 0}}, {.wait_for_estimator = false});
    EXPECT_EQ(dive.command(MAV_CMD_DO_MOUNT_CONTROL), MAV_RESULT_FAILED);
    // Without a mount the tilt output gives no pulse at all, rather than a centred one.
    EXPECT_EQ(dive.board().pwm_us(16), 0);
}

// Start mark, command, body length, header checksum, body and body checksum. Both checksums are
// sums modulo 256: for 'V' with one byte of body the header's is 0x56 + 1 = 0x57.
Bytes alexmos_frame(uint8_t command, const Bytes& body)
{
    Bytes frame = body;
    frame.insert(frame.begin(), {'>', command, uint8_t(body.size()), uint8_t(command + body.size())});
    // The sum runs over the body alone, since the header has its own; an empty body gives 0.
    frame.push_back(uint8_t(std::accumulate(body.begin(), body.end(), 0)));
    return frame;
}

TEST(AlexmosMount, IsQuestionedAndPointed)
{
    Dive dive({{"MNT_TYPE", 3}, {"SERIAL5_PROTOCOL", 7}}, {.wait_for_estimator = false});
    MemoryPort& port = serial(GIMBAL_PORT);
    EXPECT_EQ(port.take_sent(), (Bytes{'>', 'V', 1, 0x57, 1, 1, '>', 'R', 1, 0x53, 0, 0}));

    point(dive, 0, -10, 0);
    // The angle 0xFE39 is -455, in units of 360/16384 of a degree: -10 degrees. It stands low byte
    // first, as 0x39, 0xFE. The body sums to 0x418, which leaves 0x18 as the last byte.
    const Bytes control = {0x3E, 0x43, 0x0D, 0x50, 2, 0xF5, 0, 0, 0, 0xF5, 0, 0x39, 0xFE, 0xF5, 0, 0, 0, 0x18};
    // Just the tail is compared, 4 + 13 + 1 bytes, because other frames may have been sent before
    // this one.
    EXPECT_EQ(Bytes(port.sent().end() - 18, port.sent().end()), control);

    // Had this frame been taken, all its angles would read 0x0101, about 5.6 degrees, and
    // overwrite the good ones fed before it.
    Bytes damaged = alexmos_frame('I', Bytes(18, 1));
    damaged.back()++;
    port.feed(alexmos_frame('C', {}));
    // The longest body that one length byte can tell, made of start marks: the reader has to count
    // through it and not begin a new frame inside.
    port.feed(alexmos_frame('R', Bytes(255, '>')));
    port.feed(alexmos_frame('V', {30, 0, 0, 0, 1, 0}));
    // In the same units 0x1000 is 90 degrees, 0xF800 is -45 and 0x0400 is 22.5. The status gives
    // the second angle first, and the 22.5 as 2200, in whole degrees.
    port.feed(alexmos_frame('I', {0, 0x10, 0, 0, 0, 0, 0, 0xF8, 0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0}));
    port.feed(damaged);
    // Its checksums are right but the body is too short for angles, so the earlier ones must stay.
    port.feed(alexmos_frame('I', {1, 1}));
    dive.run(100ms);
    EXPECT_TRUE(QX::mount()->has_pan_control());
    const auto report = status(dive);
    EXPECT_EQ(std::tuple(report.pointing_a, report.pointing_b, report.pointing_c), std::tuple(-4500, 9000, 2200));
}

TEST(Storm32Mount, IsFoundOnALinkAndCommanded)
{
    Dive dive({{"MNT_TYPE", 4}});
    MavlinkPeer gimbal(serial(MAVLINK_PORT), 71, 67);
    gimbal.send(mavlink_heartbeat_t{.type = MAV_TYPE_GIMBAL});
    dive.run(100ms);
    point(dive, 5, -20, 30);
    const auto command = gimbal.take<mavlink_command_long_t>().back();
    // The command goes to the ids the heartbeat came from. It is a mount control in MAVLink
    // targeting, with degrees in its parameters, and with tilt and pan negated while roll keeps
    // its sign.
    EXPECT_EQ(std::tuple(command.target_system, command.target_component, command.command, command.param7),
              std::tuple(71, 67, 205, 2));
    EXPECT_NEAR(command.param1, 20, 1e-3);
    EXPECT_NEAR(command.param2, 5, 1e-3);
    EXPECT_NEAR(command.param3, -30, 1e-3);

    configure(dive, MAV_MOUNT_MODE_NEUTRAL);
    gimbal.take_frames();
    dive.run(3500ms);
    // One command a second makes three in 3.5 s. The frames were emptied just before, so the one
    // sent on the change of mode does not count.
    EXPECT_EQ(gimbal.take<mavlink_command_long_t>().size(), 3u) << "fixed angles are only repeated";
}

TEST(Storm32Mount, IsNotLookedForAfterAMinute)
{
    Dive dive({{"MNT_TYPE", 4}});
    // Starting the dive has already used some of the minute, so this runs just the remainder, up
    // to 61 s on the clock. The heartbeat that follows would have been enough earlier.
    dive.run(61s - now());
    MavlinkPeer gimbal(serial(MAVLINK_PORT), 71, 67);
    gimbal.send(mavlink_heartbeat_t{.type = MAV_TYPE_GIMBAL});
    dive.run(2s);
    EXPECT_TRUE(gimbal.take<mavlink_command_long_t>().empty());
}

// CRC-16/MCRF4XX: it starts from 0xFFFF, takes the lowest bit first with the reversed polynomial
// 0x8408, and has no final inversion. The text "123456789" gives 0x6F91, and no data gives 0xFFFF.
uint16_t mcrf4xx(std::span<const uint8_t> data)
{
    uint16_t crc = 0xFFFF;
    for (const uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc >> 1) ^ (crc & 1 ? 0x8408 : 0);
        }
    }
    return crc;
}

/// An acknowledgement, and then the data.
Bytes storm32_answer(uint8_t pitch, uint8_t roll, uint8_t yaw, uint16_t crc_error = 0)
{
    Bytes data(64);
    // Each angle is two bytes wide with the low byte first; the high bytes stay zero, so values up
    // to 255 can be given.
    std::tie(data[32], data[34], data[36]) = std::tuple(pitch, roll, yaw);
    // The checksum has to be taken before the frame grows around the data, as it covers the 64
    // bytes alone. A crc_error flips its bits: 0x100 spoils the high byte.
    const uint16_t crc = mcrf4xx(data) ^ crc_error;
    data.insert(data.end(), {uint8_t(crc), uint8_t(crc >> 8), 'o'});
    data.insert(data.begin(), 6, 0xFB);
    return data;
}

TEST(Storm32SerialMount, TakesTurnsAndRecoversFromALostReply)
{
    Dive dive({{"MNT_TYPE", 5}, {"SERIAL5_PROTOCOL", 8}}, {.wait_for_estimator = false});
    MemoryPort& port = serial(GIMBAL_PORT);
    const auto asked = [&] { return !port.sent().empty(); };
    point(dive, 5, -20, 30);
    port.take_sent();
    // Nobody answers, so the mount has to keep quiet for a while instead of talking over a late
    // reply, and then must give the exchange up and send again.
    dive.run(1500ms);
    EXPECT_FALSE(asked()) << "the first exchange is still open";
    ASSERT_TRUE(dive.run_until(asked, 1s));

    const Bytes sent = port.take_sent();
    ByteReader in(sent);
    // A start byte, the length of 14 and the command byte. The 14 bytes are three floats and a
    // 16-bit word.
    EXPECT_EQ(in.u24_be(), 0xFA0E11u);
    for (const float expected_deg : {20, 5, -30}) {
        EXPECT_NEAR(in.f32_le(), expected_deg, 1e-3);
    }
    EXPECT_EQ(in.u16_le(), 0);
    // Skips the start byte and covers length, command and the 14 bytes, 16 in all.
    EXPECT_EQ(in.u16_le(), mcrf4xx(std::span(sent).subspan(1, 16)));
    EXPECT_EQ(in.u8(), 'd');

    // The damaged answer comes second, so its 1, 2, 3 would replace the good angles if it were
    // believed. Either answer ends the exchange, and the next request follows within 30 ms.
    for (const Bytes& answer : {storm32_answer(11, 22, 33), storm32_answer(1, 2, 3, 0x100)}) {
        port.feed(answer);
        EXPECT_TRUE(dive.run_until(asked, 30ms));
        port.take_sent();
    }
    const auto report = status(dive);
    EXPECT_EQ(std::tuple(report.pointing_a, report.pointing_b, report.pointing_c), std::tuple(11, 22, 33));
}

/// A camera platform on three joints. Its rate loop makes its gyros, bias and all, read what is demanded.
class SoloGimbalPeer {
public:
    explicit SoloGimbalPeer(Dive& dive) : _dive(dive), _last_step(now())
    {
        for (const char* group : {"GMB_OFF_ACC_", "GMB_GN_ACC_", "GMB_OFF_GYRO_", "GMB_OFF_JNT_"}) {
            for (const char* axis : {"X", "Y", "Z"}) {
                // emplace leaves a name that is already there alone, so the three offsets preset
                // below keep their values.
                parameters.emplace(std::string(group) + axis, 0);
            }
        }
        // The hook holds a pointer to this object, so the peer must stay where it is while the
        // dive runs. A test that sets on_pass itself would stop the gimbal.
        dive.on_pass = [this] { step(); };
    }

    /// Of the camera, in the vehicle's axes: roll, elevation and azimuth.
    sim::Vector joints_rad() const
    {
        const auto in_hull = [&](sim::Vector axis) { return _dive.hull().attitude().to_body(camera.to_earth(axis)); };
        const sim::Vector x = in_hull({1, 0, 0}), y = in_hull({0, 1, 0}), z = in_hull({0, 0, 1});
        // These formulas fit joints that turn azimuth first, then roll, then elevation. With a
        // level hull and the camera 40 degrees down, x.z is 0.64 and z.z 0.77, which gives an
        // elevation of -40 degrees.
        return {std::asin(y.z), std::atan2(-x.z, z.z), std::atan2(-y.x, y.y)};
    }

    sim::Attitude camera;
    // The greatest demand since the start, so one check at the end of a test covers the whole run.
    double fastest_demand_rads = 0;
    int demands = 0;
    std::map<std::string, float> parameters = {
        {"GMB_K_RATE", 2},         {"GMB_POS_HOLD", 0},       {"GMB_MAX_TORQUE", 0},
        {"GMB_SND_TORQUE", 0},     {"GMB_SYSID", 0},          {"GMB_FLASH", 0},
        {"GMB_OFF_GYRO_X", 0.05f}, {"GMB_OFF_JNT_Z", 0.125f}, {"GMB_OFF_ACC_X", 0.5f},
    };

private:
    /// The calibrated part, and one that the vehicle has to estimate.
    static constexpr sim::Vector GYRO_BIAS_RADS = sim::Vector{0.05, 0, 0} + sim::Vector{0.01, -0.02, 0.015};

    void step()
    {
        const double dt_s = std::chrono::duration<double>(now() - _last_step).count();
        // Passes closer together than this are skipped, and their time is counted in the next
        // step, which makes for about a hundred reports a second.
        if (dt_s < 0.0099) {
            return;
        }
        _last_step = now();
        for (const mavlink_message_t& frame : _link.take_frames()) {
            obey(frame);
        }
        const bool holding = demands == 0 || parameters["GMB_POS_HOLD"] != 0;
        // The loop makes the biased gyro read the demand, so the true rate is the demand less the
        // bias. A vehicle that demands zero sees the camera drift.
        const sim::Vector rate = holding ? sim::Vector{} : _demand_rads - GYRO_BIAS_RADS;
        camera.turn(rate * dt_s);

        const sim::Vector turn = (rate + GYRO_BIAS_RADS) * dt_s;
        // At rest an accelerometer reads the reaction to gravity, upwards. The 0.5 here and the
        // 0.125 on the azimuth joint below match the stored offsets, so the vehicle has to
        // subtract them.
        const sim::Vector push = (camera.to_body({0, 0, -sim::GRAVITY_MSS}) + sim::Vector{0.5, 0, 0}) * dt_s;
        const sim::Vector joints = joints_rad();
        _link.send(mavlink_gimbal_report_t{uint8_t(parameters["GMB_SYSID"]), 0, float(dt_s), float(turn.x),
                                           float(turn.y), float(turn.z), float(push.x), float(push.y), float(push.z),
                                           float(joints.x), float(joints.y), float(joints.z + 0.125)});
    }

    void obey(const mavlink_message_t& frame)
    {
        if (frame.msgid == mavlink_gimbal_control_t::ID) {
            const auto control = mavlink::decode<mavlink_gimbal_control_t>(frame);
            _demand_rads = {control.demanded_rate_x, control.demanded_rate_y, control.demanded_rate_z};
            fastest_demand_rads = std::max(fastest_demand_rads, _demand_rads.length());
            demands++;
        } else if (frame.msgid == mavlink_param_set_t::ID) {
            const auto set = mavlink::decode<mavlink_param_set_t>(frame);
            const std::string name = mavlink::terminated(set.param_id).data();
            // Throws on a name that is not in the table, so a parameter this model does not know
            // cannot pass unnoticed. The new value is then told back, as the reply to a set.
            parameters.at(name) = set.param_value;
            tell(name);
        } else if (frame.msgid == mavlink_param_request_list_t::ID) {
            for (const auto& parameter : parameters) {
                tell(parameter.first);
            }
        }
    }

    void tell(const std::string& name)
    {
        mavlink_param_value_t value{.param_value = parameters[name]};
        mavlink::set_text(value.param_id, name.c_str());
        _link.send(value);
    }

    Dive& _dive;
    MavlinkPeer _link{serial(MAVLINK_PORT), 1, GIMBAL};
    Duration _last_step;
    sim::Vector _demand_rads;
};

TEST(SoloGimbalMount, HoldsTheCameraOnTargetDespiteAGyroBias)
{
    // The mount's log entries are read further down while the vehicle is still disarmed, which
    // needs this setting.
    Dive dive({{"MNT_TYPE", 2}, {"LOG_DISARMED", 1}});
    dive.hull().set_held(true);
    SoloGimbalPeer gimbal(dive);
    dive.run(14s);
    EXPECT_EQ(gimbal.demands, 0);
    EXPECT_EQ(gimbal.parameters["GMB_POS_HOLD"], 1);
    EXPECT_EQ(gimbal.parameters["GMB_MAX_TORQUE"], 5000);
    ASSERT_TRUE(dive.run_until([&] { return gimbal.demands > 0; }));

    point(dive, 0, -40, 0);
    // A bias of 0.02 rad/s, left to add up for a minute, would come to 1.2 rad. Staying within
    // half a degree shows that it has been estimated.
    dive.run(60s);
    EXPECT_NEAR(gimbal.camera.pitch_deg(), -40, 0.5);
    EXPECT_NEAR(gimbal.camera.roll_deg(), 0, 0.5);
    EXPECT_NEAR(gimbal.camera.yaw_deg(), 0, 1);
    EXPECT_NEAR(status(dive).pointing_a, -4000, 2);
    EXPECT_NEAR(dive.log().last("GMB2")["ey"], -40 * sim::RADIANS_PER_DEGREE, 0.01);

    // The camera keeps its tilt and follows the heading.
    turn_hull(dive, {0, 0, 60});
    turn_hull(dive, {0, 20, 0});
    dive.run(3s);
    EXPECT_NEAR(gimbal.camera.pitch_deg(), -40, 1);
    EXPECT_NEAR(gimbal.camera.yaw_deg(), 60, 2);

    // It cannot look up, nor roll beyond 30 degrees.
    point(dive, 45, 10, 0);
    dive.run(5s);
    EXPECT_NEAR(gimbal.camera.pitch_deg(), 0, 1);
    EXPECT_NEAR(gimbal.camera.roll_deg(), 30, 1);

    configure(dive, MAV_MOUNT_MODE_RETRACT);
    dive.run(5s);
    // Undoes the 20 degrees of pitch. The simulated camera does not move with the hull by itself,
    // so its joints stay near zero only if the demanded rates follow the turning body.
    dive.hull().turn_by_hand({0, -0.35, 0});
    dive.run(1s);
    EXPECT_LT(gimbal.joints_rad().length(), 0.02) << "locked to the moving body";
    dive.hull().turn_by_hand({});

    // A target that has moved meanwhile is fed forward in one step, which the rate limit catches.
    QX::mount()->set_angle_targets(0, -80, 0);
    QX::mount()->set_mode(MAV_MOUNT_MODE_RETRACT);
    dive.run(2s);
    QX::mount()->set_mode(MAV_MOUNT_MODE_MAVLINK_TARGETING);
    dive.run(100ms);
    EXPECT_NEAR(gimbal.fastest_demand_rads, 400 * sim::RADIANS_PER_DEGREE, 1e-3);

    dive.arm();
    EXPECT_EQ(gimbal.parameters["GMB_MAX_TORQUE"], 0);
}

TEST(SoloGimbalMount, StaysIdleWithoutAGain)
{
    Dive dive({{"MNT_TYPE", 2}});
    SoloGimbalPeer gimbal(dive);
    // Set before the first pass, so the vehicle reads 0 from the start.
    gimbal.parameters["GMB_K_RATE"] = 0;
    dive.run(40s);
    EXPECT_EQ(status(dive).pointing_a, 0) << "it is aligned";
    EXPECT_EQ(gimbal.demands, 0);
}

TEST(SoloGimbalMount, AnImpostorOrAnUnusableReportChangesNothing)
{
    Dive dive({{"MNT_TYPE", 2}}, {.wait_for_estimator = false});
    dive.send(mavlink_gimbal_report_t{.target_system = 1, .delta_time = 0.01f});
    for (const float dt_s : {0.0f, -1.0f, NAN, INFINITY}) {
        dive.send(mavlink_gimbal_report_t{.target_system = 1, .delta_time = dt_s}, 1, GIMBAL);
    }
    dive.send(mavlink_gimbal_report_t{.target_system = 1, .delta_time = 0.01f, .joint_az = NAN}, 1, GIMBAL);
    dive.run(100ms);
    EXPECT_TRUE(dive.received<mavlink_param_set_t>().empty());

    // The same report with usable numbers from the right component sets off the parameter writes
    // at once, so the silence before was due to the contents or the sender.
    dive.send(mavlink_gimbal_report_t{.target_system = 1, .delta_time = 0.01f}, 1, GIMBAL);
    EXPECT_EQ(dive.next<mavlink_param_set_t>().target_component, GIMBAL);
}

} // namespace
} // namespace test
