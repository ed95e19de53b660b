#pragma once

#include <fcntl.h>
#include <poll.h>

namespace Linux {

inline bool set_descriptor_blocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

/// Waits for POLLIN or POLLOUT. An error or a hang-up counts as ready, so that the next call reports it.
inline bool descriptor_ready(int fd, short event, int timeout_ms)
{
    pollfd request{.fd = fd, .events = event};
    return poll(&request, 1, timeout_ms) == 1;
}

} // namespace Linux
