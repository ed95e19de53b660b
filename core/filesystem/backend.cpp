/*
 * Provides the default way to load a whole file into memory, built on the backend's own stat,
 * open, read and close. A loaded file returns its buffer through the backend that made it, which
 * must therefore outlive it.
 */
#include "core/filesystem/backend.h"

#include <memory>

#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/util.h"

FileData::~FileData()
{
    _backend.unload_file(*this);
}

FileData* QX_Filesystem_Backend::load_file(const char* path)
{
    struct stat status {};
    if (stat(path, &status) != 0) {
        return nullptr;
    }
    // INT32_MAX itself is refused too, because the terminator needs one byte more than the length.
    if (status.st_size >= INT32_MAX) {
        return fail_null(EFBIG);
    }
    const auto length = static_cast<int32_t>(status.st_size);
    std::unique_ptr<uint8_t[]> contents(new uint8_t[length + 1]);
    std::unique_ptr<FileData> file(new FileData(*this));
    if (!contents || !file) {
        return fail_null(ENOMEM);
    }

    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return nullptr;
    }
    // A short read counts as failure; there is no second attempt for the remainder.
    const bool whole = read(fd, contents.get(), length) == length;
    close(fd);
    if (!whole) {
        return nullptr;
    }
    // The terminator is not counted in the length, but lets the contents be read as a C string.
    contents[length] = 0;
    file->length = length;
    file->data = contents.release();
    return file.release();
}

void QX_Filesystem_Backend::unload_file(FileData& file)
{
    // Matches the new[] in load_file; a backend that obtains its data otherwise must override
    // both.
    delete[] file.data;
}

bool QX_Filesystem_Backend::file_op_allowed()
{
    if (hal.util->get_soft_armed() && hal.scheduler->in_main_thread()) {
        errno = EBUSY;
        return false;
    }
    return true;
}
