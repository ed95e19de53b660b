#pragma once

#include <optional>

/// What the downward rangefinder says, as the vehicle hands it to the navigation controllers.
struct BottomReference {
    bool available = false;
    bool healthy = false;
    float distance_cm = 0;

    /// The bottom's altitude above the origin, by the rangefinder or, where there is none, the terrain data.
    std::optional<float> terrain_offset_cm(float vehicle_altitude_cm) const;
};
