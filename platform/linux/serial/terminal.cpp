#include "platform/linux/serial/terminal.h"

#include "platform/linux/serial/descriptor.h"

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace Linux {

namespace {

/// A new open file of the terminal behind `fd`, in its access mode; -1 when it cannot be had.
int reopen_terminal(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    const int mode = (flags & O_ACCMODE) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    const int reopened = open(path, mode);
    if (reopened >= 0 || ttyname_r(fd, path, sizeof(path)) != 0) {
        return reopened;
    }
    return open(path, mode); // without /proc, by its name
}

} // namespace

void own_standard_terminals()
{
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (isatty(fd) == 0) {
            continue; // a file, pipe or socket is not the shell's to take back
        }
        const int reopened = reopen_terminal(fd);
        if (reopened < 0 || dup2(reopened, fd) < 0) {
            // The shared file is the best there is, and stays so until the shell next takes the terminal.
            set_descriptor_blocking(fd, false);
        }
        if (reopened >= 0) {
            close(reopened);
        }
    }
}

} // namespace Linux
