/*
 * Turns the averaged voltage of an analogue pin into a distance by a linear, inverted or
 * hyperbolic function. The distance is computed from the stored millivolts, so the published
 * voltage and distance belong together.
 */
#include "sensors/positioning/rangefinder/drivers/analog.h"

#include "platform/hal/analog_in.h"
#include "platform/hal/hal.h"

QX_RangeFinder_analog::QX_RangeFinder_analog(State& state, const QX_RangeFinder_Params& params)
    : QX_RangeFinder_Backend(state, params), _source(hal.analogin->channel(params.pin))
{
}

void QX_RangeFinder_analog::update()
{
    if (_source == nullptr) {
        return;
    }
    // Set again in each poll, so that a changed PIN parameter is followed.
    _source->set_pin(static_cast<uint8_t>(_params.pin));
    const float voltage_v =
        _params.ratiometric != 0 ? _source->voltage_average_ratiometric() : _source->voltage_average();
    _state.voltage_mv = saturate_cast<uint16_t>(voltage_v * 1000);
    report(limited_cm(distance_cm_at(static_cast<float>(voltage_mv()) / 1000.0f)));
}

float QX_RangeFinder_analog::distance_cm_at(float voltage_v) const
{
    const float above_offset_v = voltage_v - _params.offset;
    // With a scaling of 3 and an offset of 0.5 V, 1.5 V gives 300 cm in both the linear and the
    // hyperbolic case.
    const float scale = _params.scaling * 100;
    switch (_params.function.as<Function>()) {
    case Function::LINEAR:
        return above_offset_v * scale;
    case Function::INVERTED:
        return -above_offset_v * scale;
    case Function::HYPERBOLIC:
        // At or below the offset the quotient would be infinite or negative, so the result is 0.
        return above_offset_v > 0 ? std::fmin(scale / above_offset_v, static_cast<float>(max_distance_cm())) : 0;
    }
    return 0;
}
