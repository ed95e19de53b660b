/*
 * Lowers a desired velocity so that a vehicle brakes before obstacles, fences and a beacon
 * boundary. Each source is turned into points, circles or polygons for a VelocityLimiter, which
 * reduces the velocity and gathers pushes away from what is already too near. adjust_velocity
 * takes the sources through one or two limiters, merges in the push, limits how fast the output
 * changes and logs the result. The time of the last change links these steps: it decides whether
 * the previous output is still a starting point and when logging ends.
 */
#include "control/avoidance/avoidance.h"

#include "control/avoidance/log_records.h"
#include "control/avoidance/velocity_limiter.h"
#include "control/fence/fence.h"
#include "estimation/ahrs/ahrs.h"
#include "platform/hal/system.h"
#include "sensors/positioning/minor/beacon.h"
#include "sensors/positioning/proximity/proximity.h"

namespace {

using enum VelocityLimiter::Side;

// This also sets how long log() goes on writing active records after the last change.
constexpr uint32_t ACTIVE_FOR_MS = 500;
constexpr uint32_t LOG_INTERVAL_MS = 100;
/// After this long without a change, the last output no longer says how the vehicle is moving.
constexpr uint32_t OUTPUT_STALE_MS = 200;

// Obstacles come in metres in the body frame, so they are turned to earth axes and scaled to
// centimetres. They share one group with the upward distance, so that several readings of one
// surface do not add up their pushes.
void avoid_obstacles(VelocityLimiter& limiter, const QX_Proximity& proximity, float margin_cm)
{
    for (uint8_t i = 0; i < proximity.get_obstacle_count(); i++) {
        if (Vector3f body_m; proximity.get_obstacle(i, body_m)) {
            limiter.avoid_point(Vector3f(QX::ahrs().body_to_earth2D(body_m.xy()), body_m.z) * 100, margin_cm);
        }
    }
    if (float above_m = 0; proximity.get_upward_distance(above_m)) {
        limiter.avoid_point({0, 0, above_m * 100}, margin_cm);
    }
    limiter.end_group();
}

void avoid_home_circle(VelocityLimiter& limiter, const JQ_Fence& fence)
{
    Vector2f from_home_m;
    // A circle that is already breached sets no limit, nor does one whose distance from home is
    // unknown. The limiter wants the centre as seen from the vehicle, hence the minus sign: 8 m
    // north of home, the centre is at -800 cm.
    if ((fence.get_enabled_fences() & ~fence.get_breaches() & JQ_Fence::TYPE_CIRCLE) != 0 &&
        QX::ahrs().get_relative_position_NE_home(from_home_m)) {
        limiter.avoid_circle(-from_home_m * 100, fence.get_radius() * 100, STAY_INSIDE, fence.get_margin() * 100);
        limiter.end_group();
    }
}

void avoid_stored_fences(VelocityLimiter& limiter, const JQ_Fence& fence)
{
    Vector2f position_m;
    if ((fence.get_enabled_fences() & JQ_Fence::TYPE_POLYGON) == 0 ||
        !QX::ahrs().get_relative_position_NE_origin(position_m)) {
        return;
    }
    const JQ_PolyFence_loader& store = fence.polyfence();
    const Vector2f position_cm = position_m * 100;
    const float margin_cm = fence.get_margin() * 100;

    // Each loop ends at the first index for which the store returns null, and count belongs to the
    // polygon just returned.
    uint16_t count = 0;
    for (uint8_t i = 0; const Vector2f* const vertices = store.get_inclusion_polygon(i, count); i++) {
        limiter.avoid_polygon({vertices, count}, position_cm, STAY_INSIDE, margin_cm);
    }
    for (uint8_t i = 0; const Vector2f* const vertices = store.get_exclusion_polygon(i, count); i++) {
        limiter.avoid_polygon({vertices, count}, position_cm, STAY_OUTSIDE, margin_cm);
    }
    // Within a group only the strongest push each way along an axis counts, whereas the pushes of
    // separate groups are added. Polygons, inclusion circles and exclusion circles each close
    // their own group.
    limiter.end_group();

    Vector2f centre_cm;
    float radius_m = 0;
    for (uint8_t i = 0; store.get_inclusion_circle(i, centre_cm, radius_m); i++) {
        // The centre is in centimetres in the same frame as position_cm, but the radius is in
        // metres.
        limiter.avoid_circle(centre_cm - position_cm, radius_m * 100, STAY_INSIDE, margin_cm);
    }
    limiter.end_group();
    for (uint8_t i = 0; store.get_exclusion_circle(i, centre_cm, radius_m); i++) {
        limiter.avoid_circle(centre_cm - position_cm, radius_m * 100, STAY_OUTSIDE, margin_cm);
    }
    limiter.end_group();
}

void avoid_beacon_boundary(VelocityLimiter& limiter, const QX_Beacon& beacon, float margin_cm)
{
    Vector3f position_m;
    float accuracy_m = 0;
    uint16_t count = 0;
    const Vector2f* const vertices = beacon.get_boundary_points(count);
    if (vertices != nullptr && beacon.get_vehicle_position_ned(position_m, accuracy_m)) {
        limiter.avoid_polygon({vertices, count}, position_m.xy() * 100, STAY_INSIDE, margin_cm);
        limiter.end_group();
    }
}

void adjust_velocity_fence(VelocityLimiter& limiter, uint8_t enabled)
{
    const JQ_Fence* const fence = QX::fence();
    if (fence != nullptr && (enabled & JQ_Avoid::AVOID_FENCE) != 0) {
        avoid_home_circle(limiter, *fence);
        avoid_stored_fences(limiter, *fence);
    }
    if (QX::beacon() != nullptr && (enabled & JQ_Avoid::AVOID_BEACON_BOUNDARY) != 0) {
        // The boundary borrows the fence margin even when the fence bit is off. With no fence
        // object the margin is 0.
        avoid_beacon_boundary(limiter, *QX::beacon(), fence != nullptr ? fence->get_margin() * 100 : 0);
    }
}

/// The pilot may back away faster than `back_away_cms`.
void back_away(Vector3f& velocity_cms, const Vector3f& back_away_cms)
{
    // An axis without a push keeps its velocity. With a push of -50 cm/s, a velocity of 20 becomes
    // -50, while -80 stays as it is.
    for (unsigned axis = 0; axis < 3; axis++) {
        if (is_positive(back_away_cms[axis])) {
            velocity_cms[axis] = std::fmax(velocity_cms[axis], back_away_cms[axis]);
        } else if (is_negative(back_away_cms[axis])) {
            velocity_cms[axis] = std::fmin(velocity_cms[axis], back_away_cms[axis]);
        }
    }
}

Vector3f no_longer_than(const Vector3f& vector, float max_length)
{
    const float length = vector.length();
    // All axes are scaled alike, which keeps the direction.
    return length > max_length ? vector * (max_length / length) : vector;
}

} // namespace

// Lengths are in metres here and are multiplied by 100 where they are used. A BACK_SPEED of 0
// turns off backing away, and an ACCEL_MAX of 0 lets the velocity change at once.
QX_PARAM_TABLE(JQ_Avoid) = {
    QX_PARAM(0, "ENABLE", _enabled, AVOID_FENCE | AVOID_PROXIMITY),
    QX_PARAM(1, "BEHAVIOUR", _behaviour, Behaviour::SLIDE),
    QX_PARAM(2, "MARGIN", _margin_m, 1),
    QX_PARAM(3, "BACK_SPEED", _backup_speed_ms, 0.5),
    QX_PARAM(4, "DEAD_ZONE", _backup_dead_zone_m, 0.1),
    QX_PARAM(5, "ACCEL_MAX", _accel_max_mss, 2),
    QX_PARAM_END,
};

JQ_Avoid::JQ_Avoid()
{
    QX_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

JQ_Avoid::~JQ_Avoid()
{
    // A later instance takes over the pointer, so an older one that is destroyed afterwards must
    // leave it alone.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void JQ_Avoid::adjust_velocity(Vector3f& velocity_cms, bool& backing_up, float kP_xy, float accel_xy_cmss, float kP_z,
                               float accel_z_cmss, float dt_s)
{
    backing_up = false;
    const auto enabled = uint8_t(_enabled);
    if (enabled == 0) {
        return;
    }
    // Every run builds a new limiter from the current velocity_cms and writes the result back, so
    // a second run starts from what the first one left.
    const auto limit = [&](Behaviour behaviour) {
        VelocityLimiter limiter(velocity_cms, {kP_xy, accel_xy_cmss, kP_z, accel_z_cmss, dt_s},
                                behaviour == Behaviour::SLIDE, _backup_dead_zone_m * 100);
        if (_proximity_enabled && QX::proximity() != nullptr && (enabled & AVOID_PROXIMITY) != 0) {
            avoid_obstacles(limiter, *QX::proximity(), _margin_m * 100);
        }
        adjust_velocity_fence(limiter, enabled);
        velocity_cms = limiter.velocity_cms();
        return limiter.back_away_cms();
    };

    // In a corner, sliding along one boundary leads into another, so the last word is always to slow down.
    const Vector3f desired_cms = velocity_cms;
    if (_behaviour.as<Behaviour>() == Behaviour::SLIDE) {
        limit(Behaviour::SLIDE);
    }
    // The pushes of the sliding run are dropped, because this run meets the same boundaries and
    // would count them twice.
    const Vector3f back_away_cms = limit(Behaviour::STOP);

    backing_up = !back_away_cms.is_zero() && is_positive(_backup_speed_ms);
    if (backing_up) {
        back_away(velocity_cms, no_longer_than(back_away_cms, _backup_speed_ms * 100));
    }
    if (velocity_cms != desired_cms) {
        // This must come before _last_change_ms is renewed, since limit_accel judges the age of
        // the last output by the previous change.
        limit_accel(desired_cms, velocity_cms, dt_s);
        _last_change_ms = QX_HAL::millis();
    }
    log(desired_cms, velocity_cms, backing_up);
}

void JQ_Avoid::limit_accel(const Vector3f& desired_cms, Vector3f& modified_cms, float dt_s)
{
    if (is_positive(_accel_max_mss) && is_positive(dt_s)) {
        // After a pause the ramp starts from the desired velocity, otherwise from the last output.
        // At 2 m/s/s and a step of 0.02 s each call moves it by at most 4 cm/s, so a desired 100
        // that must fall to 0 gives 96, then 92.
        if (!_last_change_ms || QX_HAL::millis() - *_last_change_ms > OUTPUT_STALE_MS) {
            _last_output_cms = desired_cms;
        }
        modified_cms = _last_output_cms + no_longer_than(modified_cms - _last_output_cms, _accel_max_mss * 100 * dt_s);
    }
    _last_output_cms = modified_cms;
}

bool JQ_Avoid::limits_active() const
{
    return _last_change_ms && QX_HAL::millis() - *_last_change_ms < ACTIVE_FOR_MS;
}

void JQ_Avoid::log(const Vector3f& desired_cms, const Vector3f& modified_cms, bool backing_up)
{
    const uint32_t now_ms = QX_HAL::millis();
    if (!limits_active()) {
        // One closing record is written, and emptying _last_log_ms keeps later calls silent. It
        // also makes the next change log at once, without waiting for the interval.
        if (_last_log_ms) {
            Write_SimpleAvoidance(false, desired_cms, modified_cms, backing_up);
            _last_log_ms.reset();
        }
    } else if (!_last_log_ms || now_ms - *_last_log_ms >= LOG_INTERVAL_MS) {
        Write_SimpleAvoidance(true, desired_cms, modified_cms, backing_up);
        _last_log_ms = now_ms;
    }
}

void JQ_Avoid::Write_SimpleAvoidance(bool active, const Vector3f& desired_cms, const Vector3f& modified_cms,
                                     bool backing_up)
{
    const Vector3f desired_ms = desired_cms * 0.01f;
    const Vector3f modified_ms = modified_cms * 0.01f;
    log_write(AvoidanceRecord{QX_HAL::micros64(), active, desired_ms.x, desired_ms.y, desired_ms.z, modified_ms.x,
                              modified_ms.y, modified_ms.z, backing_up});
}
