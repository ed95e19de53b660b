/*
 * Brings a bus driver into service and carries its samples from the bus thread to the main thread.
 * Accepted pressures go into a sum and a count, which update turns into a mean and clears, with
 * _semaphore guarding what the threads share.
 */
#include "sensors/inertial/baro/bus_backend.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"

QX_Baro_Backend* QX_Baro_BusBackend::start(QX_Baro_BusBackend* driver)
{
    QX_HAL::OwnPtr<QX_Baro_BusBackend> owner(driver);
    if (!owner) {
        return nullptr;
    }
    QX_HAL::Device& device = *driver->_device;
    device.get_semaphore()->take_blocking();
    const std::optional<Sampling> sampling = driver->_init();
    device.get_semaphore()->give();
    if (!sampling) {
        return nullptr;
    }

    // The type is set before the bus id is read, as it is part of the stored id. Registering waits
    // until _init has succeeded, or a chip that failed would use up an instance.
    device.set_device_type(static_cast<uint8_t>(sampling->device_type));
    driver->register_instance(device.get_bus_id(), sampling->medium);
    hal.scheduler->delay(sampling->pause_before_ms);
    device.register_periodic_callback(sampling->period_us, Functor<void>::bind<&QX_Baro_BusBackend::_timer>(driver));
    return owner.release();
}

void QX_Baro_BusBackend::update()
{
    WITH_SEMAPHORE(_semaphore);
    // With no new samples nothing is published, so last_update_ms ages and the sensor turns
    // unhealthy after 500 ms.
    if (_pressure_count == 0) {
        return;
    }
    _copy_to_frontend(_instance, static_cast<float>(_pressure_sum_pa / _pressure_count), _temperature);
    _pressure_sum_pa = 0;
    _pressure_count = 0;
}

void QX_Baro_BusBackend::add_pressure(float pressure_pa)
{
    // Checked outside the lock, as the running mean belongs to the sampling thread alone.
    if (pressure_ok(pressure_pa)) {
        WITH_SEMAPHORE(_semaphore);
        _pressure_sum_pa += pressure_pa;
        _pressure_count++;
    }
}

void QX_Baro_BusBackend::set_temperature(float temperature)
{
    WITH_SEMAPHORE(_semaphore);
    _temperature = temperature;
}

bool QX_Baro_BusBackend::read(uint8_t first_reg, std::span<uint8_t> bytes)
{
    return _device->read_registers(first_reg, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::optional<uint8_t> QX_Baro_BusBackend::read_byte(uint8_t reg)
{
    uint8_t value = 0;
    return read(reg, {&value, 1}) ? std::optional(value) : std::nullopt;
}

// The width may be at most 4, the size of the buffer. Bytes 01 02 03 with a width of 3 give
// 0x010203.
std::optional<uint32_t> QX_Baro_BusBackend::read_big_endian(uint8_t first_reg, uint8_t width)
{
    uint8_t bytes[sizeof(uint32_t)] = {};
    if (!read(first_reg, std::span(bytes).first(width))) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(ByteReader(bytes).unsigned_be(width));
}
