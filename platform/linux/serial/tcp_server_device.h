#pragma once

#include "platform/linux/serial/serial_device.h"
#include "platform/linux/serial/socket.h"

namespace Linux {

/// A listening TCP socket that serves one client at a time.
///
/// A client whose host vanished without closing, as a laptop that slept or a tether that was pulled, would hold the
/// port until TCP gives up, many minutes later, and lock out the station that comes back meanwhile. So a client that
/// has not been heard for SILENT_CLIENT_MS while another connection waits is taken for gone, and the waiting one is
/// served instead. A station that talks keeps the port whatever else connects.
///
/// While the port carries MAVLink a client is heard only by its whole, valid frames, which its user reports: a stray
/// byte now and then is no station. A port whose user parses no frames hears a client by any byte that it sends.
class TCPServerDevice final : public SerialDevice {
public:
    /// A station sends a heartbeat every second and joystick frames between them; the vehicle takes one unheard for
    /// 2.5 s for lost, so one silent for longer is no longer flying it.
    static constexpr uint32_t SILENT_CLIENT_MS = 3000;

    /// With `wait`, the first `open` blocks until a client connects.
    TCPServerDevice(const Endpoint& endpoint, bool wait) : _endpoint(endpoint), _wait(wait) {}

    bool open() override;
    bool close() override;
    ssize_t write(const uint8_t* buffer, uint16_t length) override;
    /// Also accepts the next client when there is none, or in place of a silent one.
    ssize_t read(uint8_t* buffer, uint16_t length) override;
    bool has_peer() const override { return bool(_client); }
    uint32_t peers_taken() const override { return _clients_accepted; }
    void set_blocking(bool blocking) override;
    void set_carries_mavlink(bool carries) override { _heard_by_frames = carries; }
    void frame_received() override;

private:
    bool accept_client(int timeout_ms);
    /// True when it dropped the client.
    bool drop_silent_client();
    /// False when the process is asked to stop first.
    bool wait_for_client();

    const Endpoint _endpoint;
    bool _wait = false;
    bool _blocking = false;
    SocketQarn _listener{false};
    QX_HAL::OwnPtr<SocketQarn> _client;
    uint32_t _client_heard_ms = 0; ///< when the client came or was last heard
    uint32_t _clients_accepted = 0;
    bool _heard_by_frames = false;
    EndpointWarning _warning{_endpoint};
};

} // namespace Linux
