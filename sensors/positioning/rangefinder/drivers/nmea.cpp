#include "sensors/positioning/rangefinder/drivers/nmea.h"

#include "platform/hal/system.h"

namespace {

constexpr size_t DBT_METRES_TERM = 3;
constexpr size_t DPT_METRES_TERM = 1;
constexpr size_t MTW_CELSIUS_TERM = 1;

} // namespace

bool QX_RangeFinder_NMEA::get_reading(uint16_t& distance_cm)
{
    Mean depths_m;
    for_each_byte([&](uint8_t byte) {
        if (_parser.feed(byte)) {
            handle_sentence(depths_m);
        }
    });
    return round_mean(depths_m, distance_cm);
}

// A sounder leaves a term empty when it has no value for it, as when it has lost the bottom. A term that is not written
// as a number is no value either, where reading it as 0 would put the vehicle on the bottom.
void QX_RangeFinder_NMEA::handle_sentence(Mean& depths_m)
{
    if (_parser.is("DBT") || _parser.is("DPT")) {
        const std::optional<float> depth_m = _parser.number(_parser.is("DBT") ? DBT_METRES_TERM : DPT_METRES_TERM);
        if (depth_m && !is_negative(*depth_m)) {
            depths_m.add(*depth_m);
        }
    } else if (_parser.is("MTW")) {
        if (const std::optional<float> temperature_degc = _parser.number(MTW_CELSIUS_TERM)) {
            _temperature_degc = *temperature_degc;
            _temperature_time_ms = QX_HAL::millis();
        }
    }
}

bool QX_RangeFinder_NMEA::get_temp(float& temperature_degc) const
{
    if (!_temperature_time_ms || QX_HAL::millis() - *_temperature_time_ms > read_timeout_ms()) {
        return false;
    }
    temperature_degc = _temperature_degc;
    return true;
}
