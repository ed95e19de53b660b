/*
 * Keeps a video transmitter in step with the configured settings by exchanging frames over a
 * single serial wire. After init a thread of its own runs loop, which sends one queued request,
 * waits for the answer, and plans new requests once the queue is empty. A settings response fixes
 * the version, and with it how power is coded, and whether tuning goes by channel or frequency. A
 * change is followed by a fresh reading of the settings, and answers are written to the shared
 * QX_VideoTX. When answers stay out, the baud rate is varied until one arrives.
 */
#include "accessories/videotx/smart_audio.h"

#include "accessories/videotx/videotx.h"
#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "core/math/crc.h"
#include "core/serial_manager/serial_manager.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"

#include <algorithm>
#include <utility>

namespace {

constexpr uint8_t SYNC[] = {0xAA, 0x55};
constexpr uint8_t HEADER_SIZE = 4; ///< sync, command and length

/// The settings response tells the protocol's version by its command byte.
constexpr uint8_t SETTINGS_V2 = 9;
constexpr uint8_t SETTINGS_V2_1 = 17;

/// Version 1 gives the power levels as codes for its amplifier.
constexpr std::array<uint8_t, 4> V1_POWER_CODES = {7, 16, 25, 40};

constexpr uint16_t LINE_OPTIONS_KEPT = 0xFFAA;
// The kept mask clears bits 0, 2, 4 and 6 and this value sets 2, 4 and 6 again, so bit 0 ends up
// clear.
constexpr uint16_t LINE_OPTIONS_SINGLE_WIRE = 0x54;

constexpr uint16_t IDLE_MS = 100;
// Covers the longest transmission: seven bytes and a leading zero, at 11 bits each, take about 19
// ms at 4560 baud.
constexpr uint16_t SENDING_MS = 20;
constexpr uint16_t READ_INTERVAL_MS = 10;
constexpr uint32_t RESPONSE_TIMEOUT_MS = 200;
constexpr uint32_t SETTINGS_POLL_MS = 1000;

uint16_t read_frequency_mhz(ByteReader& in)
{
    constexpr uint16_t IS_PIT_FREQUENCY = 1U << 14;
    const uint16_t field = in.u16_be();
    // A field marked as the pit frequency yields 0: 16A8 gives 5800, but 56A8 gives 0. Short input
    // is left for the caller to detect with ok().
    return field & IS_PIT_FREQUENCY ? 0 : field;
}

} // namespace

// False when video transmitters are disabled, no port is assigned or the thread cannot be created.
// The port is configured here but opened in loop, on the new thread.
bool QX_SmartAudio::init()
{
    if (!QX::vtx().is_configured_enabled()) {
        return false;
    }
    _port = QX::serialmanager().find_serial(QX_SerialManager::SerialProtocol_SmartAudio, 0);
    if (_port == nullptr) {
        return false;
    }
    _port->configure_parity(QX_HAL::UARTDriver::PARITY_NONE);
    _port->set_stop_bits(2);
    _port->set_flow_control(QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    _port->set_options((_port->get_options() & LINE_OPTIONS_KEPT) | LINE_OPTIONS_SINGLE_WIRE);
    return hal.scheduler->thread_create(Functor<void>::bind<&QX_SmartAudio::loop>(this), "SmartAudio", 768,
                                        QX_HAL::Scheduler::PRIORITY_IO, -1);
}

void QX_SmartAudio::loop()
{
    while (!hal.scheduler->is_system_initialized()) {
        hal.scheduler->delay(IDLE_MS);
    }
    open_port();
    for (;;) {
        if (Request request; _requests.pop(request)) {
            send_request(request);
            // The next request has to wait for this, because any valid response ends the wait,
            // whichever request it belongs to.
            await_response();
        } else if (!plan_requests()) {
            hal.scheduler->delay(IDLE_MS);
        }
    }
}

void QX_SmartAudio::open_port()
{
    _port->begin(_baud, 16, 16);
}

/// False when there is nothing to ask.
bool QX_SmartAudio::plan_requests()
{
    if (!_settings_received) {
        // Until settings arrive they are asked for at most once a second, and not while armed. The
        // unsigned difference stays right when the millisecond count wraps.
        if (!hal.util->get_soft_armed() && QX_HAL::millis() - _last_request_ms >= SETTINGS_POLL_MS) {
            queue_request(Command::GET_SETTINGS);
        }
    } else if (QX::vtx().have_params_changed()) {
        update_vtx_params();
        // Queued behind the change, so that the settings read back already include it.
        queue_request(Command::GET_SETTINGS);
        _announcement_pending = true;
    } else if (std::exchange(_announcement_pending, false)) {
        // Reached once the parameters no longer differ. The exchange has cleared the flag, so this
        // is not repeated until another change.
        QX::vtx().announce_vtx_settings();
    }
    return !_requests.is_empty();
}

/// Asks for one change; the settings that are read back then show what is left.
void QX_SmartAudio::update_vtx_params()
{
    QX_VideoTX& vtx = QX::vtx();
    vtx.reconcile_tuning();
    // One kind of change is handled per call: options, then tuning, then power. What still differs
    // is found on a later pass of plan_requests.
    if (vtx.update_options()) {
        request_mode();
    } else if (vtx.has_tuning_changed()) {
        request_tuning();
    } else if (vtx.has_power_changed()) {
        request_power();
    }
}

void QX_SmartAudio::request_mode()
{
    constexpr uint8_t ENTER_PIT_MODE = 1 << 0;
    constexpr uint8_t LEAVE_PIT_MODE = 1 << 2;
    constexpr uint8_t UNLOCK = 1 << 5;

    const QX_VideoTX& vtx = QX::vtx();
    // The byte states the whole wanted mode, not a difference: unlock and pit mode together give
    // 21 hex.
    uint8_t mode = vtx.has_option(QX_VideoTX::UNLOCKED) ? UNLOCK : 0;
    if (vtx.has_option(QX_VideoTX::PIT_MODE)) {
        mode |= ENTER_PIT_MODE;
    } else if ((vtx.get_options() & QX_VideoTX::PIT_MODE) != 0 && _version == Version::V2_1) {
        // Sent when pit mode is on but no longer wanted, and only to a version 2.1 transmitter.
        mode |= LEAVE_PIT_MODE;
    }
    queue_request(Command::SET_MODE, {mode});
}

void QX_SmartAudio::request_tuning()
{
    if (_tuned_by_frequency) {
        const uint16_t frequency_mhz = QX::vtx().get_configured_frequency_mhz();
        queue_request(Command::SET_FREQUENCY, {uint8_t(frequency_mhz >> 8), uint8_t(frequency_mhz)});
    } else if (const auto channel = QX::vtx().get_configured_channel()) {
        // Without a configured channel nothing is queued here, and plan_requests still asks for
        // the settings.
        queue_request(Command::SET_CHANNEL, {channel->index()});
    }
}

void QX_SmartAudio::request_power()
{
    constexpr uint8_t IS_DBM = 0x80;
    const uint8_t level = QX::vtx().get_configured_power_level();
    switch (_version) {
    case Version::V1:
        return queue_request(Command::SET_POWER, {V1_POWER_CODES[level]});
    case Version::V2:
        return queue_request(Command::SET_POWER, {level});
    case Version::V2_1:
        // The top bit tells a power in dBm from a level: 26 dBm goes out as 9A.
        return queue_request(Command::SET_POWER, {uint8_t(QX::vtx().get_configured_power_dbm() | IS_DBM)});
    }
}

void QX_SmartAudio::queue_request(Command command, std::initializer_list<uint8_t> payload)
{
    Request request;
    ByteWriter out(request.frame);
    out.bytes(SYNC);
    // A request carries its code shifted left with bit 0 set, while the response to a change
    // carries the plain code: 3 goes out as 7.
    out.u8(uint8_t(uint8_t(command) * 2 + 1));
    out.u8(uint8_t(payload.size()));
    out.bytes({payload.begin(), payload.size()});
    // Covers the sync bytes too, unlike the check of a response.
    out.u8(crc8_dvb_s2_update(0, out.written()));
    request.length = uint8_t(out.size());
    // When the queue is full, the oldest request gives way to the new one.
    if (_requests.space() == 0) {
        _requests.pop();
    }
    _requests.push(request);
}

void QX_SmartAudio::send_request(const Request& request)
{
    if (QX::vtx().has_option(QX_VideoTX::ZERO_BEFORE_REQUEST)) {
        _port->write(uint8_t{0});
    }
    _port->write(request.frame.data(), request.length);
    _port->flush();
    // The timeout is counted from the end of this wait, so the time the request spends on the wire
    // does not use it up.
    hal.scheduler->delay(SENDING_MS);
    _last_request_ms = QX_HAL::millis();
}

void QX_SmartAudio::await_response()
{
    constexpr uint16_t REQUESTS_BEFORE_HUNTING = 10;

    // Drops a partial frame left from an earlier wait, which would otherwise swallow the start of
    // this answer.
    _response_length = 0;
    while (QX_HAL::millis() - _last_request_ms <= RESPONSE_TIMEOUT_MS) {
        if (read_response()) {
            _unanswered_requests = 0;
            return;
        }
        hal.scheduler->delay(READ_INTERVAL_MS);
    }
    // The count stops at ten, so from the tenth miss on each further one tries another rate, until
    // an answer resets it.
    _unanswered_requests = std::min<uint16_t>(_unanswered_requests + 1, REQUESTS_BEFORE_HUNTING);
    if (_unanswered_requests == REQUESTS_BEFORE_HUNTING) {
        hunt_baud_rate();
    }
    // Late bytes must not be taken for the answer to the next request.
    _port->discard_input();
}

/// A transmitter's clock drifts by up to 5 % as it warms.
void QX_SmartAudio::hunt_baud_rate()
{
    constexpr uint32_t LOWEST = 4560;
    constexpr uint32_t HIGHEST = 5040;
    constexpr uint32_t STEP = 60;

    // The ends are tested for equality, so the rate must stay on a multiple of 60. Turning before
    // the step keeps it in range: going upward, 5040 is followed by 4980.
    if (_baud == (_hunting_upward ? HIGHEST : LOWEST)) {
        _hunting_upward = !_hunting_upward;
    }
    _baud = _hunting_upward ? _baud + STEP : _baud - STEP;
    open_port();
}

/// The request's own echo comes first, and is passed over like any other frame that is no response.
bool QX_SmartAudio::read_response()
{
    for (uint32_t count = _port->available(); count > 0; count--) {
        // The length is reset before the frame is judged, so collecting starts afresh even after a
        // rejected frame.
        if (collect(uint8_t(_port->read())) &&
            parse_response(std::span(_response).first(std::exchange(_response_length, 0)))) {
            return true;
        }
    }
    return false;
}

/// True when the byte completes a frame.
bool QX_SmartAudio::collect(uint8_t byte)
{
    // A byte that breaks the sync may itself be the first sync byte, so AA AA 55 is still
    // recognised.
    if (_response_length < sizeof SYNC && byte != SYNC[_response_length]) {
        _response_length = byte == SYNC[0] ? 1 : 0;
        return false;
    }
    _response[_response_length++] = byte;
    if (_response_length < HEADER_SIZE) {
        return false;
    }
    const size_t frame_length = HEADER_SIZE + _response[HEADER_SIZE - 1];
    // The announced frame would overrun the buffer. With the length back at 0 the comparison below
    // fails, and the search for sync begins again.
    if (frame_length > _response.size()) {
        _response_length = 0;
    }
    return _response_length == frame_length;
}

bool QX_SmartAudio::parse_response(std::span<const uint8_t> frame)
{
    // In a response the length counts the check byte, and the check leaves out the sync bytes.
    const auto checked = frame.subspan(sizeof SYNC, frame.size() - sizeof SYNC - 1);
    // A settings request has length 0, so its echo counts as complete after the header and is
    // turned away here. Its check byte is then passed over in the search for sync.
    if (frame.size() == HEADER_SIZE || crc8_dvb_s2_update(0, checked) != frame.back()) {
        return false;
    }
    ByteReader in(checked);
    const uint8_t command = in.u8();
    in.skip(1);
    switch (command) {
    case uint8_t(Command::GET_SETTINGS):
        return take_settings(Version::V1, in);
    case SETTINGS_V2:
        return take_settings(Version::V2, in);
    case SETTINGS_V2_1:
        return take_settings(Version::V2_1, in);
    case uint8_t(Command::SET_POWER):
        return take_power(in);
    case uint8_t(Command::SET_CHANNEL):
        return take_channel(in);
    case uint8_t(Command::SET_FREQUENCY):
        return take_frequency(in);
    case uint8_t(Command::SET_MODE):
        // The payload of this response is not read: the options asked for count as set until the
        // next settings response states them.
        QX::vtx().set_options(QX::vtx().get_configured_options());
        return true;
    default:
        return false;
    }
}

bool QX_SmartAudio::take_settings(Version version, ByteReader& in)
{
    constexpr uint8_t TUNED_BY_CHANNEL = 1 << 0;

    const auto channel = QX_VideoTX::Channel::from_index(in.u8());
    const uint8_t power_level = in.u8();
    const uint8_t mode = in.u8();
    const uint16_t frequency_mhz = read_frequency_mhz(in);
    const uint8_t power = version == Version::V2_1 ? in.u8() : power_level;
    // Nothing has been stored up to here, so a response that is too short changes nothing.
    if (!in.ok()) {
        return false;
    }
    // Has to be set before note_power, which goes by it to interpret the value.
    _version = version;
    _tuned_by_frequency = (mode & TUNED_BY_CHANNEL) == 0;
    _settings_received = true;

    QX_VideoTX& vtx = QX::vtx();
    vtx.set_enabled(true);
    vtx.set_frequency_mhz(frequency_mhz);
    if (channel) {
        vtx.set_channel(*channel);
    }
    note_power(power);
    // The settings hold these flags one bit higher than the options do: a mode of 13 hex becomes 9
    // before the mask.
    vtx.set_options((mode >> 1) & (QX_VideoTX::PIT_MODE | QX_VideoTX::UNLOCKED));
    vtx.set_defaults();
    return true;
}

/// The transmitter may have chosen the nearest power that it has, which the parameter then shows.
bool QX_SmartAudio::take_power(ByteReader& in)
{
    const uint8_t power = in.u8();
    if (in.ok()) {
        note_power(power);
        QX::vtx().set_configured_power_mw(QX::vtx().get_power_mw());
    }
    return in.ok();
}

void QX_SmartAudio::note_power(uint8_t power) const
{
    switch (_version) {
    case Version::V1:
        // The position of the code in the table is the level: 25 gives 2.
        return QX::vtx().set_power_level(
            uint8_t(std::find(V1_POWER_CODES.begin(), V1_POWER_CODES.end(), power) - V1_POWER_CODES.begin()));
    case Version::V2:
        return QX::vtx().set_power_level(power);
    case Version::V2_1:
        return QX::vtx().set_power_dbm(power);
    }
}

bool QX_SmartAudio::take_channel(ByteReader& in)
{
    const auto channel = QX_VideoTX::Channel::from_index(in.u8());
    // An unknown channel stores nothing but still counts as an answer and ends the wait.
    if (in.ok() && channel) {
        QX::vtx().set_channel(*channel);
        QX::vtx().set_configured_channel(*channel);
        QX::vtx().update_configured_frequency();
    }
    return in.ok();
}

bool QX_SmartAudio::take_frequency(ByteReader& in)
{
    const uint16_t frequency_mhz = read_frequency_mhz(in);
    if (in.ok()) {
        QX::vtx().set_frequency_mhz(frequency_mhz);
        QX::vtx().set_configured_frequency_mhz(frequency_mhz);
        // Channel and band are brought in line with the new frequency, as take_channel does the
        // other way round.
        QX::vtx().update_configured_channel_and_band();
    }
    return in.ok();
}
