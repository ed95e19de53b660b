#include "gcs/gcs_mavlink.h"

#include "core/serial_manager/serial_manager.h"
#include "gcs/log_records.h"
#include "gcs/routing.h"
#include "gcs/services.h"
#include "gcs/wire.h"
#include "logging/logger.h"
#include "mavlink/messages/global_position_int.h"
#include "mavlink/messages/named_value_float.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"

#include <algorithm>

namespace {

constexpr auto MAVLINK = QX_SerialManager::SerialProtocol_MAVLink;
constexpr uint32_t STATS_PERIOD_MS = 1000;

/// Bytes taken from the port between two looks at the clock.
constexpr uint32_t READ_CHUNK_LENGTH = 100;

} // namespace

GCS_MAVLINK::GCS_MAVLINK(GCS_MAVLINK_Parameters& parameters, QX_HAL::UARTDriver& port)
    : _port(port), _parts(new ChannelParts(*this, parameters))
{
}

GCS_MAVLINK::~GCS_MAVLINK()
{
    delete _parts;
}

bool GCS_MAVLINK::init(uint8_t instance)
{
    const QX_SerialManager& ports = QX::serialmanager();
    uint8_t number = 0;
    if (!ports.get_mavlink_channel(MAVLINK, instance, number) || number >= MAVLINK_COMM_NUM_BUFFERS) {
        return false;
    }
    _chan = static_cast<mavlink_channel_t>(number);
    if (!ports.should_forward_mavlink_telemetry(MAVLINK, instance)) {
        set_channel_private(_chan);
    }
    wake_radio(ports.find_baudrate(MAVLINK, instance));

    // Every ground station understands version 1. Only a link that must sign cannot wait to be spoken to in version 2.
    MavlinkWire& wire = mavlink_wire(_chan);
    wire.version = mavlink::Version::V1;
    if (port_speaks_mavlink2()) {
        load_signing_key();
    }
    wire.open(_port);
    return true;
}

// Also when a key comes while the vehicle runs, where the written reload leaves the version as it was: version 1 cannot
// carry a signature, so a link keyed before its station had spoken version 2 would go on sending all of its own frames
// unsigned, to a station that it hears only once that station signs.
// Channel 0 too, which would otherwise start in version 1 with a key as without: it sent all of its own frames unsigned
// until its station spoke, for seconds on the first link of tools/sim, which sends before it is spoken to.
void GCS_MAVLINK::load_signing_key() const
{
    gcs().services().signing.load_signing_key(_chan);
    if (signing_enabled() && port_speaks_mavlink2()) {
        mavlink_wire(_chan).version = mavlink::Version::V2;
    }
}

// A telemetry radio that is stuck in its boot loader starts its firmware when it hears this at the loader's rate.
void GCS_MAVLINK::wake_radio(uint32_t baud)
{
    constexpr uint32_t BOOT_LOADER_BAUD = 115200;
    constexpr int ATTEMPTS = 3;

    _port.begin(BOOT_LOADER_BAUD);
    const auto flow_control = _port.get_flow_control();
    _port.set_flow_control(QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    for (int i = 0; i < ATTEMPTS; i++) {
        hal.scheduler->delay(1);
        _port.write("0 ");
    }
    hal.scheduler->delay(1);
    _port.set_flow_control(flow_control);
    _port.begin(baud);
}

bool GCS_MAVLINK::port_speaks_mavlink2() const
{
    return QX::serialmanager().get_mavlink_protocol(_chan) == QX_SerialManager::SerialProtocol_MAVLink2;
}

bool GCS_MAVLINK::sending_mavlink1() const
{
    return mavlink_wire(_chan).version == mavlink::Version::V1;
}

bool GCS_MAVLINK::signing_enabled() const
{
    return mavlink_wire(_chan).signing != nullptr;
}

bool GCS_MAVLINK::is_active() const
{
    return (mavlink_routing().mavlink_active() & channel_bit(_chan)) != 0;
}

bool GCS_MAVLINK::is_streaming() const
{
    return _parts->scheduler.chan_is_streaming();
}

bool GCS_MAVLINK::is_private() const
{
    return mavlink_routing().is_private(_chan);
}

void GCS_MAVLINK::set_channel_private(mavlink_channel_t chan)
{
    mavlink_routing().mark_private(chan);
}

void GCS_MAVLINK::update_receive(uint32_t budget_us)
{
    receive_frames(budget_us);

    if (!is_private()) {
        _parts->time_sync.update();
    }
    const uint32_t now_ms = QX_HAL::millis();
    if ((is_active() || is_streaming()) && now_ms - _parts->stats_logged_ms > STATS_PERIOD_MS) {
        _parts->stats_logged_ms = now_ms;
        log_mavlink_stats();
    }
}

// The frame lives on the stack and the parser is consistent between frames, so a handler may re-enter this.
void GCS_MAVLINK::receive_frames(uint32_t budget_us)
{
    const uint32_t start_us = QX_HAL::micros();
    mavlink::Parser& parser = _parts->parser;
    uint32_t waiting = _port.available();
    mavlink_message_t message;

    do {
        if (parser.next(message, mavlink_wire(_chan).signing)) {
            _port.frame_received();
            hal.util->persistent_data.last_mavlink_msgid = static_cast<uint16_t>(message.msgid);
            packetReceived(message);
            hal.util->persistent_data.last_mavlink_msgid = 0;
            if (message.is_signed) {
                // A signer's time may have moved the signing clock on: it is saved before the vehicle signs beyond
                // what a restart would land on.
                gcs().services().signing.save_signing_timestamp(false);
            }
            continue;
        }
        uint8_t chunk[READ_CHUNK_LENGTH];
        const size_t count = _port.read(chunk, std::min(waiting, READ_CHUNK_LENGTH));
        if (count == 0) {
            return;
        }
        waiting -= count;
        parser.feed({chunk, count});
    } while (QX_HAL::micros() - start_us <= budget_us);
}

void GCS_MAVLINK::packetReceived(const mavlink_message_t& message)
{
    const bool from_radio = is_radio_report(message.msgid);
    if (!from_radio) {
        mavlink_routing().mark_active(_chan);
    }
    if (message.version == mavlink::Version::V2 && sending_mavlink1() && port_speaks_mavlink2()) {
        mavlink_wire(_chan).version = mavlink::Version::V2;
    }
    if (!mavlink_routing().check_and_forward(_chan, message)) {
        return;
    }
    if (message.msgid == mavlink_global_position_int_t::ID) {
        handle_mount_message(message); // the mount may be following this sender
    }
    if (!sysid_enforce() || from_radio || message.sysid == mavlink_system.sysid || message.sysid == sysid_my_gcs()) {
        handleMessage(message);
    }
}

void GCS_MAVLINK::log_mavlink_stats()
{
    using Record = LinkStatsRecord;
    const MavlinkWire& wire = mavlink_wire(_chan);
    const int flags = (signing_enabled() ? Record::SIGNING : 0) | (is_active() ? Record::ACTIVE : 0) |
                      (is_streaming() ? Record::STREAMING : 0) | (is_private() ? Record::PRIVATE : 0) |
                      (locked() ? Record::LOCKED : 0);
    log_write(Record{.time_us = QX_HAL::micros64(),
                     .channel = _chan,
                     .frames_sent = wire.frames_sent(),
                     .frames_received = _parts->parser.received_count(),
                     .frames_dropped = _parts->parser.dropped_count(),
                     .flags = static_cast<uint8_t>(flags),
                     .stream_slowdown_ms = _stream_slowdown_ms,
                     .out_of_space_count = wire.out_of_space_count});
}

void GCS_MAVLINK::update_send()
{
    QX_Logger* const logger = QX::logger();
    if (logger != nullptr && !hal.scheduler->in_delay_callback()) {
        logger->handle_log_send();
    }
    gcs().services().ftp.send_ftp_replies(*this);
    _parts->scheduler.send_due();
}

void GCS_MAVLINK::send_message(qx_message kind)
{
    _parts->scheduler.push(kind);
}

MAV_RESULT GCS_MAVLINK::set_message_interval(uint32_t mavlink_id, int32_t interval_us)
{
    return _parts->scheduler.set_message_interval(mavlink_id, interval_us);
}

bool GCS_MAVLINK::check_payload_space(size_t payload_length) const
{
    if (have_payload_space(_chan, payload_length)) {
        return true;
    }
    gcs_out_of_space_to_send_count(_chan);
    return false;
}

void GCS_MAVLINK::send_text(MAV_SEVERITY severity, const char* format, ...) const
{
    va_list arguments;
    va_start(arguments, format);
    gcs().send_textv(severity, format, arguments, channel_bit(_chan));
    va_end(arguments);
}

bool GCS_MAVLINK::send_named_float(const char* name, float value) const
{
    mavlink_named_value_float_t message{.time_boot_ms = QX_HAL::millis(), .value = value};
    mavlink::set_text(message.name, name);
    return send(message);
}
