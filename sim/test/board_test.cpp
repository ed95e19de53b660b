/*
 * Checks the hull's motion by itself, then the simulated board through the platform's own
 * interfaces, and last the serial peers through ports in memory. Most board tests change something
 * on one side, through hal or a control request, let time pass with run_for, and compare what the
 * other side sees. The FIFO test instead builds its own board and advances that board's clock
 * directly.
 */
#include "platform/hal/analog_in.h"
#include "platform/hal/gpio.h"
#include "platform/hal/i2c_device.h"
#include "platform/hal/rc_output.h"
#include "platform/hal/spi_device.h"
#include "sim/control.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"
#include "tests/support/simulated_board.h"

#include <gtest/gtest.h>
#include <numeric>

namespace {

using sim::Hull;
using sim::Layout;
using test::SimulatedBoard;

// Holds the same pulses throughout, in steps of 1 ms: 0.08 s makes 80 steps.
void run(Hull& hull, const Hull::Pulses& pulses_us, double seconds)
{
    for (int step = 0; step < seconds * 1000; step++) {
        hull.step(pulses_us, 0.001);
    }
}

// Anything within 0.01 of zero counts as no motion, so slight side effects do not spoil a
// comparison of signs.
int sign(double value)
{
    return (value > 0.01) - (value < -0.01);
}

// With buoyancy at zero and the hull at 10 m, clear of surface and bottom, the motion comes from
// the one thruster that is driven.
TEST(Hull, EachThrusterPushesAndTurnsAsItsFrameExpects)
{
    // Signs of: roll right, nose up, yaw right, rise, ahead, to starboard.
    using Signs = std::array<int, 6>;
    const Signs horizontal[] = {{0, 0, 1, 0, -1, 1}, {0, 0, -1, 0, -1, -1}, {0, 0, -1, 0, 1, 1}, {0, 0, 1, 0, 1, -1}};
    // The first four thrusters are horizontal in both layouts, so the rows here begin at thruster
    // 5. The empty rows are all zeros: in the VECTORED layout, thrusters 7 and 8 must move
    // nothing.
    const std::pair<Layout, std::vector<Signs>> frames[] = {
        {Layout::VECTORED, {{1, 0, 0, -1, 0, 0}, {-1, 0, 0, -1, 0, 0}, {}, {}}},
        {Layout::VECTORED_6DOF,
         {{1, -1, 0, -1, 0, 0}, {-1, -1, 0, -1, 0, 0}, {1, 1, 0, -1, 0, 0}, {-1, 1, 0, -1, 0, 0}}},
    };
    for (const auto& [layout, vertical] : frames) {
        for (size_t thruster = 0; thruster < Hull::MAX_THRUSTERS; thruster++) {
            Hull hull(layout);
            hull.set_buoyancy(0);
            hull.place({0, 0, 10});
            Hull::Pulses pulses_us{};
            pulses_us[thruster] = 1900;
            run(hull, pulses_us, 0.08);

            // Depth grows downwards, so the vertical velocity is negated below to give the sign of
            // a rise.
            const sim::Vector rate = hull.rate_rads(), velocity = hull.velocity_ms();
            EXPECT_EQ((Signs{sign(rate.x), sign(rate.y), sign(rate.z), sign(-velocity.z), sign(velocity.x),
                             sign(velocity.y)}),
                      thruster < 4 ? horizontal[thruster] : vertical[thruster - 4])
                << "layout " << int(layout) << ", thruster " << thruster + 1;
        }
    }
}

TEST(Hull, RightsItselfDriftsWithTheCurrentAndComesToRestAtTheSurfaceOrOnTheBottom)
{
    Hull hull;
    hull.place({0, 0, 3});
    hull.orient(40, -25, 90);
    // Before the first step the hull feels just the reaction to gravity. Nose down by 25 degrees,
    // that puts -9.80665 * sin(25) = -4.14 on the x axis.
    EXPECT_NEAR(hull.specific_force_mss().x, -9.80665 * std::sin(25 * sim::RADIANS_PER_DEGREE), 1e-6);
    EXPECT_NEAR(hull.roll_deg(), 40, 1e-6);
    EXPECT_NEAR(hull.yaw_deg(), 90, 1e-6);

    hull.set_current_east(0.5);
    // Without pulses the hull floats up from 3 m, levels itself and ends up moving east as fast as
    // the water.
    run(hull, {}, 60);
    EXPECT_NEAR(hull.roll_deg(), 0, 0.01);
    EXPECT_NEAR(hull.pitch_deg(), 0, 0.01);
    EXPECT_NEAR(hull.depth_m(), 0, 0.01);
    EXPECT_NEAR(hull.velocity_ms().y, 0.5, 0.001);

    // The last two thrusters keep pushing down for the whole minute, so it is the bottom that
    // holds the hull at 30 m. Being at rest there, it feels plain gravity again.
    run(hull, {0, 0, 0, 0, 1900, 1900}, 60);
    EXPECT_NEAR(hull.depth_m(), 30, 0.03);
    EXPECT_NEAR(hull.specific_force_mss().z, -9.80665, 0.001);
}

TEST(SimulatedBoard, TheHullIsPushedOnlyByPulsesThatThePwmChipReallyDrives)
{
    SimulatedBoard board;
    const auto dive = [] {
        // Channels count from 0, so 4 and 5 are the vertical thrusters 5 and 6.
        hal.rcout->write(4, 1700);
        hal.rcout->write(5, 1700);
    };
    hal.rcout->set_freq(0xFF, 200);
    dive();
    EXPECT_NEAR(board.pwm_us(5), 1700, 2);
    EXPECT_EQ(board.pwm_us(7), 0);
    test::run_for(3s);
    EXPECT_GT(board.hull().depth_m(), 1.0);

    // The enable line is the outputs' driver's alone.
    const QX_HAL::OwnPtr<QX_HAL::DigitalSource> enable_line(hal.gpio->channel_for_outputs(26));
    // High on this line stops the pulses. They return once it is low again, without a new write to
    // the channels.
    enable_line->write(1);
    EXPECT_EQ(board.pwm_us(5), 0);
    enable_line->write(0);
    EXPECT_GT(board.pwm_us(5), 0);

    // With the safety on the thrusters stop, and buoyancy alone has to bring the hull back up.
    hal.rcout->force_safety_on();
    test::run_for(30s);
    EXPECT_LT(board.hull().depth_m(), 0.01);

    // At 200 Hz a period is 1 / 200 s = 5000 us, so an output that stays high reads as a pulse of
    // the full period, even with the safety on.
    hal.gpio->write(13, 1);
    EXPECT_NEAR(board.pwm_us(13), 5000, 0.01);
}

TEST(SimulatedBoard, TheBatteryAndTheLeakReachTheRealDrivers)
{
    SimulatedBoard board;
    QX_HAL::AnalogSource* const current = hal.analogin->channel(4);
    QX_HAL::AnalogSource* const voltage = hal.analogin->channel(5);
    EXPECT_EQ(hal.gpio->read(27), 0);

    // The requests differ in spacing and line ending on purpose: each form must be accepted.
    for (const char* request : {"set battery_volts 14.3", "set battery_amps 25\n", " set  leak 1\r\n"}) {
        EXPECT_EQ(answer_request(board, request), "ok");
    }
    test::run_for(1500ms);

    // The pins carry scaled values: 14.3 V arrives as 14.3 / 11 = 1.3 V, and 25 A as 0.33 + 25 /
    // 37.8788 = 0.99 V.
    EXPECT_NEAR(voltage->voltage_latest() * 11, 14.3, 0.02);
    EXPECT_NEAR((current->voltage_latest() - 0.33) * 37.8788, 25, 0.05);
    EXPECT_EQ(hal.gpio->read(27), 1);
}

TEST(SimulatedBoard, TheControlReportsTheTruthAndRefusesWhatItCannotDo)
{
    SimulatedBoard board;
    // Holding the hull keeps the place and attitude set below unchanged while time runs.
    EXPECT_EQ(answer_request(board, "set held 1"), "ok");
    board.hull().place({1, -2, 3});
    board.hull().orient(10, 20, -30);
    hal.rcout->write(15, 1900);
    test::run_for(998ms);
    // The whole text is compared, so the order of the keys and the number of decimals are fixed
    // too. Its outputs count from 1: channel 15 shows up as pwm16.
    EXPECT_EQ(answer_request(board, "get"),
              "t=1.000 north=1.000 east=-2.000 depth=3.000 v_north=0.000 v_east=0.000 v_down=0.000 roll=10.000 "
              "pitch=20.000 yaw=-30.000 pwm1=0 pwm2=0 pwm3=0 pwm4=0 pwm5=0 pwm6=0 pwm7=0 pwm8=0 pwm9=0 pwm10=0 "
              "pwm11=0 pwm12=0 pwm13=0 pwm14=0 pwm15=0 pwm16=1895");

    // Among these are a missing value, a surplus one, values out of range, trailing letters and an
    // unknown device. Depth is refused although get reports it.
    for (const char* request : {"", "got", "set leak", "set leak 2", "set leak 1 1", "set buoyancy nan",
                                "set buoyancy 1e9", "set buoyancy 1x", "set depth 3", "set dead.bmp388 1"}) {
        EXPECT_TRUE(answer_request(board, request).starts_with("error: ")) << request;
    }

    const auto answers = [](uint8_t bus, uint8_t address) {
        uint8_t byte = 0;
        return hal.i2c_mgr->get_device(bus, address)->read_registers(0xA0, &byte, 1);
    };
    EXPECT_TRUE(answers(6, 0x76));
    EXPECT_FALSE(answers(6, 0x40));
    EXPECT_EQ(answer_request(board, "set dead.ms5837 1"), "ok");
    // Bus 1 has a device at the same address, which must go on answering.
    EXPECT_FALSE(answers(6, 0x76));
    EXPECT_TRUE(answers(1, 0x76));
}

/// Starts the FIFO at 8 kHz, stays away for 100 ms, and then reads it until it is empty.
test::Bytes read_fifo_late(uint64_t seed, size_t& most_samples_shown)
{
    sim::Board board({.seed = seed});
    for (const test::Bytes& setting : {test::Bytes{0x6B, 0x03}, {0x6A, 0x40}, {0x23, 0xF8}}) {
        board.imu.transfer(setting, {});
    }
    board.advance_to(100'000);

    test::Bytes all;
    // Each round first reads how many bytes wait, high byte first, and ends the loop at zero. A
    // count of 01 C0 is 448 bytes, or 32 samples of 14.
    for (uint8_t count[2]; board.imu.transfer(test::Bytes{0xF2}, count) && (count[0] | count[1]) != 0;) {
        const size_t size = count[0] << 8 | count[1];
        most_samples_shown = std::max(most_samples_shown, size / 14);
        all.resize(all.size() + size);
        // The span is taken after the resize, which may have moved the storage.
        board.imu.transfer(test::Bytes{0xF4}, std::span(all).last(size));
    }
    return all;
}

TEST(SimulatedBoard, ALateHostLosesNoInertialSampleAndTheSeedDecidesTheNoise)
{
    size_t most_samples_shown = 0;
    const test::Bytes samples = read_fifo_late(1, most_samples_shown);
    // 8000 samples a second for 0.1 s make 800. As one count shows at most 32 of them, the reader
    // needs at least 25 rounds.
    EXPECT_EQ(samples.size(), 800U * 14);
    EXPECT_EQ(most_samples_shown, 32U);
    EXPECT_TRUE(samples == read_fifo_late(1, most_samples_shown));
    EXPECT_FALSE(samples == read_fifo_late(2, most_samples_shown));
}

TEST(SimulatedBoard, TheLedShowsTheColourOfItsPulses)
{
    SimulatedBoard board;
    test::Bytes pulses(24, 0xC0);
    // Each byte sent is one bit of colour, and F0 is a one. Eight bits each go to green, red and
    // blue, highest first: byte 7 is green 1, byte 8 is red 128 and byte 22 is blue 2.
    pulses[7] = pulses[8] = pulses[22] = 0xF0;
    hal.spi->get_device("led")->transfer(pulses.data(), uint32_t(pulses.size()), nullptr, 0);
    EXPECT_EQ(board.led.colour(), (sim::Led::Colour{.red = 128, .green = 1, .blue = 2}));
}

TEST(SerialPeers, TheReceiverReportsTheTruePlaceAndMotionFiveTimesASecond)
{
    SimulatedBoard board;
    board.connect_gnss(3);
    board.hull().set_current_east(-1.0);
    test::run_for(60s);
    board.hull().place({1113.195, -715.55, 0}); // 0.01 degrees north and west
    // Fixes go out one period late, so this wait flushes the one from before the move, and the
    // next to arrive is the first from the new place.
    test::run_for(200ms);
    test::serial(3).discard_input();
    test::run_for(1s);

    std::string text(test::serial(3).available(), ' ');
    test::serial(3).read(reinterpret_cast<uint8_t*>(text.data()), uint16_t(text.size()));
    // Five fixes of two sentences each.
    EXPECT_EQ(std::count(text.begin(), text.end(), '$'), 10);

    double latitude = 0, longitude = 0, knots = 0, course_deg = 0;
    unsigned checksum = 0;
    ASSERT_EQ(sscanf(text.c_str(), "$GPRMC,120100.20,A,%lf,N,%lf,W,%lf,%lf,010624,,*%2X", &latitude, &longitude, &knots,
                     &course_deg, &checksum),
              5)
        << text;
    // 0.01 degrees is 0.6 minutes, hence 50 degrees 00.6 minutes.
    EXPECT_NEAR(latitude, 5000.6, 0.0001);
    EXPECT_NEAR(longitude, 0.6, 0.0005);
    // 1 m/s is 3600 / 1852 = 1.94 knots.
    EXPECT_NEAR(knots, 1.94, 0.1);
    EXPECT_NEAR(course_deg, 270, 3);
    EXPECT_EQ(checksum, std::accumulate(&text[1], &text[text.find('*')], 0U, std::bit_xor<unsigned>()));
}

TEST(SerialPeers, TheSounderStreamsItsSlantRangeOnlyWhenProperlyAsked)
{
    SimulatedBoard board;
    test::MemoryPort& port = test::serial(2);
    board.connect_sounder(2);
    board.hull().set_held(true);
    board.hull().place({0, 0, 26});
    // The cosine of 36.87 degrees is 0.8, so the 4 m left below the hull become a slant range of 5
    // m.
    board.hull().orient(0, 36.87, 0);
    const auto send = [&](const test::Bytes& frame) { port.write(frame.data(), frame.size()); };

    // A stray 4B precedes a valid request for an interval of 0x32 = 50 ms, so the sounder has to
    // find the frame's true start.
    send({0x4B, 0x4B, 0x5A, 0x02, 0x00, 0xEC, 0x03, 0x00, 0x01, 0x32, 0x00, 0xC9, 0x01});
    // The sum is one too high, so this request to stream must be ignored.
    send({0x4B, 0x5A, 0x02, 0x00, 0x78, 0x05, 0x00, 0x01, 0xBB, 0x04, 0xE5, 0x01});
    test::run_for(1s);
    EXPECT_EQ(port.available(), 0U);

    send({0x4B, 0x5A, 0x02, 0x00, 0x78, 0x05, 0x00, 0x01, 0xBB, 0x04, 0xE4, 0x01});
    test::run_for(1s);
    uint8_t report[14];
    // 20 reports in a second show that the 50 ms interval was taken; the default of 100 ms would
    // give 10.
    ASSERT_EQ(port.available(), 20 * sizeof(report));
    port.read(report, sizeof(report));
    // The range is in millimetres, and 5000 fits in the lower two of its four bytes.
    EXPECT_NEAR(report[8] | report[9] << 8, 5000, 20);
    EXPECT_EQ(report[12] | report[13] << 8, std::accumulate(report, report + 12, 0));
}

} // namespace
