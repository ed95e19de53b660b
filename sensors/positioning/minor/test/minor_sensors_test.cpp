/*
 * Exercises the small sensor front ends against simulated pins, a serial port and a test clock.
 * Each test builds its own front ends, feeds them fixed readings and compares the answers,
 * including those given when a sensor is off, absent or stale. The expiry cases step the clock
 * with `run_for`, so the order of reads and steps matters.
 */
#include "core/location/location.h"
#include "gcs/wire.h"
#include "mavlink/messages/efi_status.h"
#include "mavlink/parser.h"
#include "sensors/positioning/minor/beacon.h"
#include "sensors/positioning/minor/efi.h"
#include "sensors/positioning/minor/optical_flow.h"
#include "sensors/positioning/minor/rpm.h"
#include "sensors/positioning/minor/rssi.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/pins.h"
#include "tests/support/serial_port.h"
#include "vehicle/rc/rc.h"

#include <gtest/gtest.h>

namespace {

TEST(Rssi, ScalesEachSourceToItsRange)
{
    RC_Channels_Dovra channels;
    // Index 2 is the channel that the parameter calls 3, since `read_rc_channel` subtracts 1.
    channels.channel(2)->set_radio_in(1200);
    test::analog_in().set_voltage(1, 2);
    test::rc_input().rssi = 51;

    // Parameters that a row does not name keep their defaults. So 2 V on 0 to 5 V gives 0.4, a
    // high limit of 1 V clamps it to 1, and equal limits give 0. A channel at 1200 in 1000 to 2000
    // gives 0.2.
    const std::pair<std::vector<std::pair<const char*, float>>, float> cases[] = {
        {{{"TYPE", 0}}, 0},
        {{{"TYPE", 1}, {"ANA_PIN", 1}}, 0.4f},
        {{{"TYPE", 1}, {"ANA_PIN", 1}, {"PIN_HIGH", 1}}, 1},
        {{{"TYPE", 1}, {"ANA_PIN", 1}, {"PIN_LOW", 1}, {"PIN_HIGH", 1}}, 0},
        {{{"TYPE", 2}, {"CHANNEL", 3}}, 0.2f},
        {{{"TYPE", 2}, {"CHANNEL", 3}, {"CHAN_LOW", 2000}, {"CHAN_HIGH", 1000}}, 0.8f},
        {{{"TYPE", 2}, {"CHANNEL", 0}}, 0},
        {{{"TYPE", 2}, {"CHANNEL", 17}}, 0},
        {{{"TYPE", 3}}, 0.2f},
    };
    for (const auto& [settings, expected] : cases) {
        // A new front end per row brings the defaults back. The previous one has been destroyed by
        // then, or the constructor would panic.
        QX_RSSI rssi(test::analog_in().channel(0));
        test::Params params("R", rssi);
        for (const auto& [name, value] : settings) {
            params.set(std::string("R") + name, value);
        }
        EXPECT_FLOAT_EQ(rssi.read_receiver_rssi(), expected) << testing::PrintToString(settings);
        // The byte is the fraction times 255, so 0.4 gives 102.
        EXPECT_EQ(rssi.read_receiver_rssi_uint8(), int(expected * 255));
    }
}

TEST(Rssi, RemembersAPulseForASecond)
{
    QX_RSSI rssi;
    test::Params params("RSSI_", rssi, {{"RSSI_TYPE", 4}, {"RSSI_ANA_PIN", 5}});
    test::run_for(2s);
    // This first read also hands pin 5 to the pulse source, so it has to come before the pulse.
    EXPECT_EQ(rssi.read_receiver_rssi(), 0);

    test::gpio().set_level(5, true);
    test::run_for(1500us);
    test::gpio().set_level(5, false);
    EXPECT_EQ(rssi.read_receiver_rssi(), 0.5f);
    // The read just above stamped the time. After 1000 ms the age equals the timeout without
    // exceeding it, so the value holds; one more millisecond clears it.
    test::run_for(1000ms);
    EXPECT_EQ(rssi.read_receiver_rssi(), 0.5f);
    test::run_for(1ms);
    EXPECT_EQ(rssi.read_receiver_rssi(), 0);

    // `rssi` is still alive, so a second instance reaches the panic. The death test runs it in a
    // child process, which leaves this one running.
    EXPECT_EXIT(QX_RSSI(), testing::ExitedWithCode(1), "Too many RSSI sensors");
}

TEST(Rpm, NeedsASensorWithAGoodEnoughSignal)
{
    // Sensor 0 has no type, sensor 1 falls short with 0.4 against 0.5, and sensor 2 passes because
    // it sits exactly on the limit. Index 3 is past the end.
    const QX_RPM::Sensor sensors[] = {{0, 100, 1}, {1, 200, 0.4f}, {1, 300, 0.5f}};
    EXPECT_EQ(QX::rpm(), nullptr);
    const QX_RPM front_end(sensors, 0.5f);
    for (const auto& [instance, expected] : {std::pair(0, -1), {1, -1}, {2, 300}, {3, -1}}) {
        // Starting at -1 shows that a refused read leaves the output alone.
        float rpm = -1;
        EXPECT_EQ(QX::rpm()->get_rpm(instance, rpm), expected > 0);
        EXPECT_EQ(rpm, expected);
    }
}

TEST(Beacons, AnswerOnlyForWhatIsConfiguredAndFresh)
{
    const QX_Beacon::Beacon list[] = {{true, 12, 5, {1, 2, 3}}, {false, 13, 6, {4, 5, 6}}};
    const Vector2f corners[3] = {};
    const QX_Beacon::Backend backend{{7, 8, 9}, 0.5f, 0, list, corners};
    Location origin;
    Vector3f position;
    float accuracy = 0;
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint16_t corner_count = 1;

    for (const QX_Beacon& idle : {QX_Beacon({0, 50}, &backend), QX_Beacon({1, 50}, nullptr)}) {
        EXPECT_FALSE(idle.beacon_healthy(0) || idle.get_origin(origin) ||
                     idle.get_vehicle_position_ned(position, accuracy));
        EXPECT_EQ(idle.get_boundary_points(corner_count), nullptr);
        EXPECT_EQ(corner_count, 0);
    }
    EXPECT_FALSE(QX_Beacon({1}, &backend).get_origin(origin));

    const QX_Beacon beacons({1, 50.5f, -1.25f, 2}, &backend);
    ASSERT_TRUE(beacons.get_origin(origin));
    // Degrees are stored as integers times ten million and metres as centimetres: 50.5 gives
    // 505,000,000 and 2 gives 200.
    EXPECT_EQ((std::array{origin.lat, origin.lng, origin.alt}), (std::array{505'000'000, -12'500'000, 200}));
    EXPECT_EQ((std::array{beacons.beacon_distance(0), beacons.beacon_distance(1), beacons.beacon_distance(2)}),
              (std::array{12.0f, 0.0f, 0.0f}));
    EXPECT_EQ(beacons.get_boundary_points(corner_count), corners);
    // The age limit is inclusive: the position still counts after 300 ms and is refused 1 ms
    // later.
    test::run_for(300ms);
    EXPECT_TRUE(beacons.get_vehicle_position_ned(position, accuracy));
    test::run_for(1ms);
    EXPECT_FALSE(beacons.get_vehicle_position_ned(position, accuracy));
}

TEST(OpticalFlow, DropsMessagesUnlessEnabledWithABackend)
{
    struct Camera final : OpticalFlow::Backend {
        void handle_msg(const mavlink_message_t&) override { messages++; }
        void handle_msp(const MSP::msp_opflow_data_message_t&) override {}
        OpticalFlow::Reading reading() const override { return {}; }
        int messages = 0;
    } camera;

    // Only the third call has both the flag and a backend. Each temporary is destroyed at its
    // semicolon, which clears the singleton pointer before the next is built.
    OpticalFlow(true, nullptr).handle_msg({});
    OpticalFlow(false, &camera).handle_msg({});
    OpticalFlow(true, &camera).handle_msg({});
    EXPECT_EQ(camera.messages, 1);
}

TEST(Engine, ReportsInCelsiusAndFallsIllAfterThreeSeconds)
{
    mavlink_wire(MAVLINK_COMM_1).open(test::serial(1));
    QX_EFI(nullptr).send_mavlink_status(MAVLINK_COMM_1);
    EXPECT_TRUE(test::serial(1).sent().empty());

    const QX_EFI::EngineState engine{
        .speed_rpm = 3000, .intake_manifold_temperature_k = 293.15f, .cylinder_head_temperature_k = 373.15f};
    // The clock runs on between passes while `engine` stays unchanged, so the second report comes
    // 4 s in and is no longer healthy.
    for (const int health : {1, 0}) {
        test::run_for(2s);
        QX_EFI(&engine).send_mavlink_status(MAVLINK_COMM_1);
        mavlink::Parser parser;
        mavlink_message_t frame;
        const test::Bytes sent = test::serial(1).take_sent();
        parser.feed(sent);
        ASSERT_TRUE(parser.next(frame));
        const auto status = mavlink::decode<mavlink_efi_status_t>(frame);
        EXPECT_EQ(status.health, health);
        EXPECT_EQ(status.rpm, 3000);
        // The offset is 273.15: 293.15 K becomes 20 degrees and 373.15 K becomes 100.
        EXPECT_FLOAT_EQ(status.intake_manifold_temperature, 20);
        EXPECT_FLOAT_EQ(status.cylinder_head_temperature, 100);
    }
}

} // namespace
