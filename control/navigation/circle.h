#pragma once

#include "control/navigation/bottom_reference.h"
#include "core/math/vector3.h"
#include "core/param/param.h"

class JQ_PosControl;
class Location;
class QX_AHRS_View;
class QX_InertialNav;

/// Leads the position controller's target round a circle, or turns on the spot when the radius is zero. Centimetres
/// north, east and up from the estimator's origin. Main thread.
class JQ_Circle {
public:
    QX_HAS_PARAMS(JQ_Circle);

    JQ_Circle(const QX_InertialNav& inertial_nav, const QX_AHRS_View& ahrs, JQ_PosControl& pos_control);

    /// Starts round a centre that lies CIRCLE_RADIUS ahead.
    void init();
    /// Starts round the given centre, whose height is above the bottom with `terrain_alt`.
    void init(const Vector3d& centre, bool terrain_alt);

    /// Runs the horizontal controller too. False when a circle over terrain has lost the bottom.
    bool update(float climb_rate_cms = 0);

    /// Falls back on the vehicle's position when the location cannot be placed.
    void set_center(const Location& centre);
    void set_radius(float radius_cm);
    void set_rangefinder(const BottomReference& rangefinder) { _rangefinder = rangefinder; }

    const Vector3d& get_center() const { return _centre; }
    bool center_is_terrain_alt() const { return _terrain_alt; }
    float get_radius() const { return is_positive(_radius_cm) ? _radius_cm : _default_radius_cm.get(); }
    /// The heading for the vehicle, in centidegrees.
    float get_yaw() const { return _yaw_cd; }
    /// Travelled since the start, in radians.
    float get_angle_total() const { return float(_angle_total); }
    uint32_t last_update_ms() const { return _last_update_ms; }

    /// Where the vehicle should join the circle.
    void get_closest_point_on_circle(Vector3f& point) const;

private:
    enum class Option : uint8_t { FACE_TRAVEL = 1, START_AT_CENTRE = 2 };

    void start(float angle);
    void calc_velocities();
    Vector2d ahead() const;
    float heading_cd() const;

    const QX_InertialNav& _inertial_nav;
    const QX_AHRS_View& _ahrs;
    JQ_PosControl& _pos_control;

    QX_ParamFloat _default_radius_cm;
    QX_ParamFloat _rate_dps; ///< positive is clockwise
    QX_ParamInt16 _options;

    Vector3d _centre;
    bool _terrain_alt = false;
    BottomReference _rangefinder;
    float _radius_cm = 0;
    float _yaw_cd = 0;
    double _angle = 0; ///< of the target, from north of the centre
    double _angle_total = 0;
    float _angular_speed = 0;
    float _angular_speed_max = 0;
    float _angular_accel = 0;
    uint32_t _last_update_ms = 0;
};
