#pragma once

#include "platform/hal/hal.h"
#include "platform/hal/storage.h"
#include "platform/hal/util.h"

#include <array>
#include <string>
#include <vector>

/// The rest of the virtual platform, which is ready before any test or static constructor runs.
///
/// `QX_HAL::panic` prints on standard error, where a death test looks, and exits with status 1:
///
///     EXPECT_EXIT(baro.register_sensor(), testing::ExitedWithCode(1), "Too many barometers");
namespace test {

/// Starts as zeros. Keep a copy of `bytes` to carry it over a restart.
class MemoryStorage : public QX_HAL::Storage {
public:
    std::array<uint8_t, HAL_STORAGE_SIZE> bytes{};
    unsigned write_count = 0;
    bool is_healthy = true;

    void init() override {}
    void read_block(void* destination, uint16_t offset, size_t length) override;
    void write_block(uint16_t offset, const void* source, size_t length) override;
    bool healthy() override { return is_healthy; }
};

/// Answers as the board does, until the test says otherwise.
class FakeUtil : public QX_HAL::Util {
public:
    struct Tone {
        float frequency_hz = 0;
        float volume = 0;
        uint32_t duration_ms = 0;
        uint32_t start_ms = 0;
    };

    /// The command line's paths; empty for one not given.
    std::string log_directory;
    std::string terrain_directory;
    std::string storage_directory;
    std::string defaults_file;

    std::string system_id = "0123456789abcdef0123456789abcdef";
    safety_state safety_switch = SAFETY_NONE;
    bool watchdog_reset = false;
    uint32_t free_memory = 262144;

    bool has_buzzer = false;
    std::vector<Tone> tones;

    const char* get_custom_log_directory() const override { return or_null(log_directory); }
    const char* get_custom_terrain_directory() const override { return or_null(terrain_directory); }
    const char* get_custom_storage_directory() const override { return or_null(storage_directory); }
    const char* get_custom_defaults_file() const override { return or_null(defaults_file); }
    void commandline_arguments(uint8_t& argc, char* const*& argv) override;
    void run_debug_shell(QX_HAL::BetterStream*) override {}
    safety_state safety_switch_state() override { return safety_switch; }
    bool was_watchdog_reset() const override { return watchdog_reset; }
    bool get_system_id(char* text) override;
    bool get_system_id_unformatted(uint8_t* buffer, uint8_t& length) override;
    bool toneAlarm_init(uint8_t) override { return has_buzzer; }
    void toneAlarm_set_buzzer_tone(float frequency_hz, float volume, uint32_t duration_ms) override;
    uint32_t available_memory() override { return free_memory; }

private:
    static const char* or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }
};

/// What was asked of the scheduler.
struct SchedulerRecord {
    /// `reboot` shuts down as on the board, but then counts and returns.
    unsigned reboots = 0;
    bool held_in_bootloader = false;

    std::vector<std::string> threads_created;

    /// Set by the test.
    bool refuse_threads = false;
    bool exit_requested = false; ///< as after SIGTERM
    bool system_initialized = true;
};

MemoryStorage& storage();
FakeUtil& util();
SchedulerRecord& scheduler();

/// Does what the board does on its way out: stops the outputs and runs the shut-down processes.
void shut_down();

/// The pointers in `hal`, for putting a driver of the test's own in place of a fake.
QX_HAL::Drivers& drivers();

} // namespace test
