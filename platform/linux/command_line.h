#pragma once

#include "platform/hal/hal.h"
#include "platform/linux/util.h"

#include <array>

namespace Linux {

inline constexpr const char* DEFAULT_MODULE_DIRECTORY = "/usr/lib/morvane/modules";

/// The texts point into the arguments.
struct CommandLine {
    std::array<const char*, QX_HAL::HAL::NUM_SERIAL> slot_paths{}; ///< slots A to I; null when not given
    CustomPaths paths;
    const char* module_directory = DEFAULT_MODULE_DIRECTORY;
    cpu_set_t cpu_affinity{};
    const char* named_board = nullptr; ///< the Raspberry Pi that the user says this is, for a model that is not known
    int first_unused_argument = 0;
};

/// Ends the process after printing the help, or the reason why the arguments are wrong.
CommandLine parse_command_line(int argc, char* const argv[]);

} // namespace Linux
