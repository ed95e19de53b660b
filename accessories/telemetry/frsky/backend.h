#pragma once

#include "accessories/telemetry/frsky/packet.h"
#include "mavlink/enums/mav_severity.h"

namespace QX_HAL {
class UARTDriver;
}

/// One FrSky protocol on its port, served by the "FrSky" thread.
class QX_Frsky_Backend {
public:
    explicit QX_Frsky_Backend(QX_HAL::UARTDriver* port) : _port(port) {}
    virtual ~QX_Frsky_Backend() = default;

    /// False when the thread cannot be started.
    virtual bool init() { return init_serial_port(); }

    /// For a link that carries this protocol's packets in its own frames.
    virtual bool get_telem_data(sport_packet_t* /*packets*/, uint8_t& /*count*/, uint8_t /*max*/) { return false; }
    virtual bool set_telem_data(uint8_t /*frame*/, uint16_t /*appid*/, uint32_t /*data*/) { return false; }

    /// Any thread.
    virtual void queue_text_message(MAV_SEVERITY /*severity*/, const char* /*text*/) {}

protected:
    /// Runs every millisecond.
    virtual void send() = 0;
    virtual uint32_t initial_baud() const { return 57600; }
    virtual bool init_serial_port();

    /// Satellites in the tens, the fix status in the units.
    static uint16_t gnss_status_number();

    QX_HAL::UARTDriver* const _port = nullptr;

private:
    [[noreturn]] void loop();
};
