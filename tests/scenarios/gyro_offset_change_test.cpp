// A gyro offset that is wrong from the start and is put right once the estimators have had a minute to learn its bias,
// by each route that a user has: judged by the hull in the water, and by what the station is told, once the pilot arms.

#include "core/param/param.h"
#include "mavlink/messages/attitude.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>

namespace test {
namespace {

/// A third of a radian a second about one axis, within what a gyro can be off by, and far more than it is.
constexpr float WRONG_RADS = 0.3f;

double angle_change_deg(double from_deg, double to_deg)
{
    return std::fabs(std::remainder(to_deg - from_deg, 360.0));
}

/// Roll, pitch and yaw, degrees.
using Angles = std::array<double, 3>;

Angles angles_of(const sim::Hull& hull)
{
    return {hull.roll_deg(), hull.pitch_deg(), hull.yaw_deg()};
}

/// How far the hull has turned about any of its axes from `start`, in degrees.
double turn_deg(const Angles& start, const Angles& now)
{
    double widest_deg = 0;
    for (size_t axis = 0; axis < start.size(); axis++) {
        widest_deg = std::max(widest_deg, angle_change_deg(start[axis], now[axis]));
    }
    return widest_deg;
}

double station_heading_error_deg(Dive& dive)
{
    const double station_deg = dive.next<mavlink_attitude_t>().yaw / sim::RADIANS_PER_DEGREE;
    return std::isfinite(station_deg) ? angle_change_deg(station_deg, dive.hull().yaw_deg()) : 360;
}

/// Tries to arm, as a pilot does, until `limit` has passed.
bool arms_within(Dive& dive, Duration limit)
{
    for (const Duration end = now() + limit; now() < end; dive.run(100ms)) {
        if (dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}) == MAV_RESULT_ACCEPTED) {
            return true;
        }
    }
    return false;
}

/// Where the wrong offset comes from.
enum class Start { DEFAULTS_FILE, STORED };

/// Who puts it right.
enum class Remedy { STATION, SCRIPT, GYRO_CALIBRATION };

/// On the pilot's cue, as a user's script would.
constexpr const char* RIGHTING_SCRIPT = R"(
    local function wait()
        if param:get('SCR_USER1') == 0 then return wait, 50 end
        gcs:send_text(6, string.format('righted %s', tostring(param:set('INS_GYROFFS_Z', 0))))
    end
    return wait())";

const Settings ON_EKF2 = {{"EK2_ENABLE", 1}, {"AHRS_EKF_TYPE", 2}, {"EK3_ENABLE", 0}};

struct WrongThenRight {
    const char* name;
    Start start;
    Remedy remedy;
    control_mode_t mode;
    Settings estimator = {};
};

void PrintTo(const WrongThenRight& story, std::ostream* out)
{
    *out << story.name;
}

void put_right(Dive& dive, Remedy remedy)
{
    switch (remedy) {
    case Remedy::STATION:
        ASSERT_EQ(dive.answer_to_set("INS_GYROFFS_Z", 0), 0);
        break;
    case Remedy::SCRIPT:
        dive.set_param("SCR_USER1", 1);
        ASSERT_TRUE(dive.run_until([&] { return dive.heard("righted true"); }, 2s));
        break;
    case Remedy::GYRO_CALIBRATION:
        ASSERT_EQ(dive.command(MAV_CMD_PREFLIGHT_CALIBRATION, {1}), MAV_RESULT_ACCEPTED);
        break;
    }
    EXPECT_NEAR(dive.param("INS_GYROFFS_Z"), 0, 0.01) << "the simulated gyro reads no turn at rest";
}

class GyroOffsetPutRight : public testing::TestWithParam<WrongThenRight> {};

TEST_P(GyroOffsetPutRight, LetsThePilotArmAtOnceAndTheHullHoldsItsAttitude)
{
    const WrongThenRight& story = GetParam();
    if (story.start == Start::STORED) {
        Dive::earlier([&] {
            Dive dive;
            qx_var_type type{};
            static_cast<QX_ParamFloat*>(QX_Param::find("INS_GYROFFS_Z", &type))->set_and_save(WRONG_RADS);
            dive.run(1s);
        });
    }
    Settings settings = story.estimator;
    if (story.start == Start::DEFAULTS_FILE) {
        settings.emplace_back("INS_GYROFFS_Z", WRONG_RADS);
    }
    if (story.remedy == Remedy::SCRIPT) {
        settings.emplace_back("SCR_ENABLE", 1);
    }
    Dive dive(settings, {.gnss = true, .prepare = [](SimulatedBoard&, TempFolder& folder) {
                             folder.write("scripts/righting.lua", RIGHTING_SCRIPT);
                         }});
    ASSERT_EQ(dive.param("INS_GYROFFS_Z"), WRONG_RADS);
    dive.run(60s);

    put_right(dive, story.remedy);
    dive.set_mode(story.mode);
    ASSERT_TRUE(arms_within(dive, 1s));

    const Angles at_arming = angles_of(dive.hull());
    double widest_deg = 0;
    dive.on_pass = [&] { widest_deg = std::max(widest_deg, turn_deg(at_arming, angles_of(dive.hull()))); };
    dive.run(20s);
    EXPECT_LT(widest_deg, 3) << "with the sticks centred";
    EXPECT_LT(station_heading_error_deg(dive), 3);
    EXPECT_TRUE(dive.armed());
}

using enum Start;
using enum Remedy;
using enum control_mode_t;

INSTANTIATE_TEST_SUITE_P(
    Routes, GyroOffsetPutRight,
    testing::Values(WrongThenRight{"StationAfterDefaultsFile", DEFAULTS_FILE, STATION, STABILIZE},
                    WrongThenRight{"StationAfterStorage", STORED, STATION, ALT_HOLD},
                    WrongThenRight{"ScriptAfterDefaultsFile", DEFAULTS_FILE, SCRIPT, ALT_HOLD},
                    WrongThenRight{"CalibrationAfterDefaultsFile", DEFAULTS_FILE, GYRO_CALIBRATION, ALT_HOLD},
                    WrongThenRight{"CalibrationAfterStorage", STORED, GYRO_CALIBRATION, STABILIZE},
                    WrongThenRight{"StationOnEkf2", DEFAULTS_FILE, STATION, STABILIZE, ON_EKF2},
                    WrongThenRight{"CalibrationOnEkf2", STORED, GYRO_CALIBRATION, ALT_HOLD, ON_EKF2}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace test
