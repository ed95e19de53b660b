/*
 * Forwards each board call to the real system call of the same kind, leaving results and errno as
 * the system gives them. Only the file reader and the adapter listing do more, and both close what
 * they open before returning.
 */
#include "platform/linux/board_calls.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Linux::board {

int open(const char* path, int flags)
{
    return ::open(path, flags);
}

int close(int fd)
{
    return ::close(fd);
}

int lock(int fd)
{
    // LOCK_NB makes a device held elsewhere fail at once instead of blocking the caller.
    return ::flock(fd, LOCK_EX | LOCK_NB);
}

int ioctl(int fd, unsigned long request, void* argument)
{
    return ::ioctl(fd, request, argument);
}

void* mmap(size_t length, int protection, int flags, int fd, off_t address)
{
    return ::mmap(nullptr, length, protection, flags, fd, address);
}

uint32_t read_register(const volatile uint32_t* address)
{
    // The volatile access makes each call one real load, even when the same address is read
    // repeatedly.
    return *address;
}

void write_register(volatile uint32_t* address, uint32_t value)
{
    *address = value;
}

int ioctl_from_signal_handler(int fd, unsigned long request, void* argument)
{
    return ::ioctl(fd, request, argument);
}

void write_register_from_signal_handler(volatile uint32_t* address, uint32_t value)
{
    *address = value;
}

ssize_t read_file(const char* path, char* buffer, size_t size)
{
    // The "e" closes the descriptor on exec, so that no child program inherits it.
    FILE* const file = fopen(path, "re");
    if (file == nullptr) {
        return -1;
    }
    // A file shorter than `size` is no error; the count tells how much of the buffer is filled.
    const size_t count = fread(buffer, 1, size, file);
    fclose(file);
    return static_cast<ssize_t>(count);
}

bool list_i2c_adapters(Functor<void, const char*, const char*> visit)
{
    constexpr const char* CLASS_DIRECTORY = "/sys/class/i2c-dev/";
    DIR* const directory = opendir(CLASS_DIRECTORY);
    if (directory == nullptr) {
        return false;
    }
    while (const dirent* const entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        char link[PATH_MAX];
        char resolved[PATH_MAX];
        snprintf(link, sizeof(link), "%s%s", CLASS_DIRECTORY, entry->d_name);
        // Resolving the link turns "i2c-1" into its place in the device tree under /sys/devices.
        // An entry that cannot be resolved is skipped.
        if (realpath(link, resolved) != nullptr) {
            visit(entry->d_name, resolved);
        }
    }
    closedir(directory);
    return true;
}

int create_thread(pthread_t* thread, pthread_attr_t* attributes, void* (*body)(void*), void* argument)
{
    // Failure comes back as a positive error number, not as -1 with errno.
    return pthread_create(thread, attributes, body, argument);
}

} // namespace Linux::board
