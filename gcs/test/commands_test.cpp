// Commands, and the reports whose rules need no more than a bench. tests/scenarios/telemetry_test.cpp has the rest.

#include "core/internal_error/internal_error.h"
#include "gcs/test/bench.h"
#include "mavlink/messages/autopilot_version.h"
#include "mavlink/messages/battery_status.h"
#include "mavlink/messages/command_int.h"
#include "mavlink/messages/message_interval.h"
#include "mavlink/messages/rc_channels_override.h"
#include "mavlink/messages/set_mode.h"
#include "sensors/positioning/battery/battery.h"
#include "tests/support/pins.h"
#include "tests/support/platform.h"
#include "vehicle/arming/arming.h"
#include "vehicle/rc/rc.h"
#include "vehicle/vehicle.h"

#include <cmath>

namespace test {
namespace {

using Frame = Location::AltFrame;

// MAVLink's result codes as plain ints, so that they compare directly with what command() returns
// and with the rows of the tables below. REJECTED is the temporary kind, which tells the sender to
// try again.
constexpr int ACCEPTED = 0, REJECTED = 1, DENIED = 2, UNSUPPORTED = 3, FAILED = 4;

/// Has modes 0 to 9, and cannot reboot.
struct TenModeVehicle : QX_Vehicle {
    // A number of 10 or more leaves the mode as it was, and the comparison then fails, because the
    // stored mode is below 10. With mode 2, a request for 50 keeps 2 and returns false.
    bool set_mode(uint8_t wanted, ModeReason) override
    {
        mode = wanted < 10 ? wanted : mode;
        return mode == wanted;
    }
    uint8_t get_mode() const override { return mode; }
    // Notes the request and returns, where a real board would not. The code that asked for the
    // reboot therefore runs on, and the tests can see what it answers afterwards.
    void reboot(bool hold_in_bootloader) override { reboots.push_back(hold_in_bootloader); }

    uint8_t mode = 0;
    std::vector<bool> reboots;
};

// Arming can succeed here only by going past the checks. MAV_CMD_RUN_PREARM_CHECKS is still
// expected to be ACCEPTED, since its answer says that the checks ran and not that they passed.
struct FailingChecks : QX_Arming {
    bool pre_arm_checks(bool) override { return false; }
};

class Commands : public LinkBench {
protected:
    // Members are constructed before the body runs, so the vehicle, the arming and the pilot's
    // channels exist by the time start() opens the links.
    Commands() { start(); }

    TenModeVehicle vehicle;
    FailingChecks arming;
    RC_Channels_Dovra pilot;
};

TEST_F(Commands, AnswerAsTheirParametersAndTheArmedStateRequire)
{
    // Parameters that a row leaves out are zero, and a row without a fourth entry runs disarmed.
    // The rows run in order on one vehicle, so the first one's mode 2 is still in force during the
    // refusals after it.
    const struct {
        uint16_t id;
        std::array<float, 7> param;
        int result;
        bool armed = false;
    } cases[] = {
        {MAV_CMD_DO_SET_MODE, {1, 2}, ACCEPTED},
        {MAV_CMD_DO_SET_MODE, {1, 50}, FAILED},
        {MAV_CMD_DO_SET_MODE, {NAN, 3}, DENIED},
        {MAV_CMD_DO_SET_MODE, {128, 2}, DENIED},
        // No mode and no base mode has a number that is negative, not whole or too large for its byte.
        {MAV_CMD_DO_SET_MODE, {1, -1}, FAILED},
        {MAV_CMD_DO_SET_MODE, {1, 2.5}, FAILED},
        {MAV_CMD_DO_SET_MODE, {1, NAN}, FAILED},
        {MAV_CMD_DO_SET_MODE, {1, 259}, FAILED},
        {MAV_CMD_DO_SET_MODE, {1.5, 3}, DENIED},
        {MAV_CMD_DO_SET_MODE, {257, 3}, DENIED},
        {MAV_CMD_DO_SET_MODE, {128, NAN}, DENIED},
        {MAV_CMD_DO_SET_MODE, {128, -0.5}, DENIED},
        {MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, {2}, UNSUPPORTED},
        {MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, {1}, FAILED, true},
        {MAV_CMD_PREFLIGHT_CALIBRATION, {1}, FAILED, true},
        {MAV_CMD_PREFLIGHT_CALIBRATION, {NAN, NAN, NAN, NAN, 3}, UNSUPPORTED},
        {MAV_CMD_PREFLIGHT_SET_SENSOR_OFFSETS, {3}, FAILED},
        {MAV_CMD_PREFLIGHT_SET_SENSOR_OFFSETS, {2, NAN}, FAILED},
        {MAV_CMD_PREFLIGHT_SET_SENSOR_OFFSETS, {2, 100, 0, 0}, FAILED, true},
        {MAV_CMD_PREFLIGHT_STORAGE, {NAN}, FAILED},
        {MAV_CMD_PREFLIGHT_STORAGE, {2}, FAILED, true},
        {MAV_CMD_RUN_PREARM_CHECKS, {}, ACCEPTED},
        {MAV_CMD_RUN_PREARM_CHECKS, {}, REJECTED, true},
        {MAV_CMD_ACCELCAL_VEHICLE_POS, {1}, FAILED},
        {MAV_CMD_DO_AUX_FUNCTION, {46, 3}, DENIED},
        {MAV_CMD_DO_AUX_FUNCTION, {46, 2}, ACCEPTED},
        {MAV_CMD_DO_AUX_FUNCTION, {1e30, 0}, FAILED},
        // A position that is not one of the three would be cut to LOW.
        {MAV_CMD_DO_AUX_FUNCTION, {46, NAN}, DENIED},
        {MAV_CMD_DO_AUX_FUNCTION, {46, -1e30}, DENIED},
        {MAV_CMD_DO_AUX_FUNCTION, {46, 1.5}, DENIED},
        {MAV_CMD_REQUEST_MESSAGE, {1e30}, FAILED},
        {MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES, {0}, FAILED},
        {MAV_CMD_DO_MOUNT_CONTROL, {}, UNSUPPORTED},
        {MAV_CMD_DO_GRIPPER, {}, FAILED},
        {MAV_CMD_FLASH_BOOTLOADER, {}, FAILED},
        {MAV_CMD_DEBUG_TRAP, {}, DENIED},
        {12345, {}, UNSUPPORTED},
    };
    for (const auto& [id, param, result, armed] : cases) {
        // Set anew for each row, so that an armed row does not leak into the next.
        util().set_soft_armed(armed);
        EXPECT_EQ(command(id, param), result) << id << " with " << param[0] << ", " << param[1];
    }
    // Shows that the refused rows had no effect. Cut to a byte, 259 would have become mode 3, and
    // the rows with 1.5 and 257 also name mode 3. Neither reboot row, one unsupported and one sent
    // while armed, may reach the vehicle.
    EXPECT_EQ(vehicle.mode, 2);
    EXPECT_TRUE(vehicle.reboots.empty());
    EXPECT_EQ(QX::internalerror().errors(), 0u);
}

TEST_F(Commands, ArmPastFailingChecksOnlyWhenForced)
{
    // Each step starts from the state that the one before left. Once forced with 21196, a plain
    // request to arm is accepted because the vehicle is armed already, and the failing checks do
    // not matter. 0.5 and NAN are neither arm nor disarm, so they leave the vehicle armed.
    // Disarming twice is accepted both times.
    const struct {
        float arm, force;
        int result;
        bool armed;
    } steps[] = {{1, NAN, FAILED, false},     {1, 21196, ACCEPTED, true},  {1, 0, ACCEPTED, true},
                 {0.5, 0, UNSUPPORTED, true}, {NAN, 0, UNSUPPORTED, true}, {0, 0, ACCEPTED, false},
                 {0, 0, ACCEPTED, false}};
    for (const auto& [arm, force, result, armed] : steps) {
        EXPECT_EQ(command(MAV_CMD_COMPONENT_ARM_DISARM, {arm, force}), result);
        EXPECT_EQ(arming.is_armed(), armed);
    }
}

TEST_F(Commands, AcknowledgeARebootBeforeItHappensAndInTheLastBytesOfRoom)
{
    // The 12 bytes are a MAVLink 2 header of 10 and a checksum of 2. One full acknowledgement fits
    // exactly, so room that is judged a byte too strictly would lose the answer.
    station.port.limit_tx(12 + mavlink_command_ack_t::LENGTH); // the answer names its sender in its last bytes
    station.send(mavlink_command_long_t{.command = MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, .param1 = 3});
    // Receives without a sending pass. The acknowledgement must be written while the command is
    // being handled, as nothing after a real reboot could send it.
    link.update_receive();
    // A first parameter of 3 asks to stay in the bootloader, which arrives as true; the table in
    // the next test uses 1, the plain reboot.
    EXPECT_EQ(vehicle.reboots, std::vector{true});
    EXPECT_EQ(station.last<mavlink_command_ack_t>().result, ACCEPTED);

    // With base mode 128 the message addresses the PWM safety and not a flight mode, and custom
    // mode 1 leaves the safety on. SET_MODE is a message without a command number, so its
    // acknowledgement carries its message id, 11.
    station.send(mavlink_set_mode_t{.base_mode = 128, .custom_mode = 1});
    link.update_receive();
    EXPECT_EQ(station.last<mavlink_command_ack_t>().command, 11);
    EXPECT_TRUE(pwm().safety_on);
}

TEST_F(Commands, AnswerTheirSenderByName)
{
    // The third row shares its port and system with the first and differs only in the component.
    // An answer addressed to whoever spoke first on that port would pass the first two rows and
    // fail here.
    const struct {
        int port;
        uint8_t sysid, compid;
    } senders[] = {{0, 255, 190}, {1, 42, 196}, {0, 255, 191}};
    for (const auto& [port, sysid, compid] : senders) {
        Station& sender = stations[port];
        sender.forget();
        sender.envelope.sysid = sysid;
        sender.envelope.compid = compid;
        sender.send(
            mavlink_command_long_t{.target_system = 1, .command = MAV_CMD_DO_SET_MODE, .param1 = 1, .param2 = 3});
        // The same unknown number would be refused as a COMMAND_LONG too; sent as a COMMAND_INT,
        // it checks that this path also names the sender.
        sender.send(mavlink_command_int_t{.target_system = 1, .command = 12345});
        sender.send(mavlink_set_mode_t{.target_system = 1, .base_mode = 1, .custom_mode = 4});
        // Answered before the restart, and again when it does not come.
        sender.send(
            mavlink_command_long_t{.target_system = 1, .command = MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, .param1 = 1});
        run();

        std::vector<std::array<int, 4>> answers;
        for (const auto& ack : sender.all<mavlink_command_ack_t>()) {
            answers.push_back({ack.command, ack.result, ack.target_system, ack.target_component});
        }
        // Four requests give five answers, in the order of the requests. The reboot is accepted
        // first and then reported as failed, because TenModeVehicle::reboot() returns.
        const std::vector<std::array<int, 4>> expected = {{MAV_CMD_DO_SET_MODE, ACCEPTED, sysid, compid},
                                                          {12345, UNSUPPORTED, sysid, compid},
                                                          {11, ACCEPTED, sysid, compid},
                                                          {MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, ACCEPTED, sysid, compid},
                                                          {MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, FAILED, sysid, compid}};
        EXPECT_EQ(answers, expected) << int(sysid) << "/" << int(compid);
    }
    // In each round SET_MODE asks for 4 after the command asked for 3, so 4 stays. The three
    // reboots are one for each sender.
    EXPECT_EQ(vehicle.mode, 4);
    EXPECT_EQ(vehicle.reboots.size(), 3u);
}

TEST_F(Commands, AskForTheIntervalOfAMessageAgainWhenThereIsNoRoomForTheWholeAnswer)
{
    // A frame has 12 bytes besides its payload: the interval's has up to 6, and the acknowledgement's up to 10.
    const struct {
        // Both frames at full length take 12 + 6 and 12 + 10 bytes, 40 in all. In 33 bytes either
        // would fit alone, so the sum must be checked before the interval goes out. Otherwise the
        // station could get an interval without its acknowledgement.
        uint32_t room;
        int result;
        size_t intervals;
    } cases[] = {{33, REJECTED, 0}, {40, ACCEPTED, 1}};
    for (const auto& [room, result, intervals] : cases) {
        station.forget();
        station.port.limit_tx(room);
        EXPECT_EQ(command(MAV_CMD_GET_MESSAGE_INTERVAL, {0}), result) << room;
        EXPECT_EQ(station.all<mavlink_message_interval_t>().size(), intervals) << room;
    }
}

TEST_F(Commands, SetModeRefusesAModeNumberBeyondAByte)
{
    // Returns the result as an int to match the constants, after checking that the answer belongs
    // to SET_MODE, whose acknowledgements carry 11.
    const auto set_mode = [&](uint32_t number) {
        station.send(mavlink_set_mode_t{.base_mode = 1, .custom_mode = number});
        run();
        const auto answer = station.last<mavlink_command_ack_t>();
        EXPECT_EQ(answer.command, 11);
        return int(answer.result);
    };
    EXPECT_EQ(set_mode(3), ACCEPTED);
    // Cut to a byte, 258 would be 2, a mode this vehicle has. The refusal must come before the
    // number is narrowed, and mode 3 must stay.
    EXPECT_EQ(set_mode(256 + 2), FAILED);
    EXPECT_EQ(vehicle.mode, 3);
}

TEST_F(Commands, TakeHomeAndRegionOfInterestOnlyFromUsableCoordinates)
{
    // An empty place stands for a row that must fail. Degrees are scaled by 1e7 and metres by 100:
    // latitude 2 becomes 20000000 and altitude -1.5 becomes -150. A longitude of 1e30 is held at
    // INT32_MAX instead of overflowing. Home is absolute here, and a region of interest counts
    // from home.
    const struct {
        uint16_t id;
        float param1, lat, lng, alt;
        std::optional<Location> place;
    } cases[] = {
        {MAV_CMD_DO_SET_HOME, 1, NAN, NAN, NAN, BenchChannel::HERE},
        {MAV_CMD_DO_SET_HOME, NAN, 0, 0, NAN, BenchChannel::HERE},
        {MAV_CMD_DO_SET_HOME, 0, 2, -4, -1.5, Location(20000000, -40000000, -150, Frame::ABSOLUTE)},
        {MAV_CMD_DO_SET_HOME, NAN, 2, -4, 0, {}},
        {MAV_CMD_DO_SET_HOME, 0, NAN, NAN, 0, {}},
        {MAV_CMD_DO_SET_ROI, NAN, 2, 1e30, 1, Location(20000000, INT32_MAX, 100, Frame::ABOVE_HOME)},
        {MAV_CMD_DO_SET_ROI_LOCATION, 0, 2, 4, INFINITY, {}},
    };
    for (const auto& [id, param1, lat, lng, alt, place] : cases) {
        // Cleared first, so that a place accepted in an earlier row cannot hide a refusal or stand
        // in for a missing one.
        channel(0).place.reset();
        EXPECT_EQ(command(id, {param1, NAN, NAN, NAN, lat, lng, alt}), place ? ACCEPTED : FAILED);
        EXPECT_EQ(channel(0).place, place);
    }

    // COMMAND_INT carries x and y as integers that are already scaled, so 5 and 6 arrive
    // unchanged, while z is still in metres.
    const auto in_frame = [&](uint8_t frame, float z) {
        station.send(mavlink_command_int_t{.frame = frame, .command = MAV_CMD_DO_SET_HOME, .x = 5, .y = 6, .z = z});
        run();
        return station.last<mavlink_command_ack_t>().result;
    };
    // In MAVLink, frame 11 is global with altitude above terrain, 1 is local and 0 is global above
    // sea level. A local frame cannot give a home, so it is unsupported, whereas the third request
    // has a usable frame and an unusable altitude.
    EXPECT_EQ(in_frame(11, 2), ACCEPTED);
    EXPECT_EQ(in_frame(1, 3), UNSUPPORTED);
    EXPECT_EQ(in_frame(0, NAN), FAILED);
    // Still the place from the first request, with 2 m as 200 cm: the two refusals must not have
    // overwritten it.
    EXPECT_EQ(channel(0).place, Location(5, 6, 200, Frame::ABOVE_TERRAIN));
    EXPECT_EQ(QX::internalerror().errors(), 0u);
}

TEST_F(Commands, OnlyOurGroundStationOverridesThePilotAndFeedsItsFailsafe)
{
    // Channels that are not named are 0. Channels 1, 2, 9 and 10 set bits 0, 1, 8 and 9 of the
    // override mask, which gives 0b11'0000'0011.
    const mavlink_rc_channels_override_t hold{
        .chan1_raw = 1600, .chan2_raw = 1600, .chan9_raw = 1600, .chan10_raw = 1600};
    station.envelope.sysid = 254;
    station.send(hold);
    station.send(mavlink_heartbeat_t{});
    run();
    EXPECT_EQ(pilot.get_override_mask(), 0);
    EXPECT_EQ(link.my_gcs_last_seen_ms(), 0u);

    station.envelope.sysid = 255;
    station.send(hold);
    run();
    EXPECT_EQ(pilot.get_override_mask(), 0b11'0000'0011);
    // System 255 has sent no heartbeat, so the override itself must count as a sign of life from
    // the ground station.
    EXPECT_NEAR(link.my_gcs_last_seen_ms(), now() / 1ms, 5);

    // Channel 1 is released by 0 and channel 9 by 65534, while 65535 leaves channel 2 as it is.
    // For channel 10, which is not named, 0 means no change. Bits 1 and 9 remain. Channel 18
    // leaves no bit in the mask.
    station.send(
        mavlink_rc_channels_override_t{.chan1_raw = 0, .chan2_raw = 65535, .chan9_raw = 65534, .chan18_raw = 1500});
    run();
    EXPECT_EQ(pilot.get_override_mask(), 0b10'0000'0010);
}

TEST_F(Commands, AnOverrideBeyondAnyPulseHoldsTheInputAtItsTop)
{
    station.envelope.sysid = 255;
    RC_Channel& throttle = *pilot.channel(2);
    throttle.set_range(1000);
    // 32767 and 32768 lie on either side of the sign change of a 16-bit integer. Read as signed,
    // 40000 would be negative and pull the throttle to its bottom instead of its top. 65533 stops
    // just short of the numbers that the test above uses as special values.
    for (const uint16_t pulse_us : {1900, 2500, 32767, 32768, 40000, 65533}) {
        station.send(mavlink_rc_channels_override_t{.chan3_raw = pulse_us});
        run();
        ASSERT_TRUE(throttle.update());
        EXPECT_EQ(throttle.get_control_in(), 1000) << pulse_us;
    }
}

using Reports = LinkBench;

TEST_F(Reports, HeartbeatTurnsCriticalAfterAnInternalError)
{
    start();
    run(1s);
    // The payload as it goes on the wire, with the widest field first: custom mode 19 in four
    // bytes, then type 12, autopilot 3, base mode 81, system status 3 (standby) and version 3.
    EXPECT_EQ(mavlink::encode(station.last<mavlink_heartbeat_t>()),
              (std::array<uint8_t, 9>{19, 0, 0, 0, 12, 3, 81, 3, 3}));

    // MSG_LAST is the end marker and not a message, so asking for it raises an internal error.
    // That lifts standby to critical, but must not lower channel 1, which already reports an
    // emergency.
    link.send_message(MSG_LAST);
    channel(1).status = MAV_STATE_EMERGENCY;
    run(1s);
    EXPECT_EQ(stations[0].last<mavlink_heartbeat_t>().system_status, MAV_STATE_CRITICAL);
    EXPECT_EQ(stations[1].last<mavlink_heartbeat_t>().system_status, MAV_STATE_EMERGENCY);
}

TEST_F(Reports, CapabilitiesFollowThePortRatherThanTheVersionInUse)
{
    start({{"SERIAL1_PROTOCOL", 1}});
    link.send_message(MSG_AUTOPILOT_VERSION);
    run();
    // The two sums differ by 8192, MAVLink's flag for version 2. It is missing on channel 1, whose
    // port is held to version 1.
    EXPECT_EQ(stations[0].last<mavlink_autopilot_version_t>().capabilities, 2u + 32 + 4096 + 8192);
    EXPECT_EQ(stations[1].last<mavlink_autopilot_version_t>().capabilities, 2u + 32 + 4096);
}

TEST_F(Reports, BatteriesTakeTurnsAndAHighVoltageIsSpreadOverTheFields)
{
    QX_BattMonitor battery(0, nullptr, nullptr);
    // Registered before start(), whose settings name the parameters under BATT.
    params.add("BATT", battery);
    start({{"BATT_MONITOR", 4},
           {"BATT_VOLT_MULT", 25},
           {"BATT_AMP_PERVLT", 400},
           {"BATT_AMP_OFFSET", 0},
           {"BATT3_MONITOR", 3},
           {"BATT3_VOLT_MULT", 35}});
    // Both batteries see 2 V on their voltage input: times 25 that is 50 V, times 35 it is 70 V.
    // The current input has 1 V, which at 400 A per volt is 400 A.
    analog_in().set_voltage(5, 2);
    analog_in().set_voltage(4, 1);
    battery.init();
    battery.read();
    for (int turn = 0; turn < 3; turn++) {
        link.send_message(MSG_BATTERY_STATUS);
        run();
    }

    const auto reports = station.all<mavlink_battery_status_t>();
    ASSERT_EQ(reports.size(), 3u);
    const auto summary = [](const mavlink_battery_status_t& report) {
        return std::array<int, 5>{report.id, report.voltages[0], report.voltages[1], report.voltages[2],
                                  report.current_battery};
    };
    // 400 A is 40000 in hundredths of an ampere, beyond 16 signed bits, so the report stops at
    // 32767.
    EXPECT_EQ(summary(reports[0]), (std::array{0, 50000, 65535, 65535, 32767}));
    // 70000 mV does not fit one field: 65534 goes into the first and the remaining 4466 into the
    // second, as 65535 marks an unused one. The id counts from zero, so BATT3 is 2, and -1 says
    // that the current is not measured. The second battery has no monitor and gets no turn, so the
    // third report is battery 0 again.
    EXPECT_EQ(summary(reports[1]), (std::array{2, 65534, 4466, 65535, -1}));
    EXPECT_EQ(reports[2].id, 0);
}

} // namespace
} // namespace test
