#pragma once

#include "core/math/vector3.h"
#include "core/param/param.h"
#include "platform/hal/semaphore.h"
#include "sensors/inertial/imu/channel.h"

#include <atomic>
#include <cstdint>

class QX_InertialSensor;

/// Captures bursts of consecutive samples for the frequency analysis of vibration. It fills a buffer from one sensor,
/// trickles it into the log, and moves on to the next sensor.
class ImuBatchSampler {
public:
    QX_HAS_PARAMS(ImuBatchSampler);

    /// The point in the sample path from which the current batch is taken.
    enum class Tap : uint8_t { RAW, SENSOR_RATE, FILTERED };

    explicit ImuBatchSampler(const QX_InertialSensor& imu);
    ~ImuBatchSampler() { delete[] _buffer; }

    /// Allocates the buffer, whose size then stays whatever the parameter does. Main thread, once.
    void init();

    /// Writes at most one data record. Main thread.
    void periodic();

    /// Stores the sample if it is of the sensor in turn and there is room. Sample threads.
    void sample(uint8_t instance, ImuSensorType type, uint64_t sample_us, const Vector3f& value);

    /// Any thread.
    Tap tap() const { return _tap.load(std::memory_order_relaxed); }

private:
    enum class Option : uint8_t { SENSOR_RATE = 0, POST_FILTER = 1 };

    struct Sample {
        int16_t x = 0;
        int16_t y = 0;
        int16_t z = 0;
    };

    bool active() const { return _mask != 0 && _initialised.load(std::memory_order_acquire); }
    const ImuChannel& channel() const;
    void rotate_to_next_sensor();
    std::optional<uint8_t> next_selected_instance() const;
    Tap choose_tap() const;
    float sample_rate_hz() const;
    uint16_t read_step() const;
    bool record_due() const;
    bool Write_ISBH(float sample_rate_hz) const;
    bool Write_ISBD() const;
    void start_next_batch();

    const QX_InertialSensor& _imu;
    QX_ParamInt16 _batch_size;
    QX_ParamInt8 _mask;
    QX_ParamInt8 _options;
    QX_ParamInt8 _record_interval_ms;
    QX_ParamInt16 _record_step;

    std::atomic<bool> _initialised{false};
    std::atomic<Tap> _tap{Tap::RAW};
    Sample* _buffer = nullptr; ///< Owned. Entries below the write position belong to the main thread.
    uint16_t _size = 0;

    // The main thread changes the sensor in turn, and the sample threads the rest, under `_sem`.
    QX_HAL::Semaphore _sem;
    uint8_t _instance = 0;
    ImuSensorType _type = ImuSensorType::ACCEL;
    uint64_t _first_sample_us = 0;
    std::atomic<uint16_t> _write_position{0};

    // Main thread only.
    uint16_t _read_position = 0;
    uint16_t _sequence = 0;
    uint32_t _last_record_ms = 0;
    bool _header_sent = false;
};
