#pragma once

#include "core/math/vector3.h"
#include "sensors/positioning/minor/optional_component.h"

#include <span>

class Location;

/// A set of ranging beacons at known places. There is no driver, and the vehicle does not build it.
/// Positions are north, east and down from the set's origin, in metres.
class QX_Beacon : public OptionalComponent<QX_Beacon> {
public:
    struct Settings {
        uint8_t type = 0; ///< 0 for none
        float origin_latitude_deg = 0;
        float origin_longitude_deg = 0;
        float origin_altitude_m = 0;
    };

    struct Beacon {
        bool healthy = false;
        float distance_m = 0;
        uint32_t last_update_ms = 0;
        Vector3f position_m;
    };

    /// What a driver keeps up to date.
    struct Backend {
        Vector3f vehicle_position_m;
        float vehicle_accuracy_m = 0;
        uint32_t vehicle_update_ms = 0;
        std::span<const Beacon> beacons;
        std::span<const Vector2f> boundary_cm; ///< the polygon that the beacons enclose, north and east
    };

    /// `backend` may be null.
    QX_Beacon(const Settings& settings, const Backend* backend) : _settings(settings), _backend(backend) {}

    bool enabled() const { return _settings.type != 0; }

    /// The queries below answer false, zero or null unless it is enabled and has a backend.
    uint8_t count() const;

    /// False while the origin is all zeros.
    bool get_origin(Location& origin) const;

    /// False when the position is more than 300 ms old.
    bool get_vehicle_position_ned(Vector3f& position_m, float& accuracy_m) const;

    bool beacon_healthy(uint8_t index) const { return beacon(index).healthy; }
    float beacon_distance(uint8_t index) const { return beacon_healthy(index) ? beacon(index).distance_m : 0; }
    Vector3f beacon_position(uint8_t index) const { return beacon(index).position_m; }
    uint32_t beacon_last_update_ms(uint8_t index) const { return beacon(index).last_update_ms; }

    const Vector2f* get_boundary_points(uint16_t& num_points) const;

private:
    bool ready() const { return enabled() && _backend != nullptr; }
    Beacon beacon(uint8_t index) const { return index < count() ? _backend->beacons[index] : Beacon{}; }

    Settings _settings;
    const Backend* _backend = nullptr;
};

namespace QX {
inline QX_Beacon* beacon()
{
    return QX_Beacon::get_singleton();
}
} // namespace QX
