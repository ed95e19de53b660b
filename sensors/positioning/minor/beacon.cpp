/*
 * Answers queries about a beacon set from its settings and a driver's data, checking ready() first
 * so that a null backend is not read.
 */
#include "sensors/positioning/minor/beacon.h"

#include "core/location/location.h"
#include "platform/hal/system.h"

uint8_t QX_Beacon::count() const
{
    return ready() ? saturate_cast<uint8_t>(_backend->beacons.size()) : 0;
}

bool QX_Beacon::get_origin(Location& origin) const
{
    // On failure `origin` is left untouched. Otherwise degrees are scaled by 1e7 and metres to
    // centimetres: 47.5 degrees becomes 475000000.
    if (!ready() || (is_zero(_settings.origin_latitude_deg) && is_zero(_settings.origin_longitude_deg) &&
                     is_zero(_settings.origin_altitude_m))) {
        return false;
    }
    origin = Location(saturate_cast<int32_t>(_settings.origin_latitude_deg * 1e7),
                      saturate_cast<int32_t>(_settings.origin_longitude_deg * 1e7),
                      saturate_cast<int32_t>(_settings.origin_altitude_m * 100), Location::AltFrame::ABSOLUTE);
    return true;
}

bool QX_Beacon::get_vehicle_position_ned(Vector3f& position_m, float& accuracy_m) const
{
    constexpr uint32_t TIMEOUT_MS = 300;
    // The unsigned difference stays right when the millisecond clock wraps.
    if (!ready() || QX_HAL::millis() - _backend->vehicle_update_ms > TIMEOUT_MS) {
        return false;
    }
    position_m = _backend->vehicle_position_m;
    accuracy_m = _backend->vehicle_accuracy_m;
    return true;
}

const Vector2f* QX_Beacon::get_boundary_points(uint16_t& num_points) const
{
    // The empty span makes both the count zero and the pointer null.
    const std::span<const Vector2f> points = ready() ? _backend->boundary_cm : std::span<const Vector2f>();
    num_points = saturate_cast<uint16_t>(points.size());
    return points.data();
}
