/*
 * Wraps one IPv4 socket, stream or datagram, whose descriptor may not exist until `made` succeeds.
 * Until then the descriptor is -1 and calls on it fail. Addresses are turned from text into socket
 * form at each connect, bind or sendto, and the waits go through poll, so a timeout holds whether
 * or not the socket blocks. Errors travel in errno, which the warning class turns into
 * rate-limited text.
 */
#include "platform/linux/serial/socket.h"

#include "platform/hal/system.h"
#include "platform/linux/serial/descriptor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Linux {

namespace {

/// Makes a system call that takes a socket address; -1 when the endpoint's is not one.
template <typename Call>
ssize_t with_address(const Endpoint& endpoint, Call call)
{
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(endpoint.port)};
    if (inet_pton(AF_INET, endpoint.address, &address.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    return call(reinterpret_cast<const sockaddr*>(&address), socklen_t{sizeof(address)});
}

} // namespace

// The first failure is told at once, not after a quiet start: one at start is the one that an operator must see. Like
// every other fault of a port it goes to standard error, since standard output may be the console's link.
void EndpointWarning::warn(const char* format)
{
    // Taken first, since a later call may change errno.
    const char* const reason = strerror(errno);
    const uint32_t now_ms = QX_HAL::millis();
    // Unsigned subtraction stays right when the millisecond clock wraps: from 4294967000 to 704 it
    // gives 1000, still within the interval.
    if (_last_warning_ms && now_ms - *_last_warning_ms <= INTERVAL_MS) {
        return;
    }
    fprintf(stderr, format, _endpoint.address, unsigned{_endpoint.port}, reason);
    _last_warning_ms = now_ms;
}

SocketQarn::SocketQarn(bool datagram) : SocketQarn(-1, datagram) {}

SocketQarn::SocketQarn(int fd, bool datagram) : _datagram(datagram), _fd(fd)
{
    if (_fd >= 0) {
        set_up();
    }
}

bool SocketQarn::made()
{
    if (_fd >= 0) {
        return true;
    }
    _fd = socket(AF_INET, (_datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (_fd < 0) {
        return false;
    }
    set_up();
    // A blocking mode asked for while there was no descriptor takes effect here.
    if (_blocking) {
        set_descriptor_blocking(_fd, *_blocking);
    }
    return true;
}

void SocketQarn::set_up()
{
    if (!_datagram) {
        enable(IPPROTO_TCP, TCP_NODELAY);
    }
}

SocketQarn::~SocketQarn()
{
    if (_fd >= 0) {
        close(_fd);
    }
}

bool SocketQarn::enable(int level, int option)
{
    const int on = 1;
    return setsockopt(_fd, level, option, &on, sizeof(on)) == 0;
}

bool SocketQarn::reuseaddress()
{
    return enable(SOL_SOCKET, SO_REUSEADDR);
}

bool SocketQarn::set_broadcast()
{
    return enable(SOL_SOCKET, SO_BROADCAST);
}

bool SocketQarn::set_blocking(bool blocking)
{
    // Kept even when there is no descriptor yet; the call below then returns false, but `made`
    // applies the mode later.
    _blocking = blocking;
    return set_descriptor_blocking(_fd, blocking);
}

bool SocketQarn::connect(const Endpoint& peer)
{
    return with_address(peer, [&](auto... address) { return ::connect(_fd, address...); }) == 0;
}

bool SocketQarn::bind(const Endpoint& local)
{
    return with_address(local, [&](auto... address) { return ::bind(_fd, address...); }) == 0;
}

bool SocketQarn::listen(int backlog)
{
    return ::listen(_fd, backlog) == 0;
}

QX_HAL::OwnPtr<SocketQarn> SocketQarn::accept(int timeout_ms)
{
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so the caller
    // sets the mode of each client itself.
    const int fd = descriptor_ready(_fd, POLLIN, timeout_ms) ? accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    return QX_HAL::OwnPtr<SocketQarn>(fd < 0 ? nullptr : new SocketQarn(fd, false));
}

bool SocketQarn::pollin(int timeout_ms)
{
    return descriptor_ready(_fd, POLLIN, timeout_ms);
}

bool SocketQarn::pollout(int timeout_ms)
{
    return descriptor_ready(_fd, POLLOUT, timeout_ms);
}

ssize_t SocketQarn::send(const void* data, size_t length)
{
    return ::send(_fd, data, length, MSG_NOSIGNAL);
}

ssize_t SocketQarn::sendto(const void* data, size_t length, const Endpoint& peer)
{
    return with_address(peer, [&](auto... address) { return ::sendto(_fd, data, length, MSG_NOSIGNAL, address...); });
}

ssize_t SocketQarn::recv(void* buffer, size_t size, int timeout_ms)
{
    if (!descriptor_ready(_fd, POLLIN, timeout_ms)) {
        // A poll that times out leaves errno alone, and an old value there would make a quiet line
        // look like a broken connection to the caller.
        errno = EAGAIN;
        return -1;
    }
    socklen_t length = sizeof(_last_sender);
    // Poll may report data that is gone by the time it is read, so the flag keeps even a blocking
    // socket from waiting here.
    return recvfrom(_fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&_last_sender), &length);
}

ssize_t SocketQarn::peek_size()
{
    // MSG_TRUNC makes the call return the datagram's real length despite the empty buffer, and
    // MSG_PEEK leaves it queued. An empty datagram gives 0, which differs from the -1 for none.
    return ::recv(_fd, nullptr, 0, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC);
}

Endpoint SocketQarn::last_recv_address() const
{
    Endpoint sender{.port = ntohs(_last_sender.sin_port)};
    inet_ntop(AF_INET, &_last_sender.sin_addr, sender.address, sizeof(sender.address));
    return sender;
}

} // namespace Linux
