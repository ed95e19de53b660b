#pragma once

#include "control/fence/polyfence.h"

/// Watches that the vehicle stays in the permitted volume: between two altitudes, within a circle round home, and on
/// the right side of the stored polygons and circles. Altitudes are metres above home. Main thread.
class JQ_Fence {
public:
    /// The kinds of fence, as bits of FENCE_TYPE and of every mask here.
    static constexpr uint8_t TYPE_ALT_MAX = 1;
    static constexpr uint8_t TYPE_CIRCLE = 2;
    static constexpr uint8_t TYPE_POLYGON = 4; ///< everything in the store, its circles too
    static constexpr uint8_t TYPE_ALT_MIN = 8;

    QX_HAS_PARAMS(JQ_Fence);

    JQ_Fence();
    ~JQ_Fence();

    static JQ_Fence* get_singleton() { return _singleton; }

    /// Call once the parameters have loaded.
    void init() { _store.init(); }
    /// Takes up changes to the stored fences. 10 Hz.
    void update() { _store.update(); }

    /// Switches the fence, and its floor with it, without saving FENCE_ENABLE.
    void enable(bool on);
    void disable_floor();
    bool enabled() const { return _enabled != 0 || _auto_enable != 0; }
    uint8_t get_enabled_fences() const { return enabled() ? types() : 0; }
    /// True when there is something to enable.
    bool present() const;

    /// On failure `message` gives the reason; otherwise it is empty.
    bool pre_arm_check(const char*& message);
    /// The kinds that have been breached since the last call. Going 20 m further out counts as a new breach.
    uint8_t check();
    bool check_destination_within_fence(const Location& location) const;
    /// Leaves the pilot ten seconds, without checks, to come back from a breach.
    void manual_recovery_start();

    uint8_t get_breaches() const { return _breaches; }
    uint16_t get_breach_count() const { return _breach_count; }
    /// When the vehicle last went from no breach to one, in milliseconds since start.
    uint32_t get_breach_time() const { return _breach_time_ms; }
    /// Metres beyond the fence, for the worst of the given kinds. Polygons do not measure it.
    float get_breach_distance(uint8_t kinds) const;
    uint8_t get_action() const { return uint8_t(_action); }

    float get_margin() const { return _margin_m; }
    float get_radius() const { return _radius_m; }
    float get_alt_max() const { return _alt_max_m; }
    float get_alt_min() const { return _alt_min_m; }
    /// The altitude limits, less the margin.
    float get_safe_alt_max() const { return _alt_max_m - _margin_m; }
    float get_safe_alt_min() const { return _alt_min_m + _margin_m; }

    bool sys_status_present() const { return present(); }
    bool sys_status_enabled() const { return present() && _action != 0 && _enabled != 0; }
    bool sys_status_failed() const { return present() && _breaches != 0; }

    JQ_PolyFence_loader& polyfence() { return _store; }
    const JQ_PolyFence_loader& polyfence() const { return _store; }

private:
    /// A fence that bounds one measurement from above. The floor bounds the depth.
    struct Limit {
        const uint8_t kind;
        float breach_distance_m = 0;
        float backup_m = 0; ///< where the next breach is counted
    };

    uint8_t types() const { return uint8_t(_types); }
    bool has(uint8_t kinds) const { return (types() & kinds) != 0; }
    float home_distance_m();
    uint8_t check_limit(Limit& limit, float value_m, float bound_m);
    uint8_t check_polygons();
    void record_breach(uint8_t kind);
    void clear_breach(uint8_t kinds);
    void clear_breaches_now_inside();
    const char* pre_arm_failure();
    const char* position_failure() const;
    const char* limits_failure() const;
    const char* margin_failure() const;

    static inline JQ_Fence* _singleton = nullptr;

    QX_ParamInt8 _enabled;
    QX_ParamInt8 _types;
    QX_ParamInt8 _action;
    QX_ParamFloat _alt_max_m;
    QX_ParamFloat _radius_m;
    QX_ParamFloat _margin_m;
    QX_ParamInt8 _total;
    QX_ParamFloat _alt_min_m;
    QX_ParamInt8 _return_to_rally;
    QX_ParamInt16 _return_alt_m;
    QX_ParamInt8 _auto_enable;

    bool _floor_enabled = false;
    Limit _ceiling{TYPE_ALT_MAX};
    Limit _floor{TYPE_ALT_MIN};
    Limit _circle{TYPE_CIRCLE};
    float _home_distance_m = 0; ///< the last one known

    uint8_t _breaches = 0;
    uint16_t _breach_count = 0;
    uint32_t _breach_time_ms = 0;
    uint32_t _last_notice_ms = 0;
    std::optional<uint32_t> _manual_recovery_start_ms;

    JQ_PolyFence_loader _store{_total};
};

namespace QX {

/// Null in a program that has no fence.
inline JQ_Fence* fence()
{
    return JQ_Fence::get_singleton();
}

} // namespace QX
