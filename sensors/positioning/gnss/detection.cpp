// Finding a driver for a receiver that has none: stepping through the baud rates, and asking it to speak binary.

#include "sensors/positioning/gnss/gnss.h"

#include <algorithm>

#include "platform/hal/system.h"
#include "sensors/positioning/gnss/drivers/gsof.h"
#include "sensors/positioning/gnss/drivers/message_fed.h"
#include "sensors/positioning/gnss/drivers/nova.h"
#include "sensors/positioning/gnss/drivers/sbf.h"
#include "sensors/positioning/gnss/probes.h"

namespace {

constexpr std::array<uint32_t, 8> BAUD_RATES = {9600, 115200, 4800, 19200, 38400, 57600, 230400, 460800};
constexpr uint32_t BAUD_DWELL_MS = 1200;

// These three are sent with their terminating zero. Each first asks a u-blox receiver for NAV-SOL, so that the probe
// has something to hear, and then moves it to its working rate.
constexpr char GENERAL_BLOB[] = "\xB5\x62\x06\x01\x03\x00\x01\x06\x01\x12\x4F"
                                "$PUBX,41,1,0023,0001,230400,0*1E\r\n"
                                "$PGCMD,16,0,0,0,0,0*6A\r\n"
                                "$PSRF100,0,38400,8,1,0*3C\r\n";
constexpr char MOVING_BASELINE_BLOB[] = "\xB5\x62\x06\x01\x03\x00\x01\x06\x01\x12\x4F"
                                        "$PUBX,41,1,0023,0001,460800,0*11\r\n";
constexpr char UBLOX_115200_BLOB[] = "\xB5\x62\x06\x01\x03\x00\x01\x06\x01\x12\x4F"
                                     "$PUBX,41,1,0023,0001,115200,0*1C\r\n";

constexpr std::string_view HEADING_NMEA_BLOB = "$JATT,NMEAHE,0\r\n"
                                               "$JASC,GPGGA,5\r\n"
                                               "$JASC,GPRMC,5\r\n"
                                               "$JASC,GPVTG,5\r\n"
                                               "$JASC,GPHDT,5\r\n"
                                               "$JMODE,SBASR,YES\r\n";

std::span<const char> startup_blob(QX_GPS::GPS_Type type, const GPS_Settings& settings)
{
    using enum GPS_Settings::DriverOption;
    const bool is_paired = type == QX_GPS::GPS_TYPE_UBLOX_MB_BASE || type == QX_GPS::GPS_TYPE_UBLOX_MB_ROVER;

    if (type == QX_GPS::GPS_TYPE_NMEA_JCMD) {
        return HEADING_NMEA_BLOB;
    }
    if (is_paired && !settings.has(UBLOX_DIRECT_LINK)) {
        return MOVING_BASELINE_BLOB;
    }
    if (type == QX_GPS::GPS_TYPE_UBLOX && settings.has(UBLOX_115200)) {
        return UBLOX_115200_BLOB;
    }
    return GENERAL_BLOB;
}

} // namespace

void QX_GPS::detect_instance(uint8_t receiver)
{
    mark_absent(receiver);
    QX_GPS_Backend* found = create_message_fed_driver(receiver);
    _receivers[receiver].auto_detected_baud = found == nullptr;
    if (found == nullptr) {
        found = detect_on_port(receiver);
    }
    if (found == nullptr) {
        return;
    }

    _receivers[receiver].driver.reset(found);
    _state[receiver].status = NO_FIX;
    _timing[receiver].last_message_time_ms = QX_HAL::millis();
    _timing[receiver].delta_time_ms = TIMEOUT_MS;
    found->broadcast_gps_type();
}

QX_GPS_Backend* QX_GPS::create_message_fed_driver(uint8_t receiver)
{
    switch (get_type(receiver)) {
    case GPS_TYPE_MAV:
        return new QX_GPS_MAV(*this, _state[receiver]);
    case GPS_TYPE_MSP:
        return new QX_GPS_MSP(*this, _state[receiver]);
    case GPS_TYPE_EXTERNAL_AHRS:
        return new QX_GPS_ExternalAHRS(*this, _state[receiver]);
    default:
        return nullptr;
    }
}

QX_GPS_Backend* QX_GPS::create_unprobed_driver(uint8_t receiver)
{
    switch (get_type(receiver)) {
    case GPS_TYPE_SBF:
        return new QX_GPS_SBF(*this, _state[receiver], _receivers[receiver].port);
    case GPS_TYPE_GSOF:
        return new QX_GPS_GSOF(*this, _state[receiver], _receivers[receiver].port);
    case GPS_TYPE_NOVA:
        return new QX_GPS_NOVA(*this, _state[receiver], _receivers[receiver].port);
    default:
        return nullptr;
    }
}

QX_GPS_Backend* QX_GPS::detect_on_port(uint8_t receiver)
{
    Receiver& slot = _receivers[receiver];
    if (get_type(receiver) == GPS_TYPE_NODRIVER || slot.port == nullptr || !slot.probes) {
        return nullptr;
    }

    // Opening the port empties its buffers, so it comes before a driver that writes as it is created.
    const bool baud_changed = step_baud_rate(receiver);
    if (QX_GPS_Backend* const unprobed = create_unprobed_driver(receiver)) {
        return unprobed;
    }
    if (baud_changed && _settings.auto_config == 1) {
        slot.blob = startup_blob(get_type(receiver), _settings);
    }
    if (send_blob_update(receiver)) {
        return nullptr;
    }

    for (uint32_t left = slot.port->available(); left > 0; left--) {
        const auto byte = uint8_t(slot.port->read());
        if (auto* const found =
                slot.probes->offer(byte, BAUD_RATES[slot.baud_index], *this, _state[receiver], slot.port)) {
            return found;
        }
    }
    return nullptr;
}

/// Moves on to the next rate once the current one has had its time, and is then true.
bool QX_GPS::step_baud_rate(uint8_t receiver)
{
    Receiver& slot = _receivers[receiver];
    const uint32_t now_ms = QX_HAL::millis();
    if (now_ms - slot.last_baud_change_ms <= BAUD_DWELL_MS) {
        return false;
    }
    slot.last_baud_change_ms = now_ms;
    slot.baud_index = (slot.baud_index + 1) % BAUD_RATES.size();
    slot.port->begin(BAUD_RATES[slot.baud_index]);
    slot.port->set_flow_control(QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    return true;
}

std::optional<uint32_t> QX_GPS::detected_baud(uint8_t receiver) const
{
    const Receiver& slot = _receivers[receiver];
    return slot.auto_detected_baud ? std::optional(BAUD_RATES[slot.baud_index]) : std::nullopt;
}

void QX_GPS::send_blob_start(uint8_t receiver, std::span<const char> blob)
{
    _receivers[receiver].blob = blob;
}

/// Writes as much of the blob as the port has room for. True while more is waiting to go.
bool QX_GPS::send_blob_update(uint8_t receiver)
{
    Receiver& slot = _receivers[receiver];
    if (_settings.auto_config != 1 || slot.port == nullptr || slot.blob.empty()) {
        return false;
    }
    const size_t room = std::min<size_t>(slot.blob.size(), slot.port->txspace());
    slot.blob = slot.blob.subspan(slot.port->write(reinterpret_cast<const uint8_t*>(slot.blob.data()), room));
    return !slot.blob.empty();
}
