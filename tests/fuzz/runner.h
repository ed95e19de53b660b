#pragma once

#include "tests/fuzz/targets.h"

namespace fuzz {

/// Plays inputs to one target. The vehicle cannot be reset, so each input gets a process of its own, forked from the
/// started target: an input that fails does so again when played alone. That process has a scratch folder for its root
/// directory, because FTP reaches the file system.
class Runner {
public:
    /// Starts the target. There can be one in a process.
    explicit Runner(Target target);

    /// False where the system lets us change the root directory neither directly nor in a user namespace.
    static bool can_confine();

    /// What the input's process printed if it crashed, hung, panicked or raised an internal error. `when_passed` is
    /// the last thing that the process does otherwise.
    std::optional<std::string> play(std::span<const uint8_t> input, void (*when_passed)() = nullptr);

private:
    [[noreturn]] void play_confined(std::span<const uint8_t> input, void (*when_passed)()) const;

    const Target _target;
    test::TempFolder _scratch;
};

} // namespace fuzz
