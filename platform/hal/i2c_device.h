#pragma once

#include "platform/hal/device.h"

#include <span>

namespace QX_HAL {

class I2CDevice : public Device {
public:
    I2CDevice() : Device(BUS_TYPE_I2C) {}

    /// Reads the same `length` registers `times` times, into consecutive parts of the buffer.
    virtual bool read_registers_multiple(uint8_t first_reg, uint8_t* buffer, uint32_t length, uint8_t times) = 0;

    /// Puts a stop between the two halves of a transfer, for chips that cannot follow a repeated start.
    virtual void set_split_transfers(bool /*split*/) {}
};

class I2CDeviceManager {
public:
    virtual ~I2CDeviceManager() = default;

    /// Null when the bus does not exist. Nothing is sent, so the chip may still be absent.
    virtual OwnPtr<I2CDevice> get_device(uint8_t bus, uint8_t address, uint32_t bus_clock_hz = 400000,
                                         bool use_smbus = false, uint32_t timeout_ms = 4) = 0;

    /// Finds the bus by the start of its adapter's path under /sys/devices/, which outlasts a renumbering.
    virtual OwnPtr<I2CDevice> get_device(std::span<const char* const> adapter_paths, uint8_t address) = 0;

    /// Bit n stands for bus n.
    virtual uint32_t get_bus_mask() const { return 0x0F; }
    virtual uint32_t get_bus_mask_external() const { return 0x0F; }
    virtual uint32_t get_bus_mask_internal() const { return 0x01; }
};

} // namespace QX_HAL
