/*
 * Interprets the sentences of the 2.4 kW model: seven terms become readings, two power values for
 * the log, a state and an error code. The base class calls assign_measurements() for each finished
 * sentence. The error table alone decides what counts as a fault, both for the failsafe level and
 * for the operator's text.
 */
#include "sensors/positioning/generator/drivers/ie_2400.h"

#include "core/math/scalar.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/positioning/generator/log_records.h"

namespace {

// In the order of the sentence, so that TERM_COUNT comes out as 7.
enum Term : size_t { TANK_BAR, BATTERY_V, OUTPUT_W, STACK_W, BATTERY_W, STATE, ERROR_CODE, TERM_COUNT };

constexpr float EMPTY_TANK_BAR = 5;
constexpr float FULL_TANK_BAR = 300;
// 1 mAh is 0.001 A for 3,600,000 ms, which makes 3600 A ms.
constexpr float AMP_MS_PER_MAH = 3600;

constexpr struct {
    uint32_t code;
    BattFailsafeLevel level;
} ERRORS[] = {
    {10, BattFailsafeLevel::LOW},      {11, BattFailsafeLevel::LOW},      {20, BattFailsafeLevel::LOW},
    {21, BattFailsafeLevel::LOW},      {30, BattFailsafeLevel::LOW},      {31, BattFailsafeLevel::LOW},
    {32, BattFailsafeLevel::CRITICAL}, {33, BattFailsafeLevel::CRITICAL}, {40, BattFailsafeLevel::CRITICAL},
};

} // namespace

bool QX_Generator_IE_2400::assign_measurements(const FuelCellSentence& sentence, uint64_t elapsed_ms)
{
    // The count stops at 8, one above the 7 wanted, so a sentence of any greater length is still
    // told apart.
    if (sentence.term_count() != TERM_COUNT) {
        return false;
    }
    const std::optional<float> tank_bar = sentence.number(TANK_BAR), battery_v = sentence.number(BATTERY_V),
                               output_w = sentence.number(OUTPUT_W), stack_w = sentence.number(STACK_W),
                               battery_w = sentence.number(BATTERY_W);
    const std::optional<uint32_t> state = sentence.integer(STATE), error_code = sentence.integer(ERROR_CODE);
    // Every term is parsed before the first is stored, so a rejected sentence changes nothing.
    if (!tank_bar || !battery_v || !output_w || !stack_w || !battery_w || !state || !error_code) {
        return false;
    }
    // 5 bar gives 0, 152.5 bar gives 0.5 and 300 bar gives 1; pressures outside that range are
    // clamped.
    const float fuel = (*tank_bar - EMPTY_TANK_BAR) / (FULL_TANK_BAR - EMPTY_TANK_BAR);
    _readings.fuel_remaining = constrain_value(fuel, 0.0f, 1.0f);
    _readings.voltage = *battery_v;
    // The battery's power is positive while it is being charged.
    _readings.current_amps = _readings.voltage > 0 ? -*battery_w / _readings.voltage : 0;
    // The new current is taken for the whole interval: 10 A over 1000 ms adds 2.78 mAh. Charging
    // makes the total fall, and the first sentence adds nothing.
    _readings.consumed_mah += static_cast<float>(elapsed_ms) * _readings.current_amps / AMP_MS_PER_MAH;
    _output_power_w = saturate_cast<int32_t>(*output_w);
    _stack_power_w = saturate_cast<int32_t>(*stack_w);
    _state = *state;
    _error_code = *error_code;
    return true;
}

BattFailsafeLevel QX_Generator_IE_2400::update_failsafes() const
{
    for (const auto& error : ERRORS) {
        if (error.code == _error_code) {
            return error.level;
        }
    }
    return BattFailsafeLevel::NONE;
}

bool QX_Generator_IE_2400::check_for_err_code(char* text, size_t size) const
{
    // A code missing from the table gives NONE, so it neither raises an alert nor prevents arming.
    if (update_failsafes() == BattFailsafeLevel::NONE) {
        return false;
    }
    QX_HAL::Util::snprintf(text, size, "Fuel cell err code <%u>", static_cast<unsigned>(_error_code));
    return true;
}

void QX_Generator_IE_2400::log_write() const
{
    // The base class calls this on each update with a port, so the same values can be logged again
    // between sentences.
    if (should_log(ANY_LOG_BIT)) {
        log_write_named(IE_2400_FORMAT, QX_HAL::micros64(), _readings.fuel_remaining, _stack_power_w, _output_power_w,
                        _error_code);
    }
}
