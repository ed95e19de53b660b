#pragma once

#include "platform/hal/semaphore.h"
#include "platform/hal/storage.h"

#include <array>
#include <atomic>

namespace Linux {

/// The storage file. It is loaded at the first access and served from memory; the I/O thread writes changed lines back,
/// one on each tick, so that no caller waits for the SD card.
class Storage final : public QX_HAL::Storage {
public:
    Storage() = default;
    ~Storage() override;

    /// Creates the file and its directory where they are missing. Panics on failure.
    void init() override;
    void read_block(void* destination, uint16_t offset, size_t length) override;
    void write_block(uint16_t offset, const void* source, size_t length) override;

    void _timer_tick() override;
    void flush() override;
    bool healthy() override { return _healthy; }

private:
    static constexpr size_t LINE_BYTES = 512;
    static_assert(HAL_STORAGE_SIZE / LINE_BYTES <= 32, "one bit a line in _dirty_mask");

    void write_back_line();

    HAL_Semaphore _image_semaphore; ///< held only for copies, once the file is loaded
    std::array<uint8_t, HAL_STORAGE_SIZE> _image{};
    bool _initialised = false;
    std::atomic<uint32_t> _dirty_mask{0}; ///< changed under _image_semaphore

    HAL_Semaphore _file_semaphore; ///< held while waiting for the disk; taken before _image_semaphore
    int _fd = -1;
    std::atomic<bool> _healthy{true};
};

} // namespace Linux
