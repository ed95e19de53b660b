#pragma once

#include <array>
#include <atomic>

#include "core/filesystem/backend.h"

// What the backends whose files exist only in memory have in common.

inline bool wants_write_access(int flags)
{
    return (flags & O_ACCMODE) != O_RDONLY;
}

/// Fills in the status of a generated file, whose size can only be guessed, and returns 0.
inline int describe_generated_file(struct stat& status, off_t guessed_size)
{
    status = {};
    status.st_size = guessed_size;
    return 0;
}

/// Does `lseek` on a file position, holding it at `limit`. The end is not known, so SEEK_END fails.
inline off_t seek_generated_file(uint32_t& position, off_t offset, int whence, uint32_t limit = UINT32_MAX)
{
    if (whence == SEEK_END) {
        return QX_Filesystem_Backend::fail(EINVAL);
    }
    if (whence == SEEK_SET || whence == SEEK_CUR) {
        const off_t origin = whence == SEEK_CUR ? position : 0;
        if (offset < -origin) {
            return QX_Filesystem_Backend::fail(EINVAL);
        }
        position = offset > off_t{limit} - origin ? limit : static_cast<uint32_t>(origin + offset);
    }
    return position;
}

/// A backend's open files, by descriptor. Threads may open at the same time; each then keeps to its own file.
template <typename File>
class OpenFiles {
public:
    /// Takes ownership of a new file and gives its descriptor. Fails with ENOMEM for null, or ENFILE.
    int adopt(File* file)
    {
        if (file == nullptr) {
            return QX_Filesystem_Backend::fail(ENOMEM);
        }
        for (int fd = 0; fd < SLOT_COUNT; ++fd) {
            if (File* vacant = nullptr; _slots[fd].compare_exchange_strong(vacant, file)) {
                return fd;
            }
        }
        delete file;
        return QX_Filesystem_Backend::fail(ENFILE);
    }

    /// Null, with EBADF, when the descriptor is not open.
    File* find(int fd) const
    {
        File* file = fd >= 0 && fd < SLOT_COUNT ? _slots[fd].load() : nullptr;
        return file != nullptr ? file : QX_Filesystem_Backend::fail_null(EBADF);
    }

    int close(int fd)
    {
        if (find(fd) == nullptr) {
            return -1;
        }
        delete _slots[fd].exchange(nullptr);
        return 0;
    }

private:
    static constexpr int SLOT_COUNT = 4;

    std::array<std::atomic<File*>, SLOT_COUNT> _slots{};
};
