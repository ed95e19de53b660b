#pragma once

#include "core/common/expanding_string.h"
#include "core/filesystem/generated_files.h"
#include "core/filesystem/param_pack.h"

/// Serves "param.pck", optionally followed by "?start=N&count=M": the whole parameter set in one transfer. A file
/// written under that name is applied when it is closed.
class QX_Filesystem_Param final : public QX_Filesystem_Backend {
public:
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int32_t read(int fd, void* buffer, uint32_t count) override;
    int32_t write(int fd, const void* buffer, uint32_t count) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int stat(const char* path, struct stat* result) override;

private:
    struct File {
        bool is_upload = false;
        param_pack::Download download;
        ExpandingString upload{};
        uint32_t position = 0;
    };

    OpenFiles<File> _files;
};
