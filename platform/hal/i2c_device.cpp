#include "platform/hal/i2c_device.h"

#include <algorithm>

namespace QX_HAL {

namespace {

/// The adapters put seven address bits on the wire.
constexpr uint8_t ADDRESS_BITS = 0x7F;
constexpr uint8_t GENERAL_CALL = 0x00;
constexpr uint32_t HELD = 1U << 16;
constexpr unsigned BUS_SHIFT = 8;

constexpr uint32_t held_chip(uint8_t bus, uint8_t address)
{
    return HELD | uint32_t{bus} << BUS_SHIFT | (address & ADDRESS_BITS);
}

} // namespace

I2CDevice::~I2CDevice()
{
    if (_hold != nullptr) {
        _hold->store(I2CDeviceManager::NOT_HELD);
    }
}

void I2CDevice::set_address(uint8_t address)
{
    if (_manager == nullptr || !_manager->reaches_held_chip(bus_num(), address)) {
        move_to(address);
    }
}

OwnPtr<I2CDevice> I2CDeviceManager::get_device(uint8_t bus, uint8_t address, uint32_t bus_clock_hz, bool use_smbus,
                                               uint32_t timeout_ms)
{
    if (reaches_held_chip(bus, address)) {
        return nullptr;
    }
    OwnPtr<I2CDevice> device = open_device(bus, address, bus_clock_hz, use_smbus, timeout_ms);
    if (device) {
        device->_manager = this;
    }
    return device;
}

OwnPtr<I2CDevice> I2CDeviceManager::get_device(std::span<const char* const> adapter_paths, uint8_t address)
{
    const std::optional<uint8_t> bus = find_bus(adapter_paths);
    return bus ? get_device(*bus, address) : nullptr;
}

OwnPtr<I2CDevice> I2CDeviceManager::get_sole_device(uint8_t bus, uint8_t address)
{
    OwnPtr<I2CDevice> device = get_device(bus, address);
    if (!device) {
        return nullptr;
    }
    for (std::atomic<uint32_t>& hold : _held) {
        uint32_t free = NOT_HELD;
        if (hold.compare_exchange_strong(free, held_chip(bus, address))) {
            device->_hold = &hold;
            return device;
        }
    }
    return nullptr;
}

bool I2CDeviceManager::reaches_held_chip(uint8_t bus, uint8_t address) const
{
    const uint32_t called = held_chip(bus, address);
    const bool general_call = called == held_chip(bus, GENERAL_CALL);
    return std::ranges::any_of(_held, [&](const std::atomic<uint32_t>& hold) {
        const uint32_t chip = hold.load();
        return chip != NOT_HELD && (chip == called || (general_call && chip >> BUS_SHIFT == called >> BUS_SHIFT));
    });
}

} // namespace QX_HAL
