#include "platform/linux/drivers/board_devices.h"

#include "platform/hal/system.h"
#include "platform/linux/board_calls.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace Linux {

namespace {

/// Written once, before `noted` is set. Constant-initialised, as the drivers that open files are built before main.
constinit char first_in_use[64] = {};
constinit std::atomic<bool> noted{false};
constinit std::atomic<bool> looked{false};

} // namespace

int open_board_device(const char* path, int flags, bool& said)
{
    const int fd = board::open(path, flags);
    if (fd < 0) {
        return fd;
    }
    if (board::lock(fd) == 0 || errno != EWOULDBLOCK) {
        // A device without locks is still the vehicle's to drive.
        return fd;
    }
    board::close(fd);
    if (!looked) {
        if (!noted.exchange(true)) {
            snprintf(first_in_use, sizeof(first_in_use), "%s", path);
        }
    } else if (!said) {
        fprintf(stderr, "Device %s is in use by another vehicle\n", path);
    }
    said = true;
    errno = EBUSY;
    return -1;
}

void refuse_a_board_in_use()
{
    looked = true;
    if (noted) {
        QX_HAL::panic("Device %s is in use by another vehicle", first_in_use);
    }
}

} // namespace Linux
