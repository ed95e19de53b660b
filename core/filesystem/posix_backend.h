/*
 * Forwards each file operation to the matching host call and keeps no state: descriptors and
 * directory handles are the host's own. Each method asks file_op_allowed() and, if refused,
 * returns -1, nullptr or false without making the host call.
 */
#pragma once

#include "core/filesystem/backend.h"

/// The host's own files.
class QX_Filesystem_Posix final : public QX_Filesystem_Backend {
public:
    int open(const char* path, int flags) override;
    // A refused close leaves the descriptor open.
    int close(int fd) override;
    int32_t read(int fd, void* buffer, uint32_t count) override;
    int32_t write(int fd, const void* buffer, uint32_t count) override;
    int fsync(int fd) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int stat(const char* path, struct stat* result) override;
    int unlink(const char* path) override;
    int mkdir(const char* path) override;
    void* opendir(const char* path) override;
    struct dirent* readdir(void* handle) override;
    int closedir(void* handle) override;
    int64_t disk_free(const char* path) override;
    int64_t disk_space(const char* path) override;
    bool set_mtime(const char* path, uint32_t utc_s) override;
};
