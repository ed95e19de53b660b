#include "platform/linux/serial/terminal.h"

#include "platform/linux/serial/descriptor.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Linux {

namespace {

/// A new open file of the terminal, pipe or FIFO behind `fd`, in its access mode; -1 when it cannot be had.
///
/// A pipe is opened only in the direction the process had it: a write end opened for reading as well would be a reader
/// of its own output, which would keep a pipe whose reader has gone from ever reporting it. A FIFO's write end opened
/// without waiting fails with ENXIO when it has no reader at that moment, and the shared file then stays.
int reopen_stream(int fd, bool terminal)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    const int mode = (flags & O_ACCMODE) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    const int reopened = open(path, mode);
    if (reopened >= 0 || !terminal || ttyname_r(fd, path, sizeof(path)) != 0) {
        return reopened;
    }
    return open(path, mode); // without /proc, by its name
}

/// What stdio hands to a standard stream on a socket. What the socket cannot take at once is dropped, as a line printed
/// to a full terminal or pipe is; a closed reader is an error, as it is there.
template <int FD>
ssize_t write_stream(void* /*cookie*/, const char* buffer, size_t length)
{
    const ssize_t count = write_standard(FD, buffer, length);
    return count >= 0 || errno == EAGAIN || errno == EWOULDBLOCK ? static_cast<ssize_t>(length) : -1;
}

/// A stdio stream whose bytes go to the socket on `FD` with a flag of each call's own. The stream's own buffering is
/// set by whoever sets it for the stream that it replaces.
template <int FD>
FILE* socket_stream(const char* mode)
{
    return fopencookie(nullptr, mode, {.read = nullptr, .write = write_stream<FD>, .seek = nullptr, .close = nullptr});
}

/// Points the stdio streams of standard output and error that are sockets at streams that never wait. The drivers of
/// every thread print through them.
void print_without_waiting(bool output_socket, bool error_socket)
{
    if (output_socket) {
        if (FILE* const stream = socket_stream<STDOUT_FILENO>("w")) {
            fflush(stdout);
            stdout = stream;
        }
    }
    if (error_socket) {
        if (FILE* const stream = socket_stream<STDERR_FILENO>("w")) {
            setvbuf(stream, nullptr, _IONBF, 0); // as standard error is
            fflush(stderr);
            stderr = stream;
        }
    }
}

} // namespace

// By system calls of its own, and uninstrumented: it may run before a sanitizer's runtime has started.
__attribute__((no_sanitize("address", "thread", "undefined"))) void hold_closed_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (syscall(SYS_fcntl, fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        auto held = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_NOCTTY);
        if (held < 0) {
            // A bare chroot without /dev: a descriptor opened only as a path refuses every read and write.
            held = syscall(SYS_openat, AT_FDCWD, "/", O_PATH);
        }
        // The lowest free number is taken, which is this one once the lower ones are held.
        if (held >= 0 && held != fd) {
            syscall(SYS_dup3, held, fd, 0);
            syscall(SYS_close, held);
        }
    }
}

void own_standard_streams()
{
    bool sockets[STDERR_FILENO + 1] = {};
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat status {};
        if (fstat(fd, &status) != 0) {
            continue; // closed
        }
        const bool terminal = isatty(fd) != 0;
        if (S_ISSOCK(status.st_mode)) {
            // A socket has no path to open it again by, so its one open file is shared with whoever handed it over.
            // A service manager's journal stream is written through by the vehicle alone, and there the flag holds;
            // where another holder clears it, the console, its text and stdio still never wait, since they send with
            // a flag of each call's own (MSG_DONTWAIT).
            set_descriptor_blocking(fd, false);
            sockets[fd] = true;
            continue;
        }
        if (!terminal && !S_ISFIFO(status.st_mode)) {
            continue; // a regular file or a device that takes all at once
        }
        const int reopened = reopen_stream(fd, terminal);
        if (reopened < 0 || dup2(reopened, fd) < 0) {
            // The shared file is the best there is, and stays so until its other holder next changes its flags.
            set_descriptor_blocking(fd, false);
        }
        if (reopened >= 0) {
            close(reopened);
        }
    }
    print_without_waiting(sockets[STDOUT_FILENO], sockets[STDERR_FILENO]);
}

ssize_t read_standard(int fd, void* buffer, size_t length)
{
    const ssize_t count = recv(fd, buffer, length, MSG_DONTWAIT);
    return count < 0 && errno == ENOTSOCK ? read(fd, buffer, length) : count;
}

ssize_t write_standard(int fd, const void* buffer, size_t length)
{
    const ssize_t count = send(fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    return count < 0 && errno == ENOTSOCK ? write(fd, buffer, length) : count;
}

} // namespace Linux
