/*
 * Answers queries about the surroundings from the grid of cells that the driver fills. Obstacle
 * queries turn a number into an edge through `edge_of` and measure against that edge, while object
 * and layer queries read the cells' angles and distances directly. The queries change no cell, so
 * they depend wholly on what the driver last stored.
 */
#include "sensors/positioning/proximity/boundary.h"

std::optional<QX_Proximity_Boundary_3D::Edge> QX_Proximity_Boundary_3D::edge_of(uint8_t obstacle) const
{
    if (obstacle >= get_obstacle_count()) {
        return std::nullopt;
    }
    const auto& layer = _layers[obstacle / NUM_SECTORS];
    const Cell& own = layer[obstacle % NUM_SECTORS];
    // The modulo wraps within the layer: obstacle 23 is layer 2, sector 7, so its neighbours are
    // sectors 0 and 1 of layer 2.
    const Cell& next = layer[(obstacle + 1) % NUM_SECTORS];
    const Cell& next_but_one = layer[(obstacle + 2) % NUM_SECTORS];

    // A boundary point lies between two sectors, so three sectors have a say in an edge.
    if (!own.valid && !next.valid && !next_but_one.valid) {
        return std::nullopt;
    }
    return Edge{next.boundary_point_m, own.boundary_point_m};
}

bool QX_Proximity_Boundary_3D::get_obstacle(uint8_t obstacle, Vector3f& nearest_m) const
{
    const std::optional<Edge> edge = edge_of(obstacle);
    if (!edge) {
        return false;
    }
    // The zero vector stands for the vehicle, as the points are relative to it.
    nearest_m = Vector3f::point_on_line_closest_to_other_point(edge->start_m, edge->end_m, Vector3f());
    return true;
}

bool QX_Proximity_Boundary_3D::closest_point_from_segment_to_obstacle(uint8_t obstacle, const Vector3f& start_m,
                                                                      const Vector3f& end_m, Vector3f& closest_m) const
{
    const std::optional<Edge> edge = edge_of(obstacle);
    if (!edge) {
        return false;
    }
    Vector3f::segment_to_segment_closest_point(start_m, end_m, edge->start_m, edge->end_m, closest_m);
    // The plane needs a point of the edge other than the closest one. The start serves unless it
    // is itself the closest, when the end takes over. `closest_m` is already written here, so it
    // holds a result even if the path stops short and the answer is false.
    const Vector3f& on_plane_m = closest_m == edge->start_m ? edge->end_m : edge->start_m;
    return Vector3f::segment_plane_intersect(start_m, end_m, closest_m, on_plane_m);
}

bool QX_Proximity_Boundary_3D::get_closest_object(float& angle_deg, float& distance_m) const
{
    const Cell* closest = nullptr;
    for (uint8_t layer = HORIZONTAL_LAYER; layer < NUM_LAYERS; layer++) {
        for (const Cell& candidate : _layers[layer]) {
            // The strict comparison keeps the first of equal distances, so the lower layer wins a
            // tie, then the lower sector. Raw distances are compared, not filtered ones.
            if (candidate.valid && (closest == nullptr || candidate.distance_m < closest->distance_m)) {
                closest = &candidate;
            }
        }
    }
    if (closest == nullptr) {
        return false;
    }
    angle_deg = closest->angle_deg;
    distance_m = closest->distance_m;
    return true;
}

bool QX_Proximity_Boundary_3D::get_horizontal_object_angle_and_distance(uint8_t sector, float& angle_deg,
                                                                        float& distance_m) const
{
    const auto& layer = _layers[HORIZONTAL_LAYER];
    // The range check has to come first, as it guards the index.
    if (sector >= NUM_SECTORS || !layer[sector].valid) {
        return false;
    }
    angle_deg = layer[sector].angle_deg;
    distance_m = layer[sector].filtered_distance_m.get();
    return true;
}

bool QX_Proximity_Boundary_3D::get_layer_distances(uint8_t layer, float default_distance_m,
                                                   QX_Proximity::Proximity_Distance_Array& raw,
                                                   QX_Proximity::Proximity_Distance_Array& filtered) const
{
    if (layer >= NUM_LAYERS) {
        return false;
    }
    uint8_t valid_mask = 0;
    for (uint8_t sector = 0; sector < NUM_SECTORS; sector++) {
        const Cell& seen = _layers[layer][sector];
        raw.orientation[sector] = filtered.orientation[sector] = sector;
        raw.distance[sector] = seen.valid ? seen.distance_m : default_distance_m;
        filtered.distance[sector] = seen.valid ? seen.filtered_distance_m.get() : default_distance_m;
        // One bit per sector, so the eight sectors just fill the byte; sector 2 alone gives 0x04.
        valid_mask |= seen.valid ? 1U << sector : 0;
    }
    raw.valid_mask = filtered.valid_mask = valid_mask;
    // The arrays are filled even when this is false, with the default in each sector. Only a layer
    // out of range leaves them untouched.
    return valid_mask != 0;
}
