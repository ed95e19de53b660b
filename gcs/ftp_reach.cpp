#include "gcs/ftp_reach.h"

#include "platform/hal/hal.h"
#include "platform/hal/storage.h"
#include "platform/hal/util.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <utility>

namespace {

using HostPath = std::array<char, PATH_MAX>;

HAL_Semaphore written_file_semaphore;
std::optional<std::pair<dev_t, ino_t>> written_file;

bool resolve_existing(const char* path, HostPath& resolved)
{
    return ::realpath(path, resolved.data()) != nullptr;
}

/// Writes `name` after the folder already in `resolved`.
bool append_name(HostPath& resolved, std::string_view name)
{
    const size_t length = std::strlen(resolved.data());
    const size_t separator = length == 1 ? 0 : 1; // "/" ends in a slash already
    if (length + separator + name.size() >= resolved.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    char* end = resolved.data() + length;
    if (separator != 0) {
        *end++ = '/';
    }
    std::memcpy(end, name.data(), name.size());
    end[name.size()] = '\0';
    return true;
}

/// The path that a new file or folder would have: its folder must exist. A dangling link is refused, since creating
/// through it would create its target, wherever that is.
bool resolve_new(const char* path, HostPath& resolved)
{
    struct stat link {};
    if (::lstat(path, &link) == 0) {
        errno = EACCES;
        return false;
    }
    const std::string_view text(path);
    const size_t slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = ENOENT;
        return false;
    }
    HostPath folder{};
    const std::string_view folder_text = slash == std::string_view::npos ? "."
                                         : slash == 0                    ? "/"
                                                                         : text.substr(0, slash);
    std::memcpy(folder.data(), folder_text.data(), folder_text.size());
    return resolve_existing(folder.data(), resolved) && append_name(resolved, name);
}

bool resolve(const char* path, HostPath& resolved)
{
    if (resolve_existing(path, resolved)) {
        return true;
    }
    if (errno != ENOENT) {
        return false;
    }
    HostPath trimmed{};
    size_t length = std::strlen(path);
    while (length > 1 && path[length - 1] == '/') {
        --length;
    }
    if (length >= trimmed.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(trimmed.data(), path, length);
    return resolve_new(trimmed.data(), resolved);
}

bool lies_within(const HostPath& path, const char* folder)
{
    HostPath root{};
    if (folder == nullptr || !resolve_existing(folder, root)) {
        return false;
    }
    const size_t length = std::strlen(root.data());
    if (length == 1) {
        return true; // the host's root holds everything
    }
    return std::strncmp(path.data(), root.data(), length) == 0 && (path[length] == '\0' || path[length] == '/');
}

/// The storage file and the image on its way to replace it: both hold the signing key.
constexpr const char* STORAGE_NAMES[] = {HAL_STORAGE_FILE_NAME, HAL_STORAGE_TEMPORARY_NAME};

/// A storage file's path as the host resolves it, whether or not the file exists.
bool resolve_storage_file(const char* name, HostPath& resolved)
{
    const char* const custom_directory = hal.util->get_custom_storage_directory();
    return resolve_existing(custom_directory != nullptr ? custom_directory : HAL_STORAGE_DIRECTORY, resolved) &&
           append_name(resolved, name);
}

bool names_storage_file(const HostPath& resolved)
{
    for (const char* const name : STORAGE_NAMES) {
        HostPath storage{};
        if (resolve_storage_file(name, storage) && std::strcmp(resolved.data(), storage.data()) == 0) {
            return true;
        }
    }
    struct stat file {};
    return ::stat(resolved.data(), &file) == 0 && is_storage_file(file);
}

} // namespace

bool is_storage_file(const struct stat& file)
{
    for (const char* const name : STORAGE_NAMES) {
        HostPath storage{};
        struct stat stored {};
        if (resolve_storage_file(name, storage) && ::stat(storage.data(), &stored) == 0 &&
            file.st_dev == stored.st_dev && file.st_ino == stored.st_ino) {
            return true;
        }
    }
    return false;
}

bool ftp_may_reach(const char* path)
{
    HostPath resolved{};
    if (!resolve(path, resolved)) {
        return false;
    }
    // The storage file may lie within reach, as it does where the storage directory is the working one; it holds the
    // signing key, so neither a peer nor a script may read, overwrite or remove it, by its name or by another link.
    if (!names_storage_file(resolved) &&
        (lies_within(resolved, ".") || lies_within(resolved, hal.util->get_custom_log_directory()))) {
        return true;
    }
    errno = EACCES;
    return false;
}

HAL_Semaphore& ftp_written_file_semaphore()
{
    return written_file_semaphore;
}

void set_ftp_written_file(const struct stat* file)
{
    written_file.reset();
    if (file != nullptr) {
        written_file = {file->st_dev, file->st_ino};
    }
}

bool is_ftp_written_file(const struct stat& file)
{
    return written_file == std::pair(file.st_dev, file.st_ino);
}
