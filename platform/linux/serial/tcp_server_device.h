#pragma once

#include "platform/linux/serial/serial_device.h"
#include "platform/linux/serial/socket.h"

namespace Linux {

/// A listening TCP socket that serves one client at a time.
class TCPServerDevice final : public SerialDevice {
public:
    /// With `wait`, the first `open` blocks until a client connects.
    TCPServerDevice(const Endpoint& endpoint, bool wait) : _endpoint(endpoint), _wait(wait) {}

    bool open() override;
    bool close() override;
    ssize_t write(const uint8_t* buffer, uint16_t length) override;
    /// Also accepts the next client when there is none.
    ssize_t read(uint8_t* buffer, uint16_t length) override;
    bool has_peer() const override { return bool(_client); }
    void set_blocking(bool blocking) override;

private:
    bool accept_client(int timeout_ms);
    /// False when the process is asked to stop first.
    bool wait_for_client();

    const Endpoint _endpoint;
    bool _wait = false;
    bool _blocking = false;
    SocketQarn _listener{false};
    QX_HAL::OwnPtr<SocketQarn> _client;
    EndpointWarning _warning{_endpoint};
};

} // namespace Linux
