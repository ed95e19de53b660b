#include "scripting/script_files.h"

#include "core/filesystem/filesystem.h"
#include "gcs/ftp_reach.h"
#include "scripting/scripting.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

bool is_standard_output(const QXFS_FILE* stream)
{
    return stream == qxfs_stdout || stream == qxfs_stderr;
}

/// The front end's, whose thread runs the scripts; null for an interpreter that runs without one, whose standard
/// output goes nowhere.
ScriptOutput* script_output()
{
    QX_Scripting* const scripting = QX::scripting();
    return scripting != nullptr ? &scripting->output() : nullptr;
}

} // namespace

QXFS_FILE* script_fopen(const char* path, const char* mode)
{
    if (!QX_Filesystem::is_host_path(path)) {
        return qxfs_fopen(path, mode);
    }
    if (!ftp_may_reach(path)) {
        return nullptr;
    }
    // A file that a station is uploading would be cut short or written into, and its upload still answered with an
    // Ack: it may be read, but not opened for writing until the station closes it.
    WITH_SEMAPHORE(ftp_written_file_semaphore());
    if (struct stat status{};
        std::strpbrk(mode, "wa+") != nullptr && QX::FS().stat(path, &status) == 0 && is_ftp_written_file(status)) {
        errno = EBUSY;
        return nullptr;
    }
    return qxfs_fopen(path, mode);
}

size_t script_fwrite(const void* buffer, size_t size, size_t count, QXFS_FILE* stream)
{
    if (!is_standard_output(stream)) {
        return qxfs_fwrite(buffer, size, count, stream);
    }
    if (ScriptOutput* const output = script_output()) {
        output->write(static_cast<const char*>(buffer), size * count);
    }
    return count;
}

int script_fprintf(QXFS_FILE* stream, const char* format, ...)
{
    // The io library formats only numbers, and they are short.
    char text[64];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0 || size_t(length) >= sizeof text) {
        return -1;
    }
    return script_fwrite(text, 1, length, stream) == size_t(length) ? length : -1;
}

int script_fflush(QXFS_FILE* stream)
{
    if (!is_standard_output(stream)) {
        return qxfs_fflush(stream);
    }
    if (ScriptOutput* const output = script_output()) {
        output->flush();
    }
    return 0;
}
