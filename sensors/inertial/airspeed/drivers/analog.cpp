/*
 * Scales a ratiometric pin voltage to pascals, using the channel that init() obtained.
 */
#include "sensors/inertial/airspeed/drivers/analog.h"

#include "platform/hal/hal.h"

namespace {

constexpr float PASCALS_PER_VOLT = 819;

} // namespace

bool QX_Airspeed_Analog::init()
{
    _source = hal.analogin->channel(get_pin());
    return _source != nullptr;
}

std::optional<float> QX_Airspeed_Analog::get_differential_pressure()
{
    // Repeated so that a changed pin setting takes effect.
    _source->set_pin(get_pin());
    return _source->voltage_average_ratiometric() * PASCALS_PER_VOLT / get_psi_range();
}
