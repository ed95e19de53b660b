/*
 * Interprets the sentences of the 650 W and 800 W models: two percentages, a state and an error
 * code in hexadecimal. The readings are filled from the percentages, and two bit masks sort the
 * errors into critical and minor ones.
 */
#include "sensors/positioning/generator/drivers/ie_650_800.h"

#include "platform/hal/util.h"

namespace {

enum Term : size_t { TANK_PCT, BATTERY_PCT, STATE, ERROR_CODE, TERM_COUNT };

// The error code is a set of bits.
constexpr uint32_t CRITICAL_ERRORS = 0xFBEDC460;
// The two masks share no bit, and bits 0 to 2 are in neither, so a code of 0x7 is no fault.
constexpr uint32_t MINOR_ERRORS = 0x04123B98;

bool is_percent(std::optional<float> value)
{
    // The comparisons also turn away a NaN, as both are false for it.
    return value && *value >= 0 && *value <= 100;
}

} // namespace

bool QX_Generator_IE_650_800::assign_measurements(const FuelCellSentence& sentence, uint64_t /*elapsed_ms*/)
{
    // Further terms are allowed and ignored; even a surplus beyond the eighth only overwrites the
    // last place, never these four.
    if (sentence.term_count() < TERM_COUNT) {
        return false;
    }
    const std::optional<float> tank_pct = sentence.number(TANK_PCT), battery_pct = sentence.number(BATTERY_PCT);
    const std::optional<uint32_t> state = sentence.integer(STATE), error_code = sentence.integer(ERROR_CODE, 16);
    if (!is_percent(tank_pct) || !is_percent(battery_pct) || !state || !error_code) {
        return false;
    }
    _readings.voltage = 1; // not measured, and 0 would look like a missing battery
    _readings.fuel_remaining = *tank_pct * 0.01f;
    // A battery at 80 % counts as 20 consumed. This is an absolute figure and not a running sum,
    // so the elapsed time is not needed.
    _readings.consumed_mah = 100 - *battery_pct;
    _state = *state;
    _error_code = *error_code;
    return true;
}

BattFailsafeLevel QX_Generator_IE_650_800::update_failsafes() const
{
    // Critical bits are tested first: 0x8 alone is LOW, but 0x28 also holds the critical bit 0x20
    // and gives CRITICAL.
    if ((_error_code & CRITICAL_ERRORS) != 0) {
        return BattFailsafeLevel::CRITICAL;
    }
    return (_error_code & MINOR_ERRORS) != 0 ? BattFailsafeLevel::LOW : BattFailsafeLevel::NONE;
}

bool QX_Generator_IE_650_800::check_for_err_code(char* text, size_t size) const
{
    if ((_error_code & (CRITICAL_ERRORS | MINOR_ERRORS)) == 0) {
        return false;
    }
    QX_HAL::Util::snprintf(text, size, "Fuel cell err code <0x%x>", static_cast<unsigned>(_error_code));
    return true;
}
