#include "core/filesystem/posix_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr mode_t FILE_MODE = 0644;
constexpr mode_t DIRECTORY_MODE = 0775;

int64_t bytes_in(const char* path, fsblkcnt_t statvfs::*blocks)
{
    struct statvfs disk {};
    return ::statvfs(path, &disk) == 0 ? static_cast<int64_t>(disk.*blocks * disk.f_frsize) : -1;
}

/// A directory opens as the host opens it, and only its reads fail.
bool may_open(mode_t mode)
{
    return S_ISREG(mode) || S_ISDIR(mode);
}

} // namespace

// Only files and folders are opened, and none is waited for: a pipe or a device at a file's name would hold the caller
// until some other process opened its end, and what it gives is no file's contents. Every caller is a log, a script
// or a station's file transfer, and none has a use for anything else.
int QX_Filesystem_Posix::open(const char* path, int flags)
{
    if (!file_op_allowed()) {
        return -1;
    }
    // Looked at first, so that no device is opened at all; the file opened is looked at again, as the name may have
    // changed in between, and meanwhile nothing opened becomes the process's terminal. ENXIO is what the kernel
    // answers for a pipe that nobody reads.
    if (struct stat named{}; ::stat(path, &named) == 0 && !may_open(named.st_mode)) {
        errno = ENXIO;
        return -1;
    }
    const int fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, FILE_MODE);
    if (fd < 0) {
        return -1;
    }
    struct stat opened {};
    const bool looked = ::fstat(fd, &opened) == 0;
    if (!looked || !may_open(opened.st_mode)) {
        const int error = looked ? ENXIO : errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if ((flags & O_NONBLOCK) == 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

int QX_Filesystem_Posix::close(int fd)
{
    return file_op_allowed() ? ::close(fd) : -1;
}

int32_t QX_Filesystem_Posix::read(int fd, void* buffer, uint32_t count)
{
    return file_op_allowed() ? static_cast<int32_t>(::read(fd, buffer, count)) : -1;
}

int32_t QX_Filesystem_Posix::write(int fd, const void* buffer, uint32_t count)
{
    return file_op_allowed() ? static_cast<int32_t>(::write(fd, buffer, count)) : -1;
}

int QX_Filesystem_Posix::fsync(int fd)
{
    return file_op_allowed() ? ::fsync(fd) : -1;
}

off_t QX_Filesystem_Posix::lseek(int fd, off_t offset, int whence)
{
    return file_op_allowed() ? ::lseek(fd, offset, whence) : -1;
}

int QX_Filesystem_Posix::stat(const char* path, struct stat* result)
{
    return file_op_allowed() ? ::stat(path, result) : -1;
}

int QX_Filesystem_Posix::unlink(const char* path)
{
    return file_op_allowed() ? std::remove(path) : -1;
}

int QX_Filesystem_Posix::mkdir(const char* path)
{
    return file_op_allowed() ? ::mkdir(path, DIRECTORY_MODE) : -1;
}

void* QX_Filesystem_Posix::opendir(const char* path)
{
    return file_op_allowed() ? ::opendir(path) : nullptr;
}

struct dirent* QX_Filesystem_Posix::readdir(void* handle)
{
    return file_op_allowed() ? ::readdir(static_cast<DIR*>(handle)) : nullptr;
}

int QX_Filesystem_Posix::closedir(void* handle)
{
    return file_op_allowed() ? ::closedir(static_cast<DIR*>(handle)) : -1;
}

int64_t QX_Filesystem_Posix::disk_free(const char* path)
{
    return file_op_allowed() ? bytes_in(path, &statvfs::f_bavail) : -1;
}

int64_t QX_Filesystem_Posix::disk_space(const char* path)
{
    return file_op_allowed() ? bytes_in(path, &statvfs::f_blocks) : -1;
}

bool QX_Filesystem_Posix::set_mtime(const char* path, uint32_t utc_s)
{
    const utimbuf times{.actime = static_cast<time_t>(utc_s), .modtime = static_cast<time_t>(utc_s)};
    return file_op_allowed() && ::utime(path, &times) == 0;
}
