/*
 * Gathers the targets into one list and runs the vehicle that they share. start_vehicle() builds
 * the one dive, which dive() and play_steps() then use, so it must come first. play_steps()
 * alternates steps with short runs of the vehicle until the input or its time is used up. An input
 * ends early with status 0 on a reboot or configuration error, and with status 1 through fail().
 */
#include "tests/fuzz/targets.h"

#include "core/board_config/board_config.h"
#include "core/param/param.h"
#include "tests/support/platform.h"
#include "tests/support/virtual_threads.h"

namespace fuzz {
namespace {

constexpr test::Duration MOST_TIME_FOR_AN_INPUT = 3s;
constexpr test::Duration TIME_TO_TAKE_EFFECT = 250ms;

test::Dive* started = nullptr;

/// A configuration error and a reboot are proper ends of an input, and the vehicle comes back from neither.
void stop_at_proper_ends()
{
    constexpr uint64_t PERIOD_US = 10'000;
    // Static, so that a second call in the same process adds no second watch.
    [[maybe_unused]] static const auto* const watch = new test::PeriodicCall("watch", 0, PERIOD_US, [] {
        if (QX_BoardConfig::in_config_error() || test::scheduler().reboots > 0) {
            std::_Exit(0);
        }
    });
}

} // namespace

std::vector<Target> all_targets()
{
    std::vector<Target> targets;
    for (const auto& group : {link_targets(), file_targets(), serial_targets(), bus_targets()}) {
        targets.insert(targets.end(), group.begin(), group.end());
    }
    return targets;
}

void start_vehicle(test::Settings settings, test::DiveOptions options)
{
    options.prepare = [prepare = options.prepare](test::SimulatedBoard& board, test::TempFolder& folder) {
        test::util().log_directory = "logs";
        test::util().defaults_file = "defaults.txt";
        if (prepare) {
            // Only a start that the input has a hand in may end early.
            stop_at_proper_ends();
            prepare(board, folder);
        }
    };
    // Put in front, so that a target's own value for it comes later in the list.
    settings.insert(settings.begin(), {"INS_GYR_CAL", 0});
    started = new test::Dive(settings, options);
}

test::Dive& dive()
{
    return *started;
}

void play_steps(Input& in, const std::function<void()>& step)
{
    stop_at_proper_ends();
    for (const test::Duration end = test::now() + MOST_TIME_FOR_AN_INPUT; in.more() && test::now() < end;) {
        step();
        if (in.one_in(4)) {
            // One step in four is followed by a run, of 1 ms or now and then of up to 255 ms, so
            // several frames can arrive at once.
            dive().run(1ms * (in.one_in(8) ? in.byte() : 1));
        }
    }
    dive().run(TIME_TO_TAKE_EFFECT);
}

std::vector<std::string> parameter_names()
{
    std::vector<std::string> names;
    QX_Param::ParamToken token;
    qx_var_type type = VarType_None;
    for (QX_Param* param = QX_Param::first(&token, &type); param; param = QX_Param::next_scalar(&token, &type)) {
        char name[QX_Param::MAX_NAME_LENGTH + 1] = "";
        param->copy_name_token(token, name, sizeof name, true);
        names.emplace_back(name);
    }
    return names;
}

void fail(const std::string& why)
{
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
}

} // namespace fuzz
