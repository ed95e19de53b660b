#pragma once

#include <cstdint>

#include "core/param/param.h"

namespace QX_HAL {
class UARTDriver;
}

/// Assigns the serial ports to their users, who ask for the n-th port of a protocol instead of naming a port.
///
/// Instances count from 0 in port order. The two MAVLink protocols count as one, and so do the two GNSS protocols.
class QX_SerialManager {
public:
    QX_HAS_PARAMS(QX_SerialManager);

    static constexpr uint8_t NUM_PORTS = 8;

    /// The values of SERIALn_PROTOCOL.
    enum SerialProtocol : int8_t {
        SerialProtocol_None = -1,
        SerialProtocol_Reserved0 = 0,
        SerialProtocol_MAVLink = 1,
        SerialProtocol_MAVLink2 = 2,
        SerialProtocol_Frsky_D = 3,
        SerialProtocol_Frsky_SPort = 4,
        SerialProtocol_GPS = 5,
        SerialProtocol_GPS2 = 6,
        SerialProtocol_Alexmos = 7,
        SerialProtocol_SToRM32 = 8,
        SerialProtocol_Rangefinder = 9,
        SerialProtocol_Frsky_SPort_Passthrough = 10,
        SerialProtocol_RangefinderLegacy = 12,
        SerialProtocol_Volz = 14,
        SerialProtocol_SBusOut = 15,
        SerialProtocol_Reserved16 = 16,
        SerialProtocol_Robotis = 19,
        SerialProtocol_NMEAOutput = 20,
        SerialProtocol_Reserved22 = 22,
        SerialProtocol_RCIN = 23,
        SerialProtocol_Reserved24 = 24,
        SerialProtocol_RunCam = 26,
        SerialProtocol_Hott = 27,
        SerialProtocol_Scripting = 28,
        SerialProtocol_CRSF = 29,
        SerialProtocol_Generator = 30,
        SerialProtocol_MSP = 32,
        SerialProtocol_MSP_DJI = 33,
        SerialProtocol_Airspeed = 34,
        SerialProtocol_ADSB = 35,
        SerialProtocol_ExternalAHRS = 36,
        SerialProtocol_SmartAudio = 37,
        SerialProtocol_FETtecOneWire = 38,
    };

    QX_SerialManager();

    /// Null in a program that has no serial manager.
    static QX_SerialManager* get_singleton() { return _singleton; }

    /// Opens port 0, once. Needs no parameters, so that start-up can print before they are loaded.
    void init_console();
    /// Opens ports 1 to 7 as their protocols need, and tells every port whether it carries MAVLink, so that text
    /// printed to it keeps out of the frames. Call once the parameters are loaded.
    void init();

    /// Null when there is no such port.
    QX_HAL::UARTDriver* find_serial(SerialProtocol protocol, uint8_t instance) const;
    bool have_serial(SerialProtocol protocol, uint8_t instance) const;
    /// -1 when there is no such port.
    int8_t find_portnum(SerialProtocol protocol, uint8_t instance) const;
    /// Bits per second; 0 when there is no such port.
    uint32_t find_baudrate(SerialProtocol protocol, uint8_t instance) const;
    /// Null above port 7.
    QX_HAL::UARTDriver* get_serial_by_id(uint8_t port) const;

    /// False unless the protocol is MAVLink and the instance is one of the five channels.
    bool get_mavlink_channel(SerialProtocol protocol, uint8_t instance, uint8_t& channel) const;
    /// Which MAVLink version a channel's port prefers; SerialProtocol_None when the channel has no port.
    SerialProtocol get_mavlink_protocol(uint8_t channel) const;
    /// False when the port's options keep other links' traffic off it.
    bool should_forward_mavlink_telemetry(SerialProtocol protocol, uint8_t instance) const;

    void set_blocking_writes_all(bool blocking);

    /// True while the operator has joined two ports with SERIAL_PASS1 and SERIAL_PASS2. A timeout of 0 means none.
    bool get_passthru(QX_HAL::UARTDriver*& port1, QX_HAL::UARTDriver*& port2, uint8_t& timeout_s, uint32_t& baud1,
                      uint32_t& baud2) const;
    void disable_passthru();

    /// From a SERIALn_BAUD setting, which abbreviates the usual rates, to bits per second.
    static uint32_t map_baudrate(int32_t setting);

private:
    struct Port {
        QX_ParamInt8 protocol;
        QX_ParamInt32 baud;
        QX_ParamInt16 options;
    };

    void set_up_port(uint8_t number, QX_HAL::UARTDriver& uart);
    void tell_what_it_carries(uint8_t number) const;

    static QX_SerialManager* _singleton;

    Port _ports[NUM_PORTS];
    QX_ParamInt8 _passthru_port1;
    QX_ParamInt8 _passthru_port2;
    QX_ParamInt8 _passthru_timeout_s;
    bool _console_open = false;
};

namespace QX {
QX_SerialManager& serialmanager();
}
