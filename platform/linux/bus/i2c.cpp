#include "platform/linux/bus/i2c.h"

#include "platform/hal/system.h"
#include "platform/linux/board_calls.h"

#include <algorithm>
#include <cstdio>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <string_view>

namespace Linux {

namespace {

/// The kernel counts a message's bytes in 16 bits.
constexpr uint32_t MAX_MESSAGE_BYTES = UINT16_MAX;

/// Finds the first adapter whose path under /sys/devices/ starts with one of the wanted texts.
struct AdapterSearch {
    std::span<const char* const> wanted;
    std::optional<uint8_t> bus;

    void visit(const char* name, const char* path)
    {
        if (bus || !matches(path)) {
            return;
        }
        unsigned number = 0;
        if (sscanf(name, "i2c-%u", &number) != 1) {
            QX_HAL::panic("I2CDevice: can't parse %s", name);
        }
        if (number > UINT8_MAX) {
            QX_HAL::panic("I2CDevice: bus with number n=%u higher than %u", number, unsigned{UINT8_MAX});
        }
        bus = static_cast<uint8_t>(number);
    }

    bool matches(std::string_view path) const
    {
        constexpr std::string_view ROOT = "/sys/devices/";
        return path.starts_with(ROOT) && std::any_of(wanted.begin(), wanted.end(), [&](const char* start) {
                   return path.substr(ROOT.size()).starts_with(start);
               });
    }
};

} // namespace

SignalSafeI2CWrite::SignalSafeI2CWrite(int fd, uint8_t address, std::span<const uint8_t> bytes)
    : _fd(fd), _address(address), _length(static_cast<uint8_t>(std::min(bytes.size(), MAX_BYTES)))
{
    std::copy_n(bytes.begin(), _length, _bytes.begin());
}

bool SignalSafeI2CWrite::send() const
{
    if (_fd < 0 || _length == 0) {
        return false;
    }
    // Built here, as the message points into this object, which may have been copied.
    i2c_msg message{.addr = _address, .flags = 0, .len = _length, .buf = const_cast<uint8_t*>(_bytes.data())};
    i2c_rdwr_ioctl_data request{.msgs = &message, .nmsgs = 1};
    return board::ioctl_from_signal_handler(_fd, I2C_RDWR, &request) >= 0;
}

I2CDevice::I2CDevice(Bus& bus, int fd, uint8_t address) : _bus(bus), _fd(fd), _address(address)
{
    set_device_bus(bus.number());
    set_device_address(address);
}

i2c_msg I2CDevice::write_message(const uint8_t* bytes, uint32_t length) const
{
    return {.addr = _address, .flags = 0, .len = static_cast<uint16_t>(length), .buf = const_cast<uint8_t*>(bytes)};
}

i2c_msg I2CDevice::read_message(uint8_t* bytes, uint32_t length) const
{
    return {.addr = _address, .flags = I2C_M_RD, .len = static_cast<uint16_t>(length), .buf = bytes};
}

bool I2CDevice::exchange(i2c_msg* messages, uint32_t count) const
{
    i2c_rdwr_ioctl_data request{.msgs = messages, .nmsgs = count};
    for (unsigned attempt = 0; attempt <= _retries; attempt++) {
        if (board::ioctl(_fd, I2C_RDWR, &request) >= 0) {
            return true;
        }
    }
    return false;
}

bool I2CDevice::transfer(const uint8_t* send, uint32_t send_len, uint8_t* recv, uint32_t recv_len)
{
    if (send_len > MAX_MESSAGE_BYTES || recv_len > MAX_MESSAGE_BYTES) {
        return false;
    }
    i2c_msg messages[2];
    uint32_t count = 0;
    if (send != nullptr && send_len > 0) {
        messages[count++] = write_message(send, send_len);
    }
    if (recv != nullptr && recv_len > 0) {
        messages[count++] = read_message(recv, recv_len);
    }
    if (count == 2 && _split_transfers) {
        return exchange(&messages[0], 1) && exchange(&messages[1], 1);
    }
    return count > 0 && exchange(messages, count);
}

bool I2CDevice::read_registers_multiple(uint8_t first_reg, uint8_t* buffer, uint32_t length, uint8_t times)
{
    if (length > MAX_MESSAGE_BYTES) {
        return false;
    }
    const uint8_t reg = first_reg | get_read_flag();
    while (times > 0) {
        i2c_msg messages[I2C_RDWR_IOCTL_MAX_MSGS];
        uint32_t count = 0;
        for (; times > 0 && count + 2 <= I2C_RDWR_IOCTL_MAX_MSGS; times--, buffer += length) {
            messages[count++] = write_message(&reg, 1);
            messages[count++] = read_message(buffer, length);
        }
        if (!exchange(messages, count)) {
            return false;
        }
    }
    return true;
}

I2CDevice::PeriodicHandle I2CDevice::register_periodic_callback(uint32_t period_us, PeriodicCb callback)
{
    return _bus.add_callback(*this, period_us, callback);
}

bool I2CDevice::adjust_periodic_callback(PeriodicHandle handle, uint32_t period_us)
{
    return _bus.adjust_callback(handle, period_us);
}

Bus* I2CDeviceManager::bus_numbered(uint8_t number)
{
    const std::lock_guard lock(_mutex);
    if (_buses[number] == nullptr) {
        _buses[number] = new Bus("qx-i2c-%u", number);
    }
    return _buses[number];
}

QX_HAL::OwnPtr<QX_HAL::I2CDevice> I2CDeviceManager::open_device(uint8_t number, uint8_t address,
                                                                uint32_t /*bus_clock_hz*/, bool /*use_smbus*/,
                                                                uint32_t /*timeout_ms*/)
{
    Bus* bus = nullptr;
    const int fd = attach(number, bus);
    return QX_HAL::OwnPtr<QX_HAL::I2CDevice>(fd < 0 ? nullptr : new I2CDevice(*bus, fd, address));
}

int I2CDeviceManager::attach(uint8_t number, Bus*& bus)
{
    char path[16];
    snprintf(path, sizeof(path), "/dev/i2c-%u", unsigned{number});
    bus = bus_numbered(number);
    return bus == nullptr ? -1 : bus->attach(0, path);
}

SignalSafeI2CWrite I2CDeviceManager::prepare_signal_safe_write(uint8_t number, uint8_t address,
                                                               std::span<const uint8_t> bytes)
{
    Bus* bus = nullptr;
    const int fd = attach(number, bus);
    return fd < 0 ? SignalSafeI2CWrite() : SignalSafeI2CWrite(fd, address, bytes);
}

std::optional<uint8_t> I2CDeviceManager::find_bus(std::span<const char* const> adapter_paths)
{
    AdapterSearch search{.wanted = adapter_paths};
    if (!board::list_i2c_adapters(Functor<void, const char*, const char*>::bind<&AdapterSearch::visit>(&search))) {
        QX_HAL::panic("Could not get list of I2C buses");
    }
    return search.bus;
}

} // namespace Linux
