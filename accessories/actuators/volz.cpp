/*
 * Turns the pulses of the masked outputs into position commands and sends them as one batch per
 * interval. The port is looked up once, on the first update(), and without one nothing is sent.
 */
#include "accessories/actuators/volz.h"

#include "core/bytes/byte_writer.h"
#include "core/math/crc.h"
#include "core/math/scalar.h"
#include "platform/hal/system.h"
#include "vehicle/servo/servo.h"

QX_PARAM_TABLE(QX_Volz_Protocol) = {
    QX_PARAM(1, "MASK", _mask, 0),
    QX_PARAM_END,
};

namespace {

constexpr uint8_t SET_POSITION = 0xDC;
constexpr size_t COMMAND_BYTES = 6;
constexpr uint16_t CRC_START = 0xFFFF;

/// A command's 450 microseconds, with a margin of 30 %.
constexpr uint32_t COMMAND_US = 585;
constexpr uint32_t MIN_INTERVAL_US = 2500;

constexpr int32_t MIN_PULSE_US = 1000;
constexpr int32_t PULSE_SPAN_US = 1000;
constexpr int32_t MIN_POSITION = 0x0080;
constexpr int32_t MAX_POSITION = 0x0F80;

} // namespace

void QX_Volz_Protocol::update()
{
    if (!_started) {
        _started = true;
        _port = actuator_wire::find_port(QX_SerialManager::SerialProtocol_Volz);
    }
    const uint32_t now_us = QX_HAL::micros();
    // Room for one command is enough to begin; write_frame() drops any later command that does not
    // fit.
    if (_port == nullptr || now_us - _last_send_us < interval_us() || _port->txspace() < COMMAND_BYTES) {
        return;
    }
    _last_send_us = now_us;
    for (uint8_t output = 0; output < NUM_SERVO_CHANNELS; output++) {
        if (_mask.bit(output)) {
            send_position(output + 1, SRV_Channels::srv_channel(output)->get_output_pwm());
        }
    }
}

uint32_t QX_Volz_Protocol::interval_us() const
{
    // Four servos need 2340 microseconds and are held to the minimum of 2500, while five need
    // 2925.
    const uint32_t busy_us = uint32_t(std::popcount(uint16_t(_mask))) * COMMAND_US;
    return busy_us > MIN_INTERVAL_US ? busy_us : MIN_INTERVAL_US;
}

void QX_Volz_Protocol::send_position(uint8_t id, uint16_t pulse_us)
{
    const int32_t travel_us = constrain_value(pulse_us - MIN_PULSE_US, 0, PULSE_SPAN_US);
    std::array<uint8_t, COMMAND_BYTES> command{};
    ByteWriter out(command);
    out.u8(SET_POSITION);
    out.u8(id);
    // A pulse of 1500 gives 128 + 500 * 3840 / 1000 = 2048, the middle of the range. Pulses
    // outside 1000 to 2000 get the nearer end.
    out.u16_be(uint16_t(MIN_POSITION + travel_us * (MAX_POSITION - MIN_POSITION) / PULSE_SPAN_US));
    out.u16_be(crc16_8005(out.written(), CRC_START));
    actuator_wire::write_frame(*_port, command);
}
