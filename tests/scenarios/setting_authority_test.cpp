// Settings that a working hull cannot use: gains that swing it with the sticks at rest, gains and speeds that leave
// the pilot's stick asking for nothing, thruster ranges with no thrust about neutral and dead zones that swallow a
// stick. Each is refused from outside and held within its bound when found in storage, and each bound still leaves the
// hull where the pilot puts it.

#include "core/param/param.h"
#include "core/param/value.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace test {
namespace {

/// Stores values as an older build or another program may have left them: past the checks of today.
void store_unchecked(const Settings& stored)
{
    Dive::earlier([&] {
        const Dive dive({}, {.wait_for_estimator = false});
        for (const auto& [name, value] : stored) {
            qx_var_type type = VarType_None;
            QX_Param* const param = QX_Param::find(name.c_str(), &type);
            ASSERT_NE(param, nullptr) << name;
            assign_truncated(*param, type, value);
            param->save(true);
        }
    });
}

/// The largest departure of roll, pitch and depth from where they were while the dive runs for `duration`.
struct Departure {
    double attitude_deg = 0;
    double depth_m = 0;
};

Departure watch(Dive& dive, Duration duration)
{
    const double roll_deg = dive.hull().roll_deg();
    const double pitch_deg = dive.hull().pitch_deg();
    const double depth_m = dive.hull().depth_m();
    Departure most;
    dive.on_pass = [&] {
        most.attitude_deg = std::max({most.attitude_deg, std::fabs(dive.hull().roll_deg() - roll_deg),
                                      std::fabs(dive.hull().pitch_deg() - pitch_deg)});
        most.depth_m = std::max(most.depth_m, std::fabs(dive.hull().depth_m() - depth_m));
    };
    dive.run(duration);
    dive.on_pass = nullptr;
    return most;
}

struct BoundCase {
    const char* name;
    float swinging; ///< accepted before, and swings the hull with the sticks at rest
    float bound;    ///< the greatest magnitude accepted now
};

class GainBoundsTest : public testing::TestWithParam<BoundCase> {};

/// Judges one sign of a row: the value that swung the hull is refused, and at the bound the hull holds.
void dive_at(const BoundCase& row, float sign)
{
    Dive dive;
    const float in_force = dive.param(row.name);
    EXPECT_EQ(dive.answer_to_set(row.name, sign * row.swinging), in_force) << row.name;
    EXPECT_EQ(dive.answer_to_set(row.name, sign * row.bound), sign * row.bound) << row.name;
    dive.arm();
    dive.hold_depth(3);
    dive.run(2s);
    const Departure departure = watch(dive, 10s);
    EXPECT_LT(departure.attitude_deg, 5) << row.name << " " << sign * row.bound;
    EXPECT_LT(departure.depth_m, 0.3) << row.name << " " << sign * row.bound;
}

TEST_P(GainBoundsTest, RefuseAGainThatSwingsTheHullAndAtTheBoundHoldIt)
{
    const BoundCase& row = GetParam();
    for (const float sign : {1.0f, -1.0f}) {
        Dive::earlier([&] { dive_at(row, sign); });
    }
}

INSTANTIATE_TEST_SUITE_P(, GainBoundsTest,
                         testing::Values(BoundCase{"ATC_RAT_RLL_I", 2, 0.5f}, BoundCase{"ATC_RAT_PIT_I", 2, 0.5f},
                                         BoundCase{"ATC_RAT_YAW_I", 2, 0.5f}, BoundCase{"ATC_RAT_RLL_D", 0.2f, 0.05f},
                                         BoundCase{"ATC_RAT_PIT_D", 0.2f, 0.05f},
                                         BoundCase{"ATC_RAT_YAW_D", 0.2f, 0.05f}, BoundCase{"PSC_ACCZ_D", 1, 0.4f}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AuthorityCase {
    const char* name;
    float useless;    ///< accepted before: refused from outside now, and stored from before
    const char* said; ///< what the pilot is told of the stored one, if anything
    bool stick_down;  ///< the pilot asks to go down, else the sticks rest
};

class Authority : public testing::TestWithParam<AuthorityCase> {};

// A value that leaves a thruster or the vertical stick without authority is refused, and found in storage it is used
// only as far as its bound goes: the pilot's stick still takes the hull down, and a centred one holds it level.
TEST_P(Authority, IsRefusedAndAStoredOneLeavesThePilotInControl)
{
    const AuthorityCase& row = GetParam();
    Dive::earlier([&] {
        Dive dive({}, {.wait_for_estimator = false});
        const float in_force = dive.param(row.name);
        EXPECT_EQ(dive.answer_to_set(row.name, row.useless), in_force) << row.name;
    });
    store_unchecked({{row.name, row.useless}});
    Dive dive;
    if (*row.said != '\0') {
        EXPECT_EQ(dive.times_heard(row.said), 1) << row.said;
    }
    dive.arm();
    if (row.stick_down) {
        // From the surface, a full stick down for 4 s: at the least speeds, half a metre or more.
        dive.set_mode(control_mode_t::ALT_HOLD);
        dive.sticks.z = 0;
        dive.run(4s);
        EXPECT_GT(dive.hull().depth_m(), 0.5) << row.name;
    } else {
        dive.hold_depth(3);
        const Departure departure = watch(dive, 10s);
        EXPECT_LT(departure.attitude_deg, 5) << row.name;
        EXPECT_LT(departure.depth_m, 0.3) << row.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    , Authority,
    testing::Values(AuthorityCase{"PSC_VELZ_P", 0, "PSC_VELZ_P stored 0 set aside, 2 used", true},
                    AuthorityCase{"PSC_VELZ_P", 0, "PSC_VELZ_P stored 0 set aside, 2 used", false},
                    AuthorityCase{"PSC_ACCZ_P", 0, "PSC_ACCZ_P stored 0 set aside, 0.1 used", false},
                    AuthorityCase{"PSC_ACCZ_P", 0, "PSC_ACCZ_P stored 0 set aside, 0.1 used", true},
                    AuthorityCase{"PILOT_SPEED_UP", 0, "PILOT_SPEED_UP stored 0 set aside, 50 used", true},
                    AuthorityCase{"PILOT_SPEED_DN", 1, "PILOT_SPEED_DN stored 1 set aside, 50 used", true},
                    AuthorityCase{"MOT_PWM_MAX", 1501, "MOT_PWM_MAX stored 1501 set aside, 1600 used", true},
                    AuthorityCase{"MOT_PWM_MIN", 1499, "MOT_PWM_MIN stored 1499 set aside, 1400 used", false},
                    AuthorityCase{"RC3_DZ", 32767, "", true}, AuthorityCase{"SERVO5_MAX", 1501, "", false},
                    AuthorityCase{"SERVO6_MAX", 1501, "", false}),
    [](const auto& info) { return std::string(info.param.name) + "_" + std::to_string(info.index); });

} // namespace
} // namespace test
