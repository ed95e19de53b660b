#include "platform/linux/log_folder.h"

#include "platform/hal/system.h"
#include "platform/linux/storage.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Linux {

namespace {

/// As the logger makes it.
constexpr mode_t DIRECTORY_MODE = 0775;

} // namespace

LogFolder::~LogFolder()
{
    if (_directory_fd >= 0) {
        close(_directory_fd);
    }
}

void LogFolder::hold(const char* directory, const Storage& storage)
{
    if (_directory_fd >= 0) {
        return;
    }
    mkdir(directory, DIRECTORY_MODE);
    _directory_fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_directory_fd < 0) {
        fprintf(stderr, "Failed to lock log directory %s (%m)\n", directory);
        return;
    }
    // A second lock of the storage folder's, on a descriptor of its own, would be refused to this very process.
    if (storage.holds_folder(_directory_fd)) {
        return;
    }
    // On the folder, as the logs are made, numbered and deleted in it. The kernel lets go of it with the last
    // descriptor, however the process ends, and no program that the process starts inherits it.
    if (flock(_directory_fd, LOCK_EX | LOCK_NB) == 0) {
        return;
    }
    if (errno == EWOULDBLOCK) {
        QX_HAL::panic("Log folder %s is in use by another vehicle", directory);
    }
    fprintf(stderr, "Failed to lock log directory %s (%m)\n", directory);
}

} // namespace Linux
