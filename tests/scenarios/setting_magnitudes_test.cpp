// Settings that no working vehicle has are refused, or used only as far as one goes: none of them leaves a leg, an
// orbit or the pilot's rates unusable, raises an internal error, or turns the pilot's control round.

#include "core/internal_error/internal_error.h"
#include "core/param/param.h"
#include "core/param/value.h"
#include "mavlink/messages/mission_item_reached.h"
#include "mavlink/messages/param_set.h"
#include "mavlink/messages/param_value.h"
#include "tests/support/dive.h"
#include "tests/support/mission_items.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace test {
namespace {

using enum control_mode_t;

// One row: a setting's name and the unusable value given to it.
struct Extreme {
    const char* name;
    float value;
};

// GoogleTest finds this by the type's namespace and prints a failing row as its name and value
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Extreme& extreme)
{
    return out << extreme.name << " " << extreme.value;
}

// The row's index keeps test names unique, as GoogleTest requires, even if a setting is listed
// twice: the first row becomes ATC_INPUT_TC_0.
std::string case_name(const testing::TestParamInfo<Extreme>& info)
{
    return std::string(info.param.name) + "_" + std::to_string(info.index);
}

double distance_m(Dive& dive, double north_m, double east_m, double depth_m)
{
    return std::hypot(dive.hull().north_m() - north_m, dive.hull().east_m() - east_m, dive.hull().depth_m() - depth_m);
}

struct WaypointLeg : testing::TestWithParam<Extreme> {};

TEST_P(WaypointLeg, IsFlownWithoutAnInternalError)
{
    Dive dive({}, {.gnss = true, .sounder = true});
    dive.upload({HOME, at(8, 0, 3, item(MAV_CMD_NAV_WAYPOINT))});
    dive.arm();
    dive.hold_depth(2);
    // Set only once the hull is armed and at depth, so arming and the descent run on the values
    // before it and the leg alone meets the extreme.
    dive.set_param(GetParam().name, GetParam().value);
    // The errors are bits, so masking with the earlier ones leaves only what the leg raised: 0b01
    // before and 0b11 after give 0b10.
    const uint32_t errors_before = QX::internalerror().errors();
    ASSERT_EQ(dive.command(MAV_CMD_MISSION_START), MAV_RESULT_ACCEPTED);
    dive.forget();
    EXPECT_TRUE(dive.run_until(
        [&] {
            const auto reports = dive.received<mavlink_mission_item_reached_t>();
            // HOME is item 0 of the upload, so the waypoint is reported as 1.
            return std::ranges::any_of(reports, [](const auto& report) { return report.seq == 1; });
        },
        120s));
    // The report alone does not show where the hull is, so its position is checked against the
    // waypoint as well.
    EXPECT_LT(distance_m(dive, 8, 0, 3), 1);
    EXPECT_EQ(QX::internalerror().errors() & ~errors_before, 0u);
}

INSTANTIATE_TEST_SUITE_P(, WaypointLeg,
                         testing::Values(Extreme{"ATC_INPUT_TC", FLT_MAX}, Extreme{"ATC_RATE_P_MAX", -1},
                                         Extreme{"ATC_RATE_R_MAX", -FLT_MAX}, Extreme{"WPNAV_TER_MARGIN", FLT_MAX},
                                         Extreme{"WPNAV_ACCEL_Z", 0}),
                         case_name);

TEST(Circle, ANegativeRadiusTurnsInPlaceWithoutAnInternalError)
{
    Dive dive({{"CIRCLE_RADIUS", -FLT_MAX}}, {.gnss = true});
    dive.arm();
    dive.hold_depth(3);
    const sim::Vector start = dive.hull().position_m();
    const uint32_t errors_before = QX::internalerror().errors();
    dive.set_mode(CIRCLE);
    dive.run(20s);
    EXPECT_LT(distance_m(dive, start.x, start.y, start.z), 1);
    EXPECT_EQ(QX::internalerror().errors() & ~errors_before, 0u);

    dive.set_param("CIRCLE_RADIUS", 400);
    // Leaving for ALT_HOLD makes the next line enter CIRCLE afresh with the new radius.
    dive.set_mode(ALT_HOLD);
    dive.set_mode(CIRCLE);
    // Still measured from the first start: turning in place stayed within 1 m of it, so passing 2
    // m takes a real orbit.
    EXPECT_TRUE(dive.run_until([&] { return distance_m(dive, start.x, start.y, start.z) > 2; }, 30s))
        << "set back, the vehicle orbits again";
}

struct AcroGains : testing::TestWithParam<float> {};

TEST_P(AcroGains, BeyondAnyVehicleLeaveTheRatesFinite)
{
    Dive dive({}, {.gnss = true});
    dive.arm();
    dive.hold_depth(2);
    const uint32_t errors_before = QX::internalerror().errors();
    for (const char* name : {"ACRO_RP_P", "ACRO_YAW_P", "ACRO_BAL_ROLL", "ACRO_BAL_PITCH"}) {
        dive.set_param(name, GetParam());
    }
    dive.set_param("ACRO_TRAINER", 1); // levelling, blended with the pilot's rates
    dive.set_mode(ACRO);
    // Turns each way with a rest after each, so the gains meet a stick of either sign and a
    // centred one. The last step leaves the stick centred for the levelling below.
    for (const int16_t r : {300, 0, -300, 0}) {
        dive.sticks.r = r;
        dive.run(1s);
    }
    EXPECT_EQ(QX::internalerror().errors() & ~errors_before, 0u);

    // Set back within the same dive, so a rate or target left unusable by the extremes would still
    // show in the checks that follow.
    for (const auto& [name, value] : {std::pair{"ACRO_RP_P", 4.5f},
                                      {"ACRO_YAW_P", 3.375f},
                                      {"ACRO_BAL_ROLL", 1.0f},
                                      {"ACRO_BAL_PITCH", 1.0f},
                                      {"ACRO_TRAINER", 2.0f}}) {
        dive.set_param(name, value);
    }
    dive.set_mode(STABILIZE);
    dive.run(5s);
    EXPECT_LT(std::fabs(dive.hull().roll_deg()), 5);
    EXPECT_LT(std::fabs(dive.hull().pitch_deg()), 5);
    dive.sticks.r = 1000;
    const double heading_deg = dive.hull().yaw_deg();
    dive.run(3s);
    // The remainder folds the change into -180 to 180 degrees, so 350 to 20 counts as 30 and not
    // 330. A turn either way passes.
    EXPECT_GT(std::fabs(std::remainder(dive.hull().yaw_deg() - heading_deg, 360)), 20) << "set back, the stick turns";
}

INSTANTIATE_TEST_SUITE_P(, AcroGains, testing::Values(FLT_MAX, -FLT_MAX));

TEST(SurfaceDepth, BeyondTenMetresOrAboveTheWaterIsRefusedAndDepthHoldHoldsItsDepth)
{
    Dive dive({}, {.gnss = true});
    dive.arm();
    dive.hold_depth(2);
    // Centimetres, negative downwards: -1001 and 1 lie just outside the range, and the largest
    // floats far beyond it. Each answer must be the -10 still in force.
    for (const float depth_cm : {-FLT_MAX, -1001.0f, 1.0f, FLT_MAX}) {
        EXPECT_EQ(dive.answer_to_set("SURFACE_DEPTH", depth_cm), -10) << depth_cm;
        EXPECT_TRUE(dive.heard("Param write denied (SURFACE_DEPTH)")) << depth_cm;
    }
    dive.run(10s);
    EXPECT_NEAR(dive.hull().depth_m(), 2, 0.3);
    // Moving to -200 first makes the -10 after it a real change, not merely the value left in
    // force.
    EXPECT_EQ(dive.answer_to_set("SURFACE_DEPTH", -200), -200);
    EXPECT_EQ(dive.answer_to_set("SURFACE_DEPTH", -10), -10);
}

TEST(SurfaceDepth, OneFoundInStorageIsUsedOnlyAsFarAsAnAcceptedOneGoes)
{
    Dive::earlier([] {
        const Dive dive({}, {.wait_for_estimator = false});
        qx_var_type type = VarType_None;
        QX_Param* const param = QX_Param::find("SURFACE_DEPTH", &type);
        // Written to the parameter itself and not sent by the station, so the refusal in the test
        // above does not stop it. The type that find() filled in tells how to store the value.
        assign_truncated(*param, type, -FLT_MAX);
        param->save(true);
    });
    Dive dive({}, {.gnss = true});
    // -1000 cm is the 10 m bound; the depth check below allows half a metre past it.
    EXPECT_EQ(dive.param("SURFACE_DEPTH"), -1000);
    dive.arm();
    dive.hold_depth(2);
    dive.run(40s);
    EXPECT_LT(dive.hull().depth_m(), 10.5) << "the surface limit is 10 m down at most";
}

/// The pulses of every thruster output after a while with the pilot's sticks as they are.
std::vector<double> pulses_us(Dive& dive)
{
    // Half a second lets the outputs follow the stick and gain just set before they are read.
    dive.run(500ms);
    std::vector<double> pulses;
    for (unsigned output = 1; output <= 8; output++) {
        pulses.push_back(dive.board().pwm_us(output));
    }
    return pulses;
}

TEST(JoystickThrottleGain, IsAMagnitudeAndNoMoreThanTakesTheLowestGainToFullThrust)
{
    Dive dive({}, {.gnss = true});
    dive.arm();
    dive.set_mode(MANUAL);
    // The exact comparisons below need pulses that follow from stick and gain alone, hence MANUAL,
    // where the hull's motion does not feed back.
    const std::vector<double> neutral = pulses_us(dive);
    // A slight deflection, so that a greater gain still has room to change the pulses.
    dive.sticks.z = 530;

    dive.set_param("JS_THR_GAIN", 1);
    const std::vector<double> climbing = pulses_us(dive);
    // If the stick moved nothing, the equal pulses expected below would prove nothing.
    ASSERT_NE(climbing, neutral);
    dive.set_param("JS_THR_GAIN", -1);
    EXPECT_EQ(pulses_us(dive), climbing) << "a gain below zero climbs as its magnitude";

    dive.set_param("JS_THR_GAIN", 10);
    const std::vector<double> most = pulses_us(dive);
    EXPECT_NE(most, climbing);
    // Whether such a gain is refused or capped, the pulses must stay those of 10, and the sign
    // must not reverse them.
    for (const float gain : {11.0f, FLT_MAX, -FLT_MAX}) {
        dive.set_param("JS_THR_GAIN", gain);
        EXPECT_EQ(pulses_us(dive), most) << gain;
    }
}

} // namespace
} // namespace test
