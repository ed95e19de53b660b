#pragma once

#include "core/math/scalar.h"
#include "platform/hal/device.h"
#include "sensors/inertial/imu/imu.h"

class AuxiliaryBus;

/// The base of every IMU driver. A driver registers its sensors in `start`; from then on it passes each sample, in SI
/// units, through `_rotate_and_correct_*` and `_notify_new_*_raw_sample` on its own thread, one thread at a time.
class QX_InertialSensor_Backend {
public:
    explicit QX_InertialSensor_Backend(QX_InertialSensor& imu) : _imu(imu) {}
    QX_InertialSensor_Backend(const QX_InertialSensor_Backend&) = delete;
    QX_InertialSensor_Backend& operator=(const QX_InertialSensor_Backend&) = delete;
    virtual ~QX_InertialSensor_Backend() = default;

    /// Publishes the driver's sensors with `update_accel` and `update_gyro`. Main thread, once a loop.
    virtual bool update() = 0;

    /// For a driver without a timer of its own: polled while the main thread waits for a sample.
    virtual void accumulate() {}

    virtual void start() {}
    virtual AuxiliaryBus* get_auxiliary_bus() { return nullptr; }
    virtual bool get_output_banner(char* /*text*/, uint8_t /*size*/) { return false; }

    /// Any thread, even before `start`.
    virtual void handle_external(const ExternalAHRS::ins_data_message_t& /*message*/) {}

    /// Whether an acceleration is so near the end of the range that the true one may have been beyond it.
    bool is_clipped(const Vector3f& accel) const;

protected:
    /// For a range of 16 g.
    static constexpr float DEFAULT_CLIP_LIMIT_MSS = 15.5f * GRAVITY_MSS;

    /// From the chip's frame to the body's, with the calibration applied on the way.
    void _rotate_and_correct_accel(uint8_t instance, Vector3f& accel);
    void _rotate_and_correct_gyro(uint8_t instance, Vector3f& gyro);

    /// `sample_us` is 0 for a sample from a FIFO, whose time step then follows the measured rate.
    void _notify_new_accel_raw_sample(uint8_t instance, const Vector3f& accel, uint64_t sample_us = 0,
                                      bool frame_sync = false);
    void _notify_new_gyro_raw_sample(uint8_t instance, const Vector3f& gyro, uint64_t sample_us = 0);

    /// Uncorrected samples at the chip's full rate, which only the batch sampler wants.
    void _notify_new_accel_sensor_rate_sample(uint8_t instance, const Vector3f& accel);
    void _notify_new_gyro_sensor_rate_sample(uint8_t instance, const Vector3f& gyro);

    /// Any thread.
    void _publish_temperature(uint8_t instance, float temperature_c);

    /// Errors after start-up make the front end prefer another sensor.
    void _inc_accel_error_count(uint8_t instance) { accel_channel(instance).error_count++; }
    void _inc_gyro_error_count(uint8_t instance) { gyro_channel(instance).error_count++; }

    /// Samples were lost, which must not count as a slow sensor.
    void notify_accel_fifo_reset(uint8_t instance) { accel_channel(instance).clock.restart_measurement(); }
    void notify_gyro_fifo_reset(uint8_t instance) { gyro_channel(instance).clock.restart_measurement(); }

    /// Declares that each raw sample is the average of `factor` sensor-rate samples, which the driver also hands in.
    void _set_accel_oversampling(uint8_t instance, uint8_t factor);
    void _set_gyro_oversampling(uint8_t instance, uint8_t factor);

    /// Main thread.
    void update_accel(uint8_t instance);
    void update_gyro(uint8_t instance);

    void log_register_change(uint32_t bus_id, const QX_HAL::Device::checkreg& reg) const;

    AccelChannel& accel_channel(uint8_t instance) { return _imu._accels.channels[instance]; }
    GyroChannel& gyro_channel(uint8_t instance) { return _imu._gyros.channels[instance]; }
    uint16_t get_loop_rate_hz() const { return _imu.get_loop_rate_hz(); }
    bool fast_sampling_wanted(uint8_t instance) const { return _imu._fast_sampling_mask.bit(instance); }

    /// INS_GYRO_RATE: the raw rate with fast sampling is 1 kHz times two to this power.
    int8_t fast_sampling_exponent() const { return _imu._fast_sampling_rate; }

    QX_InertialSensor& _imu;
    float _clip_limit_mss = DEFAULT_CLIP_LIMIT_MSS; ///< Fixed before the first sample.

private:
    std::optional<float> learning_temperature(uint8_t instance) const;
    void log_sample(uint8_t instance, ImuSensorType type, uint64_t sample_us, const Vector3f& raw,
                    const Vector3f& filtered);
    void offer_sensor_rate_sample(uint8_t instance, ImuSensorType type, const Vector3f& value);
    static void Write_ACC(uint8_t instance, uint64_t sample_us, const Vector3f& accel);
    static void Write_GYR(uint8_t instance, uint64_t sample_us, const Vector3f& gyro);
};
