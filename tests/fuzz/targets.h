#pragma once

#include "tests/fuzz/input.h"
#include "tests/support/dive.h"

/// Everything that takes bytes from outside, as one table. docs/robustness.md says how it is run.
namespace fuzz {

struct Target {
    std::string name;

    /// Runs once, on no input. Every input then begins from the state that it left.
    std::function<void()> start;
    std::function<void(Input&)> play;

    /// The internal errors that are a proper answer here, as a mask. Any other is a finding.
    uint32_t proper_errors = 0;
};

/// For the targets that set parameters, since nonsense in one may raise an internal error.
inline constexpr uint32_t ANY_ERROR = UINT32_MAX;

std::vector<Target> all_targets();

std::vector<Target> link_targets();
std::vector<Target> file_targets();
std::vector<Target> serial_targets();
std::vector<Target> bus_targets();

/// Starts the whole vehicle, which keeps its files by relative paths so that they follow it into confinement.
void start_vehicle(test::Settings settings, test::DiveOptions options);
test::Dive& dive();

/// Takes steps until the input or the time for one input runs out, with passes of the main loop in between.
void play_steps(Input& in, const std::function<void()>& step);

/// Of the running vehicle.
std::vector<std::string> parameter_names();

/// Fails the input.
[[noreturn]] void fail(const std::string& why);

} // namespace fuzz
