#include "sensors/positioning/rangefinder/i2c_backend.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/system.h"

bool QX_RangeFinder_Backend_I2C::detect()
{
    {
        WITH_SEMAPHORE(_device->get_semaphore());
        if (!init()) {
            return false;
        }
    }
    start_sampling();
    return true;
}

void QX_RangeFinder_Backend_I2C::sample_every(uint32_t period_ms)
{
    _device->register_periodic_callback(period_ms * 1000,
                                        Functor<void>::bind<&QX_RangeFinder_Backend_I2C::sample>(this));
}

std::optional<uint16_t> QX_RangeFinder_Backend_I2C::read_word(uint8_t reg)
{
    uint8_t bytes[2] = {};
    return _device->read_registers(reg, bytes, sizeof(bytes)) ? std::optional(ByteReader(bytes).u16_be())
                                                              : std::nullopt;
}

std::optional<uint16_t> QX_RangeFinder_Backend_I2C::receive_word()
{
    uint8_t bytes[2] = {};
    return receive(bytes) ? std::optional(ByteReader(bytes).u16_be()) : std::nullopt;
}

void QX_RangeFinder_Backend_I2C::hand_over(std::optional<uint16_t> distance_cm, bool nothing_seen)
{
    WITH_SEMAPHORE(_semaphore);
    _latest = Result{distance_cm, QX_HAL::millis(), nothing_seen && distance_cm};
}

void QX_RangeFinder_Backend_I2C::publish_latest()
{
    WITH_SEMAPHORE(_semaphore);
    if (!_latest) {
        return;
    }
    if (_latest->distance_cm) {
        _state.distance_cm = *_latest->distance_cm;
        _state.last_reading_ms = _latest->time_ms;
        update_status(_latest->nothing_seen);
    } else {
        set_status(Status::NoData);
    }
    _latest.reset();
}

void QX_RangeFinder_Backend_I2C::accumulate(uint16_t distance, bool nothing_seen)
{
    WITH_SEMAPHORE(_semaphore);
    // A lost echo stays out of the mean: summed in, a metre beyond MAX_CM would pull the bottom away from the vehicle.
    if (nothing_seen) {
        _nothing_seen_cm = distance;
    } else {
        _echoes.add(distance);
    }
}

bool QX_RangeFinder_Backend_I2C::publish_mean(uint8_t units_per_cm)
{
    WITH_SEMAPHORE(_semaphore);
    if (!_echoes.empty()) {
        report(saturate_cast<uint16_t>(_echoes.value() / units_per_cm));
    } else if (_nothing_seen_cm) {
        report(*_nothing_seen_cm, true);
    } else {
        return false;
    }
    _echoes = {};
    _nothing_seen_cm.reset();
    return true;
}
