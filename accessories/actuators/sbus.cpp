#include "accessories/actuators/sbus.h"

#include "core/math/scalar.h"
#include "platform/hal/system.h"
#include "vehicle/servo/servo.h"

namespace {

constexpr int32_t DEFAULT_RATE_HZ = 50;

/// The period is cut by this, so that a pass of the main loop that comes a little early still sends.
constexpr int32_t JITTER_ALLOWANCE_US = 500;
constexpr int32_t MIN_PERIOD_US = 3700;

constexpr size_t FRAME_BYTES = 25;
constexpr uint8_t START_BYTE = 0x0F;
constexpr unsigned VALUE_BITS = 11;

uint16_t value_of(uint16_t pulse_us)
{
    constexpr int32_t ZERO_PULSE_US = 880;
    constexpr float COUNTS_PER_US = 1.6050156f;
    constexpr float MAX_VALUE = (1 << VALUE_BITS) - 1;
    return uint16_t(constrain_value(float(pulse_us - ZERO_PULSE_US) * COUNTS_PER_US, 0.0f, MAX_VALUE));
}

} // namespace

QX_PARAM_TABLE(QX_SBusOut) = {
    QX_PARAM(1, "RATE", _rate_hz, DEFAULT_RATE_HZ),
    QX_PARAM_END,
};

void QX_SBusOut::update()
{
    if (!_started) {
        start();
    }
    const uint32_t now_us = QX_HAL::micros();
    if (_port != nullptr && now_us - _last_send_us >= _period_us) {
        _last_send_us = now_us;
        send_frame();
    }
}

void QX_SBusOut::start()
{
    _started = true;
    const int32_t configured_hz = _rate_hz;
    const int32_t period_us = 1'000'000 / (configured_hz > 0 ? configured_hz : DEFAULT_RATE_HZ) - JITTER_ALLOWANCE_US;
    _period_us = uint32_t(period_us > MIN_PERIOD_US ? period_us : MIN_PERIOD_US);
    _port = actuator_wire::find_port(QX_SerialManager::SerialProtocol_SBusOut);
}

// The values are packed least significant bit first. The flags and the end byte stay zero.
void QX_SBusOut::send_frame()
{
    std::array<uint8_t, FRAME_BYTES> frame{START_BYTE};
    size_t length = 1;
    uint32_t bits = 0;
    unsigned bit_count = 0;
    for (uint8_t output = 0; output < NUM_SERVO_CHANNELS; output++) {
        bits |= uint32_t{value_of(SRV_Channels::srv_channel(output)->get_output_pwm())} << bit_count;
        for (bit_count += VALUE_BITS; bit_count >= 8; bit_count -= 8) {
            frame[length++] = uint8_t(bits);
            bits >>= 8;
        }
    }
    actuator_wire::write_frame(*_port, frame);
}
