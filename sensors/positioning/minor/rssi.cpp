/*
 * Turns the signal source that the type parameter selects into a strength. The type is looked up
 * on each read, and voltages, channel values and pulse widths are mapped onto a configured range.
 * Only the PWM path stores a result in the object between calls, so what it returns depends on
 * when it was last read.
 */
#include "sensors/positioning/minor/rssi.h"

#include "core/math/scalar.h"
#include "gcs/gcs_mavlink.h"
#include "platform/hal/analog_in.h"
#include "platform/hal/system.h"
#include "vehicle/rc/rc.h"

namespace {

constexpr float FULL_SCALE = 255;
constexpr uint32_t PULSE_TIMEOUT_MS = 1000;

/// 0 at `low` and 1 at `high`, which may be the smaller of the two.
float scale(float value, float low, float high)
{
    // Reversed limits work because both differences change sign: 1200 between 2000 and 1000 gives
    // -800 / -1000 = 0.8. Equal limits would divide by zero, so they read as 0.
    return is_zero(high - low) ? 0 : constrain_value((value - low) / (high - low), 0.0f, 1.0f);
}

float read_receiver()
{
    const int16_t rssi = RC_Channels::get_receiver_rssi();
    // A negative value counts as no signal, and 51 becomes 51 / 255 = 0.2.
    return rssi < 0 ? 0 : static_cast<float>(rssi) / FULL_SCALE;
}

} // namespace

QX_PARAM_TABLE(QX_RSSI) = {
    QX_PARAM(0, "TYPE", _type, Type::NONE),
    QX_PARAM(1, "ANA_PIN", _pin, 0),
    QX_PARAM(2, "PIN_LOW", _pin_low_v, 0),
    QX_PARAM(3, "PIN_HIGH", _pin_high_v, 5),
    QX_PARAM(4, "CHANNEL", _channel, 0),
    QX_PARAM(5, "CHAN_LOW", _channel_low_us, 1000),
    QX_PARAM(6, "CHAN_HIGH", _channel_high_us, 2000),
    QX_PARAM_END,
};

QX_RSSI* QX_RSSI::_singleton = nullptr;

QX_RSSI* QX::rssi()
{
    return QX_RSSI::get_singleton();
}

QX_RSSI::QX_RSSI(QX_HAL::AnalogSource* analog_source) : _analog_source(analog_source)
{
    if (_singleton != nullptr) {
        QX_HAL::panic("Too many RSSI sensors");
    }
    _singleton = this;
    QX_Param::setup_object_defaults(this, var_info);
}

QX_RSSI::~QX_RSSI()
{
    _singleton = nullptr;
}

float QX_RSSI::read_receiver_rssi()
{
    switch (_type.as<Type>()) {
    case Type::ANALOG_PIN:
        return read_analog_pin();
    case Type::RC_CHANNEL:
        return read_rc_channel();
    case Type::RECEIVER:
        return read_receiver();
    case Type::PWM_PIN:
        return read_pwm_pin();
    case Type::TELEMETRY_RADIO:
        return GCS_MAVLINK::telemetry_radio_rssi();
    case Type::NONE:
        break;
    }
    return 0;
}

uint8_t QX_RSSI::read_receiver_rssi_uint8()
{
    return saturate_cast<uint8_t>(read_receiver_rssi() * FULL_SCALE);
}

float QX_RSSI::read_analog_pin()
{
    if (_analog_source == nullptr) {
        return 0;
    }
    _analog_source->set_pin(static_cast<uint8_t>(_pin));
    return scale(_analog_source->voltage_average(), _pin_low_v, _pin_high_v);
}

float QX_RSSI::read_rc_channel() const
{
    // The parameter counts channels from 1 and `rc()` from 0, so 0 or less selects none.
    const RC_Channel* channel = _channel > 0 ? rc().channel(static_cast<uint8_t>(_channel - 1)) : nullptr;
    return channel != nullptr ? scale(channel->get_radio_in(), _channel_low_us, _channel_high_us) : 0;
}

float QX_RSSI::read_pwm_pin()
{
    if (!_pulses.set_pin(_pin, "RSSI")) {
        return 0;
    }
    const uint32_t now_ms = QX_HAL::millis();
    if (const uint16_t width_us = _pulses.get_pwm_us(); width_us != 0) {
        // The width is scaled with the channel limits, which are in microseconds; the pin limits
        // are volts and play no part here.
        _last_pulse_rssi = scale(width_us, _channel_low_us, _channel_high_us);
        _last_pulse_ms = now_ms;
    } else if (now_ms - _last_pulse_ms > PULSE_TIMEOUT_MS) {
        // Unsigned subtraction keeps the age right when the millisecond counter wraps.
        _last_pulse_rssi = 0;
    }
    return _last_pulse_rssi;
}
