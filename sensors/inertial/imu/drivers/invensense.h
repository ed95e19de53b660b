#pragma once

#include "core/filter/low_pass_filter.h"
#include "core/filter/low_pass_filter_2p.h"
#include "platform/hal/device.h"
#include "sensors/inertial/imu/backend.h"

/// One chip of the InvenSense MPU and ICM family, read through its FIFO on the bus thread. With fast sampling the
/// chip's own filters are off and the driver averages the 8 kHz stream, so that vibration cannot alias.
class QX_InertialSensor_Invensense final : public QX_InertialSensor_Backend {
public:
    /// Null when there is no device, or no chip of the family comes up on it.
    static QX_InertialSensor_Backend* probe(QX_InertialSensor& imu, QX_HAL::OwnPtr<QX_HAL::Device> device,
                                            Rotation rotation);

    ~QX_InertialSensor_Invensense() override;

    void start() override;
    bool update() override;
    AuxiliaryBus* get_auxiliary_bus() override;
    bool get_output_banner(char* text, uint8_t size) override;

private:
    friend class QX_Invensense_AuxiliaryBus;

    enum class Type : uint8_t { MPU6000, MPU6500, MPU9250, ICM20608, ICM20602, ICM20601, ICM20789, ICM20689 };

    struct Model;
    struct Packet;

    /// How the FIFO's packets become raw samples.
    struct Sampling {
        bool fast = false;
        uint16_t gyro_rate_hz = 1000;
        uint16_t accel_rate_hz = 1000;
        uint8_t gyro_downsampling = 1;
        uint8_t accel_downsampling = 1;
        uint8_t packets_per_accel = 2; ///< The accelerometer is slower, so the FIFO repeats its reading.
    };

    /// Averages a fixed number of readings at a time.
    struct Decimator {
        Vector3f sum{};
        uint8_t count = 0;

        std::optional<Vector3f> add(const Vector3f& reading, uint8_t factor);
    };

    QX_InertialSensor_Invensense(QX_InertialSensor& imu, QX_HAL::OwnPtr<QX_HAL::Device> device, Rotation rotation);

    bool is(Type type) const;
    bool on_spi() const { return _dev->bus_type() == QX_HAL::Device::BUS_TYPE_SPI; }
    uint8_t read_register(uint8_t reg);
    void write_and_settle(uint8_t reg, uint8_t value, bool checked);

    bool init_hardware();
    bool identify();
    bool try_reset();
    void write_undocumented_register();
    bool register_sensors();
    Sampling choose_sampling() const;
    void configure_sampling();
    void configure_ranges();
    void configure_interrupts();
    void watch_offset_registers();
    void start_auxiliary_master();

    void restart_fifo();
    void reset_fifo(bool after_corruption);
    void count_corruption(uint32_t now_ms);

    void poll();
    void read_fifo();
    bool read_packets(uint8_t count);
    bool process_packets(uint8_t count);
    bool packet_is_sane(const Packet& packet);
    void process_plain(const Packet& packet);
    bool process_fast(const Packet& packet);
    void deliver_accel(Vector3f accel);
    void deliver_gyro(Vector3f gyro);
    void filter_temperature(float raw_temperature);
    void repair_registers();

    QX_HAL::OwnPtr<QX_HAL::Device> _dev;
    QX_HAL::OwnPtr<AuxiliaryBus> _auxiliary_bus;
    const Rotation _rotation;
    const Model* _model = nullptr;
    uint8_t _gyro_instance = 0;
    uint8_t _accel_instance = 0;
    bool _started = false;
    Sampling _sampling;
    float _accel_scale = 0.0f; ///< m/s/s per count.
    float _gyro_scale = 0.0f;  ///< rad/s per count.

    // Under the device's semaphore.
    uint8_t _user_ctrl = 0; ///< What USER_CTRL was last given.
    uint8_t _saved_y_offset_high = 0;
    uint8_t* _fifo_buffer = nullptr;
    uint32_t _last_reset_ms = 0;
    uint8_t _reset_count = 0;
    int16_t _raw_temperature = 0; ///< Last read directly, to test the FIFO against.
    uint8_t _packets_since_accel = 0;
    Decimator _accel_decimator;
    Decimator _gyro_decimator;
    LowPassFilter<Vector3f> _accel_prefilter;
    LowPassFilter2p<double> _temperature_filter;

    /// From the bus thread to the main thread; NaN before the first packet.
    std::atomic<float> _temperature_c{NAN};
};
