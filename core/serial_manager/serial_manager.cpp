/*
 * Opens the serial ports the way their protocols need and answers lookups for the n-th port of a
 * protocol. `init` ends any pass-through, opens the console, marks the ports that carry MAVLink,
 * then sets up ports 1 to 7 from `PORT_SETUPS`. Lookups go through `find_portnum` and read the
 * parameters in `_ports` as they stand, so a baud rate that set-up put there is what they report.
 * Baud settings become bits per second in `map_baudrate`.
 */
#include "core/serial_manager/serial_manager.h"

#include "accessories/telemetry/rc_protocol.h"
#include "core/math/scalar.h"
#include "platform/hal/hal.h"
#include "platform/hal/uart_driver.h"

// Baud defaults are abbreviated: 57 stands for 57600. Pass-through is off by default because its
// second port is -1.
QX_PARAM_TABLE(QX_SerialManager) = {
    QX_PARAM(0, "0_BAUD", _ports[0].baud, 115),
    QX_PARAM(11, "0_PROTOCOL", _ports[0].protocol, SerialProtocol_MAVLink2),
    QX_PARAM(1, "1_PROTOCOL", _ports[1].protocol, SerialProtocol_MAVLink2),
    QX_PARAM(2, "1_BAUD", _ports[1].baud, 57),
    QX_PARAM(3, "2_PROTOCOL", _ports[2].protocol, SerialProtocol_MAVLink2),
    QX_PARAM(4, "2_BAUD", _ports[2].baud, 57),
    QX_PARAM(5, "3_PROTOCOL", _ports[3].protocol, SerialProtocol_GPS),
    QX_PARAM(6, "3_BAUD", _ports[3].baud, 38),
    QX_PARAM(7, "4_PROTOCOL", _ports[4].protocol, SerialProtocol_GPS),
    QX_PARAM(8, "4_BAUD", _ports[4].baud, 38),
    QX_PARAM(9, "5_PROTOCOL", _ports[5].protocol, SerialProtocol_None),
    QX_PARAM(10, "5_BAUD", _ports[5].baud, 57),
    QX_PARAM(12, "6_PROTOCOL", _ports[6].protocol, SerialProtocol_None),
    QX_PARAM(13, "6_BAUD", _ports[6].baud, 57),
    QX_PARAM(14, "1_OPTIONS", _ports[1].options, 0),
    QX_PARAM(15, "2_OPTIONS", _ports[2].options, 0),
    QX_PARAM(16, "3_OPTIONS", _ports[3].options, 0),
    QX_PARAM(17, "4_OPTIONS", _ports[4].options, 0),
    QX_PARAM(18, "5_OPTIONS", _ports[5].options, 0),
    QX_PARAM(19, "6_OPTIONS", _ports[6].options, 0),
    QX_PARAM(20, "_PASS1", _passthru_port1, 0),
    QX_PARAM(21, "_PASS2", _passthru_port2, -1),
    QX_PARAM(22, "_PASSTIMO", _passthru_timeout_s, 15),
    QX_PARAM(23, "7_PROTOCOL", _ports[7].protocol, SerialProtocol_None),
    QX_PARAM(24, "7_BAUD", _ports[7].baud, 57),
    QX_PARAM(25, "7_OPTIONS", _ports[7].options, 0),
    QX_PARAM_END,
};

QX_SerialManager* QX_SerialManager::_singleton = nullptr;

namespace {

using Protocol = QX_SerialManager::SerialProtocol;
using enum QX_SerialManager::SerialProtocol;

constexpr int8_t NO_PORT = -1;
constexpr uint8_t MAVLINK_CHANNELS = 5;
// Tested against a port's options, so a setting of 0x400 turns forwarding off.
constexpr uint8_t OPTION_BIT_NO_FORWARDING = 10;

// Combined with `|` in a table row. With LEFT_CLOSED the line flags have no effect, since
// `open_port` is not called.
enum SetupFlag : uint8_t {
    LEFT_CLOSED = 1 << 0,     ///< its user opens it
    BAUD_IS_DEFAULT = 1 << 1, ///< the operator's baud setting wins
    NO_FLOW_CONTROL = 1 << 2,
    UNBUFFERED = 1 << 3,
    EVEN_PARITY_TWO_STOP_BITS = 1 << 4,
};

/// How a protocol needs its port. One that is not listed gets the operator's rate and the port's own buffers.
struct PortSetup {
    Protocol protocol = SerialProtocol_None;
    // In the units of the setting, so both 115 and 115200 give 115200 once mapped.
    int32_t baud = 0; ///< replaces the baud setting in memory; 0 leaves it
    // 0 opens the port without sizes, and `tx_size` is then ignored.
    uint16_t rx_size = 0;
    uint16_t tx_size = 0;
    uint8_t flags = 0;
};

constexpr PortSetup PORT_SETUPS[] = {
    {SerialProtocol_Reserved0, 0, 128, 256},
    {SerialProtocol_MAVLink, 0, 128, 256},
    {SerialProtocol_MAVLink2, 0, 128, 256},
    {SerialProtocol_Frsky_D, 9, 0, 0, LEFT_CLOSED},
    {SerialProtocol_Frsky_SPort, 57, 0, 0, LEFT_CLOSED},
    {SerialProtocol_GPS, 0, 256, 16},
    {SerialProtocol_GPS2, 0, 256, 16},
    {SerialProtocol_Alexmos, 115, 128, 128},
    {SerialProtocol_SToRM32, 115, 128, 128},
    {SerialProtocol_Frsky_SPort_Passthrough, 57, 0, 0, LEFT_CLOSED},
    {SerialProtocol_RangefinderLegacy, 0, 0, 0, LEFT_CLOSED},
    {SerialProtocol_Volz, 115, 128, 128, UNBUFFERED | NO_FLOW_CONTROL},
    {SerialProtocol_SBusOut, 100, 16, 32, EVEN_PARITY_TWO_STOP_BITS | UNBUFFERED | NO_FLOW_CONTROL},
    {SerialProtocol_Reserved16, 115200, 30, 30, NO_FLOW_CONTROL},
    {SerialProtocol_Robotis, 0, 128, 128, UNBUFFERED | NO_FLOW_CONTROL},
    {SerialProtocol_Reserved22, 0, 128, 128},
    {SerialProtocol_RCIN, 0, 0, 0, LEFT_CLOSED},
    {SerialProtocol_Reserved24, 115, 512, 16, NO_FLOW_CONTROL},
    {SerialProtocol_Generator, 0, 0, 0, LEFT_CLOSED},
    {SerialProtocol_MSP, 115, 128, 256, BAUD_IS_DEFAULT | NO_FLOW_CONTROL},
    {SerialProtocol_MSP_DJI, 115, 128, 256, BAUD_IS_DEFAULT | NO_FLOW_CONTROL},
};

PortSetup setup_for(Protocol protocol)
{
    for (const PortSetup& setup : PORT_SETUPS) {
        if (setup.protocol == protocol) {
            return setup;
        }
    }
    // The other fields stay zero, which means: open at the operator's rate, with no special line
    // settings.
    return {protocol};
}

void open_port(QX_HAL::UARTDriver& uart, uint32_t rate, const PortSetup& setup)
{
    if (setup.rx_size != 0) {
        uart.begin(rate, setup.rx_size, setup.tx_size);
    } else {
        uart.begin(rate);
    }
    if (setup.flags & EVEN_PARITY_TWO_STOP_BITS) {
        uart.configure_parity(QX_HAL::UARTDriver::PARITY_EVEN);
        uart.set_stop_bits(2);
    }
    if (setup.flags & UNBUFFERED) {
        uart.set_unbuffered_writes(true);
    }
    if (setup.flags & NO_FLOW_CONTROL) {
        uart.set_flow_control(QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    }
}

/// The protocol under which a port is counted.
Protocol family_of(Protocol protocol)
{
    if (protocol == SerialProtocol_MAVLink2) {
        return SerialProtocol_MAVLink;
    }
    return protocol == SerialProtocol_GPS2 ? SerialProtocol_GPS : protocol;
}

bool is_port_number(int8_t number)
{
    return number >= 0 && number < QX_SerialManager::NUM_PORTS;
}

} // namespace

QX_SerialManager::QX_SerialManager()
{
    _singleton = this;
    // Gives the parameters their defaults, so `init_console` can read port 0's protocol before the
    // stored values are loaded.
    QX_Param::setup_object_defaults(this, var_info);
}

void QX_SerialManager::init_console()
{
    // `init` calls this again, and the flag keeps port 0 from being begun twice. The port is begun
    // at 115200 whatever SERIAL0_BAUD says.
    if (!_console_open) {
        _console_open = true;
        hal.serial(0)->begin(115200, 128, 512);
        // Until the parameters are loaded, the console is taken to carry MAVLink as it does by default.
        tell_what_it_carries(0);
    }
}

void QX_SerialManager::init()
{
    // A pass-through must not survive a restart: it could lock the operator out.
    _passthru_port2.set_and_save_ifchanged(NO_PORT);

    init_console();
    for (uint8_t number = 0; number < NUM_PORTS; ++number) {
        tell_what_it_carries(number);
    }
    for (uint8_t number = 1; number < NUM_PORTS; ++number) {
        QX_HAL::UARTDriver* uart = hal.serial(number);
        if (uart != nullptr && _ports[number].protocol != SerialProtocol_None) {
            set_up_port(number, *uart);
        }
    }
}

void QX_SerialManager::tell_what_it_carries(uint8_t number) const
{
    // Text printed to a port must never land among the frames of a link.
    if (QX_HAL::UARTDriver* const uart = hal.serial(number)) {
        uart->set_carries_mavlink(family_of(_ports[number].protocol.as<Protocol>()) == SerialProtocol_MAVLink);
    }
}

void QX_SerialManager::set_up_port(uint8_t number, QX_HAL::UARTDriver& uart)
{
    Port& port = _ports[number];
    // Refused options are reported, and the port is still set up.
    if (port.options != 0 && !uart.set_options(static_cast<uint16_t>(port.options))) {
        hal.console->printf("Unable to setup options for Serial%u\n", unsigned{number});
    }

    const PortSetup setup = setup_for(port.protocol.as<Protocol>());
    // MSP treats 115 as a default, so a stored 9 still gives 9600. Alexmos overwrites the setting
    // with 115. Either way this must come before the port is opened, and it applies to ports left
    // closed too, whose users can ask `find_baudrate` for the rate.
    if (setup.flags & BAUD_IS_DEFAULT) {
        port.baud.set_default(setup.baud);
    } else if (setup.baud != 0) {
        port.baud.set(setup.baud);
    }
    if (!(setup.flags & LEFT_CLOSED)) {
        open_port(uart, map_baudrate(port.baud), setup);
    }
    // The table leaves this protocol's port closed; `QX::RC()` gets the driver instead.
    if (port.protocol == SerialProtocol_RCIN) {
        QX::RC().add_uart(&uart);
    }
    // Saves 9 in place of 12, so lookups for the current protocol find this port now and after a
    // restart.
    if (setup.protocol == SerialProtocol_RangefinderLegacy) {
        port.protocol.set_and_save(SerialProtocol_Rangefinder);
    }
}

int8_t QX_SerialManager::find_portnum(SerialProtocol protocol, uint8_t instance) const
{
    for (int8_t number = 0; number < NUM_PORTS; ++number) {
        // `&&` counts `instance` down on matching ports alone. With the default protocols,
        // instance 1 of MAVLink passes port 0 (1 becomes 0) and stops at port 1. Both sides are
        // folded, so asking for GPS2 also finds a port set to GPS.
        if (family_of(_ports[number].protocol.as<Protocol>()) == family_of(protocol) && instance-- == 0) {
            return number;
        }
    }
    return NO_PORT;
}

QX_HAL::UARTDriver* QX_SerialManager::find_serial(SerialProtocol protocol, uint8_t instance) const
{
    const int8_t number = find_portnum(protocol, instance);
    // Null also when the number is valid but the HAL has no driver for it.
    QX_HAL::UARTDriver* uart = number != NO_PORT ? hal.serial(number) : nullptr;
    if (uart != nullptr) {
        uart->set_options(static_cast<uint16_t>(_ports[number].options));
    }
    return uart;
}

bool QX_SerialManager::have_serial(SerialProtocol protocol, uint8_t instance) const
{
    // Looks at the settings alone, so it can be true where `find_serial` returns null.
    return find_portnum(protocol, instance) != NO_PORT;
}

uint32_t QX_SerialManager::find_baudrate(SerialProtocol protocol, uint8_t instance) const
{
    const int8_t number = find_portnum(protocol, instance);
    return number != NO_PORT ? map_baudrate(_ports[number].baud) : 0;
}

QX_HAL::UARTDriver* QX_SerialManager::get_serial_by_id(uint8_t port) const
{
    return port < NUM_PORTS ? hal.serial(port) : nullptr;
}

bool QX_SerialManager::get_mavlink_channel(SerialProtocol protocol, uint8_t instance, uint8_t& channel) const
{
    // Does not ask whether a port exists: with three links, instance 4 still gives channel 4.
    // `channel` is left untouched on failure.
    if (family_of(protocol) != SerialProtocol_MAVLink || instance >= MAVLINK_CHANNELS) {
        return false;
    }
    channel = instance;
    return true;
}

QX_SerialManager::SerialProtocol QX_SerialManager::get_mavlink_protocol(uint8_t channel) const
{
    const int8_t number = find_portnum(SerialProtocol_MAVLink, channel);
    return number != NO_PORT ? _ports[number].protocol.as<Protocol>() : SerialProtocol_None;
}

bool QX_SerialManager::should_forward_mavlink_telemetry(SerialProtocol protocol, uint8_t instance) const
{
    const int8_t number = find_portnum(protocol, instance);
    return number == NO_PORT || !_ports[number].options.bit(OPTION_BIT_NO_FORWARDING);
}

void QX_SerialManager::set_blocking_writes_all(bool blocking)
{
    for (uint8_t number = 0; number < NUM_PORTS; ++number) {
        if (QX_HAL::UARTDriver* uart = hal.serial(number)) {
            uart->set_blocking_writes(blocking);
        }
    }
}

bool QX_SerialManager::get_passthru(QX_HAL::UARTDriver*& port1, QX_HAL::UARTDriver*& port2, uint8_t& timeout_s,
                                    uint32_t& baud1, uint32_t& baud2) const
{
    const int8_t first = _passthru_port1;
    const int8_t second = _passthru_port2;
    // Both numbers must be 0 to 7; otherwise the outputs keep their old values.
    if (!is_port_number(first) || !is_port_number(second)) {
        return false;
    }
    port1 = hal.serial(first);
    port2 = hal.serial(second);
    baud1 = map_baudrate(_ports[first].baud);
    baud2 = map_baudrate(_ports[second].baud);
    // A negative setting becomes 0, no timeout, where a plain cast would turn -1 into 255.
    timeout_s = saturate_cast<uint8_t>(_passthru_timeout_s.get());
    return true;
}

void QX_SerialManager::disable_passthru()
{
    // Clearing one port is enough, as `get_passthru` needs both.
    _passthru_port2.set_and_notify(NO_PORT);
}

// Looks for a listed rate whose whole thousands equal the setting, then decides by size. 38 gives
// 38400 from the list; 256 is not listed and is at most 2000, so it gives 256000; 57600 exceeds
// 2000 and is taken as it is.
uint32_t QX_SerialManager::map_baudrate(int32_t setting)
{
    constexpr uint32_t FALLBACK_RATE = 57600;
    constexpr int32_t LARGEST_ABBREVIATION = 2000;
    // Each of these is abbreviated to its whole thousands.
    constexpr uint32_t UNEVEN_RATES[] = {1200,  2400,   4800,   9600,   19200,  38400,
                                         57600, 111100, 115200, 230400, 460800, 921600};

    if (setting <= 0) {
        return FALLBACK_RATE;
    }
    const auto number = static_cast<uint32_t>(setting);
    for (const uint32_t rate : UNEVEN_RATES) {
        // Integer division: 57600 / 1000 is 57. Without the list, 57 would become 57000.
        if (rate / 1000 == number) {
            return rate;
        }
    }
    // A full rate of 2000 or less cannot be written out: 1200 would mean 1200000, so 1200 bits per
    // second is set as 1.
    return setting > LARGEST_ABBREVIATION ? number : number * 1000;
}

QX_SerialManager& QX::serialmanager()
{
    // A manager must have been constructed first; the pointer is null until then.
    return *QX_SerialManager::get_singleton();
}
