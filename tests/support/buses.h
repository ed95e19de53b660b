#pragma once

#include "sim/chips/chip.h"
#include "tests/support/bytes.h"

#include <array>
#include <functional>
#include <map>

/// The I2C and SPI buses. A test attaches chips, and the driver under test finds them through `hal` as it would on the
/// board. Transfers take no time; periodic callbacks run as time passes, and end with their device.
namespace test {

/// Every I2C bus exists, and a transfer to an address without a chip fails. The chip must outlive its use.
void attach_i2c(uint8_t bus, uint8_t address, sim::Chip& chip);
void detach_i2c(uint8_t bus, uint8_t address);

/// Makes `get_device` give null for this bus.
void remove_i2c_bus(uint8_t bus);

/// Only attached names exist. "led", "icm20602" and "mmc5983" have the bus and chip select that they have on the board.
void attach_spi(const char* name, sim::Chip& chip);

/// A scripted chip. The first byte sent selects a register, and further bytes in either direction move on from it.
class RegisterMap : public sim::Chip {
public:
    struct Write {
        uint8_t reg = 0;
        uint8_t value = 0;

        bool operator==(const Write&) const = default;
    };

    /// `address_mask` strips flags from the register number: 0x7F for most SPI chips.
    explicit RegisterMap(uint8_t address_mask = 0xFF) : _address_mask(address_mask) {}

    uint8_t& operator[](uint8_t reg) { return _registers[reg]; }

    /// Fills consecutive registers.
    void set(uint8_t first_reg, const Bytes& values);

    /// For chips with commands or wide registers: a read after this first byte gives these bytes, and then zeros.
    void reply(uint8_t command, Bytes answer) { _replies[command] = std::move(answer); }

    bool was_written(uint8_t reg, uint8_t value) const;

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override;

    /// Every register written, and the sending half of every transfer that had one, oldest first.
    std::vector<Write> writes;
    std::vector<Bytes> sent;

    /// Called after a register has taken a value, before a read begins, and after a byte that was sent all alone.
    std::function<void(uint8_t reg, uint8_t value)> on_write;
    std::function<void(uint8_t first_reg)> on_read;
    std::function<void(uint8_t command)> on_command;

    /// Fails all transfers, or the next few. Each of a device's retries is a transfer.
    bool failing = false;
    unsigned fail_next = 0;

private:
    void take(std::span<const uint8_t> send);
    void give(std::span<uint8_t> receive);

    std::array<uint8_t, 256> _registers{};
    std::map<uint8_t, Bytes> _replies;
    uint8_t _address_mask = 0xFF;
    uint8_t _selected = 0;
};

/// A chip that is one function, for a protocol that is no register map.
class FunctionChip : public sim::Chip {
public:
    using Transfer = std::function<bool(std::span<const uint8_t> send, std::span<uint8_t> receive)>;

    explicit FunctionChip(Transfer transfer) : _transfer(std::move(transfer)) {}

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override
    {
        return _transfer(send, receive);
    }

private:
    Transfer _transfer;
};

} // namespace test
