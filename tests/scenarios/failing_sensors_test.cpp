#include "tests/support/dive.h"

#include <gtest/gtest.h>

namespace test {
namespace {

using enum control_mode_t;

/// Counts of the depth sensor's pressure conversion that no water can give: below 4.36 million the sensor's own
/// arithmetic makes the absolute pressure negative.
constexpr uint32_t NEGATIVE_PRESSURE_COUNT = 4'000'000;

struct DepthSensorFault {
    const char* name;
    std::function<void(sim::MS5837&)> inflict;

    friend void PrintTo(const DepthSensorFault& fault, std::ostream* out) { *out << fault.name; }
};

class FailingDepthSensor : public testing::TestWithParam<DepthSensorFault> {};

TEST_P(FailingDepthSensor, HandsControlToThePilotInsteadOfDrivingTheVehicle)
{
    Dive dive;
    dive.arm();
    dive.hold_depth(5);

    GetParam().inflict(dive.board().depth_sensor);
    ASSERT_TRUE(dive.run_until([&] { return dive.mode() == MANUAL; }, 5s)) << dive.hull().depth_m() << " m";
    EXPECT_TRUE(dive.heard("Depth sensor error!"));
    dive.run(10s);
    EXPECT_NEAR(dive.hull().depth_m(), 5, 1.5) << "left where the sensor failed";
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingDepthSensor,
                         testing::Values(DepthSensorFault{"Stuck", [](sim::MS5837& s) { s.set_frozen(true); }},
                                         DepthSensorFault{
                                             "NegativePressure",
                                             [](sim::MS5837& s) { s.set_pressure_count(NEGATIVE_PRESSURE_COUNT); }}),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace test
