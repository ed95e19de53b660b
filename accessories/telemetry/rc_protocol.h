#pragma once

#include "platform/hal/own_ptr.h"
#include "sensors/positioning/minor/optional_component.h"

#include <array>
#include <cstdint>

namespace QX_HAL {
class UARTDriver;
}

/// A decoder of one serial receiver protocol.
class QX_RCProtocol_Backend {
public:
    virtual ~QX_RCProtocol_Backend() = default;
};

/// What the CRSF telemetry asks of the decoder that carries its frames.
class QX_RCProtocol_CRSF : public QX_RCProtocol_Backend, public OptionalComponent<QX_RCProtocol_CRSF> {
public:
    /// Null until the receiver has been found.
    virtual QX_HAL::UARTDriver* get_port() const = 0;

    /// As the receiver last reported it.
    virtual uint8_t get_rf_mode() const = 0;
};

/// Holds the serial receiver's port and the decoders for it. The pilot's input reaches this vehicle over MAVLink, so
/// there are no decoders.
class QX_RCProtocol {
public:
    static constexpr uint8_t MAX_BACKENDS = 12;
    static constexpr uint8_t NO_PROTOCOL = MAX_BACKENDS;

    void add_uart(QX_HAL::UARTDriver* port)
    {
        _port = port;
        _baud = RECEIVER_BAUD;
    }

    QX_HAL::UARTDriver* port() const { return _port; }
    uint32_t baud() const { return _baud; }

    /// The slot of the decoder that understands the receiver, or NO_PROTOCOL.
    uint8_t protocol_detected() const { return _detected_protocol; }

private:
    static constexpr uint32_t RECEIVER_BAUD = 115200;

    std::array<QX_HAL::OwnPtr<QX_RCProtocol_Backend>, MAX_BACKENDS> _backends;
    uint8_t _detected_protocol = NO_PROTOCOL;
    QX_HAL::UARTDriver* _port = nullptr;
    uint32_t _baud = 0;
};

namespace QX {

inline QX_RCProtocol& RC()
{
    static QX_RCProtocol holder;
    return holder;
}

/// Null on this vehicle.
inline QX_RCProtocol_CRSF* crsf()
{
    return QX_RCProtocol_CRSF::get_singleton();
}

} // namespace QX
