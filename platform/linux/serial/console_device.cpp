#include "platform/linux/serial/console_device.h"

#include "platform/linux/serial/descriptor.h"
#include "platform/linux/serial/terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace Linux {

ConsoleDevice::~ConsoleDevice()
{
    set_carries_mavlink(false);
}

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
    const ssize_t count = write_standard(_output_fd, buffer, length);
    return count < 0 && errno == EPIPE ? length : count;
}

ssize_t ConsoleDevice::read(uint8_t* buffer, uint16_t length)
{
    return _open ? read_standard(STDIN_FILENO, buffer, length) : -EAGAIN;
}

void ConsoleDevice::set_blocking(bool blocking)
{
    for (const int fd : {STDIN_FILENO, _output_fd}) {
        if (!set_descriptor_blocking(fd, blocking)) {
            fprintf(stderr, "Failed to set Console nonblocking %s\n", strerror(errno));
        }
    }
}

void ConsoleDevice::set_carries_mavlink(bool carries)
{
    const bool moved = _output_fd != STDOUT_FILENO;
    if (carries == moved) {
        return;
    }
    fflush(stdout); // a line that is half printed belongs where it began
    if (!carries) {
        dup2(_output_fd, STDOUT_FILENO);
        ::close(std::exchange(_output_fd, STDOUT_FILENO));
        return;
    }
    const int frames_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (frames_fd < 0) {
        return;
    }
    // What the rest of the process prints on standard output would otherwise land among the frames.
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) { // with no standard error, the text has nowhere better to go
        ::close(frames_fd);
        return;
    }
    _output_fd = frames_fd;
}

} // namespace Linux
