#pragma once

#include "platform/hal/util.h"

#include <optional>
#include <sched.h>

namespace Linux {

/// What the command line says about files. The texts point into it, and are null when not given.
struct CustomPaths {
    const char* log_directory = nullptr;
    const char* terrain_directory = nullptr;
    const char* storage_directory = nullptr;
    const char* defaults_file = nullptr;
};

/// The board has neither a buzzer nor a heater for its inertial sensor, so those operations keep their defaults.
class Util : public QX_HAL::Util {
public:
    /// Keeps the arguments that the platform did not use.
    void init(int argc, char* const* argv);
    void commandline_arguments(uint8_t& argc, char* const*& argv) override;

    void set_custom_paths(const CustomPaths& paths) { _paths = paths; }
    const char* get_custom_log_directory() const override { return _paths.log_directory; }
    const char* get_custom_terrain_directory() const override { return _paths.terrain_directory; }
    const char* get_custom_storage_directory() const override { return _paths.storage_directory; }
    const char* get_custom_defaults_file() const override { return _paths.defaults_file; }

    /// The machine id, or else the host name.
    bool get_system_id(char* text) override;
    bool get_system_id_unformatted(uint8_t* buffer, uint8_t& length) override;

    void run_debug_shell(QX_HAL::BetterStream* /*stream*/) override {}

    /// A nominal figure: libraries only ask whether they will fit, and here they always do.
    uint32_t available_memory() override { return 256 * 1024; }

    /// Reads a list such as "0,2-3". CPUs that a set cannot hold are ignored.
    static std::optional<cpu_set_t> parse_cpu_set(const char* text);

private:
    int _argc = 0;
    char* const* _argv = nullptr;
    CustomPaths _paths;
};

class UtilRPI final : public Util {
public:
    /// 1, 2 or 4: the generation of the peripherals. A Pi 3 has those of a Pi 2. The first call finds out which
    /// Raspberry Pi this is, and prints it, so that a program that only links the platform, as a test program that
    /// lists its cases does, asks nothing of the board and prints nothing.
    ///
    /// A board whose model is not known is not written to: the first call ends the process, unless the user has named
    /// the board, as "4" or "Zero 2 W". A name that the model contradicts ends it too.
    int get_rpi_version() const;
    /// Before the first `get_rpi_version`. The text is kept, not copied.
    void set_named_board(const char* named) { _named_board = named; }

private:
    const char* _named_board = nullptr;
    mutable int _rpi_version = 0;
};

} // namespace Linux
