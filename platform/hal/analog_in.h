#pragma once

#include <cstdint>

namespace QX_HAL {

/// Follows one analogue input.
class AnalogSource {
public:
    virtual ~AnalogSource() = default;

    virtual void set_pin(uint8_t pin) = 0;

    /// In the converter's own unit.
    virtual float read_average() = 0;
    virtual float read_latest() = 0;

    /// In volts.
    virtual float voltage_average() = 0;
    virtual float voltage_latest() = 0;
    virtual float voltage_average_ratiometric() = 0;
};

class AnalogIn {
public:
    virtual ~AnalogIn() = default;

    virtual void init() = 0;

    /// A new source, which the platform keeps for good; null when all are taken.
    virtual AnalogSource* channel(int16_t pin) = 0;

    /// In volts.
    virtual float board_voltage() = 0;
    virtual float servorail_voltage() { return 0.0f; }

    /// MAV_POWER_STATUS bits, as they are now and as they have ever been.
    virtual uint16_t power_status_flags() { return 0; }
    virtual uint16_t accumulated_power_status_flags() const { return 0; }
};

} // namespace QX_HAL
