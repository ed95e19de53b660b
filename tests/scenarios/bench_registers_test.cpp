// A station on the bench reaches the board's chips register by register. The chip that makes the thrusters' pulses is
// not among them: its driver alone writes it, and neither the pulses nor their period may change behind its back.

#include "mavlink/messages/device_op_read.h"
#include "mavlink/messages/device_op_read_reply.h"
#include "mavlink/messages/device_op_write.h"
#include "mavlink/messages/device_op_write_reply.h"
#include "tests/support/buses.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace test {
namespace {

using enum control_mode_t;

constexpr uint8_t PWM_BUS = 4;
constexpr uint8_t PWM_ADDRESS = 0x40;
constexpr uint8_t MODE1 = 0x00;
constexpr uint8_t PRE_SCALE = 0xFE;
constexpr uint8_t MODE1_SLEEP = 0x10;
constexpr uint8_t MODE1_RESTART_AUTO_INCREMENT = 0xA0;
/// A period of 6 ms from the board's 24.576 MHz clock, in place of the thrusters' 5 ms.
constexpr uint8_t FAST_PRESCALE = 35;

constexpr uint8_t DONE = 0;
constexpr uint8_t REFUSED = 4;

mavlink_device_op_write_t write_request(uint32_t id, uint8_t bus, uint8_t address, uint8_t reg, uint8_t value)
{
    return {.request_id = id, .bus = bus, .address = address, .regstart = reg, .count = 1, .data = {value}};
}

/// The chip put to sleep, given a shorter period and woken, as the chip's own sequence for a new period has it.
std::vector<uint8_t> retune_pwm_chip(Dive& dive)
{
    dive.forget();
    dive.send(write_request(1, PWM_BUS, PWM_ADDRESS, MODE1, MODE1_SLEEP));
    dive.send(write_request(2, PWM_BUS, PWM_ADDRESS, PRE_SCALE, FAST_PRESCALE));
    dive.send(write_request(3, PWM_BUS, PWM_ADDRESS, MODE1, MODE1_RESTART_AUTO_INCREMENT));
    dive.run(1s);
    std::vector<uint8_t> results;
    for (const auto& reply : dive.received<mavlink_device_op_write_reply_t>()) {
        results.push_back(reply.result);
    }
    return results;
}

TEST(BenchRegisters, NoWriteFromTheLinkRetunesTheThrusters)
{
    Dive dive;
    dive.set_mode(MANUAL);
    ASSERT_TRUE(dive.thrusters_stopped());

    EXPECT_EQ(retune_pwm_chip(dive), (std::vector<uint8_t>{REFUSED, REFUSED, REFUSED})) << "disarmed";
    EXPECT_TRUE(dive.thrusters_stopped()) << "the disarmed thrusters stay at neutral";

    dive.arm();
    EXPECT_TRUE(dive.thrusters_stopped()) << "neutral sticks give a neutral pulse once armed";

    EXPECT_EQ(retune_pwm_chip(dive), (std::vector<uint8_t>{REFUSED, REFUSED, REFUSED})) << "armed";
    EXPECT_TRUE(dive.thrusters_stopped());
    EXPECT_TRUE(dive.armed());

    dive.forget();
    dive.send(mavlink_device_op_read_t{
        .request_id = 4, .bus = PWM_BUS, .address = PWM_ADDRESS, .regstart = PRE_SCALE, .count = 1});
    dive.run(200ms);
    const auto read = dive.received<mavlink_device_op_read_reply_t>();
    ASSERT_EQ(read.size(), 1u);
    // 24.576 MHz / (4096 x 200 Hz) = 30 periods of the clock to a step, which the prescaler holds as 29: 5 ms.
    EXPECT_EQ(std::tuple(read[0].result, read[0].count, read[0].data[0]), std::tuple(DONE, 1, 29))
        << "the chip can still be read, and keeps the driver's period";
    EXPECT_NEAR(dive.board().pwm.period_us(), 5000, 1) << "the chip keeps the driver's period";
}

TEST(BenchRegisters, NoSoftwareResetReachesThePwmChipThroughTheGeneralCall)
{
    // Every chip on the bus that implements the general call takes this byte as a reset: the PWM chip falls asleep.
    constexpr uint8_t GENERAL_CALL = 0x00;
    constexpr uint8_t SOFTWARE_RESET = 0x06;
    constexpr uint8_t RAW = 255;
    static RegisterMap general_call;
    Dive dive({}, {.prepare = [](SimulatedBoard&, TempFolder&) { attach_i2c(PWM_BUS, GENERAL_CALL, general_call); }});

    dive.send(mavlink_device_op_write_t{.request_id = 1,
                                        .bus = PWM_BUS,
                                        .address = GENERAL_CALL,
                                        .regstart = RAW,
                                        .count = 1,
                                        .data = {SOFTWARE_RESET}});
    dive.run(200ms);
    EXPECT_EQ(dive.received<mavlink_device_op_write_reply_t>().at(0).result, REFUSED);
    EXPECT_TRUE(general_call.writes.empty());
}

TEST(BenchRegisters, NoOtherNameForThePwmChipReachesIt)
{
    constexpr uint8_t GENERAL_CALL = 0x00;
    constexpr uint8_t SOFTWARE_RESET = 0x06;
    // The adapters put seven address bits on the wire, so the eighth calls the same chip.
    constexpr uint8_t TOP_BIT = 0x80;
    constexpr uint8_t RAW = 255;
    static RegisterMap general_call;
    struct Case {
        const char* name;
        std::function<void(Dive&)> send;
    };
    const Case cases[] = {
        {"a write with the address's top bit set",
         [](Dive& dive) { dive.send(write_request(1, PWM_BUS, PWM_ADDRESS | TOP_BIT, MODE1, MODE1_SLEEP)); }},
        {"a write to the general call with the top bit set",
         [](Dive& dive) { dive.send(write_request(1, PWM_BUS, GENERAL_CALL | TOP_BIT, RAW, SOFTWARE_RESET)); }},
        {"a read of nothing, whose register byte is a reset at the general call",
         [](Dive& dive) {
             dive.send(mavlink_device_op_read_t{
                 .request_id = 1, .bus = PWM_BUS, .address = GENERAL_CALL, .regstart = SOFTWARE_RESET, .count = 0});
         }},
        {"a read at the general call with the top bit set",
         [](Dive& dive) {
             dive.send(mavlink_device_op_read_t{.request_id = 1,
                                                .bus = PWM_BUS,
                                                .address = GENERAL_CALL | TOP_BIT,
                                                .regstart = SOFTWARE_RESET,
                                                .count = 1});
         }},
    };
    Dive dive({}, {.prepare = [](SimulatedBoard&, TempFolder&) { attach_i2c(PWM_BUS, GENERAL_CALL, general_call); }});
    dive.set_mode(MANUAL);
    for (const bool armed : {true, false}) {
        armed ? dive.arm() : dive.disarm();
        ASSERT_TRUE(dive.thrusters_stopped());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (armed ? ", armed" : ", disarmed"));
            dive.forget();
            c.send(dive);
            dive.run(1s);
            const auto writes = dive.received<mavlink_device_op_write_reply_t>();
            const auto reads = dive.received<mavlink_device_op_read_reply_t>();
            ASSERT_EQ(writes.size() + reads.size(), 1u);
            EXPECT_EQ(writes.empty() ? reads[0].result : writes[0].result, REFUSED);
            EXPECT_TRUE(general_call.sent.empty()) << "nothing reached the general call";
            EXPECT_TRUE(dive.thrusters_stopped()) << "the thrusters keep their neutral pulse";
        }
    }
}

TEST(BenchRegisters, AChipBesideThePwmChipIsWrittenOnTheBench)
{
    static RegisterMap neighbour;
    Dive dive({}, {.prepare = [](SimulatedBoard&, TempFolder&) { attach_i2c(PWM_BUS, PWM_ADDRESS + 1, neighbour); }});

    dive.send(write_request(1, PWM_BUS, PWM_ADDRESS + 1, PRE_SCALE, FAST_PRESCALE));
    dive.run(200ms);
    EXPECT_EQ(dive.received<mavlink_device_op_write_reply_t>().at(0).result, DONE);
    EXPECT_EQ(neighbour.writes, (std::vector<RegisterMap::Write>{{PRE_SCALE, FAST_PRESCALE}}));

    dive.arm();
    dive.forget();
    dive.send(write_request(2, PWM_BUS, PWM_ADDRESS + 1, MODE1, MODE1_SLEEP));
    dive.run(200ms);
    EXPECT_EQ(dive.received<mavlink_device_op_write_reply_t>().at(0).result, REFUSED) << "but not during a dive";
    EXPECT_EQ(neighbour.writes.size(), 1u);
}

} // namespace
} // namespace test
