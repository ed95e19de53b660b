#pragma once

#include "platform/hal/functor.h"
#include "platform/hal/own_ptr.h"
#include "platform/hal/semaphore.h"

#include <cstdint>

namespace QX_HAL {

/// A chip on a bus. Periodic callbacks run holding the bus semaphore; any other caller takes it before a transfer.
class Device {
public:
    enum BusType : uint8_t {
        BUS_TYPE_UNKNOWN = 0,
        BUS_TYPE_I2C = 1,
        BUS_TYPE_SPI = 2,
        BUS_TYPE_MSP = 5,
        BUS_TYPE_SERIAL = 6,
    };

    enum Speed : uint8_t { SPEED_HIGH = 0, SPEED_LOW = 1 };

    using PeriodicCb = Functor<void>;
    using PeriodicHandle = void*;
    using BankSelectCb = Functor<bool, uint8_t>;

    struct checkreg {
        uint8_t bank = 0;
        uint8_t regnum = 0;
        uint8_t value = 0;
    };

    explicit Device(BusType type) : _bus_id(make_bus_id(type, 0, 0, 0)) {}
    virtual ~Device();

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    /// The identity that parameters and logs record for a sensor.
    static constexpr uint32_t make_bus_id(BusType type, uint8_t bus, uint8_t address, uint8_t device_type)
    {
        return (type & 0x07U) | (bus & 0x1FU) << 3 | uint32_t{address} << 8 | uint32_t{device_type} << 16;
    }
    static constexpr BusType devid_get_bus_type(uint32_t id) { return static_cast<BusType>(id & 0x07); }
    static constexpr uint8_t devid_get_bus(uint32_t id) { return (id >> 3) & 0x1F; }
    static constexpr uint8_t devid_get_address(uint32_t id) { return (id >> 8) & 0xFF; }
    static constexpr uint8_t devid_get_devtype(uint32_t id) { return (id >> 16) & 0xFF; }

    uint32_t get_bus_id() const { return _bus_id; }
    BusType bus_type() const { return devid_get_bus_type(_bus_id); }
    uint8_t bus_num() const { return devid_get_bus(_bus_id); }
    uint8_t get_bus_address() const { return devid_get_address(_bus_id); }
    void set_device_type(uint8_t type) { _bus_id = make_bus_id(bus_type(), bus_num(), get_bus_address(), type); }

    virtual void set_address(uint8_t /*address*/) {}
    virtual bool set_speed(Speed speed) = 0;
    /// How often a failed transfer is repeated.
    virtual void set_retries(uint8_t /*retries*/) {}
    virtual bool set_chip_select(bool /*selected*/) { return false; }

    /// One transaction that sends and then receives; either half may be empty.
    virtual bool transfer(const uint8_t* send, uint32_t send_len, uint8_t* recv, uint32_t recv_len) = 0;

    /// Bits that mark a register number as a read, as most SPI chips want.
    void set_read_flag(uint8_t flag) { _read_flag = flag; }
    uint8_t get_read_flag() const { return _read_flag; }
    bool read_registers(uint8_t first_reg, uint8_t* recv, uint32_t recv_len);
    /// With `checked`, the value also joins the checked registers.
    bool write_register(uint8_t reg, uint8_t value, bool checked = false);
    /// Receives without naming a register.
    bool read(uint8_t* recv, uint32_t recv_len) { return transfer(nullptr, 0, recv, recv_len); }

    /// Shared by every device on the bus.
    virtual Semaphore* get_semaphore() = 0;

    /// Runs the callback on the bus's thread, for good. The period must be under a second.
    virtual PeriodicHandle register_periodic_callback(uint32_t period_us, PeriodicCb callback) = 0;
    /// Restarts the period from now.
    virtual bool adjust_periodic_callback(PeriodicHandle handle, uint32_t period_us) = 0;
    virtual bool unregister_callback(PeriodicHandle /*handle*/) { return false; }
    virtual void register_completion_callback(Functor<void> /*callback*/) {}
    virtual void register_completion_callback(void (* /*callback*/)()) {}

    /// For chips whose registers lie in banks.
    virtual void setup_bankselect_callback(BankSelectCb callback) { _bank_select = callback; }
    virtual void deregister_bankselect_callback() { _bank_select = nullptr; }
    /// True when the bank is now selected, or the chip has no banks.
    bool select_bank(uint8_t bank) { return !_bank_select || _bank_select(bank); }

    /// Makes room for `count` registers that are read back in turn, one on every `frequency`-th check, since a glitch
    /// on the supply can reset a chip without any transfer failing.
    bool setup_checked_registers(uint8_t count, uint8_t frequency = 10);
    void set_checked_register(uint8_t reg, uint8_t value);
    /// False when the register had lost its value, which has then been written again. `failure` gets the value found.
    bool check_next_register();
    bool check_next_register(checkreg& failure);

protected:
    void set_device_bus(uint8_t bus)
    {
        _bus_id = make_bus_id(bus_type(), bus, get_bus_address(), devid_get_devtype(_bus_id));
    }
    void set_device_address(uint8_t address)
    {
        _bus_id = make_bus_id(bus_type(), bus_num(), address, devid_get_devtype(_bus_id));
    }

private:
    struct CheckedRegisters {
        checkreg* entries = nullptr;
        uint8_t capacity = 0;
        uint8_t count = 0;
        uint8_t next = 0;
        uint8_t frequency = 0;
        uint8_t calls = 0;
    };

    uint32_t _bus_id = 0;
    uint8_t _read_flag = 0;
    BankSelectCb _bank_select;
    CheckedRegisters _checked;
};

} // namespace QX_HAL
