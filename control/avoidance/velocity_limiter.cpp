/*
 * Reduces one velocity step by step as points, circles and polygons are presented, and collects
 * the pushes that lead out of their margins. Circles and polygons are reduced to their nearest
 * points, which pass through avoid_point to limit_toward and, when too near, to push_back. Each
 * call works on the velocity left by the one before. Pushes reach the total only through
 * end_group, so a caller must close its last group.
 */
#include "control/avoidance/velocity_limiter.h"

#include "control/shaping/kinematics.h"
#include "core/math/polygon.h"

namespace {

/// A velocity along a boundary has a rounding error's worth of speed toward it, which must not stop the vehicle.
constexpr float SPEED_TOLERANCE_CMS = 0.01f;

} // namespace

// The speed from which the vehicle stops within the distance.
float VelocityLimiter::max_speed_cms(const Vector3f& direction, float distance_cm) const
{
    const float horizontal = sqrt_controller(distance_cm, _braking.kP_xy, _braking.accel_xy_cmss, _braking.dt_s);
    const float vertical = sqrt_controller(distance_cm, _braking.kP_z, _braking.accel_z_cmss, _braking.dt_s);
    // The direction must have unit length, as it weighs the horizontal speed against the vertical
    // one.
    return norm(horizontal * direction.xy().length(), vertical * direction.z);
}

void VelocityLimiter::limit_toward(const Vector3f& direction, float room_cm)
{
    const float approach_cms = _velocity_cms * direction;
    // Inside the margin the room is negative and counts as 0, so any approach is stopped; moving
    // away is never limited.
    const float allowed_cms = max_speed_cms(direction, std::fmax(room_cm, 0.0f));
    if (approach_cms <= allowed_cms + SPEED_TOLERANCE_CMS) {
        return;
    }
    // With 100 cm/s north, 50 east and a wall to the north that allows nothing, sliding leaves 50
    // east and stopping leaves 0. The approach is above the tolerance here, so the division is
    // sound.
    if (_slide) {
        _velocity_cms -= direction * (approach_cms - allowed_cms);
    } else {
        _velocity_cms *= allowed_cms / approach_cms;
    }
}

void VelocityLimiter::push_back(const Vector3f& velocity_cms)
{
    // Pushes of -30 and -50 along an axis count as -50, and one of 20 the other way brings the
    // group's sum to -30.
    for (unsigned axis = 0; axis < 3; axis++) {
        _most_positive_push_cms[axis] = std::fmax(_most_positive_push_cms[axis], velocity_cms[axis]);
        _most_negative_push_cms[axis] = std::fmin(_most_negative_push_cms[axis], velocity_cms[axis]);
    }
}

void VelocityLimiter::end_group()
{
    _back_away_cms += _most_positive_push_cms + _most_negative_push_cms;
    _most_positive_push_cms = {};
    _most_negative_push_cms = {};
}

void VelocityLimiter::avoid_point(const Vector3f& point_cm, float margin_cm)
{
    const float distance_cm = point_cm.length();
    if (!is_positive(distance_cm)) {
        return; // on it, no direction is better than another
    }
    const Vector3f direction = point_cm / distance_cm;
    const float room_cm = distance_cm - margin_cm;
    limit_toward(direction, room_cm);
    // The approach is limited from the margin's edge on, but the push starts only deeper than the
    // dead zone, and grows with the depth.
    if (-room_cm > std::fmax(_dead_zone_cm, 0.0f)) {
        push_back(direction * -max_speed_cms(direction, -room_cm));
    }
}

void VelocityLimiter::avoid_circle(const Vector2f& centre_cm, float radius_cm, Side side, float margin_cm)
{
    const float from_centre_cm = centre_cm.length();
    // A vehicle already on the wrong side is not held there by the edge.
    if ((from_centre_cm < radius_cm) != (side == Side::STAY_INSIDE)) {
        return;
    }
    if (is_positive(from_centre_cm)) {
        // This is the nearest point of the edge. A centre 1500 cm ahead with a radius of 500 gives
        // 1500 * (1 - 1/3) = 1000 cm. At the centre itself no point is nearest, and the check
        // below does the work.
        avoid_point({centre_cm * (1 - radius_cm / from_centre_cm), 0}, margin_cm);
    }

    // From inside, the edge curves round the vehicle: what it would reach need not be what is nearest.
    const Vector2f velocity_cms = _velocity_cms.xy();
    const float speed_cms = velocity_cms.length();
    if (side == Side::STAY_OUTSIDE || !is_positive(speed_cms)) {
        return;
    }
    const float stopping_cm = stopping_distance(speed_cms, _braking.kP_xy, _braking.accel_xy_cmss);
    const Vector2f stop_from_centre_cm = velocity_cms * (stopping_cm / speed_cms) - centre_cm;
    // Because the limit is at least 0, a stop exactly at the centre never gets here, where it
    // would have no direction.
    if (stop_from_centre_cm.length() > std::fmax(radius_cm - margin_cm, 0.0f)) {
        const Vector2f outward = stop_from_centre_cm.normalized();
        // The room is measured from the vehicle along the line from the centre through the
        // stopping point. With the centre 2000 cm behind, a radius of 3000 and a margin of 200, it
        // is 800 cm.
        limit_toward({outward, 0}, radius_cm - margin_cm + centre_cm * outward);
    }
}

void VelocityLimiter::avoid_polygon(std::span<const Vector2f> vertices_cm, const Vector2f& position_cm, Side side,
                                    float margin_cm)
{
    if (vertices_cm.empty() ||
        Polygon_outside(position_cm, vertices_cm.data(), vertices_cm.size()) != (side == Side::STAY_OUTSIDE)) {
        return;
    }
    // Starting from the last vertex includes the closing edge, so the first vertex need not be
    // repeated.
    Vector2f previous_cm = vertices_cm.back();
    for (const Vector2f& vertex_cm : vertices_cm) {
        avoid_point({Vector2f::closest_point(position_cm, previous_cm, vertex_cm) - position_cm, 0}, margin_cm);
        previous_cm = vertex_cm;
    }
}
