#pragma once

#include "control/navigation/bottom_reference.h"
#include "control/shaping/scurve.h"
#include "core/param/param.h"

class JQ_AttitudeControl;
class JQ_PosControl;
class Location;
class QX_InertialNav;

/// Leads the position controller's target along straight legs, slowing it when the vehicle cannot keep up. Centimetres
/// north, east and up from the estimator's origin; on a terrain leg, up from the bottom. Main thread.
class JQ_WPNav {
public:
    QX_HAS_PARAMS(JQ_WPNav);

    JQ_WPNav(const QX_InertialNav& inertial_nav, JQ_PosControl& pos_control,
             const JQ_AttitudeControl& attitude_control);

    /// Starts a series of legs from where the vehicle can stop. A speed of 0 means WPNAV_SPEED.
    void wp_and_spline_init(float speed_cms = 0);

    /// False when the leg needs the bottom's depth, or the origin, and that is not known.
    bool set_wp_destination(const Vector3f& destination, bool terrain_alt = false);
    bool set_wp_destination_loc(const Location& destination);

    /// Runs the horizontal controller too. False when a terrain leg has lost the bottom.
    bool update_wpnav();

    /// Also for the leg under way. False, and nothing changes, for a speed below the least.
    bool set_speed_xy(float speed_cms);
    void set_rangefinder(const BottomReference& rangefinder) { _rangefinder = rangefinder; }
    bool rangefinder_used() const { return _use_rangefinder != 0; }
    bool get_terrain_offset(float& offset_cm) const;

    bool reached_wp_destination() const { return _reached; }
    const Vector3f& get_wp_origin() const { return _origin; }
    const Vector3f& get_wp_destination() const { return _destination; }
    bool get_oa_wp_destination(Location& destination) const;
    float get_wp_distance_to_destination() const;
    int32_t get_wp_bearing_to_destination() const;
    void get_wp_stopping_point_xy(Vector2f& point) const;
    void get_wp_stopping_point(Vector3f& point) const;
    /// Along the path, in centidegrees.
    float get_yaw() const;

    float get_default_speed_xy() const { return _speed_cms; }
    float get_default_speed_up() const { return _speed_up_cms; }
    float get_default_speed_down() const { return std::abs(_speed_down_cms); }
    float get_wp_acceleration() const { return _accel_cmss; }
    /// The vertical acceleration in use, cm/s².
    float get_accel_z() const;

private:
    void correct_parameters();
    void calc_scurve_jerk_and_jerk_time();
    void apply_horizontal_limits();
    void update_track_with_speed_accel_limits();
    bool advance_wp_target_along_track(float dt_s);
    float track_scaler() const;
    float velocity_scaler(float terrain_offset_cm, float dt_s);

    const QX_InertialNav& _inertial_nav;
    JQ_PosControl& _pos_control;
    const JQ_AttitudeControl& _attitude_control;

    QX_ParamFloat _speed_cms;
    QX_ParamFloat _radius_cm;
    QX_ParamFloat _speed_up_cms;
    QX_ParamFloat _speed_down_cms;
    QX_ParamFloat _accel_cmss;
    QX_ParamFloat _accel_z_cmss;
    QX_ParamInt8 _use_rangefinder;
    QX_ParamFloat _jerk_msss;
    QX_ParamFloat _terrain_margin_m;

    SCurve _previous_leg;
    SCurve _leg;
    SCurve _next_leg; ///< always empty: the vehicle stops at every waypoint
    float _scurve_jerk_msss = 0;
    float _scurve_jerk_time_s = 0;

    Vector3f _origin;
    Vector3f _destination;
    bool _terrain_alt = false;
    bool _reached = false;
    BottomReference _rangefinder;

    float _desired_speed_cms = 0;
    float _applied_speed_param_cms = 0;
    float _track_time_scale = 1;
    float _offset_speed_cms = 0; ///< falls below the desired speed while the vehicle is off its height over the bottom
    float _offset_accel_cmss = 0;
    uint32_t _last_update_ms = 0;
};
