/*
 * Measures altitude and distance from home, asks the store about its polygons and circles, and
 * keeps the outcome as one bit per kind of fence in `_breaches`. `check` hands the selected kinds
 * to `check_limit` or `check_polygons`, which set bits through `record_breach` and take them away
 * through `clear_breach`. The bits outlive the call: `check` returns what is new, `_breaches`
 * holds what still stands. `pre_arm_check` drops bits that no longer apply before it judges them,
 * and `check_destination_within_fence` tests a place without touching this state.
 */
#include "control/fence/fence.h"

#include "estimation/ahrs/ahrs.h"
#include "gcs/qx_message.h"
#include "logging/log_record.h"
#include "platform/hal/system.h"
#include "vehicle/frame_types.h"

namespace {

constexpr float BACKUP_DISTANCE_M = 20;
constexpr uint32_t MANUAL_RECOVERY_MS = 10000;
constexpr uint32_t NOTICE_INTERVAL_MS = 1000;
constexpr uint16_t MAX_BREACH_COUNT = 65500;
constexpr float LOWEST_FLOOR_M = -100;

float altitude_m()
{
    float down_m = 0;
    QX::ahrs().get_relative_position_D_home(down_m);
    return -down_m;
}

} // namespace

// The default types add up to 7, without the floor's 8, so `check` leaves the floor alone until
// that bit is added. TOTAL is shared with the store, which also rewrites it.
QX_PARAM_TABLE(JQ_Fence) = {
    QX_PARAM(0, "ENABLE", _enabled, 0),
    QX_PARAM(1, "TYPE", _types, TYPE_ALT_MAX | TYPE_CIRCLE | TYPE_POLYGON),
    QX_PARAM(2, "ACTION", _action, 1),
    QX_PARAM(3, "ALT_MAX", _alt_max_m, 100).frames(FRAME_TYPE_UNDERWATER),
    QX_PARAM(4, "RADIUS", _radius_m, 300),
    QX_PARAM(5, "MARGIN", _margin_m, 2),
    QX_PARAM(6, "TOTAL", _total, 0),
    QX_PARAM(7, "ALT_MIN", _alt_min_m, -10).frames(FRAME_TYPE_UNDERWATER),
    QX_PARAM(8, "RET_RALLY", _return_to_rally, 0).frames(OTHER_FRAME_TYPES),
    QX_PARAM(9, "RET_ALT", _return_alt_m, 0).frames(OTHER_FRAME_TYPES),
    QX_PARAM(10, "AUTOENABLE", _auto_enable, 0).frames(OTHER_FRAME_TYPES),
    QX_PARAM_END,
};

JQ_Fence::JQ_Fence()
{
    QX_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

JQ_Fence::~JQ_Fence()
{
    // A later instance may have taken the pointer over, and must keep it.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void JQ_Fence::enable(bool on)
{
    if (on != (_enabled != 0)) {
        log_event(on ? LogEvent::FENCE_ENABLED : LogEvent::FENCE_DISABLED);
    }
    _enabled.set(static_cast<int8_t>(on));
    if (!on) {
        clear_breach(_breaches);
        disable_floor();
    } else if (!_floor_enabled) {
        log_event(LogEvent::FENCE_FLOOR_ENABLED);
        _floor_enabled = true;
    }
}

void JQ_Fence::disable_floor()
{
    if (_floor_enabled) {
        log_event(LogEvent::FENCE_FLOOR_DISABLED);
    }
    _floor_enabled = false;
    // With the floor off, `check` skips its test, so nothing there would clear a bit left
    // standing.
    clear_breach(TYPE_ALT_MIN);
}

bool JQ_Fence::present() const
{
    // The store counts the fences it has loaded, so the polygon bit alone is not enough while the
    // store is empty.
    return has(TYPE_ALT_MAX | TYPE_CIRCLE | TYPE_ALT_MIN) || (has(TYPE_POLYGON) && _store.total_fence_count() > 0);
}

uint8_t JQ_Fence::check()
{
    if (get_enabled_fences() == 0) {
        return 0;
    }
    clear_breach(uint8_t(~types()));
    // Unsigned subtraction keeps the elapsed time right when the millisecond counter wraps.
    // Breaches recorded earlier stay set during the pause.
    if (_manual_recovery_start_ms && QX_HAL::millis() - *_manual_recovery_start_ms < MANUAL_RECOVERY_MS) {
        return 0;
    }
    _manual_recovery_start_ms.reset();

    uint8_t new_breaches = 0;
    if (has(TYPE_ALT_MAX)) {
        new_breaches |= check_limit(_ceiling, altitude_m(), _alt_max_m);
    }
    if (has(TYPE_ALT_MIN) && _floor_enabled) {
        // Both sides are negated so that the floor fits an upper bound: at -12 m with a limit of
        // -10 m, 12 is compared with 10 and the breach is 2 m deep.
        new_breaches |= check_limit(_floor, -altitude_m(), -_alt_min_m);
    }
    if (has(TYPE_CIRCLE)) {
        new_breaches |= check_limit(_circle, home_distance_m(), _radius_m);
    }
    if (has(TYPE_POLYGON)) {
        new_breaches |= check_polygons();
    }
    return new_breaches;
}

float JQ_Fence::home_distance_m()
{
    // Without a position the last distance stands, so a circle breach neither appears nor vanishes
    // because of the gap.
    if (Vector2f position_m; QX::ahrs().get_relative_position_NE_home(position_m)) {
        _home_distance_m = position_m.length();
    }
    return _home_distance_m;
}

uint8_t JQ_Fence::check_limit(Limit& limit, float value_m, float bound_m)
{
    // Reaching the bound is already a breach. The negated comparison also sends a NaN this way, as
    // no breach.
    if (!(value_m >= bound_m)) {
        clear_breach(limit.kind);
        return 0;
    }
    limit.breach_distance_m = value_m - bound_m;
    // With a ceiling of 100 m, a breach at 103 m sets the next mark at 123 m. At 110 m only the
    // distance is updated, to 10 m; at 123 m a new breach is reported and the mark moves to 143 m.
    if ((_breaches & limit.kind) != 0 && value_m < limit.backup_m) {
        return 0;
    }
    limit.backup_m = value_m + BACKUP_DISTANCE_M;
    record_breach(limit.kind);
    return limit.kind;
}

uint8_t JQ_Fence::check_polygons()
{
    if (!_store.breached()) {
        clear_breach(TYPE_POLYGON);
        return 0;
    }
    // There is no distance to measure progress by, so a polygon breach is reported once, until the
    // vehicle has been back inside.
    if ((_breaches & TYPE_POLYGON) != 0) {
        return 0;
    }
    record_breach(TYPE_POLYGON);
    return TYPE_POLYGON;
}

void JQ_Fence::record_breach(uint8_t kind)
{
    // This must come before the new bit is set. A second kind, or the same kind further out,
    // raises the count but keeps the time of the first breach.
    if (_breaches == 0) {
        _breach_time_ms = QX_HAL::millis();
        if (_breach_time_ms - _last_notice_ms > NOTICE_INTERVAL_MS) {
            _last_notice_ms = _breach_time_ms;
            send_message(MSG_FENCE_STATUS);
        }
    }
    // The count stops here rather than wrapping round to zero.
    if (_breach_count < MAX_BREACH_COUNT) {
        _breach_count++;
    }
    _breaches |= kind;
}

void JQ_Fence::clear_breach(uint8_t kinds)
{
    _breaches &= uint8_t(~kinds);
}

float JQ_Fence::get_breach_distance(uint8_t kinds) const
{
    float distance_m = 0;
    for (const Limit* limit : {&_ceiling, &_floor, &_circle}) {
        // Distances are not reset when a breach clears, so the mask has to leave out those of
        // earlier breaches.
        if ((kinds & _breaches & limit->kind) != 0) {
            distance_m = std::fmax(distance_m, limit->breach_distance_m);
        }
    }
    return distance_m;
}

void JQ_Fence::manual_recovery_start()
{
    if (_breaches != 0) {
        _manual_recovery_start_ms = QX_HAL::millis();
    }
}

bool JQ_Fence::check_destination_within_fence(const Location& location) const
{
    if (!enabled()) {
        return true;
    }
    // If the altitude cannot be expressed above home, the altitude limits are passed over and the
    // horizontal tests still decide. A destination exactly on a limit is accepted, though `check`
    // counts a vehicle there as a breach.
    if (int32_t alt_cm = 0; location.get_alt_cm(Location::AltFrame::ABOVE_HOME, alt_cm)) {
        const float alt_m = float(alt_cm) * 0.01f;
        if ((has(TYPE_ALT_MAX) && alt_m > _alt_max_m) || (has(TYPE_ALT_MIN) && alt_m < _alt_min_m)) {
            return false;
        }
    }
    if (has(TYPE_CIRCLE) && QX::ahrs().get_home().get_distance(location) > _radius_m) {
        return false;
    }
    return !has(TYPE_POLYGON) || !_store.breached(location);
}

bool JQ_Fence::pre_arm_check(const char*& message)
{
    const char* const failure = pre_arm_failure();
    message = failure != nullptr ? failure : "";
    return failure == nullptr;
}

const char* JQ_Fence::pre_arm_failure()
{
    if (_enabled != 0 && !present()) {
        return "Fences enabled, but none selected";
    }
    if (get_enabled_fences() == 0) {
        return nullptr;
    }
    if (const char* const failure = position_failure()) {
        return failure;
    }
    if (const char* const failure = limits_failure()) {
        return failure;
    }
    clear_breaches_now_inside();
    return _breaches != 0 ? "vehicle outside fence" : margin_failure();
}

// `check` runs only while the vehicle is armed, and it may have been hauled back in since.
void JQ_Fence::clear_breaches_now_inside()
{
    clear_breach(uint8_t(~types()));
    if (altitude_m() < _alt_max_m) {
        clear_breach(TYPE_ALT_MAX);
    }
    if (altitude_m() > _alt_min_m) {
        clear_breach(TYPE_ALT_MIN);
    }
    if (home_distance_m() < _radius_m) {
        clear_breach(TYPE_CIRCLE);
    }
    if (!_store.breached()) {
        clear_breach(TYPE_POLYGON);
    }
}

const char* JQ_Fence::position_failure() const
{
    Vector2f position_m;
    // Altitude limits alone can be armed without a horizontal position.
    if (has(TYPE_CIRCLE | TYPE_POLYGON) && !QX::ahrs().get_relative_position_NE_home(position_m)) {
        return "Fence requires position";
    }
    if (has(TYPE_POLYGON) && !_store.loaded()) {
        return "Fences invalid";
    }
    if (has(TYPE_POLYGON) && !_store.check_inclusion_circle_margin(_margin_m)) {
        return "Margin is less than inclusion circle radius";
    }
    return nullptr;
}

const char* JQ_Fence::limits_failure() const
{
    if (_radius_m < 0) {
        return "Invalid FENCE_RADIUS value";
    }
    if (_radius_m < _margin_m) {
        return "FENCE_MARGIN is less than FENCE_RADIUS";
    }
    if (_alt_max_m < 0) {
        return "Invalid FENCE_ALT_MAX value";
    }
    if (_alt_min_m < LOWEST_FLOOR_M) {
        return "Invalid FENCE_ALT_MIN value";
    }
    return nullptr;
}

const char* JQ_Fence::margin_failure() const
{
    if (_margin_m < 0) {
        return "Invalid FENCE_MARGIN value";
    }
    if (_alt_max_m < _alt_min_m) {
        return "FENCE_ALT_MAX < FENCE_ALT_MIN";
    }
    // The margin is taken from both ends. With limits of 10 m and 6 m and a margin of 2 m, both
    // reduced limits fall on 8 m and no room is left, so equality fails too.
    if (_alt_max_m - _alt_min_m <= 2 * _margin_m) {
        return "FENCE_MARGIN too big";
    }
    return nullptr;
}
