#pragma once

#include "sensors/positioning/minor/optional_component.h"

#include <cstdint>
#include <span>

/// Shaft speeds. There is no driver, and the vehicle does not build it.
class QX_RPM : public OptionalComponent<QX_RPM> {
public:
    static constexpr uint8_t MAX_INSTANCES = 2;

    struct Sensor {
        uint8_t type = 0; ///< 0 for none
        float rate_rpm = 0;
        float signal_quality = 0;
    };

    /// The sensors stay with their driver, which keeps them up to date.
    QX_RPM(std::span<const Sensor> sensors, float min_quality) : _sensors(sensors), _min_quality(min_quality) {}

    bool enabled(uint8_t instance) const { return instance < _sensors.size() && _sensors[instance].type != 0; }

    /// False, leaving `rpm` alone, when the sensor is not enabled or its signal is too poor.
    bool get_rpm(uint8_t instance, float& rpm) const;

private:
    std::span<const Sensor> _sensors;
    float _min_quality = 0;
};

namespace QX {
inline QX_RPM* rpm()
{
    return QX_RPM::get_singleton();
}
} // namespace QX
