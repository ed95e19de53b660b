#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t HAL_STORAGE_SIZE = 16384;
/// Where a board that keeps its storage in a file keeps it, unless the command line names another directory.
inline constexpr const char* HAL_STORAGE_DIRECTORY = "/var/lib/morvane";
inline constexpr const char* HAL_STORAGE_FILE_NAME = "Kelvrin.stg";
/// Each image is written here in full, then renamed over HAL_STORAGE_FILE_NAME; it holds what the file holds.
inline constexpr const char* HAL_STORAGE_TEMPORARY_NAME = "Kelvrin.stg.new";

namespace QX_HAL {

/// HAL_STORAGE_SIZE bytes that outlast the process. Any thread. An access that runs past the end is ignored.
class Storage {
public:
    virtual ~Storage() = default;

    virtual void init() = 0;
    /// Writes zeros throughout.
    virtual bool erase();
    virtual void read_block(void* destination, uint16_t offset, size_t length) = 0;
    virtual void write_block(uint16_t offset, const void* source, size_t length) = 0;

    /// Writes changes back. I/O thread, 50 Hz.
    virtual void _timer_tick() {}
    /// Writes every change back now, and waits for the medium.
    virtual void flush() {}
    /// False while changes cannot be saved.
    virtual bool healthy() { return true; }
    /// 0 while changes reach the medium, else the errno of the call that failed the last save. Any thread.
    virtual int save_error() { return 0; }
};

} // namespace QX_HAL
