#include "platform/linux/storage.h"

#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Linux {

namespace {

constexpr const char* DEFAULT_DIRECTORY = HAL_STORAGE_DIRECTORY;
constexpr const char* FILE_NAME = HAL_STORAGE_FILE_NAME;
/// Each image is written here in full, then renamed over FILE_NAME. A copy found at start was cut short and is thrown
/// away.
constexpr const char* TEMPORARY_NAME = HAL_STORAGE_TEMPORARY_NAME;
/// The file holds the link's signing key.
constexpr mode_t FILE_MODE = 0600;

bool in_range(uint16_t offset, size_t length)
{
    return length > 0 && length <= HAL_STORAGE_SIZE && offset <= HAL_STORAGE_SIZE - length;
}

/// The disk's schedule follows the wall, whatever the vehicle's clock does.
uint32_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000);
}

/// Failures show when the directory is opened.
void make_directories(const char* directory)
{
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s", directory);
    for (char* slash = strchr(path, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        mkdir(path, 0777);
        *slash = '/';
    }
    mkdir(path, 0777);
}

/// Only a file of its own: a read of anything else could block the start, and a change could reach any file of the
/// system.
bool is_regular_file(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return false;
    }
    errno = EINVAL;
    return S_ISREG(status.st_mode);
}

/// The file, at its proper length, or -1 with errno set. A link that another process has put in its place is only read:
/// it may lead to a file that the vehicle must not change, and the first save, which renames a new file over it, leaves
/// that file as it was.
int open_storage_file(const char* directory, int directory_fd)
{
    int fd = openat(directory_fd, FILE_NAME, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, FILE_MODE);
    if (fd < 0 && errno == ELOOP) {
        fprintf(stderr, "Storage file %s/%s is a link: it is read, and the first save puts a file in its place\n",
                directory, FILE_NAME);
        fd = openat(directory_fd, FILE_NAME, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0 && !is_regular_file(fd)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    if (fd < 0) {
        fprintf(stderr, "Failed to create storage file %s/%s\n", directory, FILE_NAME);
        return -1;
    }
    if (!is_regular_file(fd)) {
        fprintf(stderr, "Storage file %s/%s is not a file\n", directory, FILE_NAME);
        close(fd);
        return -1;
    }
    if (fchmod(fd, FILE_MODE) != 0) { // a file made by an earlier release may be open to all
        fprintf(stderr, "Failed to restrict storage file %s/%s (%m)\n", directory, FILE_NAME);
    }
    if (ftruncate(fd, HAL_STORAGE_SIZE) != 0) {
        fprintf(stderr, "Failed to set file size to %u kB (%m)\n", HAL_STORAGE_SIZE / 1024U);
        close(fd);
        return -1;
    }
    fsync(fd);
    fsync(directory_fd); // or a new file could vanish with the power
    return fd;
}

const char* storage_directory()
{
    const char* const custom_directory = hal.util->get_custom_storage_directory();
    return custom_directory != nullptr ? custom_directory : DEFAULT_DIRECTORY;
}

/// False with errno set.
bool write_all(int fd, const uint8_t* bytes, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            errno = written == 0 ? EIO : errno;
            return false;
        }
        bytes += written;
        length -= size_t(written);
    }
    return true;
}

} // namespace

void StorageSchedule::changed(uint32_t now_ms)
{
    if (!_first_change_ms) {
        _first_change_ms = now_ms;
    }
    _last_change_ms = now_ms;
}

bool StorageSchedule::due(uint32_t now_ms, bool changed_since_last_tick) const
{
    if (!_first_change_ms) {
        return false;
    }
    if (_retry_wait_ms != 0) {
        return now_ms - _failed_ms >= _retry_wait_ms;
    }
    if (_last_image_ms && now_ms - *_last_image_ms < MIN_INTERVAL_MS) {
        return false;
    }
    const bool paused = !changed_since_last_tick && now_ms - _last_change_ms >= QUIET_MS;
    return paused || now_ms - *_first_change_ms >= HOLD_MS;
}

void StorageSchedule::taken(uint32_t now_ms)
{
    _first_change_ms.reset();
    _last_image_ms = now_ms;
}

void StorageSchedule::failed(uint32_t now_ms)
{
    if (!_first_change_ms) {
        _first_change_ms = _last_image_ms.value_or(now_ms);
    }
    _failed_ms = now_ms;
    _retry_wait_ms = _retry_wait_ms == 0 ? FIRST_RETRY_MS : std::min(2 * _retry_wait_ms, LONGEST_RETRY_MS);
}

Storage::~Storage()
{
    if (_directory_fd >= 0) {
        close(_directory_fd);
    }
}

void Storage::lock_directory()
{
    WITH_SEMAPHORE(_image_semaphore);
    if (_directory_fd >= 0) {
        return;
    }
    const char* const directory = storage_directory();
    make_directories(directory);
    _directory_fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_directory_fd < 0) {
        fprintf(stderr, "Failed to open storage directory: %s (%m)\n", directory);
        QX_HAL::panic("Cannot create storage %s (%m)", directory);
    }
    // On the directory, since every save replaces the file. The kernel lets go of it with the last descriptor, however
    // the process ends.
    if (flock(_directory_fd, LOCK_EX | LOCK_NB) == 0) {
        return;
    }
    if (errno == EWOULDBLOCK) {
        QX_HAL::panic("Storage folder %s is in use by another vehicle", directory);
    }
    // A file system without locks still keeps the vehicle's settings.
    fprintf(stderr, "Failed to lock storage directory %s (%m)\n", directory);
}

bool Storage::holds_folder(int folder_fd) const
{
    struct stat held {};
    struct stat other {};
    return _directory_fd >= 0 && fstat(_directory_fd, &held) == 0 && fstat(folder_fd, &other) == 0 &&
           held.st_dev == other.st_dev && held.st_ino == other.st_ino;
}

void Storage::init()
{
    WITH_SEMAPHORE(_image_semaphore);
    if (_initialised) {
        return;
    }
    lock_directory();
    const char* const directory = storage_directory();
    unlinkat(_directory_fd, TEMPORARY_NAME, 0);
    const int fd = open_storage_file(directory, _directory_fd);
    if (fd < 0) {
        QX_HAL::panic("Cannot create storage %s (%m)", directory);
    }
    // What a shorter file lacks reads as the zeros that a file made to length holds.
    const bool read = pread(fd, _image.data(), _image.size(), 0) >= 0;
    const int read_errno = errno;
    close(fd);
    if (!read) {
        errno = read_errno;
        QX_HAL::panic("Failed to read %s (%m)", directory);
    }
    _initialised = true;
}

void Storage::read_block(void* destination, uint16_t offset, size_t length)
{
    if (!in_range(offset, length)) {
        return;
    }
    WITH_SEMAPHORE(_image_semaphore);
    init();
    memcpy(destination, &_image[offset], length);
}

void Storage::write_block(uint16_t offset, const void* source, size_t length)
{
    if (!in_range(offset, length)) {
        return;
    }
    WITH_SEMAPHORE(_image_semaphore);
    init();
    if (memcmp(&_image[offset], source, length) == 0) {
        return;
    }
    memcpy(&_image[offset], source, length);
    _dirty = true;
    _changed_since_tick = true;
    _schedule.changed(monotonic_ms());
}

// Whole images in place of changed lines: a kill between two lines left the file holding neither the old nor the new
// contents, such as a new mission count with some of the old mission's items.
void Storage::_timer_tick()
{
    WITH_SEMAPHORE(_file_semaphore);
    if (take_image(true)) {
        write_image();
    }
}

void Storage::flush()
{
    WITH_SEMAPHORE(_file_semaphore);
    if (take_image(false)) {
        write_image();
    }
}

bool Storage::take_image(bool only_when_due)
{
    WITH_SEMAPHORE(_image_semaphore);
    const uint32_t now_ms = monotonic_ms();
    const bool changed_since_tick = std::exchange(_changed_since_tick, false);
    if (!_dirty || (only_when_due && !_schedule.due(now_ms, changed_since_tick))) {
        return false;
    }
    _copy = _image;
    _dirty = false;
    _schedule.taken(now_ms);
    return true;
}

// A failure does not end saving, or values already acknowledged to the station would be gone at the next start: the
// changes stay pending, and a retry writes them with any later ones once the disk has room or is writable again.
void Storage::write_image()
{
    const int error = write_file();
    _save_error = error;
    WITH_SEMAPHORE(_image_semaphore);
    if (error == 0) {
        _schedule.saved();
        return;
    }
    _dirty = true;
    _schedule.failed(monotonic_ms());
}

/// The file is only ever replaced, by a complete copy that has reached the disk.
int Storage::write_file() const
{
    // Made afresh each time, so that it is closed to others from its first byte, and a copy that an earlier failure
    // left never holds up this one.
    unlinkat(_directory_fd, TEMPORARY_NAME, 0);
    const int fd = openat(_directory_fd, TEMPORARY_NAME, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
    if (fd < 0) {
        return errno;
    }
    int error = write_all(fd, _copy.data(), _copy.size()) && fsync(fd) == 0 ? 0 : errno;
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && renameat(_directory_fd, TEMPORARY_NAME, _directory_fd, FILE_NAME) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlinkat(_directory_fd, TEMPORARY_NAME, 0);
        return error;
    }
    return fsync(_directory_fd) == 0 ? 0 : errno;
}

} // namespace Linux
