/*
 * Runs a serial bus of ESCs from repeated calls of update(). The first calls look for the port and
 * turn the output mask into a list of ESCs; after that a pass takes in replies and then makes at
 * most one transmission. Replies move an ESC's state forward, and the first ESC that is not yet
 * running takes the pass for its next question. Once all are running, the passes send throttle
 * frames with one value per ESC. Questions and throttles share transmit(), whose timestamp spaces
 * the traffic and also times out unanswered questions.
 */
#include "accessories/actuators/fettec.h"

#include "core/bytes/byte_writer.h"
#include "core/math/crc.h"
#include "core/math/scalar.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "vehicle/servo/servo.h"

#include <cstdio>

QX_PARAM_TABLE(QX_FETtecOneWire) = {
    QX_PARAM(1, "MASK", _mask, 0).enable_switch(),
    QX_PARAM(2, "RVMASK", _reverse_mask_setting, 0),
    QX_PARAM_END,
};

namespace {

constexpr uint32_t BAUD = 500000;
constexpr uint32_t BYTE_US = 18;
constexpr uint32_t FRAME_MARGIN_US = 300;
constexpr uint32_t MIN_ACTION_INTERVAL_US = 700;
constexpr uint32_t REPLY_TIMEOUT_US = 100'000;
constexpr size_t MAX_BYTES_PER_UPDATE = 128;

// A message is its source, the ESC's id, two zeros, its whole length, its type, a payload and a CRC.
enum Source : uint8_t { MASTER = 1, BOOTLOADER = 2, FIRMWARE = 3 };
constexpr size_t ID_OFFSET = 1;
constexpr size_t LENGTH_OFFSET = 4;
constexpr size_t TYPE_OFFSET = 5;
constexpr size_t EMPTY_MESSAGE_BYTES = 7;
constexpr size_t MAX_PAYLOAD_BYTES = 3;
constexpr uint8_t FIRST_ID = 1;

constexpr unsigned THROTTLE_BITS = 11;
// Sixteen ESCs need 12 + 16 * 11 = 188 bits, which take 24 bytes, and the CRC is the 25th.
constexpr size_t MAX_THROTTLE_FRAME_BYTES = 25;
constexpr uint16_t STOP = 1000;
constexpr uint16_t FULL = 2000;

/// Fills a zeroed buffer, most significant bit first.
class BitWriter {
public:
    explicit BitWriter(std::span<uint8_t> buffer) : _buffer(buffer) {}

    /// The low `width` bits of the value.
    void put(unsigned value, unsigned width)
    {
        for (; width > 0; width--, _position++) {
            // Bits above `width` are ignored, so callers may pass a shifted value without masking
            // it: put(2000 >> 7, 3) gets 15 and writes 111.
            _buffer[_position / 8] |= uint8_t(((value >> (width - 1)) & 1U) << (7 - _position % 8));
        }
    }

private:
    std::span<uint8_t> _buffer;
    size_t _position = 0;
};

} // namespace

QX_FETtecOneWire::QX_FETtecOneWire()
{
    QX_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

QX_FETtecOneWire::~QX_FETtecOneWire()
{
    _singleton = nullptr;
}

void QX_FETtecOneWire::update()
{
    // Tried again on each pass until a port and a valid mask have given at least one ESC. The code
    // below relies on that first ESC.
    if (!initialised()) {
        initialise();
        return;
    }
    read_replies();
    // The unsigned difference stays right when the microsecond counter wraps.
    if (QX_HAL::micros() - _last_transmit_us < MIN_ACTION_INTERVAL_US) {
        _faults.too_early++;
        return;
    }
    for (Esc& esc : escs()) {
        // One ESC is dealt with at a time. While it awaits an answer, those after it wait too and
        // no throttle goes out.
        if (esc.state != EscState::RUNNING) {
            configure(esc);
            return;
        }
    }
    send_throttles();
}

// Without a port or with a bad mask the ESC list stays empty and count_not_running() gives 0, so
// those causes are tested before the count. A mask of 0 asks for no ESCs and passes.
bool QX_FETtecOneWire::pre_arm_check(char* failure, uint8_t failure_size) const
{
    if (_mask == 0) {
        return true;
    }
    if (_port == nullptr) {
        std::snprintf(failure, failure_size, "No uart");
    } else if (_invalid_mask) {
        std::snprintf(failure, failure_size, "Invalid motor mask");
    } else if (const unsigned waiting = count_not_running(); waiting > 0) {
        std::snprintf(failure, failure_size, "%u of %u ESCs are not running", waiting, unsigned{_esc_count});
    } else if (!initialised()) {
        std::snprintf(failure, failure_size, "Not initialised");
    } else {
        return true;
    }
    return false;
}

unsigned QX_FETtecOneWire::count_not_running() const
{
    unsigned count = 0;
    for (const Esc& esc : std::span(_escs).first(_esc_count)) {
        count += esc.state != EscState::RUNNING;
    }
    return count;
}

/// Twelve bits of header, the throttles, padding to a whole byte, and the CRC.
uint8_t QX_FETtecOneWire::throttle_frame_bytes() const
{
    // Four ESCs need 12 + 44 = 56 bits, so 7 bytes and the CRC make 8. The ESCs are told this
    // length, and transmit() derives its spacing from it.
    return uint8_t((12 + THROTTLE_BITS * _esc_count + 7) / 8 + 1);
}

void QX_FETtecOneWire::initialise()
{
    if (_port == nullptr) {
        _port = actuator_wire::find_port(QX_SerialManager::SerialProtocol_FETtecOneWire);
        if (_port == nullptr) {
            return;
        }
        _port->set_flow_control(QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
        _port->set_unbuffered_writes(true);
        _port->set_blocking_writes(false);
        _port->begin(BAUD);
    }

    const auto mask = uint32_t(_mask.get());
    // A negative setting turns into a large unsigned number and so fails the upper bound.
    _invalid_mask = mask == 0 || mask > UINT16_MAX;
    if (_invalid_mask) {
        return;
    }
    _reverse_mask = uint32_t(_reverse_mask_setting.get());
    for (uint8_t output = 0; output < MAX_ESCS; output++) {
        if ((mask & (1U << output)) != 0) {
            // Ids run without gaps even where the mask has them: mask 0b10110 gives outputs 1, 2
            // and 4 the ids 1, 2 and 3. handle_reply() depends on this to turn an id into an
            // index.
            _escs[_esc_count] = {.id = uint8_t(FIRST_ID + _esc_count), .output = output};
            _esc_count++;
        }
    }
    send_text(MAV_SEVERITY_INFO, "FETtec: allocated %u motors", unsigned{_esc_count});
    SRV_Channels::set_digital_outputs(uint16_t(mask), 0);
}

void QX_FETtecOneWire::read_replies()
{
    size_t allowance = MAX_BYTES_PER_UPDATE;
    // parse_input() leaves less than one full reply behind, so the window has room again on each
    // turn. The allowance bounds the work of one pass on a busy wire.
    while (const size_t count = _input.fill_from(*_port, allowance)) {
        allowance -= count;
        parse_input();
    }
}

// The wire also brings back the master's own messages, and anything in them may look like the start of a reply.
void QX_FETtecOneWire::parse_input()
{
    while (_input.bytes().size() > LENGTH_OFFSET) {
        const auto bytes = _input.bytes();
        const size_t length = bytes[LENGTH_OFFSET];
        const bool from_esc = bytes[0] == BOOTLOADER || bytes[0] == FIRMWARE;
        // The length is checked before it is used. An upper bound equal to the window's capacity
        // means that waiting for the rest of a message can end.
        if (!from_esc || length < EMPTY_MESSAGE_BYTES || length > MAX_REPLY_BYTES) {
            _input.drop(1);
        } else if (length > bytes.size()) {
            return;
        } else if (crc8_dvb_update(0, bytes.first(length - 1)) != bytes[length - 1]) {
            _faults.bad_crc++;
            // Only one byte goes, because a real reply may begin inside what looked like a
            // message.
            _input.drop(1);
        } else {
            handle_reply(bytes.first(length));
            _input.drop(length);
        }
    }
}

void QX_FETtecOneWire::handle_reply(std::span<const uint8_t> frame)
{
    const uint8_t id = frame[ID_OFFSET];
    if (id < FIRST_ID || id - FIRST_ID >= _esc_count) {
        _faults.unknown_id++;
        return;
    }
    using enum EscState;
    EscState& state = _escs[id - FIRST_ID].state;
    // An answer counts only while a question is open, so a late or repeated one cannot move the
    // state.
    if (state != AWAIT_OK && state != AWAIT_START_FIRMWARE && state != AWAIT_FRAME_LENGTH) {
        return;
    }
    if (frame.size() != EMPTY_MESSAGE_BYTES) {
        _faults.unexpected_length++;
        return;
    }
    if (MessageType(frame[TYPE_OFFSET]) != MessageType::OK) {
        return;
    }
    // The source tells which program answered. Firmware that answers the first OK request skips
    // the start step and goes straight to SEND_FRAME_LENGTH. A bootloader's OK to the start
    // request changes nothing, and the timeout then begins again with an OK request.
    if (frame[0] == FIRMWARE) {
        state = state == AWAIT_FRAME_LENGTH ? RUNNING : SEND_FRAME_LENGTH;
    } else if (state == AWAIT_OK) {
        state = SEND_START_FIRMWARE;
    }
}

void QX_FETtecOneWire::configure(Esc& esc)
{
    if (_port->available() > 0) {
        return; // someone else is talking
    }
    using enum EscState;
    switch (esc.state) {
    case START:
        esc.state = SEND_OK_REQUEST;
        break;
    case SEND_OK_REQUEST:
        ask(esc, MessageType::OK, {}, AWAIT_OK);
        break;
    case SEND_START_FIRMWARE:
        ask(esc, MessageType::START_FIRMWARE, {}, AWAIT_START_FIRMWARE);
        break;
    case SEND_FRAME_LENGTH:
        // For four ESCs the payload is 8, 1, 4: frame bytes, first id and count. The array is a
        // temporary that lives until ask() returns, so ask() must not keep the span.
        ask(esc, MessageType::SET_FRAME_LENGTH, std::array{throttle_frame_bytes(), FIRST_ID, _esc_count},
            AWAIT_FRAME_LENGTH);
        break;
    case AWAIT_OK:
    case AWAIT_START_FIRMWARE:
    case AWAIT_FRAME_LENGTH:
        // The serial thread moves bytes at 100 Hz, so a reply is several passes of the main loop away.
        if (QX_HAL::micros() - _last_transmit_us >= REPLY_TIMEOUT_US) {
            // Starting over with the OK request finds out again whether the bootloader or the
            // firmware is there.
            esc.state = SEND_OK_REQUEST;
        }
        break;
    case RUNNING:
        break;
    }
}

void QX_FETtecOneWire::ask(Esc& esc, MessageType type, std::span<const uint8_t> payload, EscState awaiting)
{
    // No configuration goes out while the vehicle is armed; the ESC keeps its state.
    if (hal.util->get_soft_armed()) {
        return;
    }
    std::array<uint8_t, EMPTY_MESSAGE_BYTES + MAX_PAYLOAD_BYTES> message{};
    ByteWriter out(message);
    out.u8(MASTER);
    out.u8(esc.id);
    out.u16_le(0);
    out.u8(uint8_t(EMPTY_MESSAGE_BYTES + payload.size()));
    out.u8(uint8_t(type));
    out.bytes(payload);
    out.u8(crc8_dvb_update(0, out.written()));
    // The state moves on only once the message is written, so a refused question is asked again on
    // a later pass.
    if (transmit(out.written())) {
        esc.state = awaiting;
    }
}

uint16_t QX_FETtecOneWire::throttle_of(const Esc& esc) const
{
    if (hal.util->safety_switch_state() == QX_HAL::Util::SAFETY_DISARMED) {
        return STOP;
    }
    // The limits also turn a pulse of 0 into STOP.
    const int throttle = constrain_value(SRV_Channels::srv_channel(esc.output)->get_output_pwm(), STOP, FULL);
    const bool reversed = (_reverse_mask & (1U << esc.output)) != 0;
    // Mirroring takes 1000 to 1000, 1300 to 700 and 2000 to 0, so the result still fits in 11
    // bits.
    return uint16_t(reversed ? 2 * STOP - throttle : throttle);
}

// The header is woven through the first throttle, in the places where a message has its source and its id.
void QX_FETtecOneWire::send_throttles()
{
    constexpr unsigned NO_TELEMETRY = 0;
    constexpr unsigned ALL_ESCS = 0x1F;

    std::array<uint8_t, MAX_THROTTLE_FRAME_BYTES> buffer{};
    const std::span frame = std::span(buffer).first(throttle_frame_bytes());
    BitWriter out(frame);
    // With a first throttle of 1000, binary 01111101000, the first byte is 0000 0 001 and the
    // second 111 11111. The low seven bits, 1101000, open the third byte, and the other throttles
    // follow without gaps.
    const uint16_t first = throttle_of(_escs[0]);
    out.put(NO_TELEMETRY, 4);
    out.put(first >> 10, 1);
    out.put(MASTER, 3);
    out.put(first >> 7, 3);
    out.put(ALL_ESCS, 5);
    out.put(first, 7);
    for (const Esc& esc : escs().subspan(1)) {
        out.put(throttle_of(esc), THROTTLE_BITS);
    }
    frame.back() = crc8_dvb_update(0, frame.first(frame.size() - 1));

    // No answer is awaited once all ESCs run, so old input is thrown away before it can pile up.
    _port->discard_input();
    _input.clear();
    transmit(frame);
}

bool QX_FETtecOneWire::transmit(std::span<const uint8_t> frame)
{
    const uint32_t now_us = QX_HAL::micros();
    const uint32_t period_us = throttle_frame_bytes() * BYTE_US + FRAME_MARGIN_US;
    // With fifteen or more ESCs this period exceeds the 700 microseconds that update() waits:
    // sixteen give 25 * 18 + 300 = 750. A port without room counts as too early as well, and
    // neither refusal moves the timestamp.
    if (now_us - _last_transmit_us < period_us || !actuator_wire::write_frame(*_port, frame)) {
        _faults.too_early++;
        return false;
    }
    _last_transmit_us = now_us;
    return true;
}
