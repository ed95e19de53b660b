/*
 * Averages the MSP readings meant for one instance and hands each average out once through take().
 */
#include "sensors/inertial/airspeed/drivers/msp.h"

#include "accessories/telemetry/msp/sensor_data.h"

namespace {

/// Beyond this many uncollected samples, the older ones start to fade.
constexpr uint32_t MAX_SAMPLES = 100;

} // namespace

void QX_Airspeed_MSP::handle_msp(const MSP::msp_airspeed_data_message_t& message)
{
    if (message.instance != _msp_instance) {
        return;
    }
    add(_pressure_pa, message.pressure_pa);
    // A message without a temperature still counts for the pressure; 1250 centidegrees go in as
    // 12.5.
    if (message.temperature_cdeg != message.NO_TEMPERATURE) {
        add(_temperature, message.temperature_cdeg * 0.01f);
    }
}

void QX_Airspeed_MSP::add(Average& average, float sample)
{
    WITH_SEMAPHORE(_semaphore);
    average.add(sample);
    if (average.count() > MAX_SAMPLES) {
        average.fade();
    }
}

std::optional<float> QX_Airspeed_MSP::take(Average& average)
{
    // The count and the taking share one lock, so no sample can slip in between.
    WITH_SEMAPHORE(_semaphore);
    return average.count() > 0 ? std::optional(average.take()) : std::nullopt;
}
