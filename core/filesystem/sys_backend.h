/*
 * Keeps the text of each open report with its read position, one File per descriptor, so reads see
 * the report as it stood at opening; opening again generates a new one.
 */
#pragma once

#include "core/common/expanding_string.h"
#include "core/filesystem/generated_files.h"

/// Read-only reports about the running system, each generated when it is opened.
class QX_Filesystem_Sys final : public QX_Filesystem_Backend {
public:
    int open(const char* path, int flags) override;
    int close(int fd) override { return _files.close(fd); }
    int32_t read(int fd, void* buffer, uint32_t count) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int stat(const char* path, struct stat* result) override;
    void* opendir(const char* path) override;
    struct dirent* readdir(void* handle) override;
    int closedir(void* handle) override;

private:
    struct File {
        ExpandingString text;
        // Must not pass the text's length, from which read() subtracts it unsigned.
        uint32_t position = 0;
    };

    OpenFiles<File> _files;
};
