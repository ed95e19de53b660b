#pragma once

#include "platform/hal/own_ptr.h"

#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <sys/types.h>

namespace Linux {

struct Endpoint {
    char address[INET_ADDRSTRLEN] = {}; ///< dotted IPv4
    uint16_t port = 0;
};

/// Tells on standard error why a socket could not be bound or connected to its endpoint: at the first failure, and then
/// at most once every INTERVAL_MS while it keeps failing, as the serial thread tries again at every pass.
class EndpointWarning {
public:
    static constexpr uint32_t INTERVAL_MS = 5000;

    explicit EndpointWarning(const Endpoint& endpoint) : _endpoint(endpoint) {}

    /// The format takes the address, the port and the text of errno, such as "bind failed on %s port %u - %s\n".
    void warn(const char* format);

private:
    const Endpoint& _endpoint;
    std::optional<uint32_t> _last_warning_ms;
};

/// One IPv4 socket. Failures leave errno set, and none raises SIGPIPE.
class SocketQarn {
public:
    /// Made by the first `made`, so that its user can say why it could not be. A stream socket sends small writes at
    /// once.
    explicit SocketQarn(bool datagram);
    ~SocketQarn();

    SocketQarn(const SocketQarn&) = delete;
    SocketQarn& operator=(const SocketQarn&) = delete;

    /// Whether there is a socket, making it when there is none yet, or again when it could not be made before, as when
    /// no descriptor was free. False, with errno set, when it cannot be made; every other call then fails with EBADF.
    bool made();

    bool connect(const Endpoint& peer);
    bool bind(const Endpoint& local);
    bool listen(int backlog);
    /// Null when no client came in time.
    QX_HAL::OwnPtr<SocketQarn> accept(int timeout_ms);

    bool reuseaddress();
    bool set_broadcast();
    bool set_blocking(bool blocking);

    /// True when a read, or on a listening socket an accept, would not wait.
    bool pollin(int timeout_ms);
    bool pollout(int timeout_ms);
    ssize_t send(const void* data, size_t length);
    ssize_t sendto(const void* data, size_t length, const Endpoint& peer);

    /// -1, with EAGAIN, when nothing came in time.
    ssize_t recv(void* buffer, size_t size, int timeout_ms);
    /// The whole length of the next datagram, which stays queued; -1 when there is none.
    ssize_t peek_size();
    Endpoint last_recv_address() const;

private:
    SocketQarn(int fd, bool datagram);
    bool enable(int level, int option);
    /// What every socket of this kind gets as it is made.
    void set_up();

    const bool _datagram;
    int _fd;
    std::optional<bool> _blocking; ///< as last asked, for a socket made later
    sockaddr_in _last_sender{};
};

} // namespace Linux
