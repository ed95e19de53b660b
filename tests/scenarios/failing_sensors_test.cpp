/*
 * Breaks a simulated depth sensor or thermometer, in mid-dive or before start-up, and checks what
 * the vehicle does and what the station is told. Each test owns a fresh Dive: it injects the fault
 * through the board, lets simulated time pass and then compares the outcome with the simulated
 * hull or water. Where a sensor recovers, the reports must return to the truth as well.
 */
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/messages/global_position_int.h"
#include "mavlink/messages/scaled_pressure3.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

namespace test {
namespace {

using enum control_mode_t;

/// Counts of the depth sensor's pressure conversion that no water can give: in water of 12 degrees, below about 4.36
/// million the sensor's own arithmetic makes the absolute pressure negative.
constexpr uint32_t NEGATIVE_PRESSURE_COUNT = 4'000'000;

struct DepthSensorFault {
    const char* name;
    std::function<void(sim::MS5837&)> inflict;

    // GoogleTest finds this friend by argument-dependent lookup and prints the name in failures,
    // instead of the bytes of the object.
    friend void PrintTo(const DepthSensorFault& fault, std::ostream* out) { *out << fault.name; }
};

class FailingDepthSensor : public testing::TestWithParam<DepthSensorFault> {};

TEST_P(FailingDepthSensor, HandsControlToThePilotInsteadOfDrivingTheVehicle)
{
    Dive dive;
    dive.arm();
    dive.hold_depth(5);

    GetParam().inflict(dive.board().depth_sensor);
    // Ends as soon as the mode changes, so the 5 s are a limit and not a wait. The assertion stops
    // the test on failure, because the checks below assume a vehicle already in MANUAL.
    ASSERT_TRUE(dive.run_until([&] { return dive.mode() == MANUAL; }, 5s)) << dive.hull().depth_m() << " m";
    EXPECT_TRUE(dive.heard("Depth sensor error!"));
    dive.run(10s);
    EXPECT_TRUE(dive.thrusters_stopped()) << "the pilot's sticks are centred";
    EXPECT_NEAR(dive.hull().depth_m(), 5, 1.5) << "left where the sensor failed";
}

void stick(sim::MS5837& sensor)
{
    sensor.set_frozen(true);
}

void read_below_nothing(sim::MS5837& sensor)
{
    sensor.set_pressure_count(NEGATIVE_PRESSURE_COUNT);
}

/// About 83 bar, far beyond the 30 bar of the sensor's scale.
void read_full_scale(sim::MS5837& sensor)
{
    sensor.set_pressure_count(0xFFFFFE);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingDepthSensor,
                         testing::Values(DepthSensorFault{"Stuck", stick},
                                         DepthSensorFault{"NegativePressure", read_below_nothing},
                                         DepthSensorFault{"FullScale", read_full_scale}),
                         [](const auto& info) { return info.param.name; });

TEST(DepthSensorFailingAtStart, StillLetsTheVehicleStartAndIsNamed)
{
    // As after an earlier start, which saved the depth sensor as the primary.
    Dive dive({{"BARO_PRIMARY", 1}},
              {.prepare = [](SimulatedBoard& board, TempFolder&) { read_below_nothing(board.depth_sensor); }});
    dive.run(2s);
    EXPECT_TRUE(dive.heard("Morvane Ready"));
    EXPECT_TRUE(dive.heard("Depth sensor error!"));
}

TEST(SilentDepthSensor, LeavesTheReportedDepthToNoOtherBarometer)
{
    Dive dive;
    ASSERT_EQ(dive.command(MAV_CMD_SET_MESSAGE_INTERVAL, {float(mavlink_global_position_int_t::ID), 100'000}),
              MAV_RESULT_ACCEPTED);
    dive.arm();
    dive.hold_depth(5);
    // relative_alt is in millimetres, positive upwards: -5000 becomes a depth of 5.0 m.
    const auto reported_depth_m = [&] { return -dive.next<mavlink_global_position_int_t>().relative_alt / 1000.0; };

    dive.board().set_dead("ms5837");
    dive.run(3s);
    EXPECT_NEAR(reported_depth_m(), dive.hull().depth_m(), 1.0) << "not the hull's air pressure";

    dive.board().set_dead("ms5837", false);
    dive.run(5s);
    EXPECT_NEAR(reported_depth_m(), dive.hull().depth_m(), 0.2);
}

TEST(FailingThermometer, ReportsNoWaterTemperatureOutsideWhatTheChipCanMeasure)
{
    Dive dive;
    const float interval_us = 100'000;
    ASSERT_EQ(dive.command(MAV_CMD_SET_MESSAGE_INTERVAL, {float(mavlink_scaled_pressure3_t::ID), interval_us}),
              MAV_RESULT_ACCEPTED);
    // Forgetting first means that just the reports of the following second are judged. The field
    // holds hundredths of a degree, so 1250 becomes 12.5.
    const auto reported_c = [&] {
        dive.forget();
        dive.run(1s);
        std::vector<double> temperatures_c;
        for (const mavlink_scaled_pressure3_t& report : dive.received<mavlink_scaled_pressure3_t>()) {
            temperatures_c.push_back(report.temperature / 100.0);
        }
        return temperatures_c;
    };
    // Shows that reports do arrive while the chip works, without which the empty lists expected
    // below would prove nothing.
    ASSERT_FALSE(reported_c().empty());

    // All ones is what a bus without the chip's answer reads; one count is far below absolute zero.
    for (const uint32_t count : {0xFFFFFFu, 1u}) {
        dive.board().thermometer.set_count(count);
        // The first second is thrown away, since reports from before the change may still come in
        // it; the next must hold none.
        reported_c();
        EXPECT_EQ(reported_c(), std::vector<double>{}) << count;
    }

    dive.board().thermometer.set_count(std::nullopt);
    dive.run(200ms);
    const std::vector<double> recovered_c = reported_c();
    // The loop below would pass on an empty list, so the list must hold something first.
    ASSERT_FALSE(recovered_c.empty());
    for (const double temperature_c : recovered_c) {
        EXPECT_NEAR(temperature_c, dive.board().world.water_temperature_c, 0.05);
    }
}

} // namespace
} // namespace test
