// A station on the link that asks for what the standard lets it ask for, in ways that would stall the vehicle or
// shut out the station that flies it.

#include "mavlink/enums/serial_control_flag.h"
#include "mavlink/messages/serial_control.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace test {
namespace {

using enum control_mode_t;

constexpr uint8_t UNUSED_SERIAL_PORT = 100 + 2; ///< SERIAL2, on which nothing answers

std::vector<double> thruster_pulses(Dive& dive)
{
    std::vector<double> pulses;
    for (unsigned number = 1; number <= 8; number++) {
        pulses.push_back(dive.board().pwm_us(number));
    }
    return pulses;
}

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

} // namespace
} // namespace test
