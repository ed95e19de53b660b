#pragma once

#include "platform/hal/device.h"
#include "sensors/inertial/baro/backend.h"

#include <optional>
#include <span>

/// A pressure sensor on an I2C or SPI bus, sampled by the bus's thread.
class QX_Baro_BusBackend : public QX_Baro_Backend {
public:
    using DevicePtr = QX_HAL::OwnPtr<QX_HAL::Device>;

    QX_Baro_BusBackend(QX_Baro& frontend, DevicePtr device) : QX_Baro_Backend(frontend), _device(std::move(device)) {}

    /// Publishes the mean of the pressures added since the last time, with the latest temperature.
    void update() override;

protected:
    /// Part of the BAROn_DEVID parameters.
    enum class DeviceType : uint8_t {
        BMP085 = 2,
        BMP280 = 3,
        BMP388 = 4,
        DPS280 = 5,
        FBM320 = 7,
        KELLER_LD = 9,
        LPS2XH = 10,
        MS56XX = 11,
        SPL06 = 12,
    };

    struct Sampling {
        DeviceType device_type{};
        uint32_t period_us = 0;
        QX_Baro::baro_type_t medium = QX_Baro::BARO_TYPE_AIR;
        uint16_t pause_before_ms = 0;
    };

    /// A sampling driver, or null when there is no device or the chip does not answer as `Driver` expects.
    template <typename Driver, typename... Options>
    static QX_Baro_Backend* probe_as(QX_Baro& frontend, DevicePtr device, Options... options)
    {
        return device ? start(new Driver(frontend, std::move(device), options...)) : nullptr;
    }

    /// Identifies and sets up the chip, holding the bus. Nothing if that fails.
    virtual std::optional<Sampling> _init() = 0;

    /// Bus thread.
    virtual void _timer() = 0;

    /// For the sampling thread. The pressure goes through the outlier check.
    void add_pressure(float pressure_pa);
    void set_temperature(float temperature);

    bool on_spi() const { return _device->bus_type() == QX_HAL::Device::BUS_TYPE_SPI; }
    bool send(uint8_t command) { return _device->transfer(&command, 1, nullptr, 0); }
    bool read(uint8_t first_reg, std::span<uint8_t> bytes);
    std::optional<uint8_t> read_byte(uint8_t reg);
    std::optional<uint32_t> read_big_endian(uint8_t first_reg, uint8_t width);

    const DevicePtr _device;

private:
    static QX_Baro_Backend* start(QX_Baro_BusBackend* driver);

    double _pressure_sum_pa = 0;
    uint32_t _pressure_count = 0;
    float _temperature = 0;
};
