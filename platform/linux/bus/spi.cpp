#include "platform/linux/bus/spi.h"

#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/linux/board_calls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <linux/spi/spidev.h>

namespace Linux {

namespace {

constexpr uint32_t MHZ = 1000000;

constexpr SPIDesc DEVICES[] = {
    {"led", 0, 0, SPI_MODE_0, 8, SPIDesc::KERNEL_CHIP_SELECT, 6 * MHZ, 6 * MHZ},
    {"icm20602", 1, 2, SPI_MODE_0, 8, SPIDesc::KERNEL_CHIP_SELECT, 4 * MHZ, 10 * MHZ},
    {"mmc5983", 1, 1, SPI_MODE_0, 8, SPIDesc::KERNEL_CHIP_SELECT, 4 * MHZ, 10 * MHZ},
};

} // namespace

SPIDevice::SPIDevice(Bus& bus, int fd, const SPIDesc& desc)
    : _bus(bus), _fd(fd), _desc(desc), _speed_hz(desc.high_speed_hz)
{
    set_device_bus(bus.number());
    set_device_address(desc.chip_select);
    if (desc.chip_select_pin == SPIDesc::KERNEL_CHIP_SELECT) {
        return;
    }
    _chip_select_pin.reset(hal.gpio->channel(desc.chip_select_pin));
    if (!_chip_select_pin) {
        QX_HAL::panic("Unable to instantiate cs pin");
    }
    _chip_select_pin->mode(HAL_GPIO_OUTPUT);
    select(false);
}

bool SPIDevice::set_speed(Speed speed)
{
    _speed_hz = speed == SPEED_HIGH ? _desc.high_speed_hz : _desc.low_speed_hz;
    return true;
}

bool SPIDevice::transfer(const uint8_t* send, uint32_t send_len, uint8_t* recv, uint32_t recv_len)
{
    spi_ioc_transfer records[2];
    uint32_t count = 0;
    if (send != nullptr && send_len > 0) {
        records[count++] = record(send, nullptr, send_len);
    }
    if (recv != nullptr && recv_len > 0) {
        records[count++] = record(nullptr, recv, recv_len);
    }
    return count > 0 && (_mode_set || set_mode()) && exchange(records, count);
}

bool SPIDevice::transfer_fullduplex(const uint8_t* send, uint8_t* recv, uint32_t length)
{
    spi_ioc_transfer both = record(send, recv, length);
    return send != nullptr && recv != nullptr && length > 0 && set_mode() && exchange(&both, 1);
}

spi_ioc_transfer SPIDevice::record(const uint8_t* send, uint8_t* recv, uint32_t length) const
{
    return {
        .tx_buf = reinterpret_cast<uintptr_t>(send),
        .rx_buf = reinterpret_cast<uintptr_t>(recv),
        .len = length,
        .speed_hz = _speed_hz,
        .bits_per_word = _desc.bits_per_word,
    };
}

bool SPIDevice::set_mode()
{
    uint8_t mode = _desc.mode;
    _mode_set = board::ioctl(_fd, SPI_IOC_WR_MODE, &mode) >= 0;
    if (!_mode_set) {
        hal.console->printf("SPIDevice: error on setting mode fd=%d (%s)\n", _fd, strerror(errno));
    }
    return _mode_set;
}

bool SPIDevice::exchange(spi_ioc_transfer* records, uint32_t count)
{
    select(true);
    const int result = board::ioctl(_fd, count == 1 ? SPI_IOC_MESSAGE(1) : SPI_IOC_MESSAGE(2), records);
    const int error = errno;
    select(false);
    if (result < 0) {
        hal.console->printf("SPIDevice: error transferring data fd=%d (%s)\n", _fd, strerror(error));
    }
    return result >= 0;
}

void SPIDevice::select(bool selected)
{
    if (_chip_select_pin) {
        _chip_select_pin->write(selected ? 0 : 1);
    }
}

SPIDevice::PeriodicHandle SPIDevice::register_periodic_callback(uint32_t period_us, PeriodicCb callback)
{
    return _bus.add_callback(*this, period_us, callback);
}

bool SPIDevice::adjust_periodic_callback(PeriodicHandle handle, uint32_t period_us)
{
    return _bus.adjust_callback(handle, period_us);
}

QX_HAL::OwnPtr<QX_HAL::SPIDevice> SPIDeviceManager::get_device(const char* name)
{
    for (const SPIDesc& desc : DEVICES) {
        if (strcmp(desc.name, name) != 0) {
            continue;
        }
        char path[24];
        snprintf(path, sizeof(path), "/dev/spidev%u.%u", unsigned{desc.bus}, unsigned{desc.chip_select});
        Bus& bus = _buses[desc.bus];
        const int fd = bus.attach(desc.chip_select, path);
        if (fd < 0) {
            QX_HAL::panic("SPI: unable to open SPI bus %s: %s", path, strerror(errno));
        }
        return QX_HAL::OwnPtr<QX_HAL::SPIDevice>(new SPIDevice(bus, fd, desc));
    }
    return nullptr;
}

uint8_t SPIDeviceManager::get_count()
{
    return std::size(DEVICES);
}

const char* SPIDeviceManager::get_device_name(uint8_t index)
{
    return index < get_count() ? DEVICES[index].name : nullptr;
}

void SPIDeviceManager::teardown()
{
    Bus* const buses[] = {&_buses[0], &_buses[1]};
    Bus::stop_threads(buses);
}

} // namespace Linux
