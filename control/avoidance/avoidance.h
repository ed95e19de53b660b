#pragma once

#include "core/math/vector3.h"
#include "core/param/param.h"

#include <optional>

/// Limits a desired velocity so that the vehicle stops short of fences and obstacles, and backs it away from those
/// that are already too near. Velocities are cm/s north, east and up. Main thread.
class JQ_Avoid {
public:
    /// What to keep clear of: the bits of the ENABLE parameter.
    static constexpr uint8_t AVOID_FENCE = 1;
    static constexpr uint8_t AVOID_PROXIMITY = 2;
    static constexpr uint8_t AVOID_BEACON_BOUNDARY = 4;

    enum class Behaviour : int8_t { SLIDE = 0, STOP = 1 };

    QX_HAS_PARAMS(JQ_Avoid);

    JQ_Avoid();
    ~JQ_Avoid();

    static JQ_Avoid* get_singleton() { return _singleton; }

    /// The pilot's switch, on top of the enable parameter.
    void proximity_avoidance_enable(bool on) { _proximity_enabled = on; }

    /// The gains and accelerations are those with which the position controller will brake.
    void adjust_velocity(Vector3f& velocity_cms, bool& backing_up, float kP_xy, float accel_xy_cmss, float kP_z,
                         float accel_z_cmss, float dt_s);

    /// True for half a second after a velocity was changed.
    bool limits_active() const;

    static void Write_SimpleAvoidance(bool active, const Vector3f& desired_cms, const Vector3f& modified_cms,
                                      bool backing_up);

private:
    void limit_accel(const Vector3f& desired_cms, Vector3f& modified_cms, float dt_s);
    void log(const Vector3f& desired_cms, const Vector3f& modified_cms, bool backing_up);

    static inline JQ_Avoid* _singleton = nullptr;

    bool _proximity_enabled = true;
    QX_ParamInt8 _enabled;
    QX_ParamInt8 _behaviour;
    QX_ParamFloat _margin_m; ///< from sensed obstacles; fences have their own
    QX_ParamFloat _backup_speed_ms;
    QX_ParamFloat _backup_dead_zone_m;
    QX_ParamFloat _accel_max_mss;

    Vector3f _last_output_cms;
    std::optional<uint32_t> _last_change_ms;
    std::optional<uint32_t> _last_log_ms; ///< empty once the end has been logged
};

namespace QX {

/// Null on this vehicle, whose velocities are used as they are.
inline JQ_Avoid* jq_avoid()
{
    return JQ_Avoid::get_singleton();
}

} // namespace QX
