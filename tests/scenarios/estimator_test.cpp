// The estimate that a dive's log holds, against where the hull really was.

#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <map>

namespace test {
namespace {

using sim::RADIANS_PER_DEGREE;

double degrees_between(const sim::Vector& a, const sim::Vector& b)
{
    return std::atan2(cross(a, b).length(), a.x * b.x + a.y * b.y + a.z * b.z) / RADIANS_PER_DEGREE;
}

/// Notes the truth at every pass, and afterwards finds the log's worst errors.
class Survey {
public:
    struct Errors {
        double tilt_deg = 0;
        double heading_deg = 0;
        double depth_m = 0;
        double position_m = 0;
    };

    explicit Survey(Dive& dive) : _dive(dive)
    {
        dive.on_pass = [this] { _truth[now().count()] = {_dive.hull().attitude(), _dive.hull().position_m()}; };
    }

    void steer(const std::vector<Dive::Sticks>& legs, Duration each)
    {
        for (const Dive::Sticks& sticks : legs) {
            _dive.sticks = sticks;
            _dive.run(each);
        }
    }

    Errors worst_errors()
    {
        const DecodedLog log = _dive.log();
        Errors worst;
        size_t compared = 0;
        for (const LogEntry& record : log.entries()) {
            if ((record.name != "XKF1" && record.name != "POS") || record["TimeUS"] < _truth.begin()->first) {
                continue;
            }
            const Pose& truth = _truth.lower_bound(int64_t(record["TimeUS"]))->second;
            record.name == "XKF1" ? compare_state(record, truth, worst) : compare_place(record, truth, worst);
            compared++;
        }
        EXPECT_GT(compared, 100u);
        return worst;
    }

private:
    struct Pose {
        sim::Attitude attitude;
        sim::Vector position_m;
    };

    static void note(double& worst, double error)
    {
        worst = std::isnan(error) ? INFINITY : std::max(worst, std::abs(error));
    }

    /// By the estimate's own down and north, which mean something in any attitude.
    static void compare_state(const LogEntry& state, const Pose& truth, Errors& worst)
    {
        const auto estimate =
            sim::Attitude::from_euler_deg(state["Roll"] / 100, state["Pitch"] / 100, state["Yaw"] / 100);
        const sim::Vector north = truth.attitude.to_earth(estimate.to_body({1, 0, 0}));
        note(worst.tilt_deg, degrees_between(estimate.to_body({0, 0, 1}), truth.attitude.to_body({0, 0, 1})));
        note(worst.heading_deg, std::atan2(north.y, north.x) / RADIANS_PER_DEGREE);
        note(worst.depth_m, state["PD"] - truth.position_m.z);
    }

    static void compare_place(const LogEntry& place, const Pose& truth, Errors& worst)
    {
        constexpr double METRES_PER_DEGREE = 111'319.5;
        const double north_m = (place["Lat"] * 1e-7 - sim::HOME_LATITUDE_DEG) * METRES_PER_DEGREE;
        const double east_m = (place["Lng"] * 1e-7 - sim::HOME_LONGITUDE_DEG) * METRES_PER_DEGREE *
                              std::cos(sim::HOME_LATITUDE_DEG * RADIANS_PER_DEGREE);
        note(worst.position_m, std::hypot(north_m - truth.position_m.x, east_m - truth.position_m.y));
    }

    Dive& _dive;
    std::map<int64_t, Pose> _truth;
};

struct Outing {
    const char* name;
    float gain; ///< of the sticks: at 0.5 the hull makes 0.9 m/s
    double max_tilt_error_deg;
    DiveOptions options;
};

class Cruise : public testing::TestWithParam<Outing> {};

TEST_P(Cruise, IsEstimatedCloseToTheTruthThroughout)
{
    const Outing& outing = GetParam();
    Dive dive({{"JS_GAIN_DEFAULT", outing.gain}}, outing.options);
    dive.set_mode(control_mode_t::ALT_HOLD);
    dive.arm();
    Survey survey(dive);
    survey.steer(
        {{.z = 0}, {.x = 800}, {.x = 600, .z = 200, .r = 300}, {.y = -800}, {.x = -500, .z = 750, .r = -500}, {}}, 8s);

    const Survey::Errors errors = survey.worst_errors();
    EXPECT_LT(errors.tilt_deg, outing.max_tilt_error_deg);
    EXPECT_LT(errors.heading_deg, 3.0);
    EXPECT_LT(errors.depth_m, 0.05);
    if (outing.options.gnss) {
        EXPECT_LT(errors.position_m, 0.5);
    }
}

// Without a position the filter assumes that it stays where it is, so it takes part of a brisk start for a tilt. The
// IMU plays no part in that: with a perfect one the tilt is still 1.25 degrees off after the first leg.
const Outing OUTINGS[] = {
    {"WithGnss", 0.5, 1.0, {.gnss = true}},
    {"WithGnssOnEightThrusters", 0.5, 1.0, {.board = {sim::Layout::VECTORED_6DOF, 3}, .gnss = true}},
    {"UnaidedAndGentle", 0.25, 1.0, {}},
    {"UnaidedAndBrisk", 0.5, 1.5, {.board = {sim::Layout::VECTORED_6DOF, 2}}},
};

INSTANTIATE_TEST_SUITE_P(, Cruise, testing::ValuesIn(OUTINGS), [](const auto& row) { return row.param.name; });

TEST(Estimator, FollowsFullRollsAndLoops)
{
    Dive dive({{"LOG_DISARMED", 1}});
    dive.hull().set_held(true);
    dive.run(5s);
    Survey survey(dive);
    for (const sim::Vector& rate_rads : {sim::Vector{M_PI / 4, 0, 0}, {0, M_PI / 4, 0}}) {
        dive.hull().turn_by_hand(rate_rads);
        dive.run(16s);
    }
    dive.hull().set_held(true);

    const Survey::Errors errors = survey.worst_errors();
    EXPECT_LT(errors.tilt_deg, 1.0);
    // The filter takes every compass reading for 60 ms old, but this compass's are about 10 ms old. Rolling at 45 deg/s
    // about north, the 2.3 degrees between the two attitudes turn a field dipping 65 degrees by 5 degrees of heading,
    // always the same way, and the filter learns a yaw-rate bias from it. Heading 3.4 degrees off at worst.
    EXPECT_LT(errors.heading_deg, 4.0);
    EXPECT_LT(errors.depth_m, 0.05);
}

TEST(Estimator, LearnsAGyroBiasAndIgnoresAJumpOfTheReceiver)
{
    const auto spoil_gyro = [](SimulatedBoard& board, TempFolder&) {
        board.imu.gyro_bias_rads = sim::Vector{0.5, -0.4, 0.3} * RADIANS_PER_DEGREE;
    };
    Dive dive({}, {.gnss = true, .prepare = spoil_gyro});
    dive.arm();
    dive.hold_depth(3.0);
    Survey survey(dive);
    survey.steer({{.x = 500}}, 5s);
    dive.board().gnss.error_m = {30, 0, 0};
    dive.run(2s);
    dive.board().gnss.error_m = {};
    dive.run(5s);

    EXPECT_LT(survey.worst_errors().position_m, 0.5);
    const LogEntry state = dive.log().last("XKF1");
    EXPECT_NEAR(state["GX"] / 100, 0.5, 0.05);
    EXPECT_NEAR(state["GY"] / 100, -0.4, 0.05);
    EXPECT_NEAR(state["GZ"] / 100, 0.3, 0.05);
}

} // namespace
} // namespace test
