#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

class QX_Filesystem_Backend;

/// The whole contents of a file, followed by a zero byte that `length` does not count. Release it with `delete`.
class FileData {
public:
    explicit FileData(QX_Filesystem_Backend& backend) : _backend(backend) {}
    ~FileData();
    FileData(const FileData&) = delete;
    FileData& operator=(const FileData&) = delete;

    uint32_t length = 0;
    const uint8_t* data = nullptr;

private:
    QX_Filesystem_Backend& _backend;
};

/// One POSIX-like interface to the host's files and to the generated files under "@PARAM/", "@SYS/" and "@MISSION/".
///
/// Results and errno are as in POSIX. Any thread may call, each with its own descriptors, but host files are refused to
/// the main thread while the vehicle is armed, so that a slow card never stalls the control loop.
class QX_Filesystem {
public:
    struct DirHandle;

    int open(const char* path, int flags);
    int close(int fd);
    int32_t read(int fd, void* buffer, uint32_t count);
    int32_t write(int fd, const void* buffer, uint32_t count);
    int fsync(int fd);
    off_t lseek(int fd, off_t offset, int whence);

    /// The size of a generated file is a generous guess: the true size is known only once it has been read.
    int stat(const char* path, struct stat* result);
    /// Removes a file or an empty directory.
    int unlink(const char* path);
    int mkdir(const char* path);
    bool set_mtime(const char* path, uint32_t utc_s);

    DirHandle* opendir(const char* path);
    struct dirent* readdir(DirHandle* handle);
    int closedir(DirHandle* handle);

    /// Free and total bytes of the filesystem that holds `path`; -1 when it cannot be asked.
    int64_t disk_free(const char* path);
    int64_t disk_space(const char* path);

    /// Null when the file cannot be read whole.
    [[nodiscard]] FileData* load_file(const char* path);

    /// True for a path that names a host file, false for one of the generated files.
    static bool is_host_path(const char* path);
};

namespace QX {
QX_Filesystem& FS();
}
