#pragma once

#include <cerrno>

#include "core/filesystem/filesystem.h"

/// One tree of files. Paths arrive without the tree's prefix, and descriptors are the backend's own.
class QX_Filesystem_Backend {
public:
    virtual int open(const char* /*path*/, int /*flags*/) { return fail(ENOTSUP); }
    virtual int close(int /*fd*/) { return fail(EBADF); }
    virtual int32_t read(int /*fd*/, void* /*buffer*/, uint32_t /*count*/) { return fail(EBADF); }
    virtual int32_t write(int /*fd*/, const void* /*buffer*/, uint32_t /*count*/) { return fail(EBADF); }
    virtual int fsync(int /*fd*/) { return 0; }
    virtual off_t lseek(int fd, off_t offset, int whence) = 0;

    virtual int stat(const char* /*path*/, struct stat* /*result*/) { return fail(ENOTSUP); }
    virtual int unlink(const char* /*path*/) { return fail(ENOTSUP); }
    virtual int mkdir(const char* /*path*/) { return fail(ENOTSUP); }

    virtual void* opendir(const char* /*path*/) { return fail_null(ENOTSUP); }
    virtual struct dirent* readdir(void* /*handle*/) { return nullptr; }
    virtual int closedir(void* /*handle*/) { return fail(EBADF); }

    virtual int64_t disk_free(const char* /*path*/) { return 0; }
    virtual int64_t disk_space(const char* /*path*/) { return 0; }
    virtual bool set_mtime(const char* /*path*/, uint32_t /*utc_s*/) { return false; }

    /// For removable media.
    virtual bool retry_mount() { return true; }
    virtual void unmount() {}

    virtual FileData* load_file(const char* path);
    virtual void unload_file(FileData& file);

    /// Set errno, and give what the failing operation returns.
    static int fail(int error)
    {
        errno = error;
        return -1;
    }
    static std::nullptr_t fail_null(int error)
    {
        errno = error;
        return nullptr;
    }

protected:
    ~QX_Filesystem_Backend() = default;

    /// False, with errno set, on the main thread of an armed vehicle.
    static bool file_op_allowed();
};
