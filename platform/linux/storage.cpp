#include "platform/linux/storage.h"

#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"

#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Linux {

namespace {

constexpr const char* DEFAULT_DIRECTORY = "/var/lib/morvane";
constexpr const char* FILE_NAME = "Kelvrin.stg";
/// The file holds the link's signing key.
constexpr mode_t FILE_MODE = 0600;

bool in_range(uint16_t offset, size_t length)
{
    return length > 0 && length <= HAL_STORAGE_SIZE && offset <= HAL_STORAGE_SIZE - length;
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

/// The file, at its proper length, or -1 with errno set.
int open_storage_file(const char* directory)
{
    make_directories(directory);
    const int directory_fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0) {
        fprintf(stderr, "Failed to open storage directory: %s (%m)\n", directory);
        return -1;
    }
    int fd = openat(directory_fd, FILE_NAME, O_RDWR | O_CREAT | O_CLOEXEC, FILE_MODE);
    if (fd < 0) {
        fprintf(stderr, "Failed to create storage file %s/%s\n", directory, FILE_NAME);
        close(directory_fd);
        return -1;
    }
    if (fchmod(fd, FILE_MODE) != 0) { // a file made by an earlier release may be open to all
        fprintf(stderr, "Failed to restrict storage file %s/%s (%m)\n", directory, FILE_NAME);
    }
    if (ftruncate(fd, HAL_STORAGE_SIZE) != 0) {
        fprintf(stderr, "Failed to set file size to %u kB (%m)\n", HAL_STORAGE_SIZE / 1024U);
        close(fd);
        fd = -1;
    } else {
        fsync(fd);
        fsync(directory_fd); // or a new file could vanish with the power
    }
    close(directory_fd);
    return fd;
}

} // namespace

Storage::~Storage()
{
    if (_fd >= 0) {
        close(_fd);
    }
}

void Storage::init()
{
    WITH_SEMAPHORE(_image_semaphore);
    if (_initialised) {
        return;
    }
    const char* const custom_directory = hal.util->get_custom_storage_directory();
    const char* const directory = custom_directory != nullptr ? custom_directory : DEFAULT_DIRECTORY;
    _fd = open_storage_file(directory);
    if (_fd < 0) {
        QX_HAL::panic("Cannot create storage %s (%m)", directory);
    }
    if (pread(_fd, _image.data(), _image.size(), 0) != HAL_STORAGE_SIZE) {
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
    for (size_t line = offset / LINE_BYTES; line <= (offset + length - 1) / LINE_BYTES; line++) {
        _dirty_mask |= 1U << line;
    }
}

void Storage::_timer_tick()
{
    WITH_SEMAPHORE(_file_semaphore);
    if (_healthy && _dirty_mask != 0) {
        write_back_line();
    }
}

void Storage::flush()
{
    WITH_SEMAPHORE(_file_semaphore);
    while (_healthy && _dirty_mask != 0) {
        write_back_line();
    }
}

/// Writes the lowest dirty line, and waits for the disk if it was the last.
void Storage::write_back_line()
{
    const size_t line = std::countr_zero(_dirty_mask.load());
    uint8_t bytes[LINE_BYTES];
    {
        WITH_SEMAPHORE(_image_semaphore);
        memcpy(bytes, &_image[line * LINE_BYTES], LINE_BYTES);
        _dirty_mask &= ~(1U << line);
    }
    const bool written = pwrite(_fd, bytes, LINE_BYTES, static_cast<off_t>(line * LINE_BYTES)) == LINE_BYTES;
    if (!written || (_dirty_mask == 0 && fsync(_fd) != 0)) {
        close(_fd);
        _fd = -1;
        _healthy = false;
    }
}

} // namespace Linux
