#pragma once

#include "core/common/expanding_string.h"
#include "core/filesystem/generated_files.h"
#include "mavlink/enums/mav_mission_type.h"
#include "platform/hal/semaphore.h"

/// Serves "mission.dat", "fence.dat" and "rally.dat": a header and MISSION_ITEM_INT payloads, so that a whole list
/// moves in one transfer. A file written as "mission.dat" is applied when it is closed, whole or not at all.
///
/// Not for the main thread: the operations take the task scheduler's semaphore inside their own.
class QX_Filesystem_Mission final : public QX_Filesystem_Backend {
public:
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int32_t read(int fd, void* buffer, uint32_t count) override;
    int32_t write(int fd, const void* buffer, uint32_t count) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int stat(const char* path, struct stat* result) override;

private:
    enum class Use : uint8_t { FREE, DOWNLOAD, UPLOAD };

    struct Slot {
        Use use = Use::FREE;
        MAV_MISSION_TYPE kind = MAV_MISSION_TYPE_MISSION;
        uint16_t item_count = 0; ///< when it was opened
        uint32_t position = 0;
        uint32_t last_use_ms = 0;
        ExpandingString upload;
        ExpandingString download; ///< the whole file, as the list was when it was opened
    };

    /// Null, with EBADF, when the descriptor is not open.
    Slot* find(int fd);
    int claim_slot(Use use);

    HAL_Semaphore _semaphore; ///< guards the slots, since any `open` may take an abandoned one over
    std::array<Slot, 4> _slots{};
};
