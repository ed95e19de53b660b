/*
 * Builds C-style streams on the descriptors of QX::FS(), with no buffer beyond one pushed back
 * character. Opening turns the mode text into flags and allocates a QXFS_FILE, which qxfs_fclose
 * or a failed qxfs_freopen frees. Reads and writes get their byte count from transfer_size, which
 * also rejects closed streams, and record the end and errors in the stream. Since a pushed back
 * character leaves the descriptor one byte ahead, seeking and telling correct for it.
 */
#include "core/filesystem/stream.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/filesystem/filesystem.h"

struct QXFS_FILE {
    int fd = -1;
    bool error = false;
    bool at_end = false;
    // EOF means none. There is one slot, so a second push replaces the first.
    int pushed_back = EOF;
    bool standard = false;
};

namespace {

struct Mode {
    const char* text = nullptr;
    int flags = 0;
};

constexpr int REPLACE = O_CREAT | O_TRUNC;
constexpr int APPEND = O_WRONLY | O_CREAT | O_APPEND;
// The text must match an entry whole: "a+" has none and fails with EINVAL.
constexpr Mode MODES[] = {
    {"r", O_RDONLY},
    {"rb", O_RDONLY},
    {"r+", O_RDWR},
    {"r+b", O_RDWR},
    {"rb+", O_RDWR},
    {"w", O_WRONLY | REPLACE},
    {"wb", O_WRONLY | REPLACE},
    {"w+", O_RDWR | REPLACE},
    {"w+b", O_RDWR | REPLACE},
    {"wb+", O_RDWR | REPLACE},
    {"a", APPEND},
    {"ab", APPEND},
};

QXFS_FILE standard_input{.standard = true};
QXFS_FILE standard_output{.fd = STDOUT_FILENO, .standard = true};
QXFS_FILE standard_error{.fd = STDERR_FILENO, .standard = true};

int open_in_mode(const char* path, const char* mode_text)
{
    for (const Mode& mode : MODES) {
        if (std::strcmp(mode.text, mode_text) == 0) {
            return QX::FS().open(path, mode.flags);
        }
    }
    errno = EINVAL;
    return -1;
}

bool is_open(const QXFS_FILE* stream)
{
    if (stream == nullptr || (stream->fd < 0 && !stream->standard)) {
        errno = EBADF;
        return false;
    }
    return true;
}

/// How many bytes to move for `count` items: none when there is nothing to do or the request is absurd.
uint32_t transfer_size(QXFS_FILE* stream, size_t size, size_t count)
{
    if (!is_open(stream) || size == 0) {
        return 0;
    }
    // Reads and writes return their count as int32_t, so the product must fit. Dividing tests this
    // without overflowing: at size 4 the largest count is 536870911.
    if (count > INT32_MAX / size) {
        errno = EOVERFLOW;
        stream->error = true;
        return 0;
    }
    return static_cast<uint32_t>(size * count);
}

/// How far the descriptor has run ahead of the stream's position.
int read_ahead(const QXFS_FILE& stream)
{
    return stream.pushed_back != EOF ? 1 : 0;
}

} // namespace

QXFS_FILE* const qxfs_stdin = &standard_input;
QXFS_FILE* const qxfs_stdout = &standard_output;
QXFS_FILE* const qxfs_stderr = &standard_error;

QXFS_FILE* qxfs_fopen(const char* path, const char* mode)
{
    auto* stream = new QXFS_FILE;
    if (stream != nullptr && (stream->fd = open_in_mode(path, mode)) < 0) {
        delete stream;
        return nullptr;
    }
    return stream;
}

QXFS_FILE* qxfs_freopen(const char* path, const char* mode, QXFS_FILE* stream)
{
    if (!is_open(stream)) {
        return nullptr;
    }
    // The old file is closed before the new one opens, and the assignment also drops the error,
    // the end mark and the pushed back character. A failed close skips the opening and ends the
    // stream as well.
    const bool closed = QX::FS().close(stream->fd) == 0;
    *stream = {.fd = closed ? open_in_mode(path, mode) : -1};
    if (stream->fd < 0) {
        delete stream;
        return nullptr;
    }
    return stream;
}

int qxfs_fclose(QXFS_FILE* stream)
{
    const int result = is_open(stream) ? QX::FS().close(stream->fd) : EOF;
    delete stream;
    return result;
}

size_t qxfs_fread(void* buffer, size_t size, size_t count, QXFS_FILE* stream)
{
    const uint32_t wanted = transfer_size(stream, size, count);
    if (wanted == 0) {
        return 0;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    if (stream->pushed_back != EOF) {
        bytes[done++] = static_cast<uint8_t>(stream->pushed_back);
        stream->pushed_back = EOF;
    }
    // Standard streams never reach the descriptor, so past a pushed back character they come up
    // short and are marked at their end.
    if (done < wanted && !stream->standard) {
        const int32_t result = QX::FS().read(stream->fd, bytes + done, wanted - done);
        stream->error |= result < 0;
        done += result > 0 ? result : 0;
    }
    stream->at_end |= done < wanted;
    // Whole items only: one byte read for items of two gives 0, though that byte is in the buffer
    // and the position has moved.
    return done / size;
}

size_t qxfs_fwrite(const void* buffer, size_t size, size_t count, QXFS_FILE* stream)
{
    const uint32_t wanted = transfer_size(stream, size, count);
    if (wanted == 0) {
        return 0;
    }
    const int32_t result = QX::FS().write(stream->fd, buffer, wanted);
    const uint32_t done = result > 0 ? result : 0;
    stream->error |= done < wanted;
    return done / size;
}

int qxfs_fprintf(QXFS_FILE* stream, const char* format, ...)
{
    if (!is_open(stream)) {
        return -1;
    }
    char* text = nullptr;
    va_list arguments;
    va_start(arguments, format);
    const int length = vasprintf(&text, format, arguments);
    va_end(arguments);
    if (length < 0) {
        return -1;
    }
    const bool whole = qxfs_fwrite(text, 1, length, stream) == static_cast<size_t>(length);
    std::free(text);
    return whole ? length : -1;
}

int qxfs_fflush(QXFS_FILE* stream)
{
    return is_open(stream) && (stream->standard || QX::FS().fsync(stream->fd) == 0) ? 0 : EOF;
}

int qxfs_getc(QXFS_FILE* stream)
{
    uint8_t byte = 0;
    // An unsigned byte keeps 0xFF as 255, apart from EOF.
    return qxfs_fread(&byte, 1, 1, stream) == 1 ? byte : EOF;
}

int qxfs_ungetc(int character, QXFS_FILE* stream)
{
    if (!is_open(stream) || character == EOF) {
        return EOF;
    }
    stream->pushed_back = static_cast<uint8_t>(character);
    stream->at_end = false;
    return stream->pushed_back;
}

int qxfs_fseek(QXFS_FILE* stream, long offset, int whence)
{
    if (!is_open(stream)) {
        return -1;
    }
    stream->at_end = false;
    // With a character pushed back at descriptor position 3 the stream stands at 2, so a step of 1
    // moves the descriptor by 0. LONG_MIN is left uncorrected, as subtracting from it would
    // overflow.
    const bool behind_descriptor = whence == SEEK_CUR && offset > LONG_MIN;
    if (QX::FS().lseek(stream->fd, offset - (behind_descriptor ? read_ahead(*stream) : 0), whence) < 0) {
        return -1;
    }
    stream->pushed_back = EOF;
    return 0;
}

long qxfs_ftell(QXFS_FILE* stream)
{
    const off_t position = is_open(stream) ? QX::FS().lseek(stream->fd, 0, SEEK_CUR) : -1;
    if (position != static_cast<long>(position)) {
        errno = EOVERFLOW;
        return -1;
    }
    // Position 0 is kept, so a character pushed back there does not give -1, which means failure.
    return static_cast<long>(position > 0 ? position - read_ahead(*stream) : position);
}

int qxfs_feof(QXFS_FILE* stream)
{
    // -1 counts as true, so a loop that runs until the end stops on a null stream.
    return is_open(stream) ? stream->at_end : -1;
}

int qxfs_ferror(QXFS_FILE* stream)
{
    return is_open(stream) ? stream->error : -1;
}

void qxfs_clearerr(QXFS_FILE* stream)
{
    if (is_open(stream)) {
        stream->error = false;
        stream->at_end = false;
    }
}
