/*
 * Feeds a simulated vehicle vision estimates that are offset from its true pose, then switches the
 * estimator to them while it holds station. The fixture's per-pass callback keeps sending those
 * estimates as simulated time advances. Each test sets an offset first, then checks that the
 * thrusters barely react, that the hull stays put and that the reported estimate takes on the
 * offset.
 */
#include "mavlink/messages/attitude.h"
#include "mavlink/messages/local_position_ned.h"
#include "mavlink/messages/vision_position_estimate.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test {
namespace {

constexpr uint16_t DO_AUX_FUNCTION = 218;
constexpr float SELECT_SOURCE_SET = 90;
constexpr float EXTERNAL_NAVIGATION = 6;

/// Armed at 5 m, with a vision system aboard that disagrees with the other sensors. Changing over to it makes the
/// estimate jump.
struct EstimatorReset : testing::Test {
    EstimatorReset()
        : dive({{"VISO_TYPE", 1},
                {"EK3_SRC2_POSXY", EXTERNAL_NAVIGATION},
                {"EK3_SRC2_POSZ", EXTERNAL_NAVIGATION},
                {"EK3_SRC2_YAW", EXTERNAL_NAVIGATION}},
               {.gnss = true})
    {
        // Adding 50 ms to the due time, not to the current time, keeps the average at 20 Hz even
        // when a pass comes late. The offsets are read afresh at every send, so a test can set
        // them after construction.
        dive.on_pass = [this, due = now()]() mutable {
            if (now() >= due) {
                due += 50ms;
                const sim::Hull& hull = dive.hull();
                dive.send(mavlink_vision_position_estimate_t{.usec = uint64_t(now().count()),
                                                             .x = float(hull.north_m() + offset_m.x),
                                                             .y = float(hull.east_m() + offset_m.y),
                                                             .z = float(hull.depth_m() + offset_m.z),
                                                             .yaw = float(hull.yaw_deg() * M_PI / 180 + offset_rad)});
            }
        };
        // The interval is in microseconds, so 100'000 asks for 10 messages a second; the position
        // test reads this message at its end.
        dive.command(MAV_CMD_SET_MESSAGE_INTERVAL, {float(mavlink_local_position_ned_t::ID), 100'000});
        dive.arm();
        dive.hold_depth(5);
    }

    /// Changes over, and gives how far any thruster's pulse strays in the two seconds that follow.
    double change_sources_in(control_mode_t mode)
    {
        dive.set_mode(mode);
        dive.run(10s);
        std::array<double, 6> before_us{};
        for (unsigned i = 0; i < before_us.size(); i++) {
            before_us[i] = dive.board().pwm_us(i + 1);
        }

        dive.command(DO_AUX_FUNCTION, {SELECT_SOURCE_SET, 1});
        double furthest_us = 0;
        // The end is fixed once, and the largest deviation is kept, so a brief kick counts even if
        // the pulse recovers.
        for (const Duration end = now() + 2s; now() < end; dive.run(5ms)) {
            for (unsigned i = 0; i < before_us.size(); i++) {
                furthest_us = std::max(furthest_us, std::abs(dive.board().pwm_us(i + 1) - before_us[i]));
            }
        }
        return furthest_us;
    }

    sim::Vector offset_m;
    double offset_rad = 0;
    Dive dive;
};

TEST_F(EstimatorReset, OfPositionAndDepthLeavesTheVehicleWhereItIs)
{
    offset_m = {12, -7, 4};
    EXPECT_LT(change_sources_in(control_mode_t::POSHOLD), 20);

    const sim::Vector held_m = dive.hull().position_m();
    dive.run(10s);
    EXPECT_LT(std::hypot(dive.hull().north_m() - held_m.x, dive.hull().east_m() - held_m.y), 0.3);
    EXPECT_NEAR(dive.hull().depth_m(), held_m.z, 0.1);
    const auto estimate = dive.next<mavlink_local_position_ned_t>();
    EXPECT_NEAR(estimate.x, held_m.x + 12, 0.5);
    // Down is positive: held at 5 m with an offset of 4, the estimate should read about 9.
    EXPECT_NEAR(estimate.z, held_m.z + 4, 0.5);
}

TEST_F(EstimatorReset, OfHeadingDoesNotTurnTheVehicle)
{
    offset_rad = 0.7;
    EXPECT_LT(change_sources_in(control_mode_t::STABILIZE), 20);
    // The remainder folds the heading into -180 to 180, so 359 counts as -1 and passes.
    EXPECT_NEAR(std::remainder(dive.hull().yaw_deg(), 360), 0, 2);
    EXPECT_NEAR(dive.next<mavlink_attitude_t>().yaw, 0.7, 0.05);
}

} // namespace
} // namespace test
