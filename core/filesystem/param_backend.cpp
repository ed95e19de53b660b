/*
 * Presents the parameters as the file "param.pck". Open turns the query into a selection and
 * creates a file object; reads let its Download pack entries on demand, while writes gather in a
 * buffer that close hands to param_pack::apply_upload. The object belongs to the thread that
 * opened it, so nothing here takes a lock.
 */
#include "core/filesystem/param_backend.h"

#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

constexpr off_t GUESSED_SIZE = 1048576;

/// What follows `prefix` in `text`; null when the text does not begin with it.
const char* after(const char* prefix, const char* text)
{
    const size_t length = std::strlen(prefix);
    return std::strncmp(text, prefix, length) == 0 ? text + length : nullptr;
}

/// The query, which may be empty; null for the name of another file.
const char* query_of(const char* path)
{
    // "param.pck" gives an empty query, "param.pck?start=5" gives "start=5", and "param.pckx"
    // gives null.
    const char* rest = after("param.pck", path);
    return rest == nullptr || rest[0] == '\0' ? rest : after("?", rest);
}

/// Takes the number if `piece` begins with `key`. False when it is out of range.
bool read_query_number(const char* piece, const char* key, uint16_t& value)
{
    // Without the key, `value` keeps what it had. 65535 itself is refused, and after a refusal
    // `value` holds a truncated number that must not be used.
    const char* digits = after(key, piece);
    const unsigned long number = digits != nullptr ? std::strtoul(digits, nullptr, 10) : value;
    value = static_cast<uint16_t>(number);
    return number < UINT16_MAX;
}

std::optional<param_pack::Selection> parse_query(const char* query)
{
    param_pack::Selection selection;
    // "start=5&count=10" is visited from "start=5" and again from "count=10"; at the end of the
    // text `after` finds no "&" and returns null. Unknown keys are passed over, and a repeated key
    // takes its last number.
    for (const char* piece = query; piece != nullptr; piece = after("&", piece + std::strcspn(piece, "&"))) {
        if (!read_query_number(piece, "start=", selection.start) ||
            !read_query_number(piece, "count=", selection.count)) {
            return std::nullopt;
        }
    }
    return selection;
}

} // namespace

int QX_Filesystem_Param::open(const char* path, int flags)
{
    const char* query = query_of(path);
    if (query == nullptr) {
        return fail(ENOENT);
    }
    const std::optional<param_pack::Selection> selection = parse_query(query);
    if (!selection) {
        return fail(EINVAL);
    }
    return _files.adopt(new File{.is_upload = wants_write_access(flags), .download = param_pack::Download(*selection)});
}

int QX_Filesystem_Param::close(int fd)
{
    const File* file = _files.find(fd);
    if (file == nullptr) {
        return -1;
    }
    const auto* uploaded = reinterpret_cast<const uint8_t*>(file->upload.get_string());
    // Must come before the descriptor is closed, which deletes the file and the buffer that
    // `uploaded` points into. A refused upload is closed too, and errno is set last.
    const int error = file->is_upload ? param_pack::apply_upload({uploaded, file->upload.get_length()}) : 0;
    _files.close(fd);
    return error == 0 ? 0 : fail(error);
}

int32_t QX_Filesystem_Param::read(int fd, void* buffer, uint32_t count)
{
    File* file = _files.find(fd);
    if (file == nullptr) {
        return -1;
    }
    // Besides uploads, this refuses a buffer of another size than the download's first read had,
    // and a parameter count that has changed since.
    const int32_t done =
        file->is_upload ? -1 : file->download.read(file->position, {static_cast<uint8_t*>(buffer), count});
    if (done < 0) {
        return fail(EINVAL);
    }
    file->position += done;
    return done;
}

int32_t QX_Filesystem_Param::write(int fd, const void* buffer, uint32_t count)
{
    File* file = _files.find(fd);
    if (file == nullptr || !file->is_upload) {
        return fail(EBADF);
    }
    if (uint64_t{file->position} + count > param_pack::MAX_UPLOAD_SIZE) {
        return fail(EFBIG);
    }
    if (!file->upload.write_at(file->position, buffer, count)) {
        return fail(ENOMEM);
    }
    file->position += count;
    return static_cast<int32_t>(count);
}

off_t QX_Filesystem_Param::lseek(int fd, off_t offset, int whence)
{
    File* file = _files.find(fd);
    return file != nullptr ? seek_generated_file(file->position, offset, whence) : -1;
}

int QX_Filesystem_Param::stat(const char* path, struct stat* result)
{
    // The numbers in the query are not checked here, so a name that open refuses with EINVAL still
    // has a status.
    return query_of(path) != nullptr ? describe_generated_file(*result, GUESSED_SIZE) : fail(ENOENT);
}
