#pragma once

#include "sensors/positioning/minor/optional_component.h"

#include <cstdint>

/// Odometry from wheels or tracks. There is no driver, and the vehicle does not build it.
class QX_WheelEncoder : public OptionalComponent<QX_WheelEncoder> {
public:
    explicit QX_WheelEncoder(uint8_t num_sensors) : _num_sensors(num_sensors) {}

    uint8_t num_sensors() const { return _num_sensors; }

private:
    uint8_t _num_sensors = 0;
};

namespace QX {
inline QX_WheelEncoder* wheelencoder()
{
    return QX_WheelEncoder::get_singleton();
}
} // namespace QX
