/*
 * Takes each sample from a driver's thread to the channel that the main thread publishes. A driver
 * first has the sample corrected and turned to the body's frame, then hands it to the notify step,
 * which times it, shows it to the hooks, filters it and passes it to the log or the batch sampler.
 * The main thread later publishes the channels and feeds the accelerometer's delta velocity to a
 * calibrator that is collecting. Killed IMUs are turned away at the notify, temperature and
 * publish steps.
 */
#include "sensors/inertial/imu/backend.h"

#include "accessories/modules/module.h"
#include "platform/hal/hal.h"
#include "platform/hal/optical_flow.h"
#include "platform/hal/system.h"
#include "sensors/inertial/imu/accel_calibrator.h"
#include "sensors/inertial/imu/log_records.h"

namespace {

using Tap = ImuBatchSampler::Tap;

template <typename Record>
void write_raw_record(uint8_t instance, uint64_t sample_us, const Vector3f& value)
{
    // A sample time of 0 stands for unknown and is replaced by the time of writing.
    const uint64_t now_us = QX_HAL::micros64();
    log_write(Record{now_us, instance, sample_us != 0 ? sample_us : now_us, value.x, value.y, value.z});
}

void set_oversampling(ImuChannel& channel, uint8_t factor)
{
    channel.oversampling = factor;
    // The batch sampler chooses its sensor-rate tap only for a channel that carries this flag.
    channel.has_sensor_rate_samples = true;
}

} // namespace

bool QX_InertialSensor_Backend::is_clipped(const Vector3f& accel) const
{
    // One axis over the limit is enough, in either direction. The default limit is 15.5 g, about
    // 152 m/s/s, so -153 on one axis counts as clipped and 151 on all three does not.
    return std::fabs(accel.x) > _clip_limit_mss || std::fabs(accel.y) > _clip_limit_mss ||
           std::fabs(accel.z) > _clip_limit_mss;
}

/// The calibration is applied in the board's frame, so it survives a change of the board's orientation.
void QX_InertialSensor_Backend::_rotate_and_correct_accel(uint8_t instance, Vector3f& accel)
{
    const AccelChannel& channel = accel_channel(instance);
    ImuTemperatureCal& tcal = _imu._tcal[instance];

    accel.rotate(channel.orientation);
    // Learning comes before any correction, so what it learns does not depend on the offsets in
    // force.
    if (const auto temperature_c = learning_temperature(instance)) {
        tcal.update_accel_learning(accel, *temperature_c);
    }
    // A calibration has to see the whole error, so its samples stay uncorrected. Otherwise the
    // offset goes first and the scale multiplies the rest: 10.0 with offset 0.2 and scale 1.01
    // gives 9.898, leaving the temperature correction aside.
    if (!_imu.calibrating_accels()) {
        tcal.correct_accel(_imu.get_temperature(instance), channel.calibration_temperature_c, accel);
        accel = (accel - channel.offsets).scaled_by(channel.scale_in_force());
    }
    accel = _imu._board.get().to_body(accel);
}

void QX_InertialSensor_Backend::_rotate_and_correct_gyro(uint8_t instance, Vector3f& gyro)
{
    const GyroChannel& channel = gyro_channel(instance);
    ImuTemperatureCal& tcal = _imu._tcal[instance];

    gyro.rotate(channel.orientation);
    if (const auto temperature_c = learning_temperature(instance)) {
        tcal.update_gyro_learning(gyro, *temperature_c);
    }
    // Only a gyro calibration suspends this; while accelerometers are calibrated, the gyros stay
    // corrected.
    if (!_imu._calibrating_gyro) {
        tcal.correct_gyro(_imu.get_temperature(instance), channel.calibration_temperature_c, gyro);
        gyro -= channel.offsets;
    }
    gyro = _imu._board.get().to_body(gyro);
}

/// Learning waits for a real reading: a climb from the initial zero would pass for a warm-up.
std::optional<float> QX_InertialSensor_Backend::learning_temperature(uint8_t instance) const
{
    return _imu._learning_temperature ? _imu.measured_temperature(instance) : std::nullopt;
}

void QX_InertialSensor_Backend::_notify_new_accel_raw_sample(uint8_t instance, const Vector3f& accel,
                                                             uint64_t sample_us, bool frame_sync)
{
    if (_imu.is_killed(instance)) {
        return;
    }
    AccelChannel& channel = accel_channel(instance);
    const auto tick = channel.clock.tick(sample_us);
    // Without a tick there is no time step to work with, so the sample is dropped before the
    // hooks, the vibration figures, the filters or the log see it.
    if (!tick) {
        return;
    }

    QX_Module::call_hook_accel_sample(instance, tick->dt_s, accel, frame_sync);
    _imu.calc_vibration_and_clipping(instance, accel, tick->dt_s);
    const Vector3f filtered = channel.add_sample(accel, *tick);
    log_sample(instance, ImuSensorType::ACCEL, tick->time_us, accel, filtered);
}

void QX_InertialSensor_Backend::_notify_new_gyro_raw_sample(uint8_t instance, const Vector3f& gyro, uint64_t sample_us)
{
    if (_imu.is_killed(instance)) {
        return;
    }
    GyroChannel& channel = gyro_channel(instance);
    const auto tick = channel.clock.tick(sample_us);
    if (!tick) {
        return;
    }

    QX_Module::call_hook_gyro_sample(instance, tick->dt_s, gyro);
    hal.opticalflow->push_gyro(gyro.x, gyro.y, tick->dt_s);
    const Vector3f filtered = channel.add_sample(gyro, *tick, _imu._notch.enabled(), _imu._harmonic_notch.enabled());
    log_sample(instance, ImuSensorType::GYRO, tick->time_us, gyro, filtered);
}

void QX_InertialSensor_Backend::log_sample(uint8_t instance, ImuSensorType type, uint64_t sample_us,
                                           const Vector3f& raw, const Vector3f& filtered)
{
    const Tap tap = _imu._batch_sampler.tap();
    const Vector3f& value = tap == Tap::FILTERED ? filtered : raw;

    const uint32_t raw_bit = _imu._log_raw_bit.load(std::memory_order_relaxed);
    // Raw logging takes precedence: while its bit is being logged, the batch sampler gets nothing
    // from here. With the sensor-rate tap it gets nothing either way, as its samples then come
    // through `offer_sensor_rate_sample`.
    if (raw_bit != QX_InertialSensor::NO_LOG_BIT && should_log(raw_bit)) {
        const auto write = type == ImuSensorType::GYRO ? Write_GYR : Write_ACC;
        write(instance, sample_us, value);
    } else if (tap != Tap::SENSOR_RATE) {
        _imu._batch_sampler.sample(instance, type, sample_us, value);
    }
}

void QX_InertialSensor_Backend::_notify_new_accel_sensor_rate_sample(uint8_t instance, const Vector3f& accel)
{
    offer_sensor_rate_sample(instance, ImuSensorType::ACCEL, accel);
}

void QX_InertialSensor_Backend::_notify_new_gyro_sensor_rate_sample(uint8_t instance, const Vector3f& gyro)
{
    offer_sensor_rate_sample(instance, ImuSensorType::GYRO, gyro);
}

void QX_InertialSensor_Backend::offer_sensor_rate_sample(uint8_t instance, ImuSensorType type, const Vector3f& value)
{
    if (_imu._batch_sampler.tap() == Tap::SENSOR_RATE) {
        _imu._batch_sampler.sample(instance, type, QX_HAL::micros64(), value);
    }
}

void QX_InertialSensor_Backend::_publish_temperature(uint8_t instance, float temperature_c)
{
    if (_imu.is_killed(instance)) {
        return;
    }
    // The value is stored before its bit is released, so a reader that acquires the mask and finds
    // the bit set also finds a real temperature.
    _imu._temperature_c[instance].store(temperature_c, std::memory_order_relaxed);
    _imu._temperature_known_mask.fetch_or(static_cast<uint8_t>(1U << instance), std::memory_order_release);
}

void QX_InertialSensor_Backend::_set_accel_oversampling(uint8_t instance, uint8_t factor)
{
    set_oversampling(accel_channel(instance), factor);
}

void QX_InertialSensor_Backend::_set_gyro_oversampling(uint8_t instance, uint8_t factor)
{
    set_oversampling(gyro_channel(instance), factor);
}

void QX_InertialSensor_Backend::update_accel(uint8_t instance)
{
    AccelChannel& channel = accel_channel(instance);
    if (_imu.is_killed(instance) || !channel.publish(_imu._accel_filter_hz)) {
        return;
    }

    AccelCalibrator* calibrator = _imu._acal_get_calibrator(instance);
    if (calibrator != nullptr && calibrator->get_status() == accel_cal_status_t::COLLECTING_SAMPLE) {
        // The calibrator works in the board's frame, so the turn to the body's frame is undone.
        // The delta is uncorrected because a running calibration suspends the correction.
        calibrator->new_sample(_imu._board.get().from_body(channel.delta->sum), channel.delta->dt_s);
    }
}

void QX_InertialSensor_Backend::update_gyro(uint8_t instance)
{
    if (!_imu.is_killed(instance)) {
        gyro_channel(instance).publish(_imu.gyro_tuning());
    }
}

void QX_InertialSensor_Backend::log_register_change(uint32_t bus_id, const QX_HAL::Device::checkreg& reg) const
{
    log_write_named(IMU_REGISTER_FORMAT, QX_HAL::micros64(), bus_id, reg.bank, reg.regnum, reg.value);
}

void QX_InertialSensor_Backend::Write_ACC(uint8_t instance, uint64_t sample_us, const Vector3f& accel)
{
    write_raw_record<RawAccelRecord>(instance, sample_us, accel);
}

void QX_InertialSensor_Backend::Write_GYR(uint8_t instance, uint64_t sample_us, const Vector3f& gyro)
{
    write_raw_record<RawGyroRecord>(instance, sample_us, gyro);
}
