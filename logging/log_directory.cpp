#include "logging/log_directory.h"

#include "core/filesystem/filesystem.h"
#include "core/internal_error/internal_error.h"
#include "logging/backend.h"
#include "platform/hal/hal.h"
#include "platform/hal/own_ptr.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/uart_driver.h"

#include <bitset>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint16_t MAX_LOG_NUMBER = QX_Logger_Backend::MAX_LOG_NUMBER;
constexpr uint16_t MAX_DELETION_PASSES = 511;
constexpr int64_t MIN_FREE_BYTES = int64_t{8} * 1024 * 1024;
constexpr uint32_t FILE_ACCESS_DELAY_MS = 3000;
constexpr uint32_t DELETION_DELAY_MS = 2000;

bool fits(int length)
{
    return length > 0 && static_cast<size_t>(length) < sizeof(LogDirectory::Path::text);
}

bool exists(const char* path)
{
    struct stat info {};
    return QX::FS().stat(path, &info) == 0;
}

/// A folder that is not there, or cannot be, holds no logs; any other failure says nothing of what it holds.
bool means_no_folder(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

bool later(const timespec& time, const timespec& other)
{
    return time.tv_sec != other.tv_sec ? time.tv_sec > other.tv_sec : time.tv_nsec > other.tv_nsec;
}

/// 0 for a file that is not a log.
uint16_t number_of_log_file(const char* name)
{
    char* suffix = nullptr;
    const unsigned long number = std::strtoul(name, &suffix, 10);
    return std::strcmp(suffix, ".BIN") == 0 && number <= MAX_LOG_NUMBER ? static_cast<uint16_t>(number) : 0;
}

/// 0 unless the note starts with a log number that ends there or at a line end, as the vehicle writes it.
uint16_t number_in_note(const char* text)
{
    if (std::isdigit(static_cast<unsigned char>(text[0])) == 0) {
        return 0;
    }
    char* end = nullptr;
    const unsigned long number = std::strtoul(text, &end, 10);
    const bool ends = *end == '\0' || *end == '\r' || *end == '\n';
    return ends && number <= MAX_LOG_NUMBER ? static_cast<uint16_t>(number) : 0;
}

/// Numbers above the last one are from before the wrap, and so older than all the others.
bool is_older(uint16_t number, uint16_t other, uint16_t last)
{
    return (number > last) == (other > last) ? number < other : number > last;
}

/// Calls `visit` with the number of each entry that may be a log: a pipe, a link or a device at a log's name is none.
/// False, with errno, when the folder could not be read to its end.
template <typename Visit>
bool read_log_numbers(const char* folder, Visit visit)
{
    QX_Filesystem::DirHandle* directory = QX::FS().opendir(folder);
    if (directory == nullptr) {
        return false;
    }
    int error = 0;
    while (true) {
        errno = 0;
        const dirent* entry = QX::FS().readdir(directory);
        if (entry == nullptr) {
            error = errno; // 0 at the end of the folder
            break;
        }
        const uint16_t number = number_of_log_file(entry->d_name);
        if (number != 0 && (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN)) {
            visit(number);
        }
    }
    QX::FS().closedir(directory);
    errno = error;
    return error == 0;
}

} // namespace

void LogDirectory::ensure_exists() const
{
    const ExpectDelay delay(FILE_ACCESS_DELAY_MS);
    if (!exists(_path) && QX::FS().mkdir(_path) != 0 && errno != EEXIST) {
        std::printf("Failed to create log directory %s : %s\n", _path, std::strerror(errno));
    }
}

bool LogDirectory::log_path(uint16_t number, Path& path) const
{
    if (fits(std::snprintf(path.text, sizeof path.text, "%s/%u.BIN", _path, unsigned{number})) && exists(path.text)) {
        return true;
    }
    return fits(std::snprintf(path.text, sizeof path.text, "%s/%08u.BIN", _path, unsigned{number}));
}

bool LogDirectory::last_log_note_path(Path& path) const
{
    return fits(std::snprintf(path.text, sizeof path.text, "%s/LASTLOG.TXT", _path));
}

std::optional<LogDirectory::Stored> LogDirectory::stored(uint16_t number) const
{
    Path path;
    struct stat info {};
    if (!log_path(number, path)) {
        return Stored{};
    }
    const ExpectDelay delay(FILE_ACCESS_DELAY_MS);
    if (QX::FS().stat(path.text, &info) != 0) {
        return means_no_folder(errno) ? std::optional(Stored{}) : std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        return Stored{};
    }
    return Stored{.present = true, .size = static_cast<uint32_t>(info.st_size), .modified = info.st_mtim};
}

std::optional<bool> LogDirectory::log_exists(uint16_t number) const
{
    const std::optional<Stored> log = stored(number);
    return log ? std::optional(log->present) : std::nullopt;
}

std::optional<uint16_t> LogDirectory::find_last_log() const
{
    if (const uint16_t unnoted = _unnoted; unnoted != 0) {
        return unnoted;
    }
    Path path;
    if (!last_log_note_path(path)) {
        return 0;
    }
    const ExpectDelay delay(FILE_ACCESS_DELAY_MS);
    struct stat info {};
    // A pipe in its place would hold the reader until something writes to it.
    const bool is_file = QX::FS().stat(path.text, &info) == 0 && S_ISREG(info.st_mode);
    const QX_HAL::OwnPtr<FileData> note(is_file ? QX::FS().load_file(path.text) : nullptr);
    const uint16_t noted = note ? number_in_note(reinterpret_cast<const char*>(note->data)) : 0;
    // Another process may empty the note or write anything in it, and a note that could not be written names a log
    // before the newest: numbering afresh from either would overwrite the logs that are there.
    if (noted == 0) {
        return newest_in_folder();
    }
    const std::optional<Stored> last = stored(noted);
    if (!last) {
        return std::nullopt;
    }
    if (last->present) {
        return note_is_behind(noted) ? newest_in_folder() : std::optional(noted);
    }
    // The log that the note names may never have opened, or may have been removed: the listing, which counts back
    // from the last log, would find none while older logs are there. With no log at all, its number is taken again.
    const std::optional<uint16_t> newest = newest_in_folder();
    return newest && *newest == 0 ? std::optional(noted) : newest;
}

/// The note names the log before the newest when the log after it, which would be the oldest after a wrap, was
/// written later.
bool LogDirectory::note_is_behind(uint16_t noted) const
{
    const std::optional<Stored> last = stored(noted);
    const std::optional<Stored> next = stored(noted % MAX_LOG_NUMBER + 1);
    return last && next && last->size > 0 && next->size > 0 && later(next->modified, last->modified);
}

/// The log that ends the run of numbers from the oldest, as the vehicle writes and deletes them; where other
/// processes have left gaps, or there are none, the one that was written last.
std::optional<uint16_t> LogDirectory::newest_in_folder() const
{
    const ExpectDelay delay(FILE_ACCESS_DELAY_MS);
    std::bitset<MAX_LOG_NUMBER + 1> present;
    if (!read_log_numbers(_path, [&](uint16_t number) { present.set(number); })) {
        return means_no_folder(errno) ? std::optional<uint16_t>(0) : std::nullopt;
    }
    const auto ends_a_run = [&](uint16_t number) {
        return present.test(number) && !present.test(number % MAX_LOG_NUMBER + 1);
    };
    uint16_t ends = 0;
    for (uint16_t number = 1; number <= MAX_LOG_NUMBER; ++number) {
        ends += ends_a_run(number) ? 1 : 0;
    }
    uint16_t newest = 0;
    int64_t newest_time = INT64_MIN;
    for (uint16_t number = 1; number <= MAX_LOG_NUMBER; ++number) {
        if (!present.test(number) || (ends != 0 && !ends_a_run(number))) {
            continue;
        }
        Path log;
        struct stat info {};
        const bool dated = ends != 1 && log_path(number, log) && QX::FS().stat(log.text, &info) == 0;
        const int64_t time = dated ? int64_t{info.st_mtime} : 0;
        if (time >= newest_time) {
            newest = number;
            newest_time = time;
        }
    }
    return newest;
}

bool LogDirectory::set_last_log(uint16_t number)
{
    const bool written = write_note(number);
    _unnoted = written ? 0 : number;
    _cached_oldest = 0;
    return written;
}

bool LogDirectory::retry_note()
{
    uint16_t number = _unnoted;
    // A newer log that has come meanwhile, noted or not, stands.
    return number == 0 || (write_note(number) && (_unnoted.compare_exchange_strong(number, 0) || number == 0));
}

/// False, with errno, when the note could not be written whole.
bool LogDirectory::write_note(uint16_t number) const
{
    const ExpectDelay delay(FILE_ACCESS_DELAY_MS);
    Path path;
    // Not truncated, so that a power cut cannot leave it empty: a reader stops at the first line end.
    const int fd = last_log_note_path(path) ? open_for_writing(path.text, O_WRONLY | O_CREAT) : -1;
    if (fd == -1) {
        return false;
    }
    char line[8];
    const int length = std::snprintf(line, sizeof line, "%u\r\n", unsigned{number});
    const int32_t result = QX::FS().write(fd, line, length);
    const int error = result >= 0 ? ENOSPC : errno; // a short write is a full disk
    QX::FS().close(fd);
    errno = error;
    return result == length;
}

int LogDirectory::open_for_writing(const char* path, int flags)
{
    // Another process may put a link, or a pipe, at a log's name: the vehicle would write into whatever file the link
    // leads to, or wait for a reader. Either goes, as an old log at that name would be overwritten.
    flags |= O_NOFOLLOW | O_NONBLOCK;
    const int fd = QX::FS().open(path, flags);
    if (fd != -1 || (errno != ELOOP && errno != ENXIO) || QX::FS().unlink(path) != 0) {
        return fd;
    }
    return QX::FS().open(path, flags);
}

uint16_t LogDirectory::find_oldest_log()
{
    if (const uint16_t cached = _cached_oldest; cached != 0) {
        return cached;
    }
    const uint16_t last = find_last_log().value_or(0);
    if (last == 0) {
        return 0;
    }
    const ExpectDelay delay(FILE_ACCESS_DELAY_MS);
    uint16_t oldest = 0;
    const bool whole = read_log_numbers(_path, [&](uint16_t number) {
        if (oldest == 0 || is_older(number, oldest, last)) {
            oldest = number;
        }
    });
    if (whole) {
        _cached_oldest = oldest;
    }
    return whole ? oldest : 0;
}

/// The length of the unbroken run of logs from `first` downward, above `floor`.
std::optional<uint16_t> LogDirectory::count_down_from(uint16_t first, uint16_t floor) const
{
    uint16_t number = first;
    for (; number > floor; --number) {
        const std::optional<bool> exists = log_exists(number);
        if (!exists) {
            return std::nullopt;
        }
        if (!*exists) {
            break;
        }
    }
    return first - number;
}

std::optional<uint16_t> LogDirectory::get_num_logs() const
{
    const std::optional<uint16_t> last = find_last_log();
    const std::optional<uint16_t> since_wrap = last ? count_down_from(*last, 0) : std::nullopt;
    if (!since_wrap || *since_wrap != *last) {
        return since_wrap;
    }
    const std::optional<uint16_t> before_wrap = count_down_from(MAX_LOG_NUMBER, *last);
    return before_wrap ? std::optional<uint16_t>(*since_wrap + *before_wrap) : std::nullopt;
}

uint16_t LogDirectory::log_num_from_list_entry(uint16_t list_entry)
{
    const uint16_t oldest = find_oldest_log();
    if (oldest == 0) {
        return 0;
    }
    const uint16_t number = oldest + list_entry - 1;
    return number > MAX_LOG_NUMBER ? number - MAX_LOG_NUMBER : number;
}

void LogDirectory::Prep_MinSpace(int64_t target_bytes)
{
    const uint16_t first = find_oldest_log();
    if (first == 0) {
        return;
    }
    uint16_t number = first;
    uint16_t passes = 0;
    do {
        const int64_t free_bytes = QX::FS().disk_free(_path);
        if (free_bytes == -1 || free_bytes >= target_bytes) {
            return;
        }
        if (++passes > MAX_DELETION_PASSES) {
            QX_INTERNAL_ERROR(many_deletes);
            return;
        }
        if (!remove_for_space(number, free_bytes, target_bytes)) {
            return;
        }
        number = number % MAX_LOG_NUMBER + 1;
    } while (number != first);
}

/// False when there is no point in trying the next log.
bool LogDirectory::remove_for_space(uint16_t number, int64_t free_bytes, int64_t target_bytes)
{
    Path path;
    if (!log_path(number, path)) {
        QX_INTERNAL_ERROR(bad_getfile);
        return false;
    }
    if (!exists(path.text)) {
        return true;
    }
    hal.console->printf("Removing (%s) for minimum-space requirements (%.0fMB < %.0fMB)\n", path.text,
                        static_cast<double>(free_bytes) * 1e-6, static_cast<double>(target_bytes) * 1e-6);
    const ExpectDelay delay(DELETION_DELAY_MS);
    _cached_oldest = 0;
    if (QX::FS().unlink(path.text) == 0) {
        return true;
    }
    const int error = errno;
    hal.console->printf("Failed to remove %s: %s\n", path.text, std::strerror(error));
    return error == ENOENT;
}

bool LogDirectory::remove_log(uint16_t number)
{
    // The number may be on disk under both its names, and the long one shows only once the short one has gone.
    Path path;
    bool named = false;
    do {
        named = log_path(number, path);
    } while (named && QX::FS().unlink(path.text) == 0);
    _cached_oldest = 0;
    return named;
}

void LogDirectory::remove_last_log_note()
{
    Path path;
    if (last_log_note_path(path)) {
        QX::FS().unlink(path.text);
    }
    _unnoted = 0;
    _cached_oldest = 0;
}

bool LogDirectory::is_nearly_full() const
{
    return QX::FS().disk_free(_path) < MIN_FREE_BYTES && QX::FS().disk_space(_path) > 0;
}
