/*
 * Stands in for the board's I2C and SPI buses by passing each transfer to the simulated chip in a
 * slot of a shared `Bus`. The attach functions fill the slots, and a device looks its slot up
 * again at every transfer, so attaching or detaching a chip also affects devices that are already
 * open. Periodic callbacks belong to the device that registered them and run holding the semaphore
 * of its bus.
 */
#include "tests/support/buses.h"

#include "platform/hal/system.h"
#include "tests/support/bus_managers.h"
#include "tests/support/virtual_threads.h"
#include "tests/support/worker.h"

#include <list>

namespace test {
namespace {

using QX_HAL::OwnPtr;

constexpr int BUS_THREAD_PRIORITY = 12;
// The longest period accepted is just under a second: 1'000'000 is refused, as is 0. Registering
// with such a period panics, while adjusting to one returns false.
constexpr uint32_t MAX_PERIOD_US = 999'999;

// The chips are borrowed, and null marks an empty slot. The index is the address on I2C and the
// chip select on SPI. Open devices keep a reference to their bus, so a `Bus` must never move.
struct Bus {
    QX_HAL::Semaphore semaphore;
    std::array<sim::Chip*, 256> chips{};
    bool removed = false;
};

template <typename Interface>
class BusDevice : public Interface {
public:
    using PeriodicHandle = QX_HAL::Device::PeriodicHandle;

    BusDevice(Bus& bus, uint8_t bus_number, uint8_t address) : _bus(bus)
    {
        this->set_device_bus(bus_number);
        this->set_device_address(address);
    }

    bool set_speed(QX_HAL::Device::Speed) override { return true; }
    QX_HAL::Semaphore* get_semaphore() override { return &_bus.semaphore; }

    bool transfer(const uint8_t* send, uint32_t send_len, uint8_t* recv, uint32_t recv_len) override
    {
        const WorkScope work(Worker::SIMULATION);
        // A null pointer counts as no bytes, whatever its length says. A transfer with nothing to
        // send and nothing to receive fails, as does one to an empty slot.
        const std::span to_send(send, send != nullptr ? send_len : 0);
        const std::span to_receive(recv, recv != nullptr ? recv_len : 0);
        sim::Chip* const chip = _bus.chips[chip_slot()];
        return chip != nullptr && !(to_send.empty() && to_receive.empty()) && chip->transfer(to_send, to_receive);
    }

    PeriodicHandle register_periodic_callback(uint32_t period_us, QX_HAL::Device::PeriodicCb callback) override
    {
        if (!is_valid(period_us)) {
            QX_HAL::panic("Could not create periodic callback");
        }
        // The handle is the address of the list's element, which a `std::list` keeps in place as
        // more callbacks are added.
        return &_callbacks.emplace_back("bus", BUS_THREAD_PRIORITY, period_us, [&bus = _bus, callback] {
            WITH_SEMAPHORE(bus.semaphore);
            callback();
        });
    }

    bool adjust_periodic_callback(PeriodicHandle handle, uint32_t period_us) override
    {
        for (PeriodicCall& callback : _callbacks) {
            if (&callback == handle && is_valid(period_us)) {
                callback.set_period(period_us);
                return true;
            }
        }
        return false;
    }

protected:
    virtual uint8_t chip_slot() const { return this->get_bus_address(); }

private:
    static bool is_valid(uint32_t period_us) { return period_us > 0 && period_us <= MAX_PERIOD_US; }

    Bus& _bus;
    std::list<PeriodicCall> _callbacks;
};

class I2CDevice final : public BusDevice<QX_HAL::I2CDevice> {
public:
    using BusDevice::BusDevice;

    void set_retries(uint8_t retries) override { _retries = retries; }
    void set_split_transfers(bool split) override { _split = split; }

    bool transfer(const uint8_t* send, uint32_t send_len, uint8_t* recv, uint32_t recv_len) override
    {
        // Each half has the other's length at zero, so the inner calls skip this branch and go to
        // the retry loop. Each half thus gets its own retries, and a failed send leaves the read
        // undone.
        if (_split && send_len > 0 && recv_len > 0) {
            return transfer(send, send_len, nullptr, 0) && transfer(nullptr, 0, recv, recv_len);
        }
        // Retries come on top of the first attempt: 2 retries allow 3 transfers. The counter is
        // wider than `_retries`, so the loop ends even at 255.
        for (unsigned attempt = 0; attempt <= _retries; attempt++) {
            if (BusDevice::transfer(send, send_len, recv, recv_len)) {
                return true;
            }
        }
        return false;
    }

    // Reads the same registers `times` times, one block after another: with a length of 6, the
    // blocks start at bytes 0, 6 and 12. The buffer must hold `times * length` bytes, and a
    // failure leaves the earlier blocks filled.
    bool read_registers_multiple(uint8_t first_reg, uint8_t* buffer, uint32_t length, uint8_t times) override
    {
        for (unsigned i = 0; i < times; i++) {
            if (!read_registers(first_reg, buffer + i * length, length)) {
                return false;
            }
        }
        return true;
    }

protected:
    void move_to(uint8_t address) override { set_device_address(address); }

private:
    /// Seven address bits reach the wire, as with the board's adapters: 0xC0 calls the chip at 0x40.
    uint8_t chip_slot() const override { return get_bus_address() & 0x7F; }

    uint8_t _retries = 0;
    bool _split = false;
};

class SPIDevice final : public BusDevice<QX_HAL::SPIDevice> {
public:
    using BusDevice::BusDevice;

    /// The chip sees the first byte as a register number, and its answer fills the rest.
    bool transfer_fullduplex(const uint8_t* send, uint8_t* recv, uint32_t length) override
    {
        if (send == nullptr || recv == nullptr || length == 0 || !transfer(send, 1, recv + 1, length - 1)) {
            return false;
        }
        // Cleared only after the transfer, because `send` and `recv` may be one buffer, whose
        // first byte is the register number.
        recv[0] = 0;
        return true;
    }
};

class I2CManager final : public QX_HAL::I2CDeviceManager {
public:
    uint32_t get_bus_mask() const override { return 0xFFFF; }
    uint32_t get_bus_mask_external() const override { return 1 << 6; }
    uint32_t get_bus_mask_internal() const override { return 0; }

    // Indexing creates a bus at its first use, so no number is unknown. The map's nodes stay put,
    // which the devices' references rely on.
    std::map<uint8_t, Bus> buses;

protected:
    OwnPtr<QX_HAL::I2CDevice> open_device(uint8_t bus, uint8_t address, uint32_t, bool, uint32_t) override
    {
        // The chip is not checked here: a device opens at an empty address, and its transfers then
        // fail.
        return OwnPtr<QX_HAL::I2CDevice>(buses[bus].removed ? nullptr : new I2CDevice(buses[bus], bus, address));
    }
};

class SPIManager final : public QX_HAL::SPIDeviceManager {
public:
    void attach(const char* name, sim::Chip& chip)
    {
        if (find(name) == nullptr) {
            // A new name takes the next index as its chip select. Three names are built in, so the
            // first one added gets 3 on the spare bus. `slot` is looked up after this, as growing
            // the vector may move its elements.
            _slots.push_back({name, SPARE_BUS, uint8_t(_slots.size())});
        }
        const Slot& slot = *find(name);
        _buses[slot.bus].chips[slot.chip_select] = &chip;
    }

    // Gives null for a built-in name too until a chip is attached to it, although `get_count` and
    // `get_device_name` already include that name.
    OwnPtr<QX_HAL::SPIDevice> get_device(const char* name) override
    {
        const Slot* const slot = find(name);
        if (slot == nullptr || _buses[slot->bus].chips[slot->chip_select] == nullptr) {
            return nullptr;
        }
        return OwnPtr<QX_HAL::SPIDevice>(new SPIDevice(_buses[slot->bus], slot->bus, slot->chip_select));
    }

    uint8_t get_count() override { return uint8_t(_slots.size()); }
    const char* get_device_name(uint8_t index) override
    {
        return index < _slots.size() ? _slots[index].name.c_str() : nullptr;
    }

private:
    static constexpr uint8_t SPARE_BUS = 2;

    struct Slot {
        std::string name;
        uint8_t bus = 0;
        uint8_t chip_select = 0;
    };

    const Slot* find(const char* name) const
    {
        for (const Slot& slot : _slots) {
            if (slot.name == name) {
                return &slot;
            }
        }
        return nullptr;
    }

    std::vector<Slot> _slots{{"led", 0, 0}, {"icm20602", 1, 2}, {"mmc5983", 1, 1}};
    std::array<Bus, SPARE_BUS + 1> _buses;
};

template <typename Manager>
Manager& the()
{
    // Never deleted, so that devices which outlive other statics at exit still have their bus.
    static Manager* const manager = new Manager;
    return *manager;
}

} // namespace

QX_HAL::I2CDeviceManager& i2c_manager()
{
    return the<I2CManager>();
}

QX_HAL::SPIDeviceManager& spi_manager()
{
    return the<SPIManager>();
}

// The address must be the seven-bit one, since I2C devices look only in slots 0 to 0x7F.
void attach_i2c(uint8_t bus, uint8_t address, sim::Chip& chip)
{
    the<I2CManager>().buses[bus].chips[address] = &chip;
}

void detach_i2c(uint8_t bus, uint8_t address)
{
    the<I2CManager>().buses[bus].chips[address] = nullptr;
}

// Only later opens are refused; a device that is already open keeps working.
void remove_i2c_bus(uint8_t bus)
{
    the<I2CManager>().buses[bus].removed = true;
}

void attach_spi(const char* name, sim::Chip& chip)
{
    the<SPIManager>().attach(name, chip);
}

} // namespace test
