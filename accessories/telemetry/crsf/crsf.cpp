#include "accessories/telemetry/crsf/crsf.h"

#include "accessories/telemetry/crsf/payloads.h"
#include "accessories/telemetry/frsky/frsky.h"
#include "accessories/telemetry/frsky/passthrough.h"
#include "accessories/telemetry/rc_protocol.h"
#include "accessories/videotx/videotx.h"
#include "core/bytes/byte_writer.h"
#include "core/math/crc.h"
#include "core/serial_manager/serial_manager.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"
#include "vehicle/rc/rc.h"

#include <cstdlib>
#include <initializer_list>
#include <utility>

using FrameType = QX_CRSF_Telem::FrameType;

namespace {

constexpr uint8_t MAX_PING_ATTEMPTS = 51;
constexpr uint32_t BURST_TIMEOUT_MS = 5000;
constexpr uint32_t MIN_RF_REPORT_PERIOD_MS = 5000;
constexpr int RATE_CHANGE_WORTH_REPORTING_HZ = 25;

/// The first byte of a custom frame.
enum CustomKind : uint8_t { ONE_WORD = 0xF0, TEXT = 0xF1, SEVERAL_WORDS = 0xF2 };

HAL_Semaphore creation_semaphore;
QX_CRSF_Telem* singleton = nullptr; ///< under the semaphore

bool has_rc_option(RC_Channels::Option option)
{
    const RC_Channels* const channels = RC_Channels::get_singleton();
    return channels != nullptr && channels->option_is_enabled(option);
}

bool wants_custom_telemetry()
{
    return has_rc_option(RC_Channels::Option::CRSF_CUSTOM_TELEMETRY);
}

/// The next of the powers that the transmitters offer.
int16_t rounded_up_power_mw(int16_t power_mw)
{
    for (const int16_t offered_mw : std::initializer_list<int16_t>{25, 100, 200, 400, 500}) {
        if (power_mw <= offered_mw) {
            return offered_mw;
        }
    }
    return 800;
}

} // namespace

QX_CRSF_Telem* QX::crsf_telem()
{
    WITH_SEMAPHORE(creation_semaphore);
    if (singleton == nullptr && !hal.util->get_soft_armed()) {
        singleton = new QX_CRSF_Telem;
        if (singleton != nullptr) {
            singleton->init();
        }
    }
    return singleton;
}

bool QX_CRSF_Telem::init()
{
    const QX_SerialManager* const ports = QX_SerialManager::get_singleton();
    return ports != nullptr &&
           (ports->have_serial(QX_SerialManager::SerialProtocol_RCIN, 0) ||
            ports->have_serial(QX_SerialManager::SerialProtocol_CRSF, 0)) &&
           QX_RCTelemetry::init();
}

void QX_CRSF_Telem::queue_message(MAV_SEVERITY severity, const char* text)
{
    if (wants_custom_telemetry()) {
        QX_RCTelemetry::queue_message(severity, text);
    }
}

std::optional<QX_CRSF_Telem::Frame> QX_CRSF_Telem::take_frame()
{
    return std::exchange(_frame, std::nullopt);
}

void QX_CRSF_Telem::setup_wfq_scheduler()
{
    append_wfq_entry(50, 100);   // heartbeat
    append_wfq_entry(5, 20);     // parameters
    append_wfq_entry(50, 120);   // attitude
    append_wfq_entry(200, 1000); // transmitter command
    append_wfq_entry(1300, 500); // battery
    append_wfq_entry(550, 280);  // GNSS
    append_wfq_entry(550, 500);  // flight mode
    append_wfq_entry(5000, 100); // passthrough
    append_wfq_entry(5000, 500); // status text
}

bool QX_CRSF_Telem::is_packet_ready(uint8_t index, bool no_text)
{
    process_rf_mode_changes();
    switch (index) {
    case PARAMETERS:
        if (!_receiver && !_request) {
            ping_receiver();
        }
        return _request.has_value();
    case VTX_COMMAND:
        return _follow_up_command || QX::vtx().have_params_changed() || QX::vtx().update_options();
    case PASSTHROUGH:
        return wants_custom_telemetry();
    case STATUS_TEXT:
        return wants_custom_telemetry() && !no_text;
    default:
        return _telemetry_enabled;
    }
}

void QX_CRSF_Telem::ping_receiver()
{
    if (_ping_attempts++ < MAX_PING_ATTEMPTS) {
        _request = {FrameType::PING, crsf::RECEIVER_ADDRESS};
        send_text(MAV_SEVERITY_DEBUG, "CRSF: requesting RX device info");
    } else {
        _receiver = Receiver();
        send_text(MAV_SEVERITY_DEBUG, "CRSF: RX device ping failed");
    }
}

void QX_CRSF_Telem::adjust_packet_weight(bool /*no_text*/)
{
    if (!_custom_telemetry_started && wants_custom_telemetry() && _receiver &&
        QX::frsky_passthrough_telem() != nullptr) {
        start_custom_telemetry();
    }
    const uint32_t now_ms = QX_HAL::millis();
    if (_in_parameter_burst) {
        if (now_ms - _last_request_ms >= BURST_TIMEOUT_MS) {
            set_parameter_burst(false);
        }
    } else if (_request && _request->type != FrameType::DEVICE_INFO && !hal.util->get_soft_armed()) {
        _last_request_ms = now_ms;
        set_parameter_burst(true);
    }
}

/// The passthrough words now carry most of the state, and what this link has frames for is left out of them.
void QX_CRSF_Telem::start_custom_telemetry()
{
    using Passthrough = QX_Frsky_SPort_Passthrough;
    Passthrough& passthrough = *QX::frsky_passthrough_telem();
    passthrough.set_entry_min_period(Passthrough::ATTITUDE, 350);
    for (const uint8_t word : {Passthrough::TEXT, Passthrough::FIRST_COORDINATE, Passthrough::SECOND_COORDINATE}) {
        passthrough.set_entry_enabled(word, false);
    }
    set_entry(BATTERY, 1000, 1000);
    set_entry(ATTITUDE, 1000, 1000);
    set_entry(FLIGHT_MODE, 1200, 2000);
    set_entry(HEARTBEAT, 2000, 5000);
    _rf_mode = find_rf_mode();
    apply_rf_mode_weights();
    _custom_telemetry_started = true;
    send_text(MAV_SEVERITY_DEBUG, "CRSF: custom telem init done, fw %d.%02d", _receiver->major, _receiver->minor);
}

/// While the radio loads its menu, the link is left to the parameters.
void QX_CRSF_Telem::set_parameter_burst(bool on)
{
    _in_parameter_burst = on;
    for (const Slot slot : {ATTITUDE, BATTERY, GNSS, FLIGHT_MODE, PASSTHROUGH, STATUS_TEXT}) {
        set_entry_enabled(slot, !on);
    }
    if (on) {
        set_entry(HEARTBEAT, 50, 200);
    } else {
        set_entry(HEARTBEAT, 2000, 5000);
        apply_rf_mode_weights();
    }
}

uint8_t QX_CRSF_Telem::find_rf_mode() const
{
    constexpr uint16_t SURELY_SLOW_BELOW_HZ = 40;
    constexpr uint16_t SURELY_FAST_ABOVE_HZ = 120;

    const Receiver receiver = _receiver.value_or(Receiver());
    if (QX::crsf() == nullptr) {
        return NO_RECEIVER;
    }
    if (receiver.reports_rf_mode) {
        return QX::crsf()->get_rf_mode();
    }
    if (receiver.is_always_fast) {
        return ALWAYS_FAST;
    }
    if (packet_rate_hz() < SURELY_SLOW_BELOW_HZ) {
        return SLOW;
    }
    // A middling rate is the slow mode of a link that has been faster, and otherwise the best that it can do.
    return packet_rate_hz() <= SURELY_FAST_ABOVE_HZ && peak_packet_rate_hz() >= SURELY_FAST_ABOVE_HZ ? SLOW : FAST;
}

void QX_CRSF_Telem::process_rf_mode_changes()
{
    const QX_HAL::UARTDriver* const port = QX::crsf() != nullptr ? QX::crsf()->get_port() : nullptr;
    if (port == nullptr) {
        return;
    }
    if (!std::exchange(_port_checked, true) && !port->is_dma_enabled()) {
        send_text(MAV_SEVERITY_WARNING, "CRSF: running on non-DMA serial port");
    }
    const uint32_t now_ms = QX_HAL::millis();
    const uint8_t mode = find_rf_mode();
    const bool rate_moved = std::abs(packet_rate_hz() - _reported_rate_hz) > RATE_CHANGE_WORTH_REPORTING_HZ;
    if (now_ms - _last_rf_report_ms < MIN_RF_REPORT_PERIOD_MS || (mode == _rf_mode && !rate_moved)) {
        return;
    }
    _rf_mode = mode;
    _reported_rate_hz = packet_rate_hz();
    _last_rf_report_ms = now_ms;
    if (!has_rc_option(RC_Channels::Option::SUPPRESS_CRSF_MESSAGE)) {
        send_text(MAV_SEVERITY_INFO, "CRSF: RF mode %d, rate is %dHz", _rf_mode, _reported_rate_hz);
    }
    if (!_in_parameter_burst) {
        apply_rf_mode_weights();
    }
}

void QX_CRSF_Telem::apply_rf_mode_weights()
{
    if (is_link_fast()) {
        set_entry(GNSS, 550, 500);
        set_entry(PASSTHROUGH, 100, 100);
        set_entry(STATUS_TEXT, 200, 750);
    } else {
        set_entry(GNSS, 550, 1000);
        set_entry(PASSTHROUGH, 500, 3000);
        set_entry(STATUS_TEXT, 600, 2000);
    }
}

void QX_CRSF_Telem::process_packet(uint8_t index)
{
    Frame frame;
    ByteWriter out(frame.bytes);
    if (const std::optional<FrameType> type = build_frame(Slot(index), out)) {
        frame.type = *type;
        frame.size = uint8_t(out.size());
        _frame = frame;
    }
}

std::optional<FrameType> QX_CRSF_Telem::build_frame(Slot slot, ByteWriter& out)
{
    switch (slot) {
    case HEARTBEAT:
        out.u8(crsf::OWN_ADDRESS);
        return FrameType::HEARTBEAT;
    case PARAMETERS:
        return serve_request(out);
    case ATTITUDE:
        crsf::write_attitude(out);
        return FrameType::ATTITUDE;
    case VTX_COMMAND:
        return write_vtx_command(out);
    case BATTERY:
        crsf::write_battery(out);
        return FrameType::BATTERY;
    case GNSS:
        crsf::write_gnss(out);
        return FrameType::GNSS;
    case FLIGHT_MODE:
        return crsf::write_flight_mode(out) ? std::optional(FrameType::FLIGHT_MODE) : std::nullopt;
    case PASSTHROUGH:
        return write_passthrough(out);
    case STATUS_TEXT:
        return write_status_text(out);
    }
    return std::nullopt;
}

std::optional<FrameType> QX_CRSF_Telem::serve_request(ByteWriter& out)
{
    const Request request = *std::exchange(_request, std::nullopt);
    _last_request_ms = QX_HAL::millis();
    out.u8(request.peer);
    out.u8(crsf::OWN_ADDRESS);
    if (request.type == FrameType::PARAMETER_READ) {
        const bool exists = crsf::write_parameter_entry(out, request.parameter, request.chunk);
        return exists ? std::optional(FrameType::PARAMETER_ENTRY) : std::nullopt;
    }
    if (request.type == FrameType::DEVICE_INFO) {
        crsf::write_device_info(out);
    }
    return request.type;
}

FrameType QX_CRSF_Telem::custom_frame_type() const
{
    const bool is_4_06_or_later =
        _receiver && (_receiver->major > 4 || (_receiver->major == 4 && _receiver->minor >= 6));
    return is_4_06_or_later ? FrameType::CUSTOM : FrameType::CUSTOM_LEGACY;
}

/// A slow link has few slots, so each carries as many words as fit.
std::optional<FrameType> QX_CRSF_Telem::write_passthrough(ByteWriter& out) const
{
    std::array<sport_packet_t, 9> all_words{};
    const auto words = std::span(all_words).first(is_link_fast() ? 1 : all_words.size());
    uint8_t count = 0;
    if (!QX_Frsky_Telem::get_telem_data(words.data(), count, uint8_t(words.size()))) {
        return std::nullopt;
    }
    if (is_link_fast()) {
        out.u8(ONE_WORD);
    } else {
        out.u8(SEVERAL_WORDS);
        out.u8(count);
    }
    for (const sport_packet_t& word : words) {
        out.u16_le(word.appid);
        out.u32_le(word.data);
    }
    return custom_frame_type();
}

/// A slow link carries only warnings and worse.
std::optional<FrameType> QX_CRSF_Telem::write_status_text(ByteWriter& out)
{
    for (; const Text* const text = current_text(); release_text()) {
        if (is_link_fast() || text->severity <= MAV_SEVERITY_WARNING) {
            out.u8(TEXT);
            out.u8(uint8_t(text->severity));
            out.text(text->characters.data(), Text::MAX_LENGTH - 1);
            out.u8(0);
            release_text();
            return custom_frame_type();
        }
    }
    return std::nullopt;
}

std::optional<QX_CRSF_Telem::VtxCommand> QX_CRSF_Telem::next_vtx_command()
{
    QX_VideoTX& vtx = QX::vtx();
    if (vtx.update_options()) {
        return VtxCommand::PIT_MODE;
    }
    if (_follow_up_command) {
        return std::exchange(_follow_up_command, std::nullopt);
    }
    if (vtx.has_tuning_changed()) {
        vtx.reconcile_tuning();
        _follow_up_command = VtxCommand::FREQUENCY;
        return VtxCommand::CHANNEL;
    }
    if (vtx.has_power_changed()) {
        vtx.set_configured_power_mw(rounded_up_power_mw(vtx.get_configured_power_mw()));
        _follow_up_command = VtxCommand::POWER_DBM;
        return VtxCommand::POWER_LEVEL;
    }
    return std::nullopt;
}

std::optional<FrameType> QX_CRSF_Telem::write_vtx_command(ByteWriter& out)
{
    constexpr uint8_t VTX_REALM = 0x08;
    constexpr uint8_t COMMAND_POLYNOMIAL = 0xBA;

    const QX_VideoTX& vtx = QX::vtx();
    const std::optional<VtxCommand> command = next_vtx_command();
    const std::optional<QX_VideoTX::Channel> channel = vtx.get_configured_channel();
    if (!command || (*command == VtxCommand::CHANNEL && !channel)) {
        return std::nullopt;
    }
    out.u8(crsf::VTX_ADDRESS);
    out.u8(crsf::OWN_ADDRESS);
    out.u8(VTX_REALM);
    out.u8(uint8_t(*command));
    switch (*command) {
    case VtxCommand::CHANNEL:
        out.u8(channel->index());
        break;
    case VtxCommand::FREQUENCY:
        out.u16_be(vtx.get_configured_frequency_mhz());
        break;
    case VtxCommand::POWER_LEVEL:
        out.u8(vtx.get_configured_power_level());
        break;
    case VtxCommand::PIT_MODE:
        out.u8(vtx.has_option(QX_VideoTX::PIT_MODE));
        break;
    case VtxCommand::POWER_DBM:
        out.u8(vtx.get_configured_power_dbm());
        break;
    }
    uint8_t crc = crc8_dvb(0, uint8_t(FrameType::COMMAND), COMMAND_POLYNOMIAL);
    for (const uint8_t byte : out.written()) {
        crc = crc8_dvb(crc, byte, COMMAND_POLYNOMIAL);
    }
    out.u8(crc);
    return FrameType::COMMAND;
}
