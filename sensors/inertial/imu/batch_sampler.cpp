/*
 * Fills a buffer with consecutive samples of one sensor, writes it to the log piece by piece, then
 * turns to the next sensor. Sample threads append through `sample` under `_sem`, while the main
 * thread's `periodic` sends one header and then data records from the entries already written. The
 * write position hands entries from one side to the other, and a full buffer turns samples away
 * until the main thread has read it and reset the position. Nothing is captured before `init` has
 * allocated the buffer.
 */
#include "sensors/inertial/imu/batch_sampler.h"

#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/inertial/imu/log_records.h"

#include <algorithm>
#include <new>

namespace {

constexpr uint16_t RECORD_SAMPLES = ImuBatchDataRecord::SAMPLES;

/// The sampler has no bit of its own in LOG_BITMASK: it runs whenever the vehicle is logging.
constexpr uint32_t ANY_LOG_BIT = 0xFFFF;

} // namespace

QX_PARAM_TABLE(ImuBatchSampler) = {
    QX_PARAM(1, "BAT_CNT", _batch_size, 1024),
    QX_PARAM(2, "BAT_MASK", _mask, 0),
    QX_PARAM(3, "BAT_OPT", _options, 0),
    QX_PARAM(4, "BAT_LGIN", _record_interval_ms, 20),
    QX_PARAM(5, "BAT_LGCT", _record_step, RECORD_SAMPLES),
    QX_PARAM_END,
};

ImuBatchSampler::ImuBatchSampler(const QX_InertialSensor& imu) : _imu(imu)
{
    QX_Param::setup_object_defaults(this, var_info);
}

void ImuBatchSampler::init()
{
    if (_mask == 0 || _batch_size <= 0 || _buffer != nullptr) {
        return;
    }
    // Rounded down to whole records: were a record 32 samples long, 1000 would become 992. The
    // parameter then shows the size in use.
    _size = _batch_size - _batch_size % RECORD_SAMPLES;
    _batch_size.set(static_cast<int16_t>(_size));
    // A count below one record rounds to a batch of nothing, which would only fill the log with empty records.
    if (_size == 0) {
        return;
    }

    const auto bytes = static_cast<unsigned>(_size * sizeof(Sample));
    send_text(MAV_SEVERITY_DEBUG, "INS: alloc %u bytes for ISB (free=%u)", bytes,
              static_cast<unsigned>(hal.util->available_memory()));
    _buffer = new (std::nothrow) Sample[_size];
    if (_buffer == nullptr) {
        send_text(MAV_SEVERITY_WARNING, "Failed to allocate %u bytes for IMU batch sampling", bytes);
        return;
    }

    rotate_to_next_sensor();
    // Set last, so that a sample thread that sees it also sees the buffer, its size and the sensor
    // in turn.
    _initialised.store(true, std::memory_order_release);
}

const ImuChannel& ImuBatchSampler::channel() const
{
    if (_type == ImuSensorType::GYRO) {
        return _imu._gyros.channels[_instance];
    }
    return _imu._accels.channels[_instance];
}

/// The accelerometer and then the gyro of each selected IMU.
void ImuBatchSampler::rotate_to_next_sensor()
{
    // The mask may have been narrowed since the last batch. With mask 3 and instance 2, 4 is
    // greater than 3 and the search starts again from 0.
    if ((1U << _instance) > static_cast<uint8_t>(_mask)) {
        _instance = 0;
    }

    if (_type == ImuSensorType::ACCEL) {
        _type = ImuSensorType::GYRO;
    } else {
        _type = ImuSensorType::ACCEL;
        const auto selected = next_selected_instance();
        _instance = selected.value_or(0);
        if (!selected) {
            return;
        }
    }
    _tap.store(choose_tap(), std::memory_order_relaxed);
}

std::optional<uint8_t> ImuBatchSampler::next_selected_instance() const
{
    const uint8_t count = std::min(_imu.get_accel_count(), _imu.get_gyro_count());
    // Counting up to `count` itself lets the search come back to the present instance when no
    // other is selected. With a count of 0 the loop does not run, so the modulo never meets a
    // zero.
    for (uint8_t step = 1; step <= count; step++) {
        const uint8_t candidate = (_instance + step) % count;
        if (_mask.bit(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

ImuBatchSampler::Tap ImuBatchSampler::choose_tap() const
{
    // The filtered tap wins if both options are set; a sensor-rate request falls back to raw for a
    // channel without such samples.
    if (_options.bit(Option::POST_FILTER)) {
        return Tap::FILTERED;
    }
    return _options.bit(Option::SENSOR_RATE) && channel().has_sensor_rate_samples ? Tap::SENSOR_RATE : Tap::RAW;
}

void ImuBatchSampler::sample(uint8_t instance, ImuSensorType type, uint64_t sample_us, const Vector3f& value)
{
    if (!active() || !should_log(ANY_LOG_BIT)) {
        return;
    }
    WithSemaphore lock(_sem);
    const uint16_t position = _write_position.load(std::memory_order_relaxed);
    if (instance != _instance || type != _type || position >= _size) {
        return;
    }

    if (position == 0) {
        _first_sample_us = sample_us;
    }
    // The multiplier keeps fractions in 16 bits. At 1000, 9.81 is stored as 9810, while 40 would
    // exceed the range and is held at 32767.
    const Vector3f scaled = value * channel().raw_multiplier;
    _buffer[position] = {saturate_cast<int16_t>(scaled.x), saturate_cast<int16_t>(scaled.y),
                         saturate_cast<int16_t>(scaled.z)};
    _write_position.store(position + 1, std::memory_order_release);
}

void ImuBatchSampler::periodic()
{
    if (!active() || !record_due()) {
        return;
    }
    // A failed write moves nothing on, so a later call tries it again. The header is remembered
    // once sent, so a repeated data record does not repeat it.
    _header_sent = _header_sent || Write_ISBH(sample_rate_hz());
    if (!_header_sent || !Write_ISBD()) {
        return;
    }

    _last_record_ms = QX_HAL::millis();
    _read_position += read_step();
    if (_read_position >= _size) {
        start_next_batch();
    }
}

uint16_t ImuBatchSampler::read_step() const
{
    const int16_t step = _record_step;
    // A step of zero would never reach the end of the batch, so whole records are taken instead.
    return step < 1 ? RECORD_SAMPLES : step;
}

/// A record is always of the same length, whatever the step. Only the end of the batch may leave it short.
bool ImuBatchSampler::record_due() const
{
    // If records held 32 samples, a step of 16 would overlap them by half, and one of 64 would
    // wait for 64 samples and log the first 32.
    const int needed = std::min<int>(_read_position + std::max(read_step(), RECORD_SAMPLES), _size);
    return _write_position.load(std::memory_order_acquire) >= needed &&
           QX_HAL::millis() - _last_record_ms >= static_cast<uint16_t>(_record_interval_ms);
}

float ImuBatchSampler::sample_rate_hz() const
{
    return tap() == Tap::SENSOR_RATE ? channel().sensor_rate_hz() : channel().clock.rate_hz();
}

bool ImuBatchSampler::Write_ISBH(float sample_rate_hz) const
{
    return log_write(ImuBatchHeaderRecord{
        .time_us = QX_HAL::micros64(),
        .batch = _sequence,
        .sensor_type = static_cast<uint8_t>(_type),
        .instance = _instance,
        .multiplier = static_cast<uint16_t>(channel().raw_multiplier),
        .sample_count = _size,
        .first_sample_us = _first_sample_us,
        .sample_rate_hz = sample_rate_hz,
    });
}

bool ImuBatchSampler::Write_ISBD() const
{
    ImuBatchDataRecord record{
        .time_us = QX_HAL::micros64(),
        .batch = _sequence,
        .sequence = static_cast<uint16_t>(_read_position / read_step()),
    };
    const int count = std::min<int>(RECORD_SAMPLES, _size - _read_position);
    for (int i = 0; i < count; i++) {
        const Sample& sample = _buffer[_read_position + i];
        record.x[i] = sample.x;
        record.y[i] = sample.y;
        record.z[i] = sample.z;
    }
    return log_write(record);
}

void ImuBatchSampler::start_next_batch()
{
    _read_position = 0;
    _sequence++;
    _header_sent = false;

    // The sensor and the write position change under one lock, so no sample of the old sensor can
    // land in the new batch.
    WithSemaphore lock(_sem);
    rotate_to_next_sensor();
    _write_position.store(0, std::memory_order_relaxed);
}
