#include "platform/linux/serial/tcp_server_device.h"

#include "platform/hal/system.h"
#include "platform/linux/system.h"

#include <cerrno>
#include <cstdio>

namespace Linux {

namespace {

constexpr int ACCEPT_WAIT_MS = 1000;
constexpr int RECEIVE_WAIT_MS = 1;

bool connection_failed(ssize_t result)
{
    return result < 0 && errno != EAGAIN && errno != EINTR;
}

} // namespace

bool TCPServerDevice::open()
{
    // A retry comes from the serial thread, which has the other ports to serve.
    const bool wait = std::exchange(_wait, false);

    if (!_listener.made()) {
        _warning.warn("socket failed on %s port %u - %s\n");
        return false;
    }
    _listener.reuseaddress();
    if (!_listener.bind(_endpoint)) {
        _warning.warn("bind failed on %s port %u - %s\n");
        return false;
    }
    if (!_listener.listen(1)) {
        _warning.warn("listen failed on %s port %u - %s\n");
        return false;
    }
    _listener.set_blocking(false);
    return !wait || wait_for_client();
}

bool TCPServerDevice::wait_for_client()
{
    printf("Waiting for connection on %s:%u ....\n", _endpoint.address, unsigned{_endpoint.port});
    while (!accept_client(ACCEPT_WAIT_MS)) {
        if (exit_requested()) {
            return false;
        }
    }
    puts("connected");
    return true;
}

bool TCPServerDevice::accept_client(int timeout_ms)
{
    _client = _listener.accept(timeout_ms);
    if (!_client) {
        return false;
    }
    _client->set_blocking(_blocking);
    _client_heard_ms = QX_HAL::millis();
    _clients_accepted++;
    return true;
}

// The port serves one client, as it always has: the waiting one is accepted at the next read.
bool TCPServerDevice::drop_silent_client()
{
    if (QX_HAL::millis() - _client_heard_ms < SILENT_CLIENT_MS || !_listener.pollin(0)) {
        return false;
    }
    _client.reset();
    fprintf(stderr, "silent client dropped on %s port %u - another is waiting\n", _endpoint.address,
            unsigned{_endpoint.port});
    return true;
}

void TCPServerDevice::frame_received()
{
    if (_client) {
        _client_heard_ms = QX_HAL::millis();
    }
}

bool TCPServerDevice::close()
{
    _client.reset();
    return true;
}

ssize_t TCPServerDevice::write(const uint8_t* buffer, uint16_t length)
{
    if (!_client) {
        return -1;
    }
    const ssize_t count = _client->send(buffer, length);
    if (connection_failed(count)) {
        _client.reset();
    }
    return count;
}

ssize_t TCPServerDevice::read(uint8_t* buffer, uint16_t length)
{
    if (!_client && !accept_client(0)) {
        return -1;
    }
    const ssize_t count = _client->recv(buffer, length, RECEIVE_WAIT_MS);
    if (count == 0 || connection_failed(count)) {
        _client.reset();
        return -1;
    }
    if (count > 0 && !_heard_by_frames) {
        _client_heard_ms = QX_HAL::millis();
    }
    // Else a vanished host, or one that only ever sends what is no frame, would hold the port. What it sent last goes
    // with it.
    if (drop_silent_client() || count < 0) {
        return -1;
    }
    return count;
}

void TCPServerDevice::set_blocking(bool blocking)
{
    _blocking = blocking;
    _listener.set_blocking(blocking);
}

} // namespace Linux
