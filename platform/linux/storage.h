#pragma once

#include "platform/hal/semaphore.h"
#include "platform/hal/storage.h"

#include <array>
#include <atomic>
#include <optional>

namespace Linux {

/// When the I/O thread writes the image: once the changes have paused, or once the oldest of them has waited long
/// enough, and never soon after the last image, so that a burst of saves costs a few images a second.
///
/// A change often comes with saves queued for the I/O thread's handlers (mission items with their count), so a pause
/// counts only once a whole pass of the I/O thread has gone by without a change: its handlers have then applied every
/// save queued with the changes before it.
///
/// An image that the disk refused is tried again, as the newest image of that moment: first a second after the
/// failure, then after twice the wait of the try before, up to LONGEST_RETRY_MS, until one reaches the disk. A full or
/// read-only disk is then not worn by a write every tick, and the vehicle saves again soon after room comes back.
class StorageSchedule {
public:
    static constexpr uint32_t QUIET_MS = 100;
    /// The longest a change waits for the disk while changes keep coming.
    static constexpr uint32_t HOLD_MS = 500;
    static constexpr uint32_t MIN_INTERVAL_MS = 250;
    static constexpr uint32_t FIRST_RETRY_MS = 1000;
    static constexpr uint32_t LONGEST_RETRY_MS = 5000;

    void changed(uint32_t now_ms);
    /// True when there are changes and their image should be written now.
    bool due(uint32_t now_ms, bool changed_since_last_tick) const;
    /// The changes so far are in an image.
    void taken(uint32_t now_ms);
    /// The image last taken did not reach the disk: its changes wait for a retry.
    void failed(uint32_t now_ms);
    /// The image last taken reached the disk.
    void saved() { _retry_wait_ms = 0; }

private:
    std::optional<uint32_t> _first_change_ms; ///< the oldest change not on the disk and not in an image being written
    uint32_t _last_change_ms = 0;
    std::optional<uint32_t> _last_image_ms;
    uint32_t _failed_ms = 0;
    uint32_t _retry_wait_ms = 0; ///< from _failed_ms to the next try; 0 while saves reach the disk
};

/// The storage file. It is loaded at the first access and served from memory; the I/O thread writes the whole image
/// back, so that no caller waits for the SD card. The image goes to a temporary file that is renamed over the storage
/// file, so that a kill or a power cut leaves the file as one whole image of some moment.
class Storage final : public QX_HAL::Storage {
public:
    Storage() = default;
    ~Storage() override;

    /// Claims the storage directory for as long as the process lives, creating it where it is missing, so that two
    /// vehicles never save over each other. Panics when another vehicle holds it, having changed nothing on the disk.
    /// Start-up calls it before anything is written; `init` does when it has not been.
    void lock_directory();
    /// Whether the folder open at `folder_fd` is the one that this holds.
    bool holds_folder(int folder_fd) const;
    /// Creates the file and its directory where they are missing. Panics on failure.
    void init() override;
    void read_block(void* destination, uint16_t offset, size_t length) override;
    void write_block(uint16_t offset, const void* source, size_t length) override;

    void _timer_tick() override;
    void flush() override;
    bool healthy() override { return _save_error == 0; }
    int save_error() override { return _save_error; }

private:
    /// Copies the image of this moment for writing, when it has changed (and, if asked, when it is due).
    bool take_image(bool only_when_due);
    /// Writes the copy; if that fails, its changes wait for a retry.
    void write_image();
    /// 0, or the errno of the call that failed.
    int write_file() const;

    HAL_Semaphore _image_semaphore; ///< held only for copies, once the file is loaded
    std::array<uint8_t, HAL_STORAGE_SIZE> _image{};
    bool _initialised = false;
    bool _dirty = false;              ///< under _image_semaphore
    bool _changed_since_tick = false; ///< under _image_semaphore
    StorageSchedule _schedule;        ///< under _image_semaphore

    HAL_Semaphore _file_semaphore;                 ///< held while waiting for the disk; taken before _image_semaphore
    std::array<uint8_t, HAL_STORAGE_SIZE> _copy{}; ///< under _file_semaphore: the image being written
    int _directory_fd = -1;          ///< holds the lock on the directory; open from `lock_directory` to destruction
    std::atomic<int> _save_error{0}; ///< written under _file_semaphore, read by any thread
};

} // namespace Linux
