#pragma once

#include "core/filter/low_pass_filter.h"
#include "sensors/positioning/proximity/proximity.h"

#include <optional>

/// What a proximity sensor knows of its surroundings: eight sectors around the vehicle, in five layers from below to
/// above. An obstacle is the edge between two neighbouring sectors' boundary points, numbered layer * 8 + sector.
class QX_Proximity_Boundary_3D {
public:
    static constexpr uint8_t NUM_SECTORS = QX_Proximity::NUM_SECTORS;
    static constexpr uint8_t NUM_LAYERS = 5;
    static constexpr uint8_t HORIZONTAL_LAYER = 2;

    struct Cell {
        Vector3f boundary_point_m; ///< relative to the vehicle
        float angle_deg = 0;
        float distance_m = 0;
        bool valid = false;
        LowPassFilter<float> filtered_distance_m;
    };

    /// For the driver to keep up to date. Both numbers must be in range.
    Cell& cell(uint8_t layer, uint8_t sector) { return _layers[layer][sector]; }

    uint8_t get_obstacle_count() const { return NUM_LAYERS * NUM_SECTORS; }

    /// The obstacle's point that is nearest to the vehicle; false when there is nothing there.
    bool get_obstacle(uint8_t obstacle, Vector3f& nearest_m) const;

    /// Gives the obstacle's point that is nearest to a path, and is true when the path crosses the obstacle's plane.
    bool closest_point_from_segment_to_obstacle(uint8_t obstacle, const Vector3f& start_m, const Vector3f& end_m,
                                                Vector3f& closest_m) const;

    /// Leaves out the layers below the horizontal, where the bottom is.
    bool get_closest_object(float& angle_deg, float& distance_m) const;

    uint8_t get_horizontal_object_count() const { return NUM_SECTORS; }

    /// The distance is the filtered one.
    bool get_horizontal_object_angle_and_distance(uint8_t sector, float& angle_deg, float& distance_m) const;

    /// Sectors that see nothing get `default_distance_m`. True when any sees something.
    bool get_layer_distances(uint8_t layer, float default_distance_m, QX_Proximity::Proximity_Distance_Array& raw,
                             QX_Proximity::Proximity_Distance_Array& filtered) const;

private:
    struct Edge {
        Vector3f start_m;
        Vector3f end_m;
    };

    std::optional<Edge> edge_of(uint8_t obstacle) const;

    std::array<std::array<Cell, NUM_SECTORS>, NUM_LAYERS> _layers{};
};
