/*
 * Exchanges datagrams over one UDP socket, which is bound, set to broadcast or connected at open;
 * unless connected there, it settles on the first sender it hears.
 */
#include "platform/linux/serial/udp_device.h"

namespace Linux {

bool UDPDevice::open()
{
    if (!_socket.made()) {
        _warning.warn("socket failed on %s port %u - %s\n");
        return false;
    }
    if (_mode == Mode::INPUT) {
        const bool bound = _socket.bind(_endpoint);
        if (!bound) {
            _warning.warn("bind failed on %s port %u - %s\n");
        }
        return bound;
    }
    if (_mode == Mode::BROADCAST) {
        return _socket.set_broadcast();
    }
    _connected = _socket.connect(_endpoint);
    if (!_connected) {
        _warning.warn("connect failed on %s port %u - %s\n");
    }
    return _connected;
}

ssize_t UDPDevice::write(const uint8_t* buffer, uint16_t length)
{
    // The driver takes a negative result as no progress and leaves the packet in its ring.
    if (!_socket.pollout(0)) {
        return -1;
    }
    if (_connected) {
        return _socket.send(buffer, length);
    }
    // In INPUT mode the endpoint is the local address, so nothing can be sent before a read finds
    // a peer.
    return _mode == Mode::INPUT ? -1 : _socket.sendto(buffer, length, _endpoint);
}

ssize_t UDPDevice::read(uint8_t* buffer, uint16_t length)
{
    const ssize_t count = _socket.recv(buffer, length, 0);
    // Broadcasting ends here too: later writes go to this sender alone. An empty datagram selects
    // nobody.
    if (count > 0 && !_connected) {
        _connected = _socket.connect(_socket.last_recv_address());
    }
    return count;
}

} // namespace Linux
