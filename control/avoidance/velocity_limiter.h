#pragma once

#include "core/math/vector3.h"

#include <span>

/// The geometry of avoidance: takes a velocity past one boundary after another, and keeps what is left of it. A
/// boundary that the vehicle has already crossed is ignored, so that it can come back. Centimetres north, east and up,
/// with boundaries relative to the vehicle.
class VelocityLimiter {
public:
    /// How the position controller stops the vehicle.
    struct Braking {
        float kP_xy = 0;
        float accel_xy_cmss = 0;
        float kP_z = 0;
        float accel_z_cmss = 0;
        float dt_s = 0;
    };

    enum class Side : uint8_t { STAY_INSIDE, STAY_OUTSIDE };

    /// With `slide`, only the motion toward a boundary is taken away; otherwise the vehicle slows along its course.
    /// Backing away starts `dead_zone_cm` inside the margin.
    VelocityLimiter(const Vector3f& velocity_cms, const Braking& braking, bool slide, float dead_zone_cm)
        : _velocity_cms(velocity_cms), _braking(braking), _slide(slide), _dead_zone_cm(dead_zone_cm)
    {
    }

    void avoid_point(const Vector3f& point_cm, float margin_cm);
    void avoid_circle(const Vector2f& centre_cm, float radius_cm, Side side, float margin_cm);
    /// The vertices and `position_cm`, the vehicle's, share an origin.
    void avoid_polygon(std::span<const Vector2f> vertices_cm, const Vector2f& position_cm, Side side, float margin_cm);

    /// Closes a group of boundaries. Within a group the strongest push in each direction counts; the groups add up.
    void end_group();

    const Vector3f& velocity_cms() const { return _velocity_cms; }
    const Vector3f& back_away_cms() const { return _back_away_cms; }

private:
    float max_speed_cms(const Vector3f& direction, float distance_cm) const;
    void limit_toward(const Vector3f& direction, float room_cm);
    void push_back(const Vector3f& velocity_cms);

    Vector3f _velocity_cms;
    const Braking _braking;
    const bool _slide;
    const float _dead_zone_cm;

    Vector3f _most_positive_push_cms;
    Vector3f _most_negative_push_cms;
    Vector3f _back_away_cms;
};
