#pragma once

#include "platform/linux/serial/serial_device.h"
#include "platform/linux/serial/socket.h"

namespace Linux {

/// A UDP socket. Until it has a peer, the first sender that it hears becomes the only one.
class UDPDevice final : public SerialDevice {
public:
    enum class Mode : uint8_t {
        OUTPUT,    ///< the endpoint is the peer
        BROADCAST, ///< broadcasts to the endpoint until someone answers
        INPUT,     ///< listens on the endpoint, silent until spoken to
    };

    UDPDevice(const Endpoint& endpoint, Mode mode) : _endpoint(endpoint), _mode(mode) {}

    bool open() override;
    bool close() override { return true; }
    ssize_t write(const uint8_t* buffer, uint16_t length) override;
    ssize_t read(uint8_t* buffer, uint16_t length) override;
    bool carries_datagrams() const override { return true; }
    ssize_t next_datagram_size() override { return _socket.peek_size(); }
    /// A broadcast always has its listeners; any other socket has a peer once it is connected.
    bool has_peer() const override { return _mode == Mode::BROADCAST || _connected; }
    void set_blocking(bool blocking) override { _socket.set_blocking(blocking); }

private:
    const Endpoint _endpoint;
    const Mode _mode;
    SocketQarn _socket{true};
    bool _connected = false;
    EndpointWarning _warning{_endpoint};
};

} // namespace Linux
