// A station on the link that asks for what the standard lets it ask for, in ways that would stall the vehicle or
// shut out the station that flies it.

#include "mavlink/enums/serial_control_flag.h"
#include "mavlink/messages/device_op_write.h"
#include "mavlink/messages/device_op_write_reply.h"
#include "mavlink/messages/serial_control.h"
#include "tests/support/dive.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace test {
namespace {

using enum control_mode_t;

// Brings a simulated vehicle to a dive, sends it requests over the link, and checks that they
// change nothing they should not. The two stall tests take the thruster pulses while the vehicle
// holds its depth, push the forward stick, and compare the pulses again, so a vehicle that no
// longer listens shows as pulses that hardly change. The port and register tests look instead at
// the state that the request would alter.
constexpr uint8_t UNUSED_SERIAL_PORT = 100 + 6; ///< SERIAL6, which carries nothing and on which nothing answers

// Entry i belongs to output i + 1, so two snapshots can be compared entry by entry.
std::vector<double> thruster_pulses(Dive& dive)
{
    std::vector<double> pulses;
    for (unsigned number = 1; number <= 8; number++) {
        pulses.push_back(dive.board().pwm_us(number));
    }
    return pulses;
}

// Takes the size of each change, so a thruster that slows counts like one that speeds up: 1500 to
// 1350 gives 150. `after` must be at least as long as `before`.
double largest_change(const std::vector<double>& before, const std::vector<double>& after)
{
    double change = 0;
    for (size_t i = 0; i < before.size(); i++) {
        change = std::max(change, std::abs(after[i] - before[i]));
    }
    return change;
}

TEST(HostileLink, ASerialPortThatIsSlowToAnswerNeverHoldsUpTheVehicleWhileItDives)
{
    Dive dive;
    dive.arm();
    dive.hold_depth(5);
    dive.forget();

    const mavlink_serial_control_t request{.device = UNUSED_SERIAL_PORT,
                                           .flags = SERIAL_CONTROL_FLAG_RESPOND | SERIAL_CONTROL_FLAG_MULTI,
                                           .timeout = 5000,
                                           .count = 1,
                                           .data = {'\r'}};
    dive.send(request);
    // The request allows 5 s for an answer. The stick is pushed at 0.5 s and judged at 1.5 s,
    // inside that wait, and the last run ends at 6.5 s, beyond it.
    dive.run(500ms);
    const auto holding = thruster_pulses(dive);
    dive.sticks.x = 1000;
    dive.run(1s);
    EXPECT_TRUE(dive.armed());
    EXPECT_GT(largest_change(holding, thruster_pulses(dive)), 100) << "the pilot's stick is followed at once";
    dive.run(5s);
    EXPECT_TRUE(dive.armed());
    EXPECT_EQ(dive.logged_errors(19), std::vector<int>{}) << "the main loop never stood still";
}

TEST(HostileLink, ABlockingWriteToAPortThatTakesNothingNeverHoldsUpTheVehicleWhileItDives)
{
    Dive dive;
    dive.arm();
    dive.hold_depth(5);
    dive.forget();

    serial(6).limit_tx(0);
    mavlink_serial_control_t request{
        .device = UNUSED_SERIAL_PORT, .flags = SERIAL_CONTROL_FLAG_BLOCKING, .timeout = 0, .count = 70};
    // Thirty requests of 70 bytes make 2100 bytes for a port that takes none.
    for (int i = 0; i < 30; i++) {
        dive.send(request);
    }
    dive.run(200ms);
    const auto holding = thruster_pulses(dive);
    dive.sticks.x = 1000;
    dive.run(1s);
    EXPECT_TRUE(dive.armed());
    EXPECT_GT(largest_change(holding, thruster_pulses(dive)), 100) << "the pilot's stick is followed at once";
    dive.run(5s);
    EXPECT_TRUE(dive.armed());
    EXPECT_EQ(dive.logged_errors(19), std::vector<int>{}) << "the main loop never stood still";
}

TEST(HostileLink, SerialControlLeavesTheOutputsPortAloneDuringADive)
{
    constexpr uint8_t SBUS_OUTPUTS = 15, SERIAL5 = 100 + 5;
    Dive dive({{"SERIAL5_PROTOCOL", SBUS_OUTPUTS}});
    dive.arm();
    dive.hold_depth(5);
    const uint32_t baud = serial(5).baud;
    // Without this, 0 against 0 would pass the comparison below.
    ASSERT_NE(baud, 0u);

    // A baud rate other than 0 asks for the port's speed to be changed.
    dive.send(mavlink_serial_control_t{.device = SERIAL5, .baudrate = 9600, .count = 4, .data = {0x0F, 0, 0, 0}});
    dive.run(200ms);
    EXPECT_EQ(serial(5).baud, baud) << "the outputs' receiver still understands them";
}

TEST(HostileLink, ARegisterWriteCannotPutTheThrustersToSleepDuringADive)
{
    constexpr uint8_t PWM_BUS = 4, PWM_ADDRESS = 0x40, MODE1 = 0x00, SLEEP = 0x10;
    const mavlink_device_op_write_t sleep{
        .request_id = 7, .bus = PWM_BUS, .address = PWM_ADDRESS, .regstart = MODE1, .count = 1, .data = {SLEEP}};

    Dive dive;
    dive.arm();
    dive.hold_depth(5);
    dive.forget();
    // Counts the outputs that carry a pulse while the depth is held, so the check after the
    // request demands nothing of outputs that are not in use.
    const auto driven = std::ranges::count_if(thruster_pulses(dive), [](double pulse_us) { return pulse_us > 0; });
    ASSERT_GT(driven, 0);
    dive.send(sleep);
    dive.run(1s);
    const auto replies = dive.received<mavlink_device_op_write_reply_t>();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].result, 4) << "refused, and said so";
    EXPECT_EQ(std::ranges::count_if(thruster_pulses(dive), [](double pulse_us) { return pulse_us > 1000; }), driven)
        << "every thruster is still driven";

    dive.disarm();
    // Drops the first reply, so that at(0) below is the answer to the second request.
    dive.forget();
    dive.send(sleep);
    dive.run(1s);
    EXPECT_EQ(dive.received<mavlink_device_op_write_reply_t>().at(0).result, 4) << "nor on the bench";
}

} // namespace
} // namespace test
