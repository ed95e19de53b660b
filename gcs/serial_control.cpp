#include "gcs/serial_control.h"

#include "core/param/param.h"
#include "core/serial_manager/serial_manager.h"
#include "gcs/gcs.h"
#include "gcs/gcs_mavlink.h"
#include "gcs/wire.h"
#include "mavlink/enums/serial_control_dev.h"
#include "mavlink/enums/serial_control_flag.h"
#include "mavlink/messages/serial_control.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"
#include "sensors/positioning/gnss/gnss.h"

#include <algorithm>
#include <array>

namespace {

using Request = mavlink_serial_control_t;

constexpr uint32_t MAX_COUNT = std::tuple_size_v<decltype(Request::data)>;
constexpr uint8_t FIRST_GNSS_PORT = 3;
constexpr uint16_t WRITE_RETRY_MS = 5;

/// A blocking write gives up on a port that has taken nothing for this long.
constexpr uint32_t MAX_WRITE_STALL_MS = 100;

bool has_flag(const Request& request, SERIAL_CONTROL_FLAG flag)
{
    return (request.flags & flag) != 0;
}

bool is_gnss(uint8_t device)
{
    return device == SERIAL_CONTROL_DEV_GPS1 || device == SERIAL_CONTROL_DEV_GPS2;
}

/// Null for a device that does not exist. The platform has no shell.
QX_HAL::UARTDriver* find_port(uint8_t device)
{
    if (device == SERIAL_CONTROL_DEV_TELEM1 || device == SERIAL_CONTROL_DEV_TELEM2) {
        return mavlink_wire(device == SERIAL_CONTROL_DEV_TELEM1 ? MAVLINK_COMM_1 : MAVLINK_COMM_2).port();
    }
    if (is_gnss(device)) {
        return hal.serial(FIRST_GNSS_PORT + device - SERIAL_CONTROL_DEV_GPS1);
    }
    if (device >= SERIAL_CONTROL_SERIAL0 && device <= SERIAL_CONTROL_SERIAL9) {
        return QX::serialmanager().get_serial_by_id(device - SERIAL_CONTROL_SERIAL0);
    }
    return nullptr;
}

/// The GNSS receivers whose ports serial control has taken. Main thread.
std::array<bool, 2> gnss_lent_out{};

/// Takes the port from its usual user, or gives it back.
void set_exclusive(uint8_t device, const QX_HAL::UARTDriver& port, bool exclusive)
{
    if (is_gnss(device)) {
        QX::gps().lock_port(device - SERIAL_CONTROL_DEV_GPS1, exclusive);
        gnss_lent_out[device - SERIAL_CONTROL_DEV_GPS1] = exclusive;
        return;
    }
    for (const GCS_MAVLINK* const link : gcs().links()) {
        if (&link->get_uart() == &port) {
            mavlink_wire(link->get_chan()).lent_out = exclusive;
            return;
        }
    }
}

/// True for the port of a MAVLink channel that is not lent out.
bool carries_station(const QX_HAL::UARTDriver& port)
{
    return std::ranges::any_of(gcs().links(), [&](const GCS_MAVLINK* link) {
        return &link->get_uart() == &port && !mavlink_wire(link->get_chan()).lent_out;
    });
}

/// True for a port whose usual user has been told to leave it alone.
bool is_lent_out(const QX_HAL::UARTDriver& port)
{
    for (size_t receiver = 0; receiver < gnss_lent_out.size(); receiver++) {
        if (gnss_lent_out[receiver] && &port == hal.serial(static_cast<uint8_t>(FIRST_GNSS_PORT + receiver))) {
            return true;
        }
    }
    return std::ranges::any_of(gcs().links(), [&](const GCS_MAVLINK* link) {
        return &link->get_uart() == &port && mavlink_wire(link->get_chan()).lent_out;
    });
}

/// True for a port that the serial-port manager gives to a protocol: station links, GNSS, outputs and the like.
bool carries_protocol(const QX_HAL::UARTDriver& port)
{
    for (uint8_t number = 0; number < QX_SerialManager::NUM_PORTS; number++) {
        if (QX::serialmanager().get_serial_by_id(number) != &port) {
            continue;
        }
        char name[] = "SERIALn_PROTOCOL";
        name[6] = static_cast<char>('0' + number);
        constexpr float NONE = QX_SerialManager::SerialProtocol_None;
        float protocol = NONE;
        return QX_Param::get(name, protocol) && protocol != NONE;
    }
    return false;
}

void write_blocking(QX_HAL::UARTDriver& port, std::span<const uint8_t> data)
{
    uint32_t stalled_ms = 0;
    while (!data.empty() && stalled_ms < MAX_WRITE_STALL_MS) {
        const size_t room = std::min<size_t>(data.size(), port.txspace());
        const size_t written = room > 0 ? port.write(data.data(), room) : 0;
        if (written > 0) {
            data = data.subspan(written);
            stalled_ms = 0;
        } else {
            hal.scheduler->delay(WRITE_RETRY_MS);
            stalled_ms += WRITE_RETRY_MS;
        }
    }
}

/// Only what the port has room for now, so that the main loop never waits on the port.
void write_what_fits(QX_HAL::UARTDriver& port, std::span<const uint8_t> data)
{
    const size_t room = std::min<size_t>(data.size(), port.txspace());
    if (room > 0) {
        port.write(data.data(), room);
    }
}

void respond(const GCS_MAVLINK& link, QX_HAL::UARTDriver& port, const Request& request, bool may_wait)
{
    const bool blocking = has_flag(request, SERIAL_CONTROL_FLAG_BLOCKING);
    uint16_t timeout_ms = request.timeout;
    for (;;) {
        for (; may_wait && timeout_ms > 0 && port.available() < MAX_COUNT; timeout_ms--) {
            hal.scheduler->delay(1);
        }
        if ((port.available() == 0 && !blocking) || !link.check_payload_space(Request::LENGTH)) {
            return;
        }
        Request reply{.device = request.device,
                      .flags = SERIAL_CONTROL_FLAG_REPLY,
                      .timeout = timeout_ms,
                      .baudrate = request.baudrate};
        reply.count = static_cast<uint8_t>(port.read(reply.data.data(), MAX_COUNT));
        link.send(reply);

        if (reply.count == 0 || !has_flag(request, SERIAL_CONTROL_FLAG_MULTI)) {
            return;
        }
        if (blocking && may_wait) {
            hal.scheduler->delay(1);
        }
    }
}

} // namespace

void handle_serial_control(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    const auto request = mavlink::decode<Request>(message);
    QX_HAL::UARTDriver* const port = find_port(request.device);
    if (port == nullptr || has_flag(request, SERIAL_CONTROL_FLAG_REPLY) || request.count > MAX_COUNT) {
        return;
    }

    // A locked channel is not read, so one that locked itself could never be unlocked.
    const bool exclusive = has_flag(request, SERIAL_CONTROL_FLAG_EXCLUSIVE);
    if (exclusive && port == &link.get_uart()) {
        return;
    }
    // During a dive a station's link is not taken, re-clocked or written into: that station would be cut off. Nor is
    // any other port with a protocol, such as the outputs or the GNSS, unless it was lent out before the dive.
    if (hal.util->get_soft_armed() && (carries_station(*port) || (carries_protocol(*port) && !is_lent_out(*port)))) {
        return;
    }
    set_exclusive(request.device, *port, exclusive);
    if (exclusive) {
        port->set_flow_control(QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    }
    if (request.baudrate != 0) {
        port->begin(request.baudrate);
    }

    // While armed the main loop must not stand still for the port: the thrusters would go unsteered, and the lock-up
    // failsafe would disarm. A blocking write then takes only what fits, and the station is given what has arrived.
    const bool may_wait = !hal.util->get_soft_armed();
    const auto data = std::span(request.data).first(request.count);
    if (has_flag(request, SERIAL_CONTROL_FLAG_BLOCKING) && may_wait) {
        write_blocking(*port, data);
    } else if (has_flag(request, SERIAL_CONTROL_FLAG_BLOCKING)) {
        write_what_fits(*port, data);
    } else if (request.count > 0) {
        port->write(request.data.data(), request.count);
    }
    if (has_flag(request, SERIAL_CONTROL_FLAG_RESPOND)) {
        respond(link, *port, request, may_wait);
    }
}
