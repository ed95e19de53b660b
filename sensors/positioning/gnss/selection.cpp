// Which instance the vehicle navigates by: one receiver, or the blend of both.

#include "sensors/positioning/gnss/gnss.h"

#include <algorithm>

#include "platform/hal/system.h"

namespace {

using AutoSwitch = GPS_Settings::AutoSwitch;

bool is_better(const QX_GPS::GPS_State& fix, const QX_GPS::GPS_State& rival)
{
    return fix.status > rival.status || (fix.status == rival.status && fix.num_sats > rival.num_sats);
}

} // namespace

void QX_GPS::update_primary()
{
    _output_is_blended = try_blending();
    if (_output_is_blended) {
        set_primary(BLENDED_INSTANCE);
        return;
    }

    const auto mode = _settings.auto_switch.as<AutoSwitch>();
    const uint8_t preferred = configured_primary();
    if (mode == AutoSwitch::USE_PRIMARY) {
        set_primary(preferred);
        return;
    }

    // A rover's RTK fix is only relative to its base, so its higher status does not make its position the better one.
    for (uint8_t base = 0; base < MAX_RECEIVERS; base++) {
        if (is_base_of_rover(base) &&
            _state[base].status >= std::min(GPS_OK_FIX_3D, _state[other_receiver(base)].status)) {
            set_primary(base);
            return;
        }
    }

    if (_primary_instance == BLENDED_INSTANCE) {
        _primary_instance = 0;
        set_primary(is_better(_state[1], _state[0]) ? 1 : 0);
    } else if (mode == AutoSwitch::USE_PRIMARY_IF_3D_FIX && _state[preferred].status >= GPS_OK_FIX_3D) {
        set_primary(preferred);
    } else if (is_due_for_switch(other_receiver(_primary_instance))) {
        set_primary(other_receiver(_primary_instance));
    }
}

/// True when the blended instance has been brought up to date and may be used.
bool QX_GPS::try_blending()
{
    constexpr int FAILURE_COST = 10;
    constexpr int MAX_COUNT = 100;

    if (_settings.auto_switch.as<AutoSwitch>() != AutoSwitch::BLEND) {
        _blend_health_counter = 0;
        return false;
    }
    if (!calc_blend_weights()) {
        _blend_health_counter = std::min(_blend_health_counter + FAILURE_COST, MAX_COUNT);
        return false;
    }
    if (_blend_health_counter > 0) {
        _blend_health_counter--;
    }
    if (!blend_health_check()) {
        return false;
    }
    calc_blended_state();
    return true;
}

uint8_t QX_GPS::configured_primary() const
{
    return _settings.primary == 1 && get_type(1) != GPS_TYPE_NONE ? 1 : 0;
}

/// Each switch makes the position jump, so satellites alone justify one only now and then.
bool QX_GPS::is_due_for_switch(uint8_t candidate) const
{
    constexpr uint32_t ONE_SATELLITE_HOLD_MS = 20000;
    constexpr uint32_t SEVERAL_SATELLITES_HOLD_MS = 5000;

    const GPS_State& current = _state[_primary_instance];
    const GPS_State& other = _state[candidate];
    if (!is_better(other, current)) {
        return false;
    }
    const uint32_t hold_ms = other.num_sats - current.num_sats > 1 ? SEVERAL_SATELLITES_HOLD_MS : ONE_SATELLITE_HOLD_MS;
    return other.status > current.status || QX_HAL::millis() - _last_switch_ms >= hold_ms;
}

void QX_GPS::set_primary(uint8_t instance)
{
    if (instance != _primary_instance) {
        _primary_instance = instance;
        _last_switch_ms = QX_HAL::millis();
    }
}
