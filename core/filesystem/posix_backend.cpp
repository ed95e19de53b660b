#include "core/filesystem/posix_backend.h"

#include <sys/statvfs.h>
#include <utime.h>

#include <cstdio>

namespace {

constexpr mode_t FILE_MODE = 0644;
constexpr mode_t DIRECTORY_MODE = 0775;

int64_t bytes_in(const char* path, fsblkcnt_t statvfs::*blocks)
{
    struct statvfs disk {};
    return ::statvfs(path, &disk) == 0 ? static_cast<int64_t>(disk.*blocks * disk.f_frsize) : -1;
}

} // namespace

int QX_Filesystem_Posix::open(const char* path, int flags)
{
    return file_op_allowed() ? ::open(path, flags | O_CLOEXEC, FILE_MODE) : -1;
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
