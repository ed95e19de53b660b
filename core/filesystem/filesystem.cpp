/*
 * Hands each file operation to the backend that serves the path or descriptor it is given. A path
 * is matched against a table of prefixes and reaches its backend without the prefix; a descriptor
 * carries its table entry in its number, so later calls find the same backend without the path.
 * Open directories use a handle that remembers the backend instead. The dispatch keeps no state of
 * its own between calls.
 */
#include "core/filesystem/filesystem.h"

#include <cstring>
#include <iterator>

#include "core/filesystem/mission_backend.h"
#include "core/filesystem/param_backend.h"
#include "core/filesystem/posix_backend.h"
#include "core/filesystem/sys_backend.h"

// A listing is an opaque pointer that its own backend understands, so the two travel together from
// opendir to closedir.
struct QX_Filesystem::DirHandle {
    QX_Filesystem_Backend* backend = nullptr;
    void* listing = nullptr;
};

namespace {

// With constinit these objects are initialised at compile time, so the start-up order of other
// static objects cannot matter to them.
constinit QX_Filesystem filesystem;
constinit QX_Filesystem_Posix host_files;
constinit QX_Filesystem_Param param_files;
constinit QX_Filesystem_Sys system_files;
constinit QX_Filesystem_Mission mission_files;

struct Mount {
    const char* prefix = "";
    QX_Filesystem_Backend* backend = nullptr;
};

/// The host comes first, and takes every path that no other entry claims.
constexpr Mount backends[] = {
    {"", &host_files},       {"@PARAM/", &param_files},     {"@SYS/", &system_files},
    {"@SYS", &system_files}, {"@MISSION/", &mission_files},
};
constexpr int BACKEND_COUNT = std::size(backends);

/// Each entry of the table owns a run of this many descriptors.
constexpr int DESCRIPTORS_PER_BACKEND = 256;

struct PathRoute {
    QX_Filesystem_Backend* backend = nullptr;
    const char* path = nullptr;
    int first_descriptor = 0;
};

PathRoute route(const char* path)
{
    // Starts at 1 because the host's empty prefix would match everything. The first match wins, so
    // "@SYS/" must stand before "@SYS" in the table: otherwise "@SYS/a" would arrive as "/a"
    // instead of "a".
    for (int index = 1; index < BACKEND_COUNT; ++index) {
        const size_t length = std::strlen(backends[index].prefix);
        if (std::strncmp(path, backends[index].prefix, length) == 0) {
            return {backends[index].backend, path + length, index * DESCRIPTORS_PER_BACKEND};
        }
    }
    return {&host_files, path, 0};
}

struct DescriptorRoute {
    QX_Filesystem_Backend* backend = nullptr;
    int fd = -1;
};

DescriptorRoute route(int fd)
{
    // Numbers outside 0 to 1279 belong to no entry and go to the host unchanged, which also keeps
    // the table index below in range. Within it, 1025 is descriptor 1 of entry 4, "@MISSION/".
    if (fd < 0 || fd >= BACKEND_COUNT * DESCRIPTORS_PER_BACKEND) {
        return {&host_files, fd};
    }
    return {backends[fd / DESCRIPTORS_PER_BACKEND].backend, fd % DESCRIPTORS_PER_BACKEND};
}

} // namespace

bool QX_Filesystem::is_host_path(const char* path)
{
    return route(path).backend == &host_files;
}

int QX_Filesystem::open(const char* path, int flags)
{
    const PathRoute to = route(path);
    const int fd = to.backend->open(to.path, flags);
    // A descriptor of 256 or more would spill into the next entry's run and later reach the wrong
    // backend. It is closed first, so that it does not leak and ERANGE is the errno that remains.
    if (fd >= DESCRIPTORS_PER_BACKEND) {
        to.backend->close(fd);
        return QX_Filesystem_Backend::fail(ERANGE);
    }
    return fd < 0 ? -1 : to.first_descriptor + fd;
}

int QX_Filesystem::close(int fd)
{
    const DescriptorRoute to = route(fd);
    return to.backend->close(to.fd);
}

int32_t QX_Filesystem::read(int fd, void* buffer, uint32_t count)
{
    const DescriptorRoute to = route(fd);
    return to.backend->read(to.fd, buffer, count);
}

int32_t QX_Filesystem::write(int fd, const void* buffer, uint32_t count)
{
    const DescriptorRoute to = route(fd);
    return to.backend->write(to.fd, buffer, count);
}

int QX_Filesystem::fsync(int fd)
{
    const DescriptorRoute to = route(fd);
    return to.backend->fsync(to.fd);
}

off_t QX_Filesystem::lseek(int fd, off_t offset, int whence)
{
    const DescriptorRoute to = route(fd);
    return to.backend->lseek(to.fd, offset, whence);
}

int QX_Filesystem::stat(const char* path, struct stat* result)
{
    const PathRoute to = route(path);
    return to.backend->stat(to.path, result);
}

int QX_Filesystem::unlink(const char* path)
{
    const PathRoute to = route(path);
    return to.backend->unlink(to.path);
}

int QX_Filesystem::mkdir(const char* path)
{
    const PathRoute to = route(path);
    return to.backend->mkdir(to.path);
}

bool QX_Filesystem::set_mtime(const char* path, uint32_t utc_s)
{
    const PathRoute to = route(path);
    return to.backend->set_mtime(to.path, utc_s);
}

int64_t QX_Filesystem::disk_free(const char* path)
{
    const PathRoute to = route(path);
    return to.backend->disk_free(to.path);
}

int64_t QX_Filesystem::disk_space(const char* path)
{
    const PathRoute to = route(path);
    return to.backend->disk_space(to.path);
}

FileData* QX_Filesystem::load_file(const char* path)
{
    const PathRoute to = route(path);
    return to.backend->load_file(to.path);
}

QX_Filesystem::DirHandle* QX_Filesystem::opendir(const char* path)
{
    const PathRoute to = route(path);
    void* listing = to.backend->opendir(to.path);
    if (listing == nullptr) {
        return nullptr;
    }
    auto* handle = new DirHandle{to.backend, listing};
    if (handle == nullptr) {
        to.backend->closedir(listing);
    }
    return handle;
}

struct dirent* QX_Filesystem::readdir(DirHandle* handle)
{
    return handle != nullptr ? handle->backend->readdir(handle->listing) : nullptr;
}

int QX_Filesystem::closedir(DirHandle* handle)
{
    if (handle == nullptr) {
        return QX_Filesystem_Backend::fail(EBADF);
    }
    // The handle goes last because it holds the listing. It is deleted even when the backend
    // reports a failure, so it must not be used again whatever the result.
    const int result = handle->backend->closedir(handle->listing);
    delete handle;
    return result;
}

QX_Filesystem& QX::FS()
{
    return filesystem;
}
