#pragma once

#include "core/param/param.h"
#include "platform/hal/pwm_source.h"

namespace QX_HAL {
class AnalogSource;
}

/// The strength of the radio link's signal. The vehicle leaves these parameters out of its tree, so there the type
/// stays NONE and the reading 0, from any thread; the other types are for the main thread.
class QX_RSSI {
public:
    QX_HAS_PARAMS(QX_RSSI);

    enum class Type : int8_t {
        NONE = 0,
        ANALOG_PIN = 1,
        RC_CHANNEL = 2,
        RECEIVER = 3,
        PWM_PIN = 4,
        TELEMETRY_RADIO = 5
    };

    /// ANALOG_PIN needs a source.
    explicit QX_RSSI(QX_HAL::AnalogSource* analog_source = nullptr);
    ~QX_RSSI();

    bool enabled() const { return _type != 0; }

    /// From 0, no signal, to 1.
    float read_receiver_rssi();

    /// From 0 to 255.
    uint8_t read_receiver_rssi_uint8();

    static QX_RSSI* get_singleton() { return _singleton; }

private:
    float read_analog_pin();
    float read_rc_channel() const;
    float read_pwm_pin();

    static QX_RSSI* _singleton;

    QX_ParamInt8 _type;
    QX_ParamInt8 _pin;
    QX_ParamFloat _pin_low_v;
    QX_ParamFloat _pin_high_v;
    QX_ParamInt8 _channel; ///< from 1
    QX_ParamInt16 _channel_low_us;
    QX_ParamInt16 _channel_high_us;

    QX_HAL::AnalogSource* const _analog_source = nullptr;
    QX_HAL::PWMSource _pulses;
    uint32_t _last_pulse_ms = 0;
    float _last_pulse_rssi = 0;
};

namespace QX {
/// Null when the vehicle has none.
QX_RSSI* rssi();
} // namespace QX
