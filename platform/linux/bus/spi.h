#pragma once

#include "platform/hal/gpio.h"
#include "platform/hal/spi_device.h"
#include "platform/linux/bus/bus.h"

struct spi_ioc_transfer;

namespace Linux {

/// How one chip is wired.
struct SPIDesc {
    static constexpr int16_t KERNEL_CHIP_SELECT = -1;

    const char* name = nullptr;
    uint8_t bus = 0;
    uint8_t chip_select = 0;
    uint8_t mode = 0;
    uint8_t bits_per_word = 0;
    int16_t chip_select_pin = KERNEL_CHIP_SELECT;
    uint32_t low_speed_hz = 0;
    uint32_t high_speed_hz = 0;
};

/// A chip behind a spidev file. Every transfer is one SPI_IOC_MESSAGE call.
class SPIDevice final : public QX_HAL::SPIDevice {
public:
    /// Takes the file that `bus.attach` gave.
    SPIDevice(Bus& bus, int fd, const SPIDesc& desc);
    ~SPIDevice() override { _bus.detach(*this); }

    bool set_speed(Speed speed) override;
    /// The chip stays selected between the two halves.
    bool transfer(const uint8_t* send, uint32_t send_len, uint8_t* recv, uint32_t recv_len) override;
    bool transfer_fullduplex(const uint8_t* send, uint8_t* recv, uint32_t length) override;

    QX_HAL::Semaphore* get_semaphore() override { return &_bus.semaphore(); }
    PeriodicHandle register_periodic_callback(uint32_t period_us, PeriodicCb callback) override;
    bool adjust_periodic_callback(PeriodicHandle handle, uint32_t period_us) override;

private:
    spi_ioc_transfer record(const uint8_t* send, uint8_t* recv, uint32_t length) const;
    bool set_mode();
    bool exchange(spi_ioc_transfer* records, uint32_t count);
    void select(bool selected);

    Bus& _bus;
    const int _fd;
    const SPIDesc& _desc;
    QX_HAL::OwnPtr<QX_HAL::DigitalSource> _chip_select_pin;
    uint32_t _speed_hz = 0;
    /// The kernel keeps a mode for each chip select, so a neighbour on the bus neither sets nor disturbs this one's.
    bool _mode_set = false;
};

class SPIDeviceManager final : public QX_HAL::SPIDeviceManager {
public:
    /// Panics when the chip's file cannot be opened.
    QX_HAL::OwnPtr<QX_HAL::SPIDevice> get_device(const char* name) override;
    uint8_t get_count() override;
    const char* get_device_name(uint8_t index) override;

    /// Stops every bus thread.
    void teardown();

private:
    std::array<Bus, 2> _buses{Bus("qx-spi-%u", 0), Bus("qx-spi-%u", 1)};
};

} // namespace Linux
