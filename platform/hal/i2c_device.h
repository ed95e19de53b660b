#pragma once

#include "platform/hal/device.h"

#include <array>
#include <atomic>
#include <optional>
#include <span>

namespace QX_HAL {

class I2CDeviceManager;

class I2CDevice : public Device {
public:
    I2CDevice() : Device(BUS_TYPE_I2C) {}
    ~I2CDevice() override;

    /// Reads the same `length` registers `times` times, into consecutive parts of the buffer.
    virtual bool read_registers_multiple(uint8_t first_reg, uint8_t* buffer, uint32_t length, uint8_t times) = 0;

    /// Puts a stop between the two halves of a transfer, for chips that cannot follow a repeated start.
    virtual void set_split_transfers(bool /*split*/) {}

    /// Stays at the old address when the new one would call a chip that its driver holds alone.
    void set_address(uint8_t address) final;

protected:
    virtual void move_to(uint8_t /*address*/) {}

private:
    friend class I2CDeviceManager;

    const I2CDeviceManager* _manager = nullptr;
    std::atomic<uint32_t>* _hold = nullptr; ///< the manager's record of the chip that this device holds, if any
};

class I2CDeviceManager {
public:
    virtual ~I2CDeviceManager() = default;

    /// Null when the bus does not exist, and when the address calls a chip that its driver holds alone
    /// (`get_sole_device`). Nothing is sent, so the chip may still be absent.
    OwnPtr<I2CDevice> get_device(uint8_t bus, uint8_t address, uint32_t bus_clock_hz = 400000, bool use_smbus = false,
                                 uint32_t timeout_ms = 4);

    /// Finds the bus by the start of its adapter's path under /sys/devices/, which outlasts a renumbering.
    OwnPtr<I2CDevice> get_device(std::span<const char* const> adapter_paths, uint8_t address);

    /// The device of a chip that no one but its driver may reach: from then on, until the device goes, `get_device`
    /// and `set_address` refuse its address to everyone else. Null as `get_device` gives it, or when another holds it.
    /// Drivers whose chip a stray register write would upset behind their back take their device so, before any
    /// other driver starts.
    OwnPtr<I2CDevice> get_sole_device(uint8_t bus, uint8_t address);

    /// True when a device at this bus and address would call a chip that is held: by its address, the same with the
    /// eighth bit set, which the adapters do not put on the wire, or the general call of its bus, which every chip
    /// there takes as its own. Any thread.
    bool reaches_held_chip(uint8_t bus, uint8_t address) const;

    /// Bit n stands for bus n.
    virtual uint32_t get_bus_mask() const { return 0x0F; }
    virtual uint32_t get_bus_mask_external() const { return 0x0F; }
    virtual uint32_t get_bus_mask_internal() const { return 0x01; }

protected:
    /// Null when the bus does not exist.
    virtual OwnPtr<I2CDevice> open_device(uint8_t bus, uint8_t address, uint32_t bus_clock_hz, bool use_smbus,
                                          uint32_t timeout_ms) = 0;
    /// The first bus whose adapter's path starts with one of these.
    virtual std::optional<uint8_t> find_bus(std::span<const char* const> /*adapter_paths*/) { return std::nullopt; }

private:
    friend class I2CDevice;

    /// Two are plenty: the board holds one chip.
    static constexpr size_t MAX_HELD_CHIPS = 2;
    static constexpr uint32_t NOT_HELD = 0;

    std::array<std::atomic<uint32_t>, MAX_HELD_CHIPS> _held{}; ///< each a `held_chip`, or NOT_HELD
};

} // namespace QX_HAL
