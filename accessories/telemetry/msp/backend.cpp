#include "accessories/telemetry/msp/backend.h"

#include "accessories/notify/flags.h"
#include "accessories/osd/osd.h"
#include "accessories/telemetry/msp/msp.h"
#include "accessories/telemetry/msp/replies.h"
#include "accessories/telemetry/msp/sensors.h"
#include "accessories/telemetry/readings.h"
#include "platform/hal/uart_driver.h"

#include <algorithm>

using namespace MSP;

namespace {

enum Command : uint16_t {
    NOTHING = 0,
    API_VERSION = 1,
    FC_VARIANT = 2,
    FC_VERSION = 3,
    BOARD_INFO = 4,
    BUILD_INFO = 5,
    NAME = 10,
    OSD_CONFIG = 84,
    STATUS = 101,
    RC = 105,
    RAW_GPS = 106,
    COMP_GPS = 107,
    ATTITUDE = 108,
    ALTITUDE = 109,
    ANALOG = 110,
    BATTERY_STATE = 130,
    STATUS_EX = 150,
    UID = 160,
    RTC = 247,
};

struct Push {
    Command command = NOTHING;
    uint16_t period_ms = 0;
};

/// The idle slot leaves the peer time to digest.
constexpr Push PUSH_SCHEDULE[] = {
    {NOTHING, 50},   {NAME, 200},     {STATUS, 500}, {OSD_CONFIG, 200},    {RAW_GPS, 250}, {COMP_GPS, 250},
    {ATTITUDE, 200}, {ALTITUDE, 250}, {ANALOG, 250}, {BATTERY_STATE, 500}, {RTC, 1000},
};

constexpr uint32_t MAX_BYTES_PER_PASS = 1024;
constexpr size_t MAX_REPLY_SIZE = 512;

/// The display's own warnings that are switched on: bits 3 and 9.
constexpr uint32_t ENABLED_WARNINGS = 0x208;

bool is_in_failsafe()
{
    const NotifyFlags& flags = QX_Notify::flags;
    return flags.battery_failsafe || flags.gcs_failsafe || flags.radio_failsafe || flags.ekf_bad;
}

} // namespace

bool QX_MSP_Telem_Backend::init()
{
    _manager.enable_warnings(ENABLED_WARNINGS);
    return QX_RCTelemetry::init();
}

void QX_MSP_Telem_Backend::setup_wfq_scheduler()
{
    for (const Push& push : PUSH_SCHEDULE) {
        append_wfq_entry(push.period_ms, push.period_ms);
    }
}

void QX_MSP_Telem_Backend::process_outgoing_data()
{
    if (is_scheduler_enabled()) {
        run_wfq_scheduler(true);
    }
}

void QX_MSP_Telem_Backend::process_packet(uint8_t index)
{
    if (const Command command = PUSH_SCHEDULE[index].command; command != NOTHING) {
        send_reply(command, false);
    }
}

void QX_MSP_Telem_Backend::process_incoming_data()
{
    for (uint32_t count = std::min(_port.uart->available(), MAX_BYTES_PER_PASS); count > 0; count--) {
        msp_parse_received_data(&_port, uint8_t(_port.uart->read()));
        if (_port.state == ParserState::REQUEST_READY) {
            handle_request();
            _port.state = ParserState::WAIT_DOLLAR;
        }
    }
}

void QX_MSP_Telem_Backend::handle_request()
{
    if (is_sensor_message(_port.command)) {
        handle_sensor_message(_port.command, _port.payload());
    } else if ((_port.flags & msp_port_s::FLAG_NO_REPLY) == 0) {
        send_reply(_port.command, true);
    }
}

void QX_MSP_Telem_Backend::send_reply(uint16_t command, bool even_if_empty)
{
    uint8_t bytes[MAX_REPLY_SIZE];
    msp_packet_s reply{.payload = {bytes, bytes + sizeof bytes}, .command = command};
    reply.result = msp_process_out_command(command, &reply.payload);
    sbuf_switch_to_reader(&reply.payload, bytes);
    if (even_if_empty || sbuf_bytes_remaining(&reply.payload) > 0) {
        msp_serial_encode(&_port, &reply, _port.version);
    }
}

MSPCommandResult QX_MSP_Telem_Backend::msp_process_out_command(uint16_t command, sbuf_s* reply) const
{
    switch (command) {
    case API_VERSION:
        return msp_process_out_api_version(reply);
    case FC_VARIANT:
        return msp_process_out_fc_variant(reply, fc_variant());
    case FC_VERSION:
        return msp_process_out_fc_version(reply);
    case BOARD_INFO:
        return msp_process_out_board_info(reply);
    case BUILD_INFO:
        return msp_process_out_build_info(reply);
    case NAME:
        return msp_process_out_name(reply, _manager);
    case OSD_CONFIG:
        return msp_process_out_osd_config(reply, _manager, _hidden_items);
    case STATUS:
    case STATUS_EX:
        return msp_process_out_status(reply, get_osd_flight_mode_bitmask());
    case RC:
        return MSP_RESULT_ERROR; // it needs a map of the sticks' roles, and this vehicle has none
    case RAW_GPS:
        return msp_process_out_raw_gps(reply);
    case COMP_GPS:
        return msp_process_out_comp_gps(reply);
    case ATTITUDE:
        return msp_process_out_attitude(reply);
    case ALTITUDE:
        return msp_process_out_altitude(reply);
    case ANALOG:
        return msp_process_out_analog(reply);
    case BATTERY_STATE:
        return msp_process_out_battery_state(reply, _manager);
    case UID:
        return msp_process_out_uid(reply);
    case RTC:
        return msp_process_out_rtc(reply);
    default:
        return MSP_RESULT_ACK;
    }
}

void QX_MSP_Telem_Backend::set_hidden(Item item, bool hidden)
{
    const uint64_t bit = uint64_t{1} << uint8_t(item);
    _hidden_items = hidden ? _hidden_items | bit : _hidden_items & ~bit;
}

void QX_MSP_Telem_Backend::hide_osd_items()
{
    const QX_OSD* const osd = QX::osd();
    if (osd == nullptr) {
        return;
    }
    _hidden_items = 0;
    if (!_manager.is_blink_on()) {
        return;
    }
    const bool home_is_set = telemetry::position().home_is_set;
    set_hidden(Item::SATELLITES, telemetry::gnss_fix().status < GPS_OK_FIX_2D);
    set_hidden(Item::HOME_DIRECTION, !home_is_set);
    set_hidden(Item::HOME_DISTANCE, !home_is_set);
    set_hidden(Item::SPEED, osd->settings.shows_airspeed && !telemetry::airspeed_estimate_ms());
    set_hidden(Item::NAME, _manager.has_mode_just_changed());
    set_hidden(Item::BATTERY_VOLTAGE, QX_Notify::flags.battery_failsafe);
    set_hidden(Item::CELL_VOLTAGE, QX_Notify::flags.battery_failsafe);
    set_hidden(Item::CLOCK, !telemetry::utc());
}

void QX_MSP_Telem_DJI::init_uart()
{
    _port.uart->set_flow_control(QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    _port.uart->begin(115200, 128, 256);
}

void QX_MSP_Telem_DJI::hide_osd_items()
{
    // The goggles know none of this vehicle's modes, so their mode item serves only to show a failsafe.
    QX_MSP_Telem_Backend::hide_osd_items();
    set_hidden(Item::FLIGHT_MODE, !(_manager.is_blink_on() && is_in_failsafe()));
}

bool QX_MSP_Telem_DJI::is_scheduler_enabled() const
{
    return _manager.check_option(QX_MSP::OPTION_PUSH_TELEMETRY);
}

uint32_t QX_MSP_Telem_DJI::get_osd_flight_mode_bitmask() const
{
    constexpr uint32_t ARMED = 1 << 0;
    constexpr uint32_t FAILSAFE = 1 << 4;
    return (QX_Notify::flags.armed ? ARMED : 0) | (is_in_failsafe() ? FAILSAFE : 0);
}

void QX_MSP_Telem_Generic::init_uart()
{
    _port.uart->begin(0);
}
