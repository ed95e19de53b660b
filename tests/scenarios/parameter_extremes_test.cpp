// No value of any parameter may crash or hang the vehicle. Ordinarily the parameters of a group take their extremes
// together, which is quick; with KELVRIN_ONE_BY_ONE set, each takes them alone.

#include "core/board_config/board_config.h"
#include "core/param/param.h"
#include "core/storage/storage.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/param_set.h"
#include "mavlink/messages/param_value.h"
#include "mavlink/messages/raw_imu.h"
#include "mavlink/messages/set_mode.h"
#include "tests/support/bytes.h"
#include "tests/support/dive.h"
#include "tests/support/mission_items.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace test {
namespace {

using enum control_mode_t;

enum class Extreme { LOWEST, HIGHEST, ZERO, MINUS_ONE };

constexpr unsigned HANG_S = 120;

/// Much that is off by default is on, so that its parameters are in use.
const Settings EQUIPMENT = {{"FENCE_ENABLE", 1},     {"FENCE_TYPE", 15},     {"INS_HNTCH_ENABLE", 1},
                            {"INS_NOTCH_ENABLE", 1}, {"MNT_TYPE", 1},        {"FS_CRASH_CHECK", 1},
                            {"FS_EKF_ACTION", 1},    {"FS_PRESS_ENABLE", 1}, {"FS_TEMP_ENABLE", 1},
                            {"INS_TCAL1_ENABLE", 1}, {"ARMING_CHECK", 0}};

const DiveOptions AT_ONCE{.gnss = true, .sounder = true, .wait_for_estimator = false};

template <typename T>
float extreme_of(Extreme extreme)
{
    const float values[] = {float(std::numeric_limits<T>::lowest()), float(std::numeric_limits<T>::max()), 0, -1};
    return values[int(extreme)];
}

float extreme_of(int type, Extreme extreme)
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

struct Outcome {
    int status = 0;
    std::string output;
};

/// Lives through `story` in another process, from the present state. A configuration error ends it well.
Outcome in_another_process(const std::function<void()>& story)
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
        [&]() noexcept { story(); }();
        fflush(nullptr);
        _exit(0);
    }
    Outcome outcome;
    wait(&outcome.status);
    outcome.output = scratch.read("output");
    return outcome;
}

/// The settings of each trial, by the name of the parameter or group.
std::map<std::string, Settings> trials(Extreme extreme)
{
    std::istringstream listing(in_another_process([] {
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
            trials[one_by_one ? name : name.substr(0, 3)].emplace_back(name, extreme_of(type, extreme));
        }
    }
    EXPECT_GT(trials.size(), 40u);
    printf("%zu trials\n", trials.size());
    return trials;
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

void expect_survival(const std::string& name, const std::function<void()>& story)
{
    const Outcome outcome = in_another_process(story);
    const bool without_imu = outcome.output.ends_with("INS needs at least 1 gyro and 1 accel\n");
    EXPECT_TRUE(outcome.status == 0 || without_imu) << name << " ended with status " << outcome.status << ":\n"
                                                    << outcome.output;
}

struct Parameters : testing::TestWithParam<Extreme> {};

TEST_P(Parameters, SetDuringADive)
{
    const auto all = trials(GetParam());
    Dive dive(EQUIPMENT, {.gnss = true, .sounder = true});
    dive.upload({HOME, at(10, 0, 2, item(MAV_CMD_NAV_WAYPOINT))});
    dive.arm();
    dive.hold_depth(2);
    for (const auto& trial : all) {
        expect_survival(trial.first, [&] {
            for (const auto& [name, value] : trial.second) {
                QX_Param::set_by_name(name.c_str(), value);
            }
            tour_the_modes(dive);
        });
    }
}

TEST_P(Parameters, FoundAtTheStart)
{
    for (const auto& trial : trials(GetParam())) {
        expect_survival(trial.first, [&] {
            Dive::earlier([&] {
                const Dive dive(EQUIPMENT, AT_ONCE);
                for (const auto& [name, value] : trial.second) {
                    QX_Param::set_and_save_by_name(name.c_str(), value);
                }
            });
            Dive& dive = *new Dive(EQUIPMENT, AT_ONCE);
            dive.run(trial.first.starts_with("EK") || trial.first.starts_with("AHR") ? 15s : 1s);
            tour_the_modes(dive);
        });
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

/// Sets by PARAM_SET, and returns the value that the vehicle answers with.
float answer_to_set(Dive& dive, const char* name, float value)
{
    dive.forget();
    mavlink_param_set_t request{.target_system = 1, .target_component = 1, .param_value = value};
    mavlink::set_text(request.param_id, name);
    dive.send(request);
    dive.run(200ms);
    std::vector<float> answers;
    for (const mavlink_param_value_t& answer : dive.received<mavlink_param_value_t>()) {
        if (std::string_view(mavlink::terminated(answer.param_id).data()) == name) {
            answers.push_back(answer.param_value);
        }
    }
    return answers.size() == 1 ? answers[0] : NAN;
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
            EXPECT_EQ(answer_to_set(dive, name, offset), in_force) << name << " " << offset;
            EXPECT_TRUE(dive.heard(std::string("Param write denied (") + name + ")"));
        }
    }
    dive.run(20s);
    EXPECT_NEAR(std::remainder(dive.hull().yaw_deg() - heading_deg, 360), 0, 5);

    dive.sticks.x = 0;
    dive.disarm();
    EXPECT_EQ(answer_to_set(dive, "COMPASS_OFS_X", 3e38f), in_force);
    EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_SET_SENSOR_OFFSETS, {2, -3.4e38f, 0, 0}), MAV_RESULT_FAILED);
    EXPECT_EQ(dive.command(MAV_CMD_PREFLIGHT_SET_SENSOR_OFFSETS, {2, 0, 1001, 0}), MAV_RESULT_FAILED)
        << "COMPASS_OFFS_MAX is 1000";
    dive.run(2s);
    EXPECT_EQ(dive.param("COMPASS_OFS_X"), in_force);
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_ACCEPTED);

    dive.disarm();
    EXPECT_EQ(answer_to_set(dive, "COMPASS_OFS_X", 600), 600);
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

INSTANTIATE_TEST_SUITE_P(Extreme, Parameters,
                         testing::Values(Extreme::LOWEST, Extreme::HIGHEST, Extreme::ZERO, Extreme::MINUS_ONE));

} // namespace
} // namespace test
