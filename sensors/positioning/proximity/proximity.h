#pragma once

#include "core/math/vector3.h"
#include "core/param/param.h"

#include <array>

class QX_Proximity_Backend;
struct mavlink_message_t;

/// The front end of all-round obstacle sensors. There is no driver for one, so on this vehicle every query answers
/// false, zero or NotConnected, from any thread. Distances are in metres, relative to the vehicle.
class QX_Proximity {
public:
    QX_HAS_PARAMS(QX_Proximity);

    static constexpr uint8_t NUM_SECTORS = 8;

    /// The values of PRX_TYPE that others look for.
    enum class Type : int8_t {
        None = 0,
        RangeFinder = 4, ///< made of the horizontal and upward rangefinders
    };

    enum class Status : uint8_t { NotConnected = 0, NoData = 1, Good = 2 };

    /// The distance in each of the sectors around the vehicle.
    struct Proximity_Distance_Array {
        bool valid(uint8_t sector) const { return sector < NUM_SECTORS && (valid_mask >> sector & 1) != 0; }

        std::array<uint8_t, NUM_SECTORS> orientation{}; ///< the sector's number, which is also its Rotation
        std::array<float, NUM_SECTORS> distance{};
        uint8_t valid_mask = 0;
    };

    /// The driver, if any, stays the caller's.
    explicit QX_Proximity(QX_Proximity_Backend* driver = nullptr);
    ~QX_Proximity();

    uint8_t num_sensors() const { return _driver != nullptr ? 1 : 0; }
    Type get_type(uint8_t instance) const { return instance == 0 ? _type.as<Type>() : Type::None; }
    Status get_status() const;

    void handle_msg(const mavlink_message_t& message);

    /// The sensor's range.
    float distance_max() const;
    float distance_min() const;

    bool get_horizontal_distances(Proximity_Distance_Array& distances) const;
    bool get_upward_distance(float& distance_m) const;

    /// Objects are the horizontal sectors' nearest echoes.
    uint8_t get_object_count() const;
    bool get_object_angle_and_distance(uint8_t object, float& angle_deg, float& distance_m) const;
    bool get_closest_object(float& angle_deg, float& distance_m) const;

    /// Obstacles are the edges of the boundary around the vehicle: see QX_Proximity_Boundary_3D.
    uint8_t get_obstacle_count() const;
    bool get_obstacle(uint8_t obstacle, Vector3f& nearest) const;
    bool closest_point_from_segment_to_obstacle(uint8_t obstacle, const Vector3f& start, const Vector3f& end,
                                                Vector3f& closest) const;

    static QX_Proximity* get_singleton() { return _singleton; }

private:
    /// A direction in which the sensor sees the vehicle itself.
    struct BlindZone {
        QX_ParamInt16 angle_deg;
        QX_ParamInt8 width_deg;
    };

    bool active() const { return _driver != nullptr && _type != 0; }

    static QX_Proximity* _singleton;

    QX_ParamInt8 _type;
    QX_ParamInt8 _orientation;
    QX_ParamInt16 _yaw_correction_deg;
    std::array<BlindZone, 6> _blind_zones;
    QX_ParamInt8 _ignore_ground;
    QX_ParamInt8 _log_raw;
    QX_ParamFloat _filter_hz;

    QX_Proximity_Backend* const _driver = nullptr;
};

namespace QX {
/// Null when the vehicle has none.
QX_Proximity* proximity();
} // namespace QX
