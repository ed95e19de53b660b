/*
 * Shared I2C side of the pressure drivers. probe() gets the device, lets the driver check its chip
 * and registers timer() with the bus; timer() then feeds add_sample(), and other threads collect
 * the means through take_if_recent(). Both averages and the sample time are shared between those
 * threads, so each access holds the semaphore.
 */
#include "sensors/inertial/airspeed/bus_backend.h"

#include "platform/hal/hal.h"
#include "platform/hal/system.h"

namespace {

constexpr uint8_t RETRIES_WHILE_SAMPLING = 2;
constexpr uint32_t MAX_SAMPLE_AGE_MS = 100;

} // namespace

bool QX_Airspeed_BusBackend::probe(uint8_t bus, uint8_t address, uint8_t retries, uint32_t period_us)
{
    _device = hal.i2c_mgr->get_device(bus, address);
    if (!_device) {
        return false;
    }
    WITH_SEMAPHORE(_device->get_semaphore());
    _device->set_retries(retries);
    if (!start_chip()) {
        return false;
    }
    // The driver's own retry count covers start-up only.
    _device->set_retries(RETRIES_WHILE_SAMPLING);
    _device->register_periodic_callback(period_us, Functor<void>::bind<&QX_Airspeed_BusBackend::timer>(this));
    return true;
}

void QX_Airspeed_BusBackend::add_sample(float pressure_pa, float temperature)
{
    WITH_SEMAPHORE(_semaphore);
    _pressure_pa.add(pressure_pa);
    _temperature.add(temperature);
    _last_sample_ms = QX_HAL::millis64();
}

bool QX_Airspeed_BusBackend::sampled_within(uint32_t age_ms)
{
    WITH_SEMAPHORE(_semaphore);
    return _last_sample_ms && QX_HAL::millis64() - *_last_sample_ms <= age_ms;
}

std::optional<float> QX_Airspeed_BusBackend::take_if_recent(Average& average)
{
    // Keeps the age check and the take on one set of samples. sampled_within() takes the semaphore
    // again, so it must be recursive.
    WITH_SEMAPHORE(_semaphore);
    return sampled_within(MAX_SAMPLE_AGE_MS) ? std::optional(average.take()) : std::nullopt;
}

bool QX_Airspeed_BusBackend::send(std::span<const uint8_t> bytes)
{
    return _device->transfer(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, 0);
}

bool QX_Airspeed_BusBackend::receive(std::span<uint8_t> bytes)
{
    return _device->read(bytes.data(), static_cast<uint32_t>(bytes.size()));
}
