#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

class ExpandingString;

/// Where a board that logs to files keeps them, unless the command line names another directory.
inline constexpr const char* HAL_LOG_DIRECTORY = "/var/lib/morvane/logs";

namespace QX_HAL {

class BetterStream;

/// Process-wide state, memory and the small services that belong to no driver.
class Util {
public:
    enum safety_state : uint8_t { SAFETY_NONE = 0, SAFETY_DISARMED = 1, SAFETY_ARMED = 2 };
    enum Memory_Type : uint8_t { MEM_DMA_SAFE, MEM_FAST };
    enum class FlashBootloader : uint8_t { OK = 0, NO_CHANGE = 1, FAIL = 2, NOT_AVAILABLE = 3 };

    /// What a platform with a watchdog keeps across a reset. Main thread, except for the atomic fields.
    struct PersistentData {
        float roll_rad = 0;
        float pitch_rad = 0;
        float yaw_rad = 0;
        int32_t home_lat = 0; ///< 1e-7 degrees
        int32_t home_lon = 0;
        int32_t home_alt_cm = 0;
        uint32_t fault_addr = 0;
        uint32_t fault_status = 0;
        uint32_t fault_return_addr = 0;
        std::atomic<uint32_t> internal_errors{0};
        std::atomic<uint16_t> internal_error_count{0};
        std::atomic<uint16_t> internal_error_last_line{0};
        uint32_t spi_count = 0;
        uint32_t i2c_count = 0;
        uint32_t i2c_isr_count = 0;
        uint16_t waypoint_num = 0;
        uint16_t last_mavlink_msgid = 0;
        uint16_t last_mavlink_cmd = 0;
        std::atomic<uint16_t> semaphore_line{0};
        uint16_t fault_line = 0;
        uint8_t fault_type = 0;
        uint8_t fault_thread_priority = 0;
        char fault_thread_name[4] = {};
        int8_t scheduler_task = 0;
        bool armed = false;
    };

    /// Room for the text of `get_system_id` and its terminator.
    static constexpr size_t SYSTEM_ID_SIZE = 40;

    virtual ~Util() = default;

    /// Format as platform/hal/format.h describes. The text is cut to fit and always terminated; the result is the
    /// length of the whole text.
    static int snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
    static int vsnprintf(char* buffer, size_t size, const char* format, va_list args);

    /// The vehicle's armed state, for every library and thread.
    void set_soft_armed(bool armed);
    bool get_soft_armed() const { return _soft_armed; }
    /// When it last changed, in milliseconds; 0 before the first change.
    uint32_t get_last_armed_change() const { return _last_armed_change_ms; }

    virtual bool was_watchdog_reset() const { return false; }
    bool was_watchdog_armed() const { return was_watchdog_reset() && persistent_data.armed; }

    /// From the command line; null when not given.
    virtual const char* get_custom_log_directory() const { return nullptr; }
    virtual const char* get_custom_terrain_directory() const { return nullptr; }
    virtual const char* get_custom_storage_directory() const { return nullptr; }
    virtual const char* get_custom_defaults_file() const { return nullptr; }
    virtual void set_cmdline_parameters() {}
    virtual void commandline_arguments(uint8_t& argc, char* const*& argv) = 0;

    virtual void run_debug_shell(BetterStream* stream) = 0;
    virtual BetterStream* get_shell_stream() { return nullptr; }
    virtual safety_state safety_switch_state() { return SAFETY_NONE; }
    virtual FlashBootloader flash_bootloader() { return FlashBootloader::NOT_AVAILABLE; }
    virtual void trap() const {}

    /// Microseconds since 1970; 0 without a clock.
    virtual void set_hw_rtc(uint64_t /*time_us*/) {}
    virtual uint64_t get_hw_rtc() const { return 0; }

    /// A terminated text that tells this machine from others, in a buffer of SYSTEM_ID_SIZE.
    virtual bool get_system_id(char* /*text*/) { return false; }
    /// The same without a terminator; `length` is the buffer's size on the way in and the id's on the way out.
    virtual bool get_system_id_unformatted(uint8_t* /*buffer*/, uint8_t& /*length*/) { return false; }

    /// False when there is no buzzer.
    virtual bool toneAlarm_init(uint8_t /*types*/) { return false; }
    virtual void toneAlarm_set_buzzer_tone(float /*frequency_hz*/, float /*volume*/, uint32_t /*duration_ms*/) {}

    /// For a board that heats its inertial sensor, in degrees Celsius.
    virtual void set_imu_temp(float /*temperature*/) {}
    virtual void set_imu_target_temp(int8_t* /*target*/) {}

    /// Zero-filled memory, or null.
    virtual void* malloc_type(size_t size, Memory_Type type);
    virtual void free_type(void* pointer, size_t size, Memory_Type type);
    virtual void* std_realloc(void* pointer, size_t size);
    virtual uint32_t available_memory() { return 4096; }

    /// A heap for one thread that hands out at most `size` bytes; null when memory is short. `free` releases it.
    virtual void* allocate_heap_memory(size_t size);
    /// Like realloc, within the heap's limit. A size of 0 frees the block; a failure leaves it as it was.
    virtual void* heap_realloc(void* heap, void* pointer, size_t new_size);

    virtual void thread_info(ExpandingString& /*text*/) {}
    virtual void dma_info(ExpandingString& /*text*/) {}
    virtual void mem_info(ExpandingString& /*text*/) {}
    virtual void uart_info(ExpandingString& /*text*/) {}
    virtual bool load_persistent_params(ExpandingString& /*text*/) const { return false; }

    PersistentData persistent_data;
    /// As it was before a watchdog reset.
    PersistentData last_persistent_data;

private:
    std::atomic<bool> _soft_armed{false};
    std::atomic<uint32_t> _last_armed_change_ms{0};
};

} // namespace QX_HAL
