#pragma once

#include "sensors/positioning/rangefinder/framing.h"
#include "sensors/positioning/rangefinder/serial_backend.h"

#include <optional>

/// LightWare lasers on a serial port. A model answers either in lines of metres or in pairs of bytes, so both are
/// decoded until one form has proved itself.
class QX_RangeFinder_LightWareSerial : public QX_RangeFinder_Backend_Serial {
public:
    using QX_RangeFinder_Backend_Serial::QX_RangeFinder_Backend_Serial;

private:
    enum class Form : uint8_t { UNKNOWN, TEXT, BINARY };

    bool get_reading(uint16_t& distance_cm) override;
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_LASER; }

    /// These give metres when `byte` ends a reading. A negative line means that nothing is in range.
    std::optional<float> decode_text(uint8_t byte);
    std::optional<float> decode_binary(uint8_t byte);

    void settle_form();
    void request_reading();

    Form _form = Form::UNKNOWN;
    LineBuffer _line;
    std::optional<uint8_t> _high_byte;
    uint32_t _text_readings = 0;
    uint32_t _binary_readings = 0;
    std::optional<uint32_t> _last_wake_ms;
};
