#pragma once

namespace QX_HAL {

/// What a program wants done on either side of its `setup`, with the drivers running. Main thread.
struct SetupHooks {
    /// Takes the directory that the command line names for loadable modules.
    void (*before)(const char* module_directory) = [](const char*) {};
    void (*after)() = [] {};
};

/// Set before `HAL::run`.
inline constinit SetupHooks setup_hooks;

} // namespace QX_HAL
