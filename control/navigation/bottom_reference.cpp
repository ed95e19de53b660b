/*
 * Takes the height over the bottom from the vehicle's altitude: 1500 cm with 400 cm below it puts
 * the bottom at 1100 cm. An unhealthy rangefinder gives nothing and does not fall back on the
 * terrain data.
 */
#include "control/navigation/bottom_reference.h"

#include "control/terrain/terrain.h"

std::optional<float> BottomReference::terrain_offset_cm(float vehicle_altitude_cm) const
{
    if (available) {
        return healthy ? std::optional(vehicle_altitude_cm - distance_cm) : std::nullopt;
    }
    float height_m = 0;
    if (QX_Terrain* const terrain = QX::terrain();
        terrain != nullptr && terrain->height_above_terrain(height_m, true)) {
        return vehicle_altitude_cm - height_m * 100;
    }
    return std::nullopt;
}
