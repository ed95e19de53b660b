/*
 * Turns measured voltage, current and consumed charge into judgements about a battery. Each new
 * reading is compared with slowly filtered values to estimate the internal resistance, which
 * yields a resting voltage that the low-voltage tests can use in place of the measured one.
 * Failsafe and arming share the same threshold tests, but only the failsafe requires a low voltage
 * to last before it counts. Results go into the shared state, while the filters and the reference
 * point stay private to the object.
 */
#include "sensors/positioning/battery/backend.h"

#include <algorithm>

#include "core/math/scalar.h"
#include "platform/hal/system.h"
#include "sensors/positioning/battery/log_records.h"

namespace {

constexpr int32_t MIN_PLAUSIBLE_CAPACITY_MAH = 11;
constexpr float FILTER_TIME_CONSTANT_S = 0.5f;
// Reached when 0.5 s have passed since the last estimate. It keeps a long gap, or the first call,
// from replacing the filtered values outright.
constexpr float MAX_FILTER_ALPHA = 0.5f;
/// How far a step across the whole range of current moves the resistance toward what that step shows.
constexpr float FULL_STEP_WEIGHT = 0.1f;

// Shifts by one so that INVALID_CELL, 0xFFFF, wraps to 0 in the log; 3700 mV is logged as 3701.
uint16_t logged_cell(uint16_t cell_mv)
{
    return static_cast<uint16_t>(cell_mv + 1);
}

// A threshold of 0 is switched off and cannot conflict, and equal thresholds are accepted.
bool out_of_order(float low_threshold, float critical_threshold)
{
    return is_positive(low_threshold) && is_positive(critical_threshold) && low_threshold < critical_threshold;
}

} // namespace

// Negative once more than the capacity has been used.
float QX_BattMonitor_Backend::remaining_mah() const
{
    return static_cast<float>(_params.capacity_mah) - _state.consumed_mah;
}

std::optional<uint8_t> QX_BattMonitor_Backend::capacity_remaining_pct() const
{
    const int32_t capacity_mah = _params.capacity_mah;
    if (capacity_mah < MIN_PLAUSIBLE_CAPACITY_MAH) {
        return std::nullopt;
    }
    // With 5000 mAh and 6000 used this is -20, which saturates to 0; with -500 used it is 110.
    return saturate_cast<uint8_t>(remaining_mah() * 100 / static_cast<float>(capacity_mah));
}

bool QX_BattMonitor_Backend::reset_remaining(float percent)
{
    if (std::isnan(percent)) {
        return false;
    }
    // For 80 percent of 5000 mAh, 20 percent counts as used: 1000 mAh, which at 15 V makes 15 Wh.
    const float used_pct = 100 - constrain_value(percent, 0.0f, 100.0f);
    _state.consumed_mah = static_cast<float>(_params.capacity_mah) * used_pct / 100;
    _state.consumed_wh = _state.consumed_mah * 0.001f * _state.voltage;
    // Assigned directly, so the level can fall here; the periodic check in the front end only
    // raises it.
    _state.failsafe = update_failsafes();
    return true;
}

void QX_BattMonitor_Backend::set_fuel_used(float amount)
{
    _state.consumed_mah = amount;
    _state.consumed_wh = amount;
}

void QX_BattMonitor_Backend::update_resistance_estimate()
{
    const float volts = _state.voltage;
    const float amps = _state.current_amps;
    if (!has_current() || !is_positive(amps)) {
        return;
    }
    _max_current_amps = std::max(_max_current_amps, amps);
    const float step_amps = amps - _filtered_current_amps;
    // Without a step in current there is nothing to learn, and the division below would be by
    // zero.
    if (is_zero(step_amps)) {
        return;
    }
    // Voltage and current are stored as a pair, since the bound below compares both with the
    // present reading.
    if (volts > _reference_voltage) {
        _reference_voltage = volts;
        _reference_current_amps = amps;
    }

    // From a filtered 16.0 V at 10 A to 15.5 V at 20 A gives 0.05 ohm. A voltage that moves the
    // same way as the current gives a negative value and is ignored, as on the first reading, when
    // the filters are still 0.
    const float step_resistance_ohm = -(volts - _filtered_voltage) / step_amps;
    if (is_positive(step_resistance_ohm)) {
        // A 10 A step with a maximum of 50 A weighs 0.02, so small, noisy steps hardly move the
        // estimate.
        const float weight = std::min(std::fabs(step_amps / _max_current_amps) * FULL_STEP_WEIGHT, 1.0f);
        _state.resistance_ohm = step_resistance_ohm * weight + _state.resistance_ohm * (1 - weight);
    }
    // The sag cannot be more than the whole drop from the best voltage seen.
    if (volts < _reference_voltage && amps > _reference_current_amps) {
        // With a best of 16.8 V at 2 A, a reading of 15.8 V at 22 A caps the resistance at 1.0 /
        // 20 = 0.05 ohm.
        _state.resistance_ohm =
            std::min(_state.resistance_ohm, (_reference_voltage - volts) / (amps - _reference_current_amps));
    }
    _state.voltage_resting_estimate = volts + amps * _state.resistance_ohm;

    const uint32_t now_ms = QX_HAL::millis();
    // The unsigned difference stays right when the millisecond counter wraps.
    const float dt_s = static_cast<float>(now_ms - _last_estimate_ms) * 0.001f;
    // At 10 Hz, 0.1 / 0.6 gives about 0.17.
    const float alpha = std::min(dt_s / (dt_s + FILTER_TIME_CONSTANT_S), MAX_FILTER_ALPHA);
    _last_estimate_ms = now_ms;
    _filtered_voltage = volts * alpha + _filtered_voltage * (1 - alpha);
    _filtered_current_amps = amps * alpha + _filtered_current_amps * (1 - alpha);
}

float QX_BattMonitor_Backend::voltage_resting_estimate() const
{
    // The stored estimate is not renewed while no current flows, so the measured voltage serves as
    // its floor.
    return std::max(_state.voltage, _state.voltage_resting_estimate);
}

bool QX_BattMonitor_Backend::voltage_below(float threshold_v) const
{
    using Source = QX_BattMonitor_Params::VoltageSource;
    const bool compensated = _params.failsafe_voltage_source.as<Source>() == Source::SAG_COMPENSATED;
    const float volts = compensated ? voltage_resting_estimate() : _state.voltage;
    // A voltage of 0 counts as no measurement rather than an empty pack, and a threshold of 0 can
    // never be met.
    return volts > 0 && volts < threshold_v;
}

bool QX_BattMonitor_Backend::capacity_below(float threshold_mah) const
{
    return has_current() && threshold_mah > 0 && remaining_mah() < threshold_mah;
}

// Here start_ms belongs to the caller, one for each threshold, and 0 means that the timer is not
// running. A single reading at or above the threshold restarts the wait.
bool QX_BattMonitor_Backend::voltage_stayed_below(float threshold_v, uint32_t& start_ms) const
{
    if (!voltage_below(threshold_v)) {
        start_ms = 0;
        return false;
    }
    const uint32_t now_ms = QX_HAL::millis();
    if (start_ms == 0) {
        start_ms = now_ms;
    }
    const int8_t timer_s = _params.low_timer_s;
    // A timer setting of 0 or less turns the voltage failsafe off; 10 needs more than 10000 ms
    // below the threshold.
    return timer_s > 0 && now_ms - start_ms > static_cast<uint32_t>(timer_s) * 1000;
}

BattFailsafeLevel QX_BattMonitor_Backend::update_failsafes()
{
    // Both timers are run before either result is used. If the critical case returned first, the
    // low timer would miss this reading.
    const bool critical_voltage = voltage_stayed_below(_params.critical_voltage, _state.critical_voltage_start_ms);
    const bool low_voltage = voltage_stayed_below(_params.low_voltage, _state.low_voltage_start_ms);
    if (critical_voltage || capacity_below(_params.critical_remaining_mah)) {
        return BattFailsafeLevel::CRITICAL;
    }
    return low_voltage || capacity_below(_params.low_remaining_mah) ? BattFailsafeLevel::LOW : BattFailsafeLevel::NONE;
}

const char* QX_BattMonitor_Backend::arming_failure() const
{
    const QX_BattMonitor_Params& p = _params;
    const auto arming_mah = static_cast<float>(p.arming_remaining_mah);
    // The first entry that fails supplies the reason, so the order decides what the operator sees.
    // The voltage tests have no timer here: a momentary dip already refuses arming.
    const struct {
        bool failed;
        const char* reason;
    } checks[] = {
        {is_positive(p.arming_voltage) && _state.voltage < p.arming_voltage, "below minimum arming voltage"},
        {arming_mah > 0 && remaining_mah() < arming_mah, "below minimum arming capacity"},
        {voltage_below(p.low_voltage), "low voltage failsafe"},
        {capacity_below(p.low_remaining_mah), "low capacity failsafe"},
        {voltage_below(p.critical_voltage), "critical voltage failsafe"},
        {capacity_below(p.critical_remaining_mah), "critical capacity failsafe"},
        {out_of_order(p.low_remaining_mah, p.critical_remaining_mah), "capacity failsafe critical > low"},
        {out_of_order(p.low_voltage, p.critical_voltage), "voltage failsafe critical > low"},
    };
    for (const auto& check : checks) {
        if (check.failed) {
            return check.reason;
        }
    }
    return nullptr;
}

void QX_BattMonitor_Backend::Log_Write_BAT(uint8_t instance, uint64_t time_us) const
{
    // NAN keeps an unmeasured value apart from a true 0 in the log.
    const auto if_measured = [this](float value) { return has_current() ? value : NAN; };
    log_write(BatteryRecord{
        .time_us = time_us,
        .instance = instance,
        .voltage = _state.voltage,
        .resting_voltage = _state.voltage_resting_estimate,
        .current_amps = if_measured(_state.current_amps),
        .consumed_mah = if_measured(_state.consumed_mah),
        .consumed_wh = if_measured(_state.consumed_wh),
        .temperature_cdeg = saturate_cast<int16_t>(has_temperature() ? _state.temperature * 100 : 0),
        .resistance_ohm = _state.resistance_ohm,
        .remaining_pct = capacity_remaining_pct().value_or(BatteryRecord::UNKNOWN_PERCENT),
    });
}

void QX_BattMonitor_Backend::Log_Write_BCL(uint8_t instance, uint64_t time_us) const
{
    if (!has_cell_voltages()) {
        return;
    }
    constexpr size_t RECORD_CELLS = std::extent_v<decltype(BatteryCellsRecord::cells)>;
    const QX_BattMonitor::Cells& cells_mv = _state.cell_voltages_mv;
    BatteryCellsRecord record{.time_us = time_us, .instance = instance, .voltage = _state.voltage, .cells = {}};
    for (size_t i = 0; i < RECORD_CELLS; i++) {
        record.cells[i] = logged_cell(cells_mv[i]);
    }
    log_write(record);

    // The record takes the first cells and these two take the rest. With MAX_CELLS at 14,
    // RECORD_CELLS may be at most 12, or the second index would run past the array.
    const uint16_t cell_13 = logged_cell(cells_mv[RECORD_CELLS]);
    const uint16_t cell_14 = logged_cell(cells_mv[RECORD_CELLS + 1]);
    // After the shift 0 means no cell, so smaller packs skip the extra record.
    if (cell_13 != 0 || cell_14 != 0) {
        log_write_named(BATTERY_LAST_CELLS_FORMAT, time_us, instance, cell_13, cell_14);
    }
}
