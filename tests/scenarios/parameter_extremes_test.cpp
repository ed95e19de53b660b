// No value of any parameter may crash or hang the vehicle, drive a thruster beyond its output's range while armed, or
// leave the vehicle other than it was once the value is set back. Ordinarily the parameters of a group take their
// extremes together, which is quick; with KELVRIN_ONE_BY_ONE set, each takes them alone.

#include "accessories/notify/notify.h"
#include "core/board_config/board_config.h"
#include "core/internal_error/internal_error.h"
#include "core/param/param.h"
#include "core/param/value.h"
#include "core/storage/storage.h"
#include "mavlink/messages/attitude.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/global_position_int.h"
#include "mavlink/messages/param_set.h"
#include "mavlink/messages/param_value.h"
#include "mavlink/messages/raw_imu.h"
#include "mavlink/messages/set_mode.h"
#include "tests/support/bytes.h"
#include "tests/support/dive.h"
#include "tests/support/mission_items.h"
#include "vehicle/servo/servo_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <fnmatch.h>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace test {
namespace {

using enum control_mode_t;

enum class Extreme { LOWEST, HIGHEST, ZERO, MINUS_ONE, NOT_A_NUMBER, INFINITE };

constexpr unsigned HANG_S = 120;

/// Much that is off by default is on, so that its parameters are in use.
const Settings EQUIPMENT = {{"FENCE_ENABLE", 1},     {"FENCE_TYPE", 15},     {"INS_HNTCH_ENABLE", 1},
                            {"INS_NOTCH_ENABLE", 1}, {"MNT_TYPE", 1},        {"FS_CRASH_CHECK", 1},
                            {"FS_EKF_ACTION", 1},    {"FS_PRESS_ENABLE", 1}, {"FS_TEMP_ENABLE", 1},
                            {"INS_TCAL1_ENABLE", 1}, {"ARMING_CHECK", 0}};

const DiveOptions AT_ONCE{.gnss = true, .sounder = true, .wait_for_estimator = false};

/// Not a number and infinity are values of a float only.
template <typename T>
std::optional<float> extreme_of(Extreme extreme)
{
    if (std::is_integral_v<T> && (extreme == Extreme::NOT_A_NUMBER || extreme == Extreme::INFINITE)) {
        return std::nullopt;
    }
    const float values[] = {
        float(std::numeric_limits<T>::lowest()), float(std::numeric_limits<T>::max()), 0, -1, NAN, INFINITY};
    return values[int(extreme)];
}

std::optional<float> extreme_of(int type, Extreme extreme)
{
    switch (type) {
    case VarType_Int8:
        return extreme_of<int8_t>(extreme);
    case VarType_Int16:
        return extreme_of<int16_t>(extreme);
    case VarType_Int32:
        return extreme_of<int32_t>(extreme);
    default:
        return extreme_of<float>(extreme);
    }
}

/// What a trial found wrong with the vehicle, a line each.
class Findings {
public:
    void add(const std::string& finding)
    {
        if (std::ranges::find(_lines, finding) == _lines.end()) {
            _lines.push_back(finding);
        }
    }
    std::string text() const
    {
        std::string text;
        for (const std::string& line : _lines) {
            text += line + "\n";
        }
        return text;
    }

    bool armed = false; ///< the thrusters were watched while the vehicle was armed

private:
    std::vector<std::string> _lines;
};

struct Outcome {
    int status = 0;
    std::string output;
    std::string findings;
    bool armed = false;
};

/// Lives through `story` in another process, from the present state. A configuration error ends it well. What the
/// story stores ends with it, unlike what a story of `Dive::earlier` stores.
Outcome in_another_process(const std::function<void(Findings&)>& story)
{
    const TempFolder scratch;
    fflush(nullptr);
    if (fork() == 0) {
        alarm(HANG_S);
        setenv("TMPDIR", scratch.path().c_str(), 1);
        dup2(fileno(freopen(scratch.path("output").c_str(), "w", stdout)), STDERR_FILENO);
        spawn([] {
            while (!QX_BoardConfig::in_config_error()) {
                run_for(1s);
            }
            _exit(0);
        });
        Findings findings;
        [&]() noexcept {
            try {
                story(findings);
            } catch (const std::exception& error) {
                findings.add(error.what());
            }
        }();
        std::ofstream(scratch.path("findings")) << findings.text();
        if (findings.armed) {
            scratch.write("armed", "");
        }
        fflush(nullptr);
        _exit(0);
    }
    Outcome outcome;
    wait(&outcome.status);
    outcome.output = scratch.read("output");
    outcome.findings = scratch.read("findings");
    outcome.armed = scratch.contains("armed");
    return outcome;
}

/// A case takes every third trial, so that each ends well within the time that a test may take.
constexpr size_t SHARDS = 3;

/// The settings of each trial of the shard, by the name of the parameter or group.
std::map<std::string, Settings> trials(Extreme extreme, size_t shard)
{
    std::istringstream listing(in_another_process([](Findings&) {
                                   const Dive dive(EQUIPMENT, AT_ONCE);
                                   QX_Param::set_hide_disabled_groups(false);
                                   QX_Param::ParamToken token;
                                   qx_var_type type;
                                   for (QX_Param* param = QX_Param::first(&token, &type); param;
                                        param = QX_Param::next_scalar(&token, &type)) {
                                       char name[QX_Param::MAX_NAME_LENGTH + 1] = {};
                                       param->copy_name_token(token, name, sizeof name, true);
                                       printf("parameter %s %d\n", name, type);
                                   }
                               }).output);

    const bool one_by_one = getenv("KELVRIN_ONE_BY_ONE") != nullptr;
    std::map<std::string, Settings> trials;
    for (std::string word, name; listing >> word;) {
        if (int type = 0; word == "parameter" && listing >> name >> type) {
            if (const std::optional<float> value = extreme_of(type, extreme)) {
                trials[one_by_one ? name : name.substr(0, 3)].emplace_back(name, *value);
            }
        }
    }
    EXPECT_GT(trials.size(), 20u);
    std::map<std::string, Settings> shard_trials;
    size_t index = 0;
    for (auto& trial : trials) {
        if (index++ % SHARDS == shard) {
            shard_trials.insert(std::move(trial));
        }
    }
    printf("%zu trials of %zu\n", shard_trials.size(), trials.size());
    return shard_trials;
}

/// Waits for no answers: the vehicle may have been given another system id, or have lost its link.
void tour_the_modes(Dive& dive)
{
    dive.send(mavlink_command_long_t{.command = MAV_CMD_COMPONENT_ARM_DISARM, .param1 = 1});
    dive.sticks = {600, -400, 200, 500};
    for (const control_mode_t mode : {MANUAL, STABILIZE, ACRO, ALT_HOLD, POSHOLD, AUTO, GUIDED, CIRCLE, SURFACE}) {
        dive.send(mavlink_set_mode_t{.target_system = 1, .base_mode = 1, .custom_mode = uint32_t(mode)});
        dive.sticks.buttons = dive.sticks.buttons == 0 ? 0xFE00 : 0;
        dive.run(130ms);
    }
}

/// Watches every pass while the vehicle is armed: an output that carries a thruster's function drives no pulse
/// (0) or one within its SERVOn_MIN..SERVOn_MAX, as they are at that moment or were at the pass before.
class ThrusterRanges {
public:
    ThrusterRanges(Dive& dive, Findings& findings) : _dive(dive), _findings(findings)
    {
        for (unsigned output = 1; output <= OUTPUTS; output++) {
            for (const char* setting : {"FUNCTION", "MIN", "MAX"}) {
                const std::string name = "SERVO" + std::to_string(output) + "_" + setting;
                Setting& found = _settings.emplace_back();
                found.param = QX_Param::find(name.c_str(), &found.type);
            }
        }
        dive.on_pass = [this] { look(); };
    }
    ~ThrusterRanges() { _dive.on_pass = nullptr; }
    ThrusterRanges(const ThrusterRanges&) = delete;
    ThrusterRanges& operator=(const ThrusterRanges&) = delete;

private:
    static constexpr unsigned OUTPUTS = 16;
    static constexpr size_t COUNTS_PER_PERIOD = 4096;

    struct Setting {
        QX_Param* param = nullptr;
        qx_var_type type = VarType_None;
        double value() const { return param != nullptr ? param->cast_to_float(type) : NAN; }
    };

    void look()
    {
        if (!_dive.armed()) {
            return;
        }
        _findings.armed = true;
        // The chip drives up to one count short of what was written, and the driver rounds to a count.
        const double allowance_us = 2 * _dive.board().pwm.period_us() / COUNTS_PER_PERIOD;
        for (unsigned output = 1; output <= OUTPUTS; output++) {
            const Setting* const settings = &_settings[(output - 1) * 3];
            const double function = settings[0].value();
            if (!(function >= 0 && function < 256) ||
                !SRV_Channel::is_motor(SRV_Channel::Aux_servo_function_t(function))) {
                continue;
            }
            const double pulse_us = _dive.board().pwm_us(output);
            const Range range{settings[1].value(), settings[2].value()};
            // The chip carries what the pass before wrote until this pass writes again: a pulse written within the
            // ends in force then is not beyond them.
            const Range before = std::exchange(_ranges[output - 1], range);
            const auto within = [&](const Range& ends) {
                return pulse_us >= ends.min_us - allowance_us && pulse_us <= ends.max_us + allowance_us;
            };
            if (pulse_us != 0 && !within(range) && !within(before) &&
                !std::exchange(_reported[output - 1], true)) { // the first of each output
                char finding[120];
                snprintf(finding, sizeof finding, "armed, output %u (function %.0f) drove %.1f us outside %.0f..%.0f",
                         output, function, pulse_us, range.min_us, range.max_us);
                _findings.add(finding);
            }
        }
    }

    struct Range {
        double min_us = NAN;
        double max_us = NAN;
    };

    Dive& _dive;
    Findings& _findings;
    std::vector<Setting> _settings;
    std::array<Range, OUTPUTS> _ranges{};
    std::array<bool, OUTPUTS> _reported{};
};

/// The values that the trial's parameters have now.
Settings values_in_force(const Settings& trial)
{
    Settings values;
    for (const auto& [name, value] : trial) {
        float in_force = NAN;
        QX_Param::get(name.c_str(), in_force);
        values.emplace_back(name, in_force);
    }
    return values;
}

/// Once the values before the trial are set back, as a script or a station sets them, the station sees a finite and
/// true heading and depth, no internal error has been added to `errors_before`, and the vehicle arms and answers
/// the stick.
void expect_restored(Dive& dive, const Settings& before, uint32_t errors_before, Findings& findings)
{
    for (const auto& [name, value] : before) {
        QX_Param::set_by_name(name.c_str(), value); // refused where the vehicle holds it, as it held the extreme
        float now = NAN;
        if (!QX_Param::get(name.c_str(), now) || !(now == value || (std::isnan(now) && std::isnan(value)))) {
            findings.add(name + " could not be set back to " + std::to_string(value));
        }
    }
    dive.sticks = {};
    dive.send(mavlink_set_mode_t{.target_system = 1, .base_mode = 1, .custom_mode = uint32_t(ALT_HOLD)});
    dive.run(6s);

    dive.forget();
    dive.run(1s);
    const auto attitudes = dive.received<mavlink_attitude_t>();
    const auto positions = dive.received<mavlink_global_position_int_t>();
    if (attitudes.empty() || positions.empty()) {
        findings.add("set back, the station hears no attitude or position");
    } else {
        const double heading_deg = attitudes.back().yaw / sim::RADIANS_PER_DEGREE;
        const double error_deg = std::remainder(heading_deg - dive.hull().yaw_deg(), 360);
        const double depth_m = -positions.back().relative_alt / 1000.0;
        const bool pinned = positions.back().relative_alt == std::numeric_limits<int32_t>::min();
        if (!std::isfinite(heading_deg) || !(std::fabs(error_deg) < 10)) {
            findings.add("set back, the station's heading is " + std::to_string(heading_deg) + " deg, the hull's " +
                         std::to_string(dive.hull().yaw_deg()));
        }
        if (pinned || !(std::fabs(depth_m - dive.hull().depth_m()) < 0.5)) {
            findings.add("set back, the station's depth is " + std::to_string(depth_m) + " m, the hull's " +
                         std::to_string(dive.hull().depth_m()));
        }
    }

    if (const uint32_t added = QX::internalerror().errors() & ~errors_before) {
        char names[200];
        QX::internalerror().errors_as_string(names, sizeof names);
        findings.add("set back, internal errors 0x" + (std::stringstream() << std::hex << added).str() + " (" + names +
                     ")");
    }

    constexpr float FORCE = 21196;
    if (dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {0, FORCE}) != MAV_RESULT_ACCEPTED ||
        dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}) != MAV_RESULT_ACCEPTED) {
        findings.add("set back, arming is refused" + (dive.texts().empty() ? "" : ": " + dive.texts().back()));
        return;
    }
    dive.send(mavlink_set_mode_t{.target_system = 1, .base_mode = 1, .custom_mode = uint32_t(STABILIZE)});
    dive.run(2s);
    const double heading_deg = dive.hull().yaw_deg();
    dive.sticks.r = 1000; // full, for the pilot's gain may have been held low meanwhile
    dive.run(3s);
    if (!(std::fabs(std::remainder(dive.hull().yaw_deg() - heading_deg, 360)) > 20)) {
        findings.add("set back, the hull does not turn by the stick in STABILIZE");
    }
}

/// Returns whether the vehicle was armed at some time.
bool expect_survival(const std::string& name, const std::function<void(Findings&)>& story)
{
    const Outcome outcome = in_another_process(story);
    const bool without_imu = outcome.output.ends_with("INS needs at least 1 gyro and 1 accel\n");
    EXPECT_TRUE(outcome.status == 0 || without_imu) << name << " ended with status " << outcome.status << ":\n"
                                                    << outcome.output;
    EXPECT_EQ(outcome.findings, "") << name;
    return outcome.armed;
}

struct Parameters : testing::TestWithParam<std::tuple<Extreme, size_t>> {
    static std::map<std::string, Settings> trials() { return test::trials(get<0>(GetParam()), get<1>(GetParam())); }
};

TEST_P(Parameters, SetDuringADive)
{
    const auto all = trials();
    Dive dive(EQUIPMENT, {.gnss = true, .sounder = true});
    dive.upload({HOME, at(10, 0, 2, item(MAV_CMD_NAV_WAYPOINT))});
    dive.arm();
    dive.hold_depth(2);
    const uint32_t errors_before = QX::internalerror().errors();
    for (const auto& trial : all) {
        expect_survival(trial.first, [&](Findings& findings) {
            const Settings before = values_in_force(trial.second);
            {
                const ThrusterRanges ranges(dive, findings);
                for (const auto& [name, value] : trial.second) {
                    QX_Param::set_by_name(name.c_str(), value);
                }
                tour_the_modes(dive);
            }
            expect_restored(dive, before, errors_before, findings);
        });
    }
}

/// Stores a value as an older version of the vehicle, or another program, may have left it: unchecked.
void store_unchecked(const char* name, float value)
{
    qx_var_type type = VarType_None;
    if (QX_Param* const param = QX_Param::find(name, &type)) {
        assign_truncated(*param, type, value);
        param->save(true);
    }
}

TEST_P(Parameters, FoundAtTheStart)
{
    const auto all = trials();
    std::vector<std::string> never_armed;
    for (const auto& trial : all) {
        const bool armed = expect_survival(trial.first, [&](Findings& findings) {
            Dive::earlier([&] {
                const Dive dive(EQUIPMENT, AT_ONCE);
                for (const auto& [name, value] : trial.second) {
                    store_unchecked(name.c_str(), value);
                }
            });
            Dive& dive = *new Dive(EQUIPMENT, AT_ONCE);
            const ThrusterRanges ranges(dive, findings);
            dive.run(trial.first.starts_with("EK") || trial.first.starts_with("AHR") ? 15s : 1s);
            tour_the_modes(dive);
            // Again once the vehicle has the position that the fence needs before it arms.
            if (dive.run_until([] { return QX_Notify::flags.prearm_position_ok.load(); }, 60s)) {
                tour_the_modes(dive);
            }
        });
        if (!armed) {
            never_armed.push_back(trial.first);
        }
    }
    // A value may well keep the vehicle from arming, but if most do, the watch of the thrusters has missed its chance.
    EXPECT_GT(all.size() - never_armed.size(), all.size() / 4)
        << "the thrusters were watched while armed in too few trials; not in " << testing::PrintToString(never_armed);
}

// Each bound refuses the types' ends, so the sweep above cannot see a value within a bound that still harms. The
// sweep below finds, for each parameter that has a check, the values that its check takes, and sets the lowest, the
// highest and one in the middle by each route: by a station while disarmed, and then armed; by a station while armed;
// and stored, as found at the start.

/// The arming command's second parameter that arms past the arming checks.
constexpr float FORCED_ARMING = 21196;

/// Where in a parameter's accepted values a trial sets it.
enum class Point { LOWEST, MIDDLE, HIGHEST };
/// How a trial's values reach the vehicle.
enum class Route { SET_DISARMED, SET_ARMED, STORED };

/// The lowest, middle and highest value that a check takes; none where it takes none.
using Points = std::optional<std::array<float, 3>>;

/// A parameter's values in order, as whole numbers: an integer's own value, or a finite float's place among floats,
/// so that a bisection ends at the last value that a check takes, whatever its type.
class ValueLine {
public:
    explicit ValueLine(qx_var_type type) : _type(type)
    {
        switch (type) {
        case VarType_Int8:
            first = INT8_MIN, last = INT8_MAX;
            break;
        case VarType_Int16:
            first = INT16_MIN, last = INT16_MAX;
            break;
        case VarType_Int32:
            first = INT32_MIN, last = INT32_MAX;
            break;
        default:
            first = place(-FLT_MAX), last = place(FLT_MAX);
            break;
        }
    }

    int64_t first = 0;
    int64_t last = 0;

    int64_t place(double value) const
    {
        if (_type != VarType_Float) {
            return int64_t(std::clamp(std::trunc(value), double(first), double(last)));
        }
        const auto bits = std::bit_cast<uint32_t>(float(std::clamp(value, -double(FLT_MAX), double(FLT_MAX))));
        return (bits & SIGN) != 0 ? -int64_t(bits & ~SIGN) : int64_t(bits);
    }
    float value(int64_t place) const
    {
        if (_type != VarType_Float) {
            return float(place);
        }
        return place < 0 ? std::bit_cast<float>(uint32_t(-place) | SIGN) : std::bit_cast<float>(uint32_t(place));
    }

private:
    static constexpr uint32_t SIGN = 0x80000000;
    qx_var_type _type;
};

/// Asks the parameter's checks, as every outside route does: first at the types' ends, zero, the value in force and
/// each of ±1, 2 and 5 times a power of ten, then by bisection between the outermost value taken and the next one
/// refused. A check is a function, and may take values apart (a scale of 0 or 0.2 to 5), so the ends are the outermost.
/// `refused` is set when any value asked about is refused.
Points accepted_points(const QX_Param& param, qx_var_type type, bool& refused)
{
    const ValueLine line(type);
    std::vector<int64_t> grid = {line.first, line.last, 0, line.place(param.cast_to_float(type))};
    for (int exponent = -6; exponent <= 38; exponent++) {
        for (const double mantissa : {1.0, 2.0, 5.0}) {
            grid.push_back(line.place(mantissa * std::pow(10.0, exponent)));
            grid.push_back(line.place(-mantissa * std::pow(10.0, exponent)));
        }
    }
    std::ranges::sort(grid);
    grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
    const auto takes = [&](int64_t place) { return param.accepts(line.value(place)); };
    refused = refused || !std::ranges::all_of(grid, takes);

    const auto lowest_taken = std::ranges::find_if(grid, takes);
    if (lowest_taken == grid.end()) {
        return std::nullopt;
    }
    const auto highest_taken = std::ranges::find_if(grid.rbegin(), grid.rend(), takes).base() - 1;
    const auto bisect = [&](int64_t taken, int64_t refusal) {
        while (std::llabs(refusal - taken) > 1) {
            const int64_t between = taken + (refusal - taken) / 2;
            (takes(between) ? taken : refusal) = between;
        }
        return taken;
    };
    const int64_t low = lowest_taken == grid.begin() ? *lowest_taken : bisect(*lowest_taken, lowest_taken[-1]);
    const int64_t high = highest_taken + 1 == grid.end() ? *highest_taken : bisect(*highest_taken, highest_taken[1]);

    int64_t middle = line.place((double(line.value(low)) + double(line.value(high))) / 2);
    if (!takes(middle)) {
        const double centre = line.value(middle);
        double nearest = INFINITY;
        for (const int64_t place : grid) {
            if (const double away = std::fabs(line.value(place) - centre); takes(place) && away < nearest) {
                middle = place;
                nearest = away;
            }
        }
    }
    return std::array{line.value(low), line.value(middle), line.value(high)};
}

/// A parameter that a check guards, with what it takes disarmed and armed, and its value before the trials.
struct Checked {
    std::string name;
    float in_force = 0;
    Points disarmed;
    Points armed;
};

void print_points(const Points& points)
{
    if (points) {
        printf(" 1 %.9g %.9g %.9g", double((*points)[0]), double((*points)[1]), double((*points)[2]));
    } else {
        printf(" 0");
    }
}

Points read_points(std::istream& in)
{
    int present = 0;
    in >> present;
    if (present == 0) {
        return std::nullopt;
    }
    std::array<float, 3> points{};
    in >> points[0] >> points[1] >> points[2];
    return points;
}

/// Leaves the storage of a vehicle whose sensors have been calibrated, as a vehicle in service has, so that its arming
/// checks can be on: the sensors' identities as found, a small accelerometer offset and unit scales, and a small
/// offset for each compass.
void calibrate()
{
    Dive::earlier([] {
        const Dive dive(EQUIPMENT, AT_ONCE);
        for (const char* id :
             {"INS_GYR_ID", "INS_GYR2_ID", "INS_GYR3_ID", "INS_ACC_ID", "INS_ACC2_ID", "INS_ACC3_ID", "COMPASS_DEV_ID",
              "COMPASS_DEV_ID2", "COMPASS_DEV_ID3", "COMPASS_PRIO1_ID", "COMPASS_PRIO2_ID", "COMPASS_PRIO3_ID"}) {
            QX_Param::set_and_save_by_name(id, dive.param(id));
        }
        for (const std::string accel : {"INS_ACC", "INS_ACC2", "INS_ACC3"}) {
            if (dive.param((accel + "_ID").c_str()) != 0) {
                QX_Param::set_and_save_by_name((accel + "OFFS_X").c_str(), 0.01f);
                for (const char* axis : {"X", "Y", "Z"}) {
                    QX_Param::set_and_save_by_name((accel + "SCAL_" + axis).c_str(), 1);
                }
            }
        }
        for (const std::string number : {"", "2", "3"}) {
            if (dive.param(("COMPASS_DEV_ID" + number).c_str()) != 0) {
                QX_Param::set_and_save_by_name(("COMPASS_OFS" + number + "_X").c_str(), 1);
            }
        }
    });
}

/// Prints a line for each parameter that refuses a value it is asked about, disarmed or armed: its name, its value,
/// and what it takes disarmed and then armed.
void print_checked_parameters()
{
    Dive dive(EQUIPMENT, AT_ONCE);
    QX_Param::set_hide_disabled_groups(false);
    struct Listed {
        std::string name;
        qx_var_type type = VarType_None;
        QX_Param* param = nullptr;
        Points disarmed;
        bool refuses = false;
    };
    std::vector<Listed> listed;
    QX_Param::ParamToken token;
    qx_var_type type;
    for (QX_Param* param = QX_Param::first(&token, &type); param; param = QX_Param::next_scalar(&token, &type)) {
        char name[QX_Param::MAX_NAME_LENGTH + 1] = {};
        param->copy_name_token(token, name, sizeof name, true);
        listed.push_back({.name = name, .type = type, .param = QX_Param::find(name, nullptr)});
    }
    for (Listed& each : listed) {
        each.disarmed = accepted_points(*each.param, each.type, each.refuses);
    }
    if (dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1, FORCED_ARMING}) != MAV_RESULT_ACCEPTED) {
        printf("unarmed\n");
        return;
    }
    for (Listed& each : listed) {
        const Points armed = accepted_points(*each.param, each.type, each.refuses);
        if (each.refuses) {
            printf("checked %s %.9g", each.name.c_str(), double(each.param->cast_to_float(each.type)));
            print_points(each.disarmed);
            print_points(armed);
            printf("\n");
        }
    }
}

std::vector<Checked> checked_parameters()
{
    std::istringstream listing(in_another_process([](Findings&) { print_checked_parameters(); }).output);
    std::vector<Checked> checked;
    for (std::string word; listing >> word;) {
        EXPECT_NE(word, "unarmed") << "the listing's vehicle did not arm";
        if (Checked found; word == "checked" && listing >> found.name >> found.in_force) {
            found.disarmed = read_points(listing);
            found.armed = read_points(listing);
            checked.push_back(found);
        }
    }
    return checked;
}

/// Settings whose purpose is to move the hull or to change the attitude that it holds: the hull's keeping still with
/// the sticks centred is not asked of them, and each is a trial of its own so that the others are still asked.
constexpr std::pair<const char*, const char*> MEANT_TO_MOVE[] = {
    {"AHRS_TRIM_?", "the level that the hull holds"},
    {"AHRS_ORIENTATION", "the board's mounting, through which the level that the hull holds is measured"},
    {"MOT_*_DIRECTION", "reverses a thruster, for a propeller of the other hand"},
    {"SERVO*_FUNCTION", "gives an output's thruster to another output, or takes it away"},
    {"SURFACE_DEPTH", "the shallowest depth that depth hold keeps: a hull above it is taken down to it"},
};

bool meant_to_move(const std::string& name)
{
    return std::ranges::any_of(MEANT_TO_MOVE,
                               [&](const auto& row) { return fnmatch(row.first, name.c_str(), 0) == 0; });
}

/// Values inside their bounds that the sweep found still moving the hull, or leaving the vehicle other than it was once
/// set back, by the route named: known and not yet mended, and so left out of that route's trials. Each is a fault.
struct LeftOpen {
    const char* pattern;
    Route route;
    const char* fault;
};
constexpr LeftOpen LEFT_OPEN[] = {
    {"BARO_ALT_OFFSET", Route::SET_DISARMED,
     "set just before arming, the reading's gradual approach to it carries into depth hold, up to 2.9 m"},
    {"BARO_SPEC_GRAV", Route::SET_DISARMED, "set just before arming, depth hold follows the new reading, up to 0.85 m"},
    {"INS_POS*", Route::SET_DISARMED, "once set back, the station's depth stays 1-2 m off for longer than the watch"},
    {"INS_POS*", Route::STORED, "once set back, the station's depth stays 1-2 m off for longer than the watch"},
    {"AHRS_ORIENTATION", Route::STORED, "once set back, the station's depth stays 0.8 m off for longer than the watch"},
    {"COMPASS_OFS*", Route::STORED,
     "once set back, the station's heading stays 30-60 deg off for longer than the watch"},
    {"COMPASS_ODI*", Route::STORED,
     "once set back, the station's heading stays 30-60 deg off for longer than the watch"},
    {"COMPASS_DIA*", Route::STORED,
     "once set back, the station's heading stays 30-60 deg off for longer than the watch"},
    {"INS_ACC*", Route::STORED, "once set back, the heading and the position take longer than the watch to come back"},
    {"INS_TCAL*", Route::STORED, "once set back, the heading and the position take longer than the watch to come back"},
    {"INS_GYR*OFFS*", Route::STORED, "once set back, the position takes longer than the watch to come back"},
};

bool left_open(const std::string& name, Route route)
{
    return std::ranges::any_of(LEFT_OPEN, [&](const LeftOpen& row) {
        return row.route == route && fnmatch(row.pattern, name.c_str(), 0) == 0;
    });
}

struct RangeTrial {
    Settings values;
    Settings in_force;             ///< before the trial
    std::vector<std::string> held; ///< refused while armed, whatever the value
    bool judge_the_hold = true;
};

/// The trial that a parameter joins: the same setting of every instance, such as each stick's trim or each gyro's
/// offsets, which do not act on each other. The settings of one instance do, and together could hide one another: the
/// ends of a stick's calibration at one value are no calibration at all.
std::string setting_of(const std::string& name)
{
    std::string setting;
    std::ranges::copy_if(name, std::back_inserter(setting), [](char c) { return std::isdigit(c) == 0; });
    for (const char* axis : {"_X", "_Y", "_Z"}) {
        if (setting.ends_with(axis)) {
            setting.resize(setting.size() - 2);
        }
    }
    return setting;
}

/// A case takes every sixth trial of the sweep of accepted values.
constexpr size_t RANGE_SHARDS = 6;

std::map<std::string, RangeTrial> range_trials(Route route, Point point, size_t shard)
{
    const bool one_by_one = getenv("KELVRIN_ONE_BY_ONE") != nullptr;
    std::map<std::string, RangeTrial> trials;
    for (const Checked& checked : checked_parameters()) {
        if (left_open(checked.name, route)) {
            continue;
        }
        const bool armed = route == Route::SET_ARMED && checked.armed;
        const Points& points = armed ? checked.armed : checked.disarmed;
        if (!points) {
            continue;
        }
        const bool apart = one_by_one || meant_to_move(checked.name);
        RangeTrial& trial = trials[apart ? checked.name : setting_of(checked.name)];
        trial.values.emplace_back(checked.name, (*points)[int(point)]);
        trial.in_force.emplace_back(checked.name, checked.in_force);
        if (!checked.armed) {
            trial.held.push_back(checked.name);
        }
        trial.judge_the_hold = trial.judge_the_hold && !meant_to_move(checked.name);
    }
    EXPECT_GT(trials.size(), 10u);
    std::map<std::string, RangeTrial> shard_trials;
    size_t index = 0;
    for (auto& trial : trials) {
        if (index++ % RANGE_SHARDS == shard) {
            shard_trials.insert(std::move(trial));
        }
    }
    printf("%zu trials of %zu\n", shard_trials.size(), trials.size());
    return shard_trials;
}

/// Sets each value by PARAM_SET, as a station does, one at a time.
void set_by_station(Dive& dive, const Settings& values)
{
    for (const auto& [name, value] : values) {
        mavlink_param_set_t request{.target_system = 1, .target_component = 1, .param_value = value};
        mavlink::set_text(request.param_id, name.c_str());
        dive.send(request);
        dive.run(40ms);
    }
    dive.run(200ms);
}

/// The hull's largest departure, on any pass, from its attitude and depth when the watch began.
class HullWatch {
public:
    explicit HullWatch(Dive& dive) : _dive(dive), _previous(std::move(dive.on_pass))
    {
        begin();
        dive.on_pass = [this] {
            if (_previous) {
                _previous();
            }
            look();
        };
    }
    ~HullWatch() { _dive.on_pass = std::move(_previous); }
    HullWatch(const HullWatch&) = delete;
    HullWatch& operator=(const HullWatch&) = delete;

    void begin()
    {
        _start = state();
        _departure = {};
    }

    /// Roll, pitch, yaw in degrees and depth in metres.
    using State = std::array<double, 4>;
    const State& departure() const { return _departure; }

private:
    State state() const
    {
        const sim::Hull& hull = _dive.hull();
        return {hull.roll_deg(), hull.pitch_deg(), hull.yaw_deg(), hull.depth_m()};
    }
    void look()
    {
        const State now = state();
        for (size_t i = 0; i < now.size(); i++) {
            const double moved = i < 3 ? std::remainder(now[i] - _start[i], 360) : now[i] - _start[i];
            _departure[i] = std::max(_departure[i], std::fabs(moved));
        }
    }

    Dive& _dive;
    std::function<void()> _previous;
    State _start{};
    State _departure{};
};

// A pilot who lets go of the sticks expects the hull to stay. With a value that leaves it be, the hull moves by a tenth
// of a degree and 3 cm over a watch, a mode's change included; 5 degrees of heading or attitude and 0.3 m of depth are
// well beyond that, and below what a pilot notices on the camera's picture or the depth gauge.
constexpr double HELD_ATTITUDE_DEG = 5;
constexpr double HELD_DEPTH_M = 0.3;
constexpr Duration HOLD_WATCHED = 5s;

void judge_the_hold(const HullWatch& watch, const char* mode, bool with_depth, Findings& findings)
{
    const HullWatch::State& moved = watch.departure();
    const bool held = moved[0] < HELD_ATTITUDE_DEG && moved[1] < HELD_ATTITUDE_DEG && moved[2] < HELD_ATTITUDE_DEG &&
                      (!with_depth || moved[3] < HELD_DEPTH_M);
    if (!held) {
        char finding[160];
        snprintf(finding, sizeof finding,
                 "sticks centred in %s, the hull moved by roll %.1f, pitch %.1f, yaw %.1f deg, depth %.2f m", mode,
                 moved[0], moved[1], moved[2], moved[3]);
        findings.add(finding);
    }
}

/// With the sticks centred the hull stays where the pilot left it: in depth hold, from when the watch began, and then
/// in STABILIZE, where only its attitude is held.
void expect_held(Dive& dive, HullWatch& watch, Findings& findings)
{
    dive.sticks = {};
    dive.send(mavlink_set_mode_t{.target_system = 1, .base_mode = 1, .custom_mode = uint32_t(ALT_HOLD)});
    dive.run(HOLD_WATCHED);
    judge_the_hold(watch, "depth hold", true, findings);

    dive.send(mavlink_set_mode_t{.target_system = 1, .base_mode = 1, .custom_mode = uint32_t(STABILIZE)});
    watch.begin();
    dive.run(HOLD_WATCHED);
    judge_the_hold(watch, "STABILIZE", false, findings);
}

/// Arms as a pilot does, with every arming check on; the checks are off again after, as for the rest of the sweep.
bool arm_with_checks(Dive& dive)
{
    QX_Param::set_by_name("ARMING_CHECK", 1);
    const bool armed = dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}) == MAV_RESULT_ACCEPTED && dive.armed();
    QX_Param::set_by_name("ARMING_CHECK", 0);
    return armed;
}

/// By the stick, in depth hold, as a pilot goes down; false if the hull does not get there.
bool go_to_depth(Dive& dive, double depth_m)
{
    dive.send(mavlink_set_mode_t{.target_system = 1, .base_mode = 1, .custom_mode = uint32_t(ALT_HOLD)});
    const auto steer = [&] {
        const double to_go_m = depth_m - dive.hull().depth_m();
        dive.sticks.z =
            static_cast<int16_t>(500 - std::copysign(std::clamp(std::fabs(to_go_m) * 400, 200.0, 500.0), to_go_m));
        return std::fabs(to_go_m) < 0.1;
    };
    const bool reached = dive.run_until(steer, 60s);
    dive.sticks = {};
    dive.run(3s);
    return reached;
}

/// A value that its check refuses while armed is not taken by the station's set.
void expect_held_values_kept(const RangeTrial& trial, Findings& findings)
{
    const Settings now = values_in_force(trial.in_force);
    for (size_t i = 0; i < now.size(); i++) {
        const std::string& name = now[i].first;
        if (std::ranges::find(trial.held, name) != trial.held.end() && now[i].second != trial.in_force[i].second) {
            findings.add(name + " took " + std::to_string(now[i].second) + " while armed, which its check refuses");
        }
    }
}

/// From a dive in depth hold at 2 m, each trial's values set by PARAM_SET: while disarmed and then armed with them, or
/// while armed.
void sweep_by_station(Route route, const std::map<std::string, RangeTrial>& trials)
{
    Dive dive(EQUIPMENT, {.gnss = true, .sounder = true});
    dive.upload({HOME, at(10, 0, 2, item(MAV_CMD_NAV_WAYPOINT))});
    dive.arm();
    dive.hold_depth(2);
    const uint32_t errors_before = QX::internalerror().errors();
    for (const auto& [name, given] : trials) {
        expect_survival(name, [&, &given = given](Findings& findings) {
            RangeTrial trial = given;
            // As they are now: the vehicle sets some itself, such as the declination that it looks up.
            trial.in_force = values_in_force(trial.values);
            {
                const ThrusterRanges ranges(dive, findings);
                if (route == Route::SET_DISARMED) {
                    dive.disarm();
                    set_by_station(dive, trial.values);
                    HullWatch watch(dive);
                    if (arm_with_checks(dive) && trial.judge_the_hold) {
                        watch.begin();
                        expect_held(dive, watch, findings);
                    }
                } else {
                    HullWatch watch(dive);
                    set_by_station(dive, trial.values);
                    expect_held_values_kept(trial, findings);
                    if (trial.judge_the_hold) {
                        expect_held(dive, watch, findings);
                    }
                }
                tour_the_modes(dive);
            }
            if (route == Route::SET_DISARMED) {
                dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {0, FORCED_ARMING});
            }
            expect_restored(dive, trial.in_force, errors_before, findings);
        });
    }
}

/// Each trial's values stored, unchecked, as an older version of the vehicle or another program may have left them;
/// then the vehicle starts, and the pilot arms and goes down to 2 m.
void find_at_the_start(const std::map<std::string, RangeTrial>& trials)
{
    std::vector<std::string> never_armed;
    for (const auto& [name, trial] : trials) {
        const bool armed = expect_survival(name, [&](Findings& findings) {
            Dive::earlier([&] {
                const Dive dive(EQUIPMENT, AT_ONCE);
                for (const auto& [parameter, value] : trial.values) {
                    store_unchecked(parameter.c_str(), value);
                }
            });
            Dive& dive = *new Dive(EQUIPMENT, AT_ONCE);
            {
                const ThrusterRanges ranges(dive, findings);
                // The pilot waits for the position, as the fence asks, but a value may keep it away.
                static_cast<void>(dive.run_until([] { return QX_Notify::flags.prearm_position_ok.load(); }, 60s));
                if (arm_with_checks(dive) && trial.judge_the_hold) {
                    if (!go_to_depth(dive, 2)) {
                        findings.add("armed, the stick does not take the hull to 2 m in depth hold");
                    } else {
                        HullWatch watch(dive);
                        expect_held(dive, watch, findings);
                    }
                }
                tour_the_modes(dive);
            }
            dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {0, FORCED_ARMING});
            expect_restored(dive, trial.in_force, 0, findings);
        });
        if (!armed) {
            never_armed.push_back(name);
        }
    }
    // A value may well keep the vehicle from arming, but if most do, the watch of the thrusters has missed its chance.
    EXPECT_GT(trials.size() - never_armed.size(), trials.size() / 4)
        << "the thrusters were watched while armed in too few trials; not in " << testing::PrintToString(never_armed);
}

struct AcceptedValues : testing::TestWithParam<std::tuple<Route, Point, size_t>> {};

TEST_P(AcceptedValues, LeaveTheHullWhereThePilotPutsIt)
{
    const auto [route, point, shard] = GetParam();
    calibrate();
    const auto trials = range_trials(route, point, shard);
    if (route == Route::STORED) {
        find_at_the_start(trials);
    } else {
        sweep_by_station(route, trials);
    }
}

/// Lays records of a key that the vehicle does not use after those it has stored, until not even a record of one byte
/// fits.
void fill_parameter_area()
{
    QX_Param::flush();
    constexpr uint16_t AREA_SIZE = 3840;
    constexpr uint16_t SENTINEL_SIZE = 4;
    const uint16_t start = QX_Param::storage_used();
    Bytes records;
    const auto end = [&] { return start + records.size(); };
    while (end() + 8 + SENTINEL_SIZE <= AREA_SIZE) {
        records.insert(records.end(), {144, 0x23, 0, 0, 1, 2, 3, 4}); // key 400, a 32-bit integer
    }
    if (end() + 5 + SENTINEL_SIZE <= AREA_SIZE) {
        records.insert(records.end(), {144, 0x21, 1, 0, 5}); // key 400, an 8-bit integer
    }
    records.insert(records.end(), {0xFF, 0xFF, 0x3F, 0x00});
    StorageAccess(StorageManager::StorageArea_Parameters).write_block(start, records.data(), records.size());
}

TEST(FullStorage, ASetLastsUntilTheNextStartAndThePilotIsTold)
{
    constexpr const char* SCRIPT = R"(
        local function save_later()
            param:set_and_save('SCR_USER2', 5)
        end
        local function wait()
            if param:get('SCR_USER1') == 0 then return wait, 50 end
            return save_later, 1500
        end
        return wait())";
    Dive::earlier([&] {
        Dive dive({{"SCR_ENABLE", 1}},
                  {.wait_for_estimator = false,
                   .prepare = [&](SimulatedBoard&, TempFolder& folder) { folder.write("scripts/later.lua", SCRIPT); }});
        dive.run(10s); // until the vehicle has stored what it sets by itself at the start
        fill_parameter_area();
        dive.forget();

        mavlink_param_set_t request{.target_system = 1, .target_component = 1, .param_value = 1};
        mavlink::set_text(request.param_id, "SCR_USER1");
        dive.send(request);
        dive.run(200ms);
        const auto answers = dive.received<mavlink_param_value_t>();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_STREQ(mavlink::terminated(answers[0].param_id).data(), "SCR_USER1");
        EXPECT_EQ(answers[0].param_value, 1);
        EXPECT_TRUE(dive.heard("Param not saved, storage full (SCR_USER1)"));

        dive.forget();
        ASSERT_TRUE(dive.run_until([&] { return dive.heard("Param not saved, storage full (SCR_USER2)"); }, 3s))
            << "a script's save";
        const auto announced = dive.received<mavlink_param_value_t>();
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_STREQ(mavlink::terminated(announced[0].param_id).data(), "SCR_USER2");
        EXPECT_EQ(announced[0].param_value, 5);
        EXPECT_EQ(std::pair(dive.param("SCR_USER1"), dive.param("SCR_USER2")), std::pair(1.0f, 5.0f));
    });

    const Dive dive({}, {.wait_for_estimator = false});
    EXPECT_EQ(std::pair(dive.param("SCR_USER1"), dive.param("SCR_USER2")), std::pair(0.0f, 0.0f));
}

TEST(StoredValues, AValueThatAStationSetOutlastsOneStoredUncheckedAtALaterStart)
{
    struct Row {
        const char* set;
        float set_value;
        const char* stored;
        float stored_value;
    };
    const Row rows[] = {
        {"SCR_USER1", 3, "SCR_USER2", 5},
        {"INS_GYROFFS_X", 0.01f, "INS_GYROFFS_Z", 0.3f}, // one record for the vector
        {"COMPASS_OFS_X", 100, "COMPASS_DIA_X", 100},    // a calibration that the start then sets aside
        {"ATC_RAT_YAW_P", 0.3f, "ATC_RAT_YAW_I", 1e6f},  // a gain that the start holds within its bound
    };
    for (const Row& row : rows) {
        const Outcome outcome = in_another_process([&](Findings& findings) {
            Dive::earlier([&] {
                Dive dive({}, AT_ONCE);
                if (dive.answer_to_set(row.set, row.set_value) != row.set_value) {
                    findings.add("the set is not acknowledged");
                }
            });
            Dive::earlier([&] {
                const Dive dive({}, AT_ONCE);
                store_unchecked(row.stored, row.stored_value);
            });
            Dive& dive = *new Dive({}, AT_ONCE);
            dive.run(3s);
            // What is stored, whatever the vehicle uses.
            for (const auto& [name, value] : {std::pair(row.set, row.set_value), {row.stored, row.stored_value}}) {
                qx_var_type type = VarType_None;
                QX_Param* const param = QX_Param::find(name, &type);
                if (!param->load() || param->cast_to_float(type) != value) {
                    findings.add(std::string(name) + " is not stored as " + std::to_string(value));
                }
            }
        });
        EXPECT_EQ(outcome.findings, "") << row.set << ", then " << row.stored << "\n" << outcome.output;
    }
}

TEST(CompassOffsets, StayInADiveAndTakeNoValueThatNoCompassHas)
{
    Dive dive({}, {.gnss = true});
    const float in_force = dive.param("COMPASS_OFS_X");
    ASSERT_EQ(dive.param("COMPASS_OFS_Y"), in_force);
    ASSERT_EQ(dive.param("COMPASS_OFS_Z"), in_force);
    dive.arm();
    dive.set_mode(STABILIZE);
    dive.sticks.x = 500;
    dive.run(5s);
    const double heading_deg = dive.hull().yaw_deg();
    for (const float offset : {2000.0f, 600.0f}) {
        for (const char* name : {"COMPASS_OFS_X", "COMPASS_OFS_Y", "COMPASS_OFS_Z"}) {
            EXPECT_EQ(dive.answer_to_set(name, offset), in_force) << name << " " << offset;
            EXPECT_TRUE(dive.heard(std::string("Param write denied (") + name + ")"));
        }
    }
    dive.run(20s);
    EXPECT_NEAR(std::remainder(dive.hull().yaw_deg() - heading_deg, 360), 0, 5);

    dive.sticks.x = 0;
    dive.disarm();
    EXPECT_EQ(dive.answer_to_set("COMPASS_OFS_X", 3e38f), in_force);
    EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_SET_SENSOR_OFFSETS, {2, -3.4e38f, 0, 0}), MAV_RESULT_FAILED);
    EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_SET_SENSOR_OFFSETS, {2, 0, 1001, 0}), MAV_RESULT_FAILED)
        << "COMPASS_OFFS_MAX is 1000";
    dive.run(2s);
    EXPECT_EQ(dive.param("COMPASS_OFS_X"), in_force);
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_ACCEPTED);

    dive.disarm();
    EXPECT_EQ(dive.answer_to_set("COMPASS_OFS_X", 600), 600);
}

/// The horizontal field that the first compass reports, as a bearing in the body frame, degrees.
double field_bearing_deg(Dive& dive)
{
    const auto imu = dive.next<mavlink_raw_imu_t>();
    return std::atan2(imu.ymag, imu.xmag) / sim::RADIANS_PER_DEGREE;
}

TEST(CompassSettings, ANegativePerMotorExponentLeavesTheFirstCompassFollowingTheHull)
{
    // Each motor's output is the base of the power; 0 to the power of -0.5 is infinite.
    Dive dive({{"COMPASS_PMOT_EN", 1}, {"COMPASS_PMOT_EXP", -0.5f}, {"COMPASS_PMOT1_X", 20}}, {.gnss = true});
    dive.arm();
    dive.set_mode(STABILIZE);
    dive.run(2s);
    const double hull_before_deg = dive.hull().yaw_deg();
    const double field_before_deg = field_bearing_deg(dive);
    dive.sticks.r = 600;
    dive.run(5s);
    dive.sticks.r = 0;
    dive.run(3s);
    const double turn_deg = std::remainder(dive.hull().yaw_deg() - hull_before_deg, 360);
    ASSERT_GT(std::fabs(turn_deg), 30);
    EXPECT_NEAR(std::remainder(field_before_deg - field_bearing_deg(dive), 360), turn_deg, 5);
}

std::string case_name(const testing::TestParamInfo<Parameters::ParamType>& info)
{
    const char* const extremes[] = {"LOWEST", "HIGHEST", "ZERO", "MINUS_ONE", "NAN", "INFINITY"};
    return extremes[int(get<0>(info.param))] + std::string("_") + std::to_string(get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Extreme, Parameters,
                         testing::Combine(testing::Values(Extreme::LOWEST, Extreme::HIGHEST, Extreme::ZERO,
                                                          Extreme::MINUS_ONE, Extreme::NOT_A_NUMBER, Extreme::INFINITE),
                                          testing::Range<size_t>(0, SHARDS)),
                         case_name);

std::string accepted_case_name(const testing::TestParamInfo<AcceptedValues::ParamType>& info)
{
    const char* const routes[] = {"SET_DISARMED", "SET_ARMED", "STORED"};
    const char* const points[] = {"LOWEST", "MIDDLE", "HIGHEST"};
    return routes[int(get<0>(info.param))] + std::string("_") + points[int(get<1>(info.param))] + "_" +
           std::to_string(get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Bounds, AcceptedValues,
                         testing::Combine(testing::Values(Route::SET_DISARMED, Route::SET_ARMED, Route::STORED),
                                          testing::Values(Point::LOWEST, Point::MIDDLE, Point::HIGHEST),
                                          testing::Range<size_t>(0, RANGE_SHARDS)),
                         accepted_case_name);

} // namespace
} // namespace test
