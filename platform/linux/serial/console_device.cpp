#include "platform/linux/serial/console_device.h"

#include "platform/linux/serial/descriptor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace Linux {

bool ConsoleDevice::open()
{
    // Reading the terminal from the background would otherwise stop the process.
    _open = signal(SIGTTIN, SIG_IGN) != SIG_ERR;
    return _open;
}

bool ConsoleDevice::close()
{
    _open = false;
    return true;
}

ssize_t ConsoleDevice::write(const uint8_t* buffer, uint16_t length)
{
    if (!_open) {
        return -EAGAIN;
    }
    // A pipe's reader never comes back, and keeping its bytes would in the end hang a blocking writer.
    const ssize_t count = ::write(STDOUT_FILENO, buffer, length);
    return count < 0 && errno == EPIPE ? length : count;
}

ssize_t ConsoleDevice::read(uint8_t* buffer, uint16_t length)
{
    return _open ? ::read(STDIN_FILENO, buffer, length) : -EAGAIN;
}

void ConsoleDevice::set_blocking(bool blocking)
{
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        if (!set_descriptor_blocking(fd, blocking)) {
            fprintf(stderr, "Failed to set Console nonblocking %s\n", strerror(errno));
        }
    }
}

} // namespace Linux
