#include "logging/file_backend.h"

#include "core/filesystem/filesystem.h"
#include "core/rtc/rtc.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr uint32_t CHUNK_SIZE = 4096;
constexpr uint32_t STORAGE_BLOCK_SIZE = 512;
constexpr uint32_t DOWNLOAD_PAGE_SIZE = 1024;
constexpr uint32_t CRITICAL_RESERVE = 1024;

constexpr uint32_t OPEN_RETRY_MS = 5000;
constexpr uint32_t MAX_HOLD_BACK_MS = 2000;
constexpr uint32_t SPACE_CHECK_INTERVAL_MS = 1000;
constexpr uint32_t STUCK_THREAD_MS = 3000;
/// A longer gap between two passes of the logger's task is a stall of the main loop itself, or of the whole process, in
/// which the I/O thread could not have moved either.
constexpr uint32_t MAX_LOOP_GAP_MS = 100;
constexpr uint32_t NOTE_RETRY_MS = 1000;
constexpr uint32_t STARTUP_MESSAGE_INTERVAL_MS = 100;
constexpr uint32_t ARMING_WAIT_MS = 1000;
constexpr uint32_t READ_IDLE_TIMEOUT_MS = 10000;
constexpr uint32_t OPEN_DELAY_MS = 3000;
constexpr uint32_t STALL_MS = 1000; ///< a log's tail is waited for only while the disk takes it

/// Names what the I/O thread is doing for the life of a block, for the message that reports it stuck.
class IoOperation {
public:
    IoOperation(std::atomic<const char*>& label, const char* name) : _label(label) { _label = name; }
    ~IoOperation() { _label = ""; }

private:
    std::atomic<const char*>& _label;
};

void report_open_failure(const char* format, const char* path)
{
    const char* reason = std::strerror(errno);
    std::printf(format, path, reason);
    hal.console->printf(format, path, reason);
    send_text(MAV_SEVERITY_ERROR, format, path, reason);
}

uint32_t utc_seconds_now()
{
    const QX_RTC* clock = QX_RTC::get_singleton();
    uint64_t utc_us = 0;
    return clock != nullptr && clock->get_utc_usec(utc_us) ? static_cast<uint32_t>(utc_us / 1'000'000) : 0;
}

} // namespace

QX_Logger_File::QX_Logger_File(QX_Logger& front, const char* default_directory)
    : QX_Logger_Backend(front), _directory(default_directory)
{
}

void QX_Logger_File::Init()
{
    if (!allocate_buffer()) {
        hal.console->printf("Out of memory for logging\n");
        return;
    }
    hal.console->printf("QX_Logger_File: buffer size=%u\n", unsigned{_buffer.get_size()});
    _initialised = true;
    if (const char* directory = hal.util->get_custom_log_directory()) {
        _directory.set_path(directory);
    }
    if (!hal.util->was_watchdog_reset()) {
        _directory.Prep_MinSpace(int64_t{_front.params().min_free_mb} * 1'000'000);
    }
}

bool QX_Logger_File::allocate_buffer()
{
    const uint32_t requested = std::max<int>(_front.params().file_bufsize_kib, 0) * 1024;
    uint32_t size = requested;
    while (size > 0 && !_buffer.set_size(size)) {
        size = size >= CHUNK_SIZE ? size * 9 / 10 : 0;
    }
    if (size >= CHUNK_SIZE && size < requested) {
        hal.console->printf("QX_Logger: reduced buffer %u/%u\n", unsigned{size}, unsigned{requested});
    }
    return size > 0;
}

uint32_t QX_Logger_File::critical_reserve() const
{
    return std::min(_buffer.get_size(), CRITICAL_RESERVE);
}

uint32_t QX_Logger_File::bufferspace_available() const
{
    const uint32_t space = _buffer.space();
    return space - std::min(space, critical_reserve());
}

bool QX_Logger_File::_WritePrioritisedBlock(std::span<const uint8_t> record, bool is_critical)
{
    // This may run the opening sequence, which calls into the vehicle: not something to do under the semaphore.
    if (!WriteBlockCheckStartupMessages()) {
        ++_dropped;
        return false;
    }
    WITH_SEMAPHORE(_write_semaphore);
    const uint32_t space = _buffer.space();
    const bool from_writer = writing_startup_messages();
    const bool paced = from_writer && _writer.formats_done();
    if (paced && startup_message_must_wait(space)) {
        return false;
    }
    const bool log_just_changed = !from_writer && !_writer.formats_done();
    const bool only_reserve_left = !paced && !is_critical && space < critical_reserve();
    if (log_just_changed || only_reserve_left || space < record.size()) {
        ++_dropped;
        return false;
    }
    _buffer.write(record.data(), record.size());
    _log_size += record.size();
    write_stats_gather(record.size(), space - record.size());
    return true;
}

/// The opening sequence retries, so it leaves the reserve to live records but for a trickle that keeps it moving.
bool QX_Logger_File::startup_message_must_wait(uint32_t space)
{
    const uint32_t now_ms = QX_HAL::millis();
    const bool nearly_full = _buffer.get_size() > CRITICAL_RESERVE && space < CRITICAL_RESERVE;
    if (nearly_full && now_ms - _last_startup_message_ms <= STARTUP_MESSAGE_INTERVAL_MS) {
        return true;
    }
    _last_startup_message_ms = now_ms;
    return false;
}

bool QX_Logger_File::logging_failed() const
{
    // Attempts to open come a little more than the pause apart, and a full disk must not look well in between.
    const bool awaiting_retry = _open_failed && !logging_started() && logging_enabled();
    return !_initialised || recent_open_error() || awaiting_retry || !io_thread_alive() || _last_write_failed;
}

void QX_Logger_File::note_open_error()
{
    _open_error_ms = QX_HAL::millis();
    _open_failed = true;
}

bool QX_Logger_File::recent_open_error() const
{
    if (!_open_failed) {
        return false;
    }
    const uint32_t error_ms = _open_error_ms;
    return QX_HAL::millis() - error_ms < OPEN_RETRY_MS;
}

bool QX_Logger_File::io_thread_alive() const
{
    return hal.scheduler->is_system_initialized() && !_io_stuck;
}

void QX_Logger_File::periodic_1Hz()
{
    QX_Logger_Backend::periodic_1Hz();
    if (QX_HAL::millis() - _last_read_ms >= READ_IDLE_TIMEOUT_MS) {
        end_log_reading();
    }
    start_log_if_due();
}

void QX_Logger_File::push_log_blocks()
{
    watch_io_thread();
    QX_Logger_Backend::push_log_blocks();
}

/// The I/O thread is stuck only when it stands while the main loop runs: after a stall of the whole process, as a
/// debugger or a starved board makes, the main thread may well look before the I/O thread has run again.
void QX_Logger_File::watch_io_thread()
{
    const uint32_t now_ms = QX_HAL::millis();
    const uint32_t ran_ms = std::min(now_ms - _last_watch_ms, MAX_LOOP_GAP_MS);
    _last_watch_ms = now_ms;
    if (const uint32_t passes = _io_passes; passes != _seen_io_passes) {
        _seen_io_passes = passes;
        _io_still_ms = 0;
        if (_io_stuck.exchange(false) && _initialised) {
            send_text(MAV_SEVERITY_INFO, "QX_Logger: thread resumed");
        }
        return;
    }
    if (_io_stuck || !hal.scheduler->is_system_initialized()) {
        return;
    }
    _io_still_ms += ran_ms;
    if (_io_still_ms < STUCK_THREAD_MS) {
        return;
    }
    // Reported once for each stall. The thread finishes and closes the log when it moves again, and the next one opens
    // then: closing the file here could block the main thread too.
    _io_stuck = true;
    if (_initialised) {
        send_text(MAV_SEVERITY_CRITICAL, "QX_Logger: stuck thread (%s)", _io_operation.load());
    }
    close_log(Tail::WRITE);
}

void QX_Logger_File::start_log_if_due()
{
    if (!_initialised || _io_stuck || _start_new_log_pending || logging_started() || log_closing() ||
        _read_fd != NO_FILE) {
        return;
    }
    const bool erase_ended = _next_log_to_erase == 0 && _restart_after_erase.exchange(false);
    if ((!erase_ended && !logging_enabled()) || recent_open_error()) {
        return;
    }
    if (hal.util->get_soft_armed()) {
        _start_new_log_pending = true;
    } else {
        start_new_log();
    }
}

void QX_Logger_File::PrepForArming_start_logging()
{
    end_log_reading();
    _start_new_log_pending = true;
    if (_io_stuck) {
        return; // the log opens when the thread moves again
    }
    const ExpectDelay delay(ARMING_WAIT_MS);
    const uint32_t start_ms = QX_HAL::millis();
    while (!logging_started() && QX_HAL::millis() - start_ms < ARMING_WAIT_MS) {
        if (QX_AHRS* ahrs = QX_AHRS::get_singleton()) {
            ahrs->update(false); // the main loop stands still meanwhile, and the attitude must not go stale
        }
        hal.scheduler->delay(1);
    }
}

/// Main thread while disarmed, or I/O thread. The buffer still holds the tail of a log that is closing.
void QX_Logger_File::start_new_log()
{
    if (!_initialised || logging_started() || log_closing() || recent_open_error()) {
        return;
    }
    if (_next_log_to_erase != 0) {
        _restart_after_erase = true;
        return;
    }
    const bool first_failure = !_open_failed;
    note_open_error(); // stands unless every step succeeds
    start_new_log_reset_variables();
    if (refuse_when_nearly_full()) {
        return;
    }
    const std::optional<uint16_t> number = next_log_number();
    if (!number) {
        report_once(Failure::FOLDER, "Could not read log folder: %s", std::strerror(errno));
        return;
    }
    works_again(Failure::FOLDER);
    if (!_write_fd_semaphore.take(1)) {
        return;
    }
    const bool opened = open_log(*number, first_failure);
    _write_fd_semaphore.give();
    if (opened) {
        note_last_log(*number);
    }
}

/// A log that the note does not name is still the newest: the next log must not take its number, nor the listing
/// end before it.
void QX_Logger_File::note_last_log(uint16_t number)
{
    if (_directory.set_last_log(number)) {
        works_again(Failure::NOTE);
        return;
    }
    report_once(Failure::NOTE, "Could not write LASTLOG.TXT: %s", std::strerror(errno));
    note_open_error();
}

/// I/O thread. A note that another process, or a lack of descriptors, kept from being written is written once it can
/// be.
void QX_Logger_File::retry_note_if_due(uint32_t now_ms)
{
    if (!_directory.note_is_pending() || now_ms - _last_note_retry_ms < NOTE_RETRY_MS) {
        return;
    }
    _last_note_retry_ms = now_ms;
    if (_directory.retry_note()) {
        works_again(Failure::NOTE);
    }
}

std::optional<uint16_t> QX_Logger_File::get_num_logs()
{
    std::optional<uint16_t> count = _directory.get_num_logs();
    // The entries count from the oldest log, which only the folder's listing tells: without it, each entry would be
    // sent as an empty log.
    if (count && *count > 0 && _directory.find_oldest_log() == 0) {
        count = std::nullopt;
    }
    if (!count) {
        report_once(Failure::FOLDER, "Could not read log folder: %s", std::strerror(errno));
        return std::nullopt;
    }
    works_again(Failure::FOLDER);
    return count;
}

/// On the console and to the station, once until it works again. Any thread.
void QX_Logger_File::report_once(Failure failure, const char* format, ...)
{
    const uint8_t bit = 1U << static_cast<uint8_t>(failure);
    if ((_reported.fetch_or(bit) & bit) != 0) {
        return;
    }
    char text[128];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    hal.console->printf("%s\n", text);
    send_text(MAV_SEVERITY_ERROR, "%s", text);
}

void QX_Logger_File::works_again(Failure failure)
{
    _reported.fetch_and(static_cast<uint8_t>(~(1U << static_cast<uint8_t>(failure))));
}

bool QX_Logger_File::refuse_when_nearly_full()
{
    if (!_directory.is_nearly_full()) {
        return false;
    }
    hal.console->printf("Out of space for logging\n");
    close_log(Tail::DISCARD); // the space is kept for the system
    note_open_error();
    return true;
}

/// A last log that is empty or missing gives up its number. Nullopt when the folder cannot tell which is the last, as
/// numbering from 1 would overwrite the logs that are there.
std::optional<uint16_t> QX_Logger_File::next_log_number()
{
    const std::optional<uint16_t> last = _directory.find_last_log();
    if (!last) {
        return std::nullopt;
    }
    const std::optional<LogDirectory::Stored> last_log = _directory.stored(*last);
    if (!last_log) {
        return std::nullopt;
    }
    const uint32_t number = *last != 0 && last_log->size == 0 ? *last : *last + 1;
    return number > MAX_LOG_NUMBER ? 1 : number;
}

bool QX_Logger_File::open_log(uint16_t number, bool report_failure)
{
    LogDirectory::Path path;
    if (!_directory.log_path(number, path)) {
        return false;
    }
    _directory.ensure_exists();
    const ExpectDelay delay(OPEN_DELAY_MS);
    const int fd = LogDirectory::open_for_writing(path.text, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd == NO_FILE) {
        if (report_failure) {
            report_open_failure("Log open fail for %s - %s\n", path.text);
        }
        return false;
    }
    _write_log_number = number;
    _write_offset = 0;
    _last_write_ms = QX_HAL::millis();

    // The buffer is emptied first: from the moment that the log counts as open, the main thread writes its formats.
    WITH_SEMAPHORE(_write_semaphore);
    _buffer.clear();
    _log_size = 0;
    _discard_tail = false;
    _open_failed = false;
    _write_fd = fd;
    return true;
}

/// Any thread. Writers stop at once; the I/O thread, which alone writes and closes the file, finishes it.
void QX_Logger_File::close_log(Tail tail)
{
    if (tail == Tail::DISCARD) {
        _discard_tail = true;
    }
    if (const int fd = _write_fd.exchange(NO_FILE); fd != NO_FILE) {
        _closing_fd = fd;
    }
}

void QX_Logger_File::finish_log_for_exit()
{
    stop_logging();
    wait_for_closing_log(std::nullopt);
}

/// Main thread. The I/O thread writes the closed log's tail; this waits only while the disk takes it.
void QX_Logger_File::wait_for_closing_log(std::optional<uint32_t> limit_ms)
{
    uint32_t offset = _write_offset;
    const uint32_t start_ms = QX_HAL::millis();
    uint32_t progress_ms = start_ms;
    while (log_closing() && _initialised && io_thread_alive() && QX_HAL::millis() - progress_ms < STALL_MS &&
           (!limit_ms || QX_HAL::millis() - start_ms < *limit_ms)) {
        hal.scheduler->delay(1);
        if (const uint32_t now_offset = _write_offset; now_offset != offset) {
            offset = now_offset;
            progress_ms = QX_HAL::millis();
        }
    }
}

void QX_Logger_File::io_timer()
{
    close_handed_over_files();
    finish_closed_log(QX_HAL::millis());
    if (_start_new_log_pending && !log_closing()) {
        start_new_log();
        _start_new_log_pending = false;
    }
    const uint32_t now_ms = QX_HAL::millis();
    ++_io_passes;
    if (_next_log_to_erase != 0) {
        erase_next();
        return;
    }
    retry_note_if_due(now_ms);
    if (_initialised && WritesOK()) {
        flush_if_due(now_ms);
    }
}

/// A chunk a pass, as the open log is written. The buffer holds only whole records, so once it is empty the file ends
/// on one. Records that writers add meanwhile were taken for this log, and go with it.
void QX_Logger_File::finish_closed_log(uint32_t now_ms)
{
    const int fd = _closing_fd;
    if (fd == NO_FILE) {
        return;
    }
    if (!_discard_tail && _buffer.available() > 0) {
        if (write_chunk(fd, now_ms) || !write_failing_too_long(now_ms)) {
            return;
        }
        std::printf("Failed to write to File: %s\n", std::strerror(errno));
    }
    const IoOperation operation(_io_operation, "close");
    QX::FS().close(fd);
    _closing_fd = NO_FILE;
}

void QX_Logger_File::close_handed_over_files()
{
    if (const int fd = _read_fd_to_close.exchange(NO_FILE); fd != NO_FILE) {
        const IoOperation operation(_io_operation, "close");
        QX::FS().close(fd);
    }
}

void QX_Logger_File::flush_if_due(uint32_t now_ms)
{
    const uint32_t buffered = _buffer.available();
    if (buffered == 0 || (buffered < CHUNK_SIZE && now_ms - _last_write_attempt_ms < MAX_HOLD_BACK_MS)) {
        return;
    }
    if (now_ms - _last_space_check_ms > SPACE_CHECK_INTERVAL_MS) {
        _last_space_check_ms = now_ms;
        const IoOperation operation(_io_operation, "disk_space_avail");
        if (refuse_when_nearly_full() || restart_if_removed()) {
            return;
        }
    }
    _last_write_attempt_ms = now_ms;
    if (!_write_fd_semaphore.take(1)) {
        return;
    }
    if (const int fd = _write_fd; fd != NO_FILE && !write_chunk(fd, QX_HAL::millis())) {
        handle_write_failure(fd, QX_HAL::millis());
    }
    _write_fd_semaphore.give();
}

/// Another process may delete the log that is being written: the rest of the dive would go to a file that nobody can
/// read. It ends, and a new log takes its place.
bool QX_Logger_File::restart_if_removed()
{
    LogDirectory::Path path;
    struct stat info {};
    if (!logging_started() || !_directory.log_path(_write_log_number, path) || QX::FS().stat(path.text, &info) == 0 ||
        errno != ENOENT) {
        return false;
    }
    hal.console->printf("Log %s was removed: starting a new log\n", path.text);
    close_log(Tail::DISCARD);
    return true;
}

/// False when the write failed; what it did not take stays buffered.
bool QX_Logger_File::write_chunk(int fd, uint32_t now_ms)
{
    uint32_t length = 0;
    const uint8_t* chunk = _buffer.readptr(length);
    if (chunk == nullptr) {
        return true;
    }
    length = std::min(length, CHUNK_SIZE);
    if (const uint32_t overhang = (_write_offset + length) % STORAGE_BLOCK_SIZE; overhang < length) {
        length -= overhang;
    }

    const IoOperation operation(_io_operation, "write");
    const int32_t written = QX::FS().write(fd, chunk, length);
    _last_write_failed = written <= 0;
    if (written <= 0) {
        const int error = written == 0 ? ENOSPC : errno; // nothing taken of a whole chunk is a full disk
        report_once(Failure::WRITE, "Log write failed: %s", std::strerror(error));
        errno = error;
        return false;
    }
    _write_offset += written;
    _last_write_ms = now_ms;
    _buffer.advance(written);
    _io_operation = "fsync";
    // A sync that fails may have lost what the write took: that is no log on the disk. The bytes are gone from the
    // buffer all the same, so the log goes on, and the failure is said and shows in logging_failed.
    if (QX::FS().fsync(fd) != 0) {
        _last_write_failed = true;
        report_once(Failure::WRITE, "Log write failed: %s", std::strerror(errno));
        return true;
    }
    works_again(Failure::WRITE);
    return true;
}

bool QX_Logger_File::write_failing_too_long(uint32_t now_ms) const
{
    const int64_t failing_s = (now_ms - _last_write_ms) / 1000;
    return failing_s > _front.params().file_timeout_s;
}

void QX_Logger_File::handle_write_failure(int fd, uint32_t now_ms)
{
    const int error = errno;
    if (!write_failing_too_long(now_ms) || _write_fd.exchange(NO_FILE) != fd) {
        return;
    }
    _io_operation = "close";
    QX::FS().close(fd);
    std::printf("Failed to write to File: %s\n", std::strerror(error));
}

void QX_Logger_File::EraseAll()
{
    if (hal.util->get_soft_armed() || !_initialised) {
        return;
    }
    _restart_after_erase = logging_started();
    close_log(Tail::DISCARD); // into a file that is about to go
    // A download that runs keeps its file open and reads it to the end, as the station that listed it was told; the
    // erase removes it from the folder all the same.
    _next_log_to_erase = 1;
}

void QX_Logger_File::erase_next()
{
    const uint16_t number = _next_log_to_erase;
    const bool named = _directory.remove_log(number);
    if (number == MAX_LOG_NUMBER) {
        _directory.remove_last_log_note();
    }
    _next_log_to_erase = named && number < MAX_LOG_NUMBER ? number + 1 : 0;
}

QX_Logger_File::LogInfo QX_Logger_File::log_info(uint16_t number)
{
    // The log being written counts its buffered tail too: the size that its file has once closed.
    if ((logging_started() || log_closing()) && number == _write_log_number) {
        return {_discard_tail ? _write_offset.load() : _log_size.load(), utc_seconds_now()};
    }
    LogDirectory::Path path;
    if (number == 0 || !_directory.log_path(number, path)) {
        return {};
    }
    const ExpectDelay delay(OPEN_DELAY_MS);
    struct stat info {};
    if (QX::FS().stat(path.text, &info) != 0) {
        if (!_open_failed) {
            std::printf("Unable to fetch Log File Size (%s): %s\n", path.text, std::strerror(errno));
        }
        return {};
    }
    return {static_cast<uint32_t>(info.st_size), static_cast<uint32_t>(info.st_mtime)};
}

void QX_Logger_File::get_log_info(uint16_t list_entry, uint32_t& size, uint32_t& time_utc)
{
    const LogInfo info = log_info(_directory.log_num_from_list_entry(list_entry));
    size = info.size;
    time_utc = info.time_utc;
}

void QX_Logger_File::get_log_boundaries(uint16_t list_entry, uint32_t& start_page, uint32_t& end_page)
{
    start_page = 0;
    end_page = log_info(_directory.log_num_from_list_entry(list_entry)).size / DOWNLOAD_PAGE_SIZE;
}

int16_t QX_Logger_File::get_log_data(uint16_t list_entry, uint32_t page, uint32_t offset, uint16_t length,
                                     uint8_t* buffer)
{
    const LogFile file =
        list_entry == _download_entry ? _download_file : log_file(_directory.log_num_from_list_entry(list_entry));
    if (!CardInserted() || !open_for_reading(file)) {
        return -1;
    }
    _last_read_ms = QX_HAL::millis();
    const uint32_t position = page * DOWNLOAD_PAGE_SIZE + offset;
    if (position != _read_offset && QX::FS().lseek(_read_fd, position, SEEK_SET) == -1) {
        end_log_reading();
        return -1;
    }
    const int32_t count = QX::FS().read(_read_fd, buffer, length);
    _read_offset = position + std::max(count, 0);
    return static_cast<int16_t>(count);
}

QX_Logger_File::LogFile QX_Logger_File::log_file(uint16_t number) const
{
    LogDirectory::Path path;
    struct stat info {};
    if (number == 0 || !_directory.log_path(number, path) || QX::FS().stat(path.text, &info) != 0) {
        return {.number = number};
    }
    return {.number = number, .device = info.st_dev, .inode = info.st_ino};
}

/// Fails for a file that is no longer the one asked for: a log that has gone, and another that took its number.
bool QX_Logger_File::open_for_reading(const LogFile& file)
{
    if (_read_fd != NO_FILE && _read_file == file) {
        return true;
    }
    end_log_reading();
    LogDirectory::Path path;
    if (file.number == 0 || !_directory.log_path(file.number, path)) {
        return false;
    }
    stop_logging();
    const ExpectDelay delay(OPEN_DELAY_MS);
    if (file.number == _write_log_number) {
        wait_for_closing_log(OPEN_DELAY_MS); // read before its tail is on the disk, the log would end short
    }
    // Only a regular file is a log: a pipe at its name would hold the main loop until something wrote to it.
    _read_fd = QX::FS().open(path.text, O_RDONLY | O_NOFOLLOW);
    if (_read_fd == NO_FILE) {
        report_open_failure("Log read open fail for %s - %s\n", path.text);
        note_open_error();
        return false;
    }
    if (log_file(file.number) != file) {
        end_log_reading();
        return false;
    }
    _read_file = file;
    _read_offset = 0;
    return true;
}

void QX_Logger_File::begin_log_reading(uint16_t list_entry)
{
    _download_entry = list_entry;
    _download_file = log_file(_directory.log_num_from_list_entry(list_entry));
    if (CardInserted()) {
        open_for_reading(_download_file);
    }
}

void QX_Logger_File::end_log_reading()
{
    const int fd = std::exchange(_read_fd, NO_FILE);
    if (fd == NO_FILE) {
        return;
    }
    if (hal.util->get_soft_armed()) {
        _read_fd_to_close = fd;
    } else {
        QX::FS().close(fd);
    }
}
