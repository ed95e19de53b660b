/*
 * Exercises the front end and the VectorNav driver together through an in-memory serial port.
 * VectorNavUnit builds the packets, receive feeds them to the port, and the driver's thread
 * handles them while test::run_for lets time pass. Results are read from the public getters, the
 * log, the status texts and a MAVLink peer. Parameters must be set before start, since init reads
 * the type and the driver looks up its port then.
 */
#include "sensors/positioning/external_ahrs/external_ahrs.h"

#include <gtest/gtest.h>

#include "core/serial_manager/serial_manager.h"
#include "gcs/wire.h"
#include "mavlink/messages/ekf_status_report.h"
#include "sensors/positioning/external_ahrs/test/unit.h"
#include "tests/support/captured_log.h"
#include "tests/support/clock.h"
#include "tests/support/mavlink_peer.h"
#include "tests/support/params.h"
#include "tests/support/status_texts.h"

namespace {

// Gives each test a front end of type 1 with its unit on serial port 2. The parameters refer to
// ahrs and so are declared after it.
class VectorNav : public testing::Test {
protected:
    VectorNav()
    {
        params.add("SERIAL", serial_manager);
        params.set({{"SERIAL2_PROTOCOL", 36}, {"SERIAL2_BAUD", 921}});
    }

    // The extra millisecond lets the driver's thread open the port and send its two configuration
    // commands.
    void start()
    {
        ahrs.init();
        test::run_for(1ms);
    }

    // An idle driver thread sleeps for 1 ms at a time, so 2 ms are enough for it to wake and take
    // the bytes.
    void receive(std::span<const uint8_t> bytes)
    {
        port.feed(bytes);
        test::run_for(2ms);
    }

    std::string refusal() const
    {
        char text[50] = "";
        return ahrs.pre_arm_check(text, sizeof(text)) ? "passed" : text;
    }

    // One flag is set beforehand to show that the call replaces the whole status and does not
    // merely add to it.
    uint32_t status() const
    {
        nav_filter_status status{.gps_glitch = 1};
        ahrs.get_filter_status(status);
        return status.value();
    }

    test::StatusTexts texts;
    CapturedLog log;
    QX_SerialManager serial_manager;
    /// Kept for good, as in the vehicle: the driver's thread never ends.
    QX_ExternalAHRS& ahrs = *new QX_ExternalAHRS;
    test::Params params{"EAHRS", ahrs, {{"EAHRS_TYPE", 1}}};
    test::MemoryPort& port = test::serial(2);
    VectorNavUnit unit;
};

// A value of EAHRS_RATE and the divisor that the unit should then be sent.
struct Rate {
    float setting;
    std::string divisor;
};

class VectorNavRate : public VectorNav, public testing::WithParamInterface<Rate> {};

TEST_P(VectorNavRate, IsAskedOfTheUnitAsADivisor)
{
    params.set("EAHRS_RATE", GetParam().setting);
    start();
    EXPECT_EQ(ahrs.get_port(), 2);
    EXPECT_EQ(port.baud, 921600u);
    const std::string sent = port.take_text();
    EXPECT_TRUE(sent.starts_with("$VNWRG,75,3," + GetParam().divisor + ",35,0003,0F2C,0147,0613*")) << sent;
    EXPECT_NE(sent.find("\r\n$VNWRG,76,3,80,4E,0002,0010,20B8,2018*"), sent.npos) << sent;
}

// 30 is raised to the floor of 50, and 400 / 50 = 8; 100 gives 4; 800 would give 0 and is raised
// to 1.
INSTANTIATE_TEST_SUITE_P(, VectorNavRate, testing::Values(Rate{30, "8"}, Rate{100, "4"}, Rate{800, "1"}));

TEST_F(VectorNav, StaysIdleWithoutAPortOrADriver)
{
    // No driver exists for type 5, so the refusal comes from the base class and only its presence
    // is checked.
    params.set("EAHRS_TYPE", 5);
    start();
    EXPECT_NE(refusal(), "passed");
    // The second start does create a driver, but one without a port, so update must return without
    // touching it.
    params.set({{"EAHRS_TYPE", 1}, {"SERIAL2_PROTOCOL", -1}});
    start();
    ahrs.update();
    EXPECT_EQ(texts.all(), (std::vector<std::string>{"Unsupported ExternalAHRS type 5", "ExternalAHRS no UART"}));
    EXPECT_EQ(ahrs.get_port(), -1);
    EXPECT_EQ(refusal(), "VectorNav unhealthy");
    EXPECT_EQ(status(), 0u);
}

TEST_F(VectorNav, GivesTheSolutionAndKeepsTheFirst3DFixAsOrigin)
{
    start();
    Location location;
    EXPECT_FALSE(ahrs.get_location(location));
    unit.gyro = {0.1f, 0.2f, 0.3f};
    unit.velocity_ms = {1, 2, 3};
    receive(unit.main_packet());

    Quaternion attitude;
    float down_ms = 0;
    ASSERT_TRUE(ahrs.get_location(location) && ahrs.get_quaternion(attitude) && ahrs.get_speed_down(down_ms));
    EXPECT_EQ(location, Location(472'500'000, 85'000'000, 40'000, Location::AltFrame::ABSOLUTE));
    // A yaw of 90 degrees alone gives cos 45° in the scalar part and sin 45° in the z part, which
    // also shows that the scalar has moved from last place to first.
    EXPECT_FLOAT_EQ(attitude.q1, 0.70710678f);
    EXPECT_FLOAT_EQ(attitude.q4, 0.70710678f);
    EXPECT_EQ(down_ms, 3);
    EXPECT_EQ(ahrs.get_groundspeed_vector(), Vector2f(1, 2));
    EXPECT_EQ(ahrs.get_gyro(), unit.gyro);
    EXPECT_EQ(ahrs.get_accel().z, -9.81f);
    const LogEntry record = log.all("EAH1").at(0);
    for (const auto& [label, value] :
         {std::pair{"Roll", 0.1}, {"Yaw", 90}, {"Lat", 472'500'000}, {"Alt", 400}, {"UV", 0.25}, {"UR", 1}}) {
        EXPECT_NEAR(record[label], value, 1e-6) << label;
    }

    // Fix type 2 gives no origin, 3 sets it at latitude 3, and 4 must not move it to latitude 4,
    // so the latitude stays 30,000,000.
    for (const uint8_t fix_type : {2, 3, 4}) {
        unit.fix_type = fix_type;
        unit.latitude_deg = fix_type;
        receive(unit.secondary_packet());
        EXPECT_EQ(ahrs.get_origin(location), fix_type >= 3);
    }
    EXPECT_EQ(location.lat, 30'000'000);
}

TEST_F(VectorNav, DropsAPacketThatHoldsANaNOrAnImpossibleRate)
{
    start();
    unit.gyro = {0.1f, 0.2f, 0.3f};
    receive(unit.main_packet());
    const Vector3f gyro = unit.gyro;

    // 1e30 is finite, so only the range limit on the rates refuses it.
    for (const float bad : {NAN, 1e30f}) {
        unit.gyro.y = bad;
        receive(unit.main_packet());
        EXPECT_EQ(ahrs.get_gyro(), gyro);
    }
    unit.gyro = gyro;
    // Velocity has no range limit, so this packet is refused by the test for finite values, and
    // the first packet's zero remains.
    unit.velocity_ms.z = INFINITY;
    receive(unit.main_packet());
    float down_ms = 0;
    EXPECT_TRUE(ahrs.get_speed_down(down_ms) && down_ms == 0);

    Location origin;
    unit.velocity_ms = {};
    unit.fix_type = 3;
    // The fix type alone would qualify as an origin, so the refusal must come from the latitude.
    unit.latitude_deg = NAN;
    receive(unit.secondary_packet());
    EXPECT_FALSE(ahrs.get_origin(origin));
    unit.latitude_deg = 3;
    receive(unit.secondary_packet());
    EXPECT_TRUE(ahrs.get_origin(origin));
}

// Puts a different disturbance before one good packet each time and expects exactly one log
// record: the good packet is neither lost nor taken twice, and no damaged one is accepted.
TEST_F(VectorNav, FindsEveryIntactPacketInADamagedStream)
{
    start();
    const test::Bytes good = unit.main_packet();
    test::Bytes bad_crc = good;
    bad_crc[100] ^= 1;
    // In turn: nothing, false starts, a packet with one flipped bit, a truncated packet, an intact
    // packet of the other kind, and a run of sync bytes longer than any packet.
    const test::Bytes disturbances[] = {{},
                                        {1, 2, 0xFA, 0xFA, 0x35},
                                        bad_crc,
                                        {good.begin(), good.begin() + 150},
                                        unit.secondary_packet(),
                                        test::Bytes(400, 0xFA)};
    // Single bytes make every prefix of a packet appear, 7 divides neither packet size, and 1000
    // delivers each whole stream at once.
    for (const size_t chunk : {1, 7, 1000}) {
        for (test::Bytes stream : disturbances) {
            log.clear();
            stream.insert(stream.end(), good.begin(), good.end());
            for (size_t at = 0; at < stream.size(); at += chunk) {
                receive(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
            }
            EXPECT_EQ(log.all("EAH1").size(), 1u) << stream.size() << " bytes by " << chunk;
        }
    }
}

TEST_F(VectorNav, IsTrustedOnlyWhileBothStreamsAndBothFixesLast)
{
    constexpr uint32_t INITIALISED = 0x10000;
    // The flags that get_filter_status ties to fresh streams alone.
    constexpr uint32_t ATTITUDE_AND_HEIGHT = 0x25;
    // The six flags that also need a 3D fix.
    constexpr uint32_t NAVIGATION = 0x231A;
    mavlink_wire(MAVLINK_COMM_1).open(test::serial(1));
    test::MavlinkPeer ground(test::serial(1), 255, 190);
    start();
    // No main packet has come, so this call sends nothing; that is why three calls yield two
    // reports below.
    ahrs.send_status_report(MAVLINK_COMM_1);
    receive(unit.main_packet());
    ahrs.send_status_report(MAVLINK_COMM_1);
    EXPECT_FALSE(ahrs.initialised());
    EXPECT_EQ(refusal(), "VectorNav unhealthy");

    unit.fix_type = unit.second_fix_type = 2;
    receive(unit.secondary_packet());
    EXPECT_EQ(refusal(), "VectorNav no GPS1 lock");
    EXPECT_EQ(status(), INITIALISED | ATTITUDE_AND_HEIGHT);
    unit.fix_type = 3;
    receive(unit.secondary_packet());
    EXPECT_EQ(refusal(), "VectorNav no GPS2 lock");
    unit.second_fix_type = 3;
    receive(unit.secondary_packet());
    EXPECT_EQ(refusal(), "passed");
    EXPECT_EQ(status(), INITIALISED | ATTITUDE_AND_HEIGHT | NAVIGATION);

    ahrs.send_status_report(MAVLINK_COMM_1);
    const auto reports = ground.take<mavlink_ekf_status_report_t>();
    ASSERT_EQ(reports.size(), 2u);
    // With only the main stream the unit is not yet initialised, and MAVLink's flag for an
    // uninitialised filter is reported.
    EXPECT_EQ(reports[0].flags, 0x400);
    EXPECT_EQ(reports[1].flags, 0x33F);
    // An uncertainty of 0.25 m/s over the gate of 5 gives 0.05, and 1.5 m gives 0.3.
    EXPECT_FLOAT_EQ(reports[1].velocity_variance, 0.05f);
    EXPECT_FLOAT_EQ(reports[1].pos_vert_variance, 0.3f);

    // With both streams silent the main one reaches its 40 ms limit first. Only the initialised
    // flag remains.
    test::run_for(40ms);
    EXPECT_EQ(status(), INITIALISED);
    const auto stream_main = [&] { port.feed(unit.main_packet()); };
    // The main stream is kept fresh from here, so the secondary one decides: about 480 ms old it
    // is still within its 500 ms, and 40 ms later it is not.
    test::run_for(440ms, 20ms, stream_main);
    EXPECT_TRUE(ahrs.healthy());
    test::run_for(40ms, 20ms, stream_main);
    EXPECT_FALSE(ahrs.healthy());
}

} // namespace
