// The estimator's settings, as a station, a script or a file may set them at any moment, judged by the depth and the
// heading that the hull holds and that the station sees.

#include "mavlink/messages/attitude.h"
#include "mavlink/messages/global_position_int.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test {
namespace {

class EstimatorSetting : public testing::TestWithParam<std::pair<const char*, float>> {};

TEST_P(EstimatorSetting, LeavesTheDepthAndTheHeadingTrueInADiveAndOnceSetBack)
{
    const auto& [name, value] = GetParam();
    Dive dive({}, {.gnss = true});
    dive.arm();
    dive.hold_depth(3);
    const double depth_m = dive.hull().depth_m();
    const float in_force = dive.param(name);
    const auto expect_true = [&](const char* when) {
        SCOPED_TRACE(when);
        const double station_depth_m = -dive.next<mavlink_global_position_int_t>().relative_alt * 1e-3;
        const double station_yaw_deg = dive.next<mavlink_attitude_t>().yaw / sim::RADIANS_PER_DEGREE;
        EXPECT_NEAR(dive.hull().depth_m(), depth_m, 0.3);
        EXPECT_NEAR(station_depth_m, dive.hull().depth_m(), 0.3);
        EXPECT_LT(std::fabs(std::remainder(station_yaw_deg - dive.hull().yaw_deg(), 360.0)), 3);
    };

    dive.set_param(name, value);
    dive.run(10s);
    expect_true("set");
    dive.set_param(name, in_force);
    dive.run(10s);
    expect_true("set back");
}

INSTANTIATE_TEST_SUITE_P(, EstimatorSetting,
                         testing::Values(std::pair("EK3_ACC_BIAS_LIM", -1.0f),
                                         std::pair("EK3_ACC_BIAS_LIM", -3.4e38f)));

} // namespace
} // namespace test
