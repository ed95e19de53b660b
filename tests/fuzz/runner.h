#pragma once

#include "tests/fuzz/targets.h"

#include <optional>
#include <string>
#include <vector>

namespace fuzz {

/// Plays inputs to one target. The vehicle cannot be reset, so each input gets a process of its own, forked from the
/// started target: an input that fails does so again when played alone. That process has a scratch folder for its root
/// directory, because FTP reaches the file system; where the system lets us change the root directory neither directly
/// nor in a user namespace, Landlock leaves it no access to files outside that folder instead.
class Runner {
public:
    enum class Confinement { CHANGED_ROOT, USER_NAMESPACE, LANDLOCK };

    /// Starts the target. There can be one in a process.
    explicit Runner(Target target);

    /// False where the system allows none of the confinements.
    static bool can_confine();
    /// Those that the system allows, in the order in which they are tried.
    static std::vector<Confinement> confinements();
    /// From now on tries only this one, or with nothing, each in turn.
    static void confine_only_by(std::optional<Confinement> kind);

    /// What the input's process printed if it crashed, hung, panicked or raised an internal error. `when_passed` is
    /// the last thing that the process does otherwise.
    std::optional<std::string> play(std::span<const uint8_t> input, void (*when_passed)() = nullptr);

private:
    [[noreturn]] void play_confined(std::span<const uint8_t> input, void (*when_passed)()) const;

    const Target _target;
    test::TempFolder _scratch;
};

} // namespace fuzz
