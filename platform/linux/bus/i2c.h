#pragma once

#include "platform/hal/i2c_device.h"
#include "platform/linux/bus/bus.h"

#include <array>
#include <span>

struct i2c_msg;

namespace Linux {

/// A write to one chip, made ready so that a crash handler can send it: one system call on a file opened beforehand,
/// with no lock and no allocation. It passes by the bus semaphore, which the crashed thread or a stopped one may hold;
/// the kernel still keeps it apart from a transfer in progress.
class SignalSafeI2CWrite {
public:
    static constexpr size_t MAX_BYTES = 8;

    /// Sends nothing.
    SignalSafeI2CWrite() = default;
    /// Bytes beyond MAX_BYTES are not sent.
    SignalSafeI2CWrite(int fd, uint8_t address, std::span<const uint8_t> bytes);

    /// Async-signal-safe. False when there is nothing to send or the chip did not take it.
    bool send() const;

private:
    int _fd = -1;
    uint8_t _address = 0;
    uint8_t _length = 0;
    std::array<uint8_t, MAX_BYTES> _bytes{};
};

/// A chip behind an i2c-dev file. Every transfer is one I2C_RDWR call.
class I2CDevice final : public QX_HAL::I2CDevice {
public:
    /// Takes the file that `bus.attach` gave.
    I2CDevice(Bus& bus, int fd, uint8_t address);
    ~I2CDevice() override { _bus.detach(*this); }

    void set_retries(uint8_t retries) override { _retries = retries; }
    void set_split_transfers(bool split) override { _split_transfers = split; }
    /// The kernel fixes the bus clock.
    bool set_speed(Speed /*speed*/) override { return true; }

    bool transfer(const uint8_t* send, uint32_t send_len, uint8_t* recv, uint32_t recv_len) override;
    bool read_registers_multiple(uint8_t first_reg, uint8_t* buffer, uint32_t length, uint8_t times) override;

    QX_HAL::Semaphore* get_semaphore() override { return &_bus.semaphore(); }
    PeriodicHandle register_periodic_callback(uint32_t period_us, PeriodicCb callback) override;
    bool adjust_periodic_callback(PeriodicHandle handle, uint32_t period_us) override;

protected:
    void move_to(uint8_t address) override { _address = address; }

private:
    i2c_msg write_message(const uint8_t* bytes, uint32_t length) const;
    i2c_msg read_message(uint8_t* bytes, uint32_t length) const;
    bool exchange(i2c_msg* messages, uint32_t count) const;

    Bus& _bus;
    const int _fd;
    uint8_t _address = 0;
    uint8_t _retries = 0;
    bool _split_transfers = false;
};

class I2CDeviceManager final : public QX_HAL::I2CDeviceManager {
public:
    uint32_t get_bus_mask() const override { return 0xFFFF; }
    uint32_t get_bus_mask_external() const override { return 1U << EXTERNAL_BUS; }
    uint32_t get_bus_mask_internal() const override { return 0; }

    /// Stops every bus thread.
    void teardown() { Bus::stop_threads(_buses); }

    /// Keeps the bus's file open for good. What cannot be opened sends nothing.
    SignalSafeI2CWrite prepare_signal_safe_write(uint8_t bus, uint8_t address, std::span<const uint8_t> bytes);

protected:
    /// The clock, the SMBus flag and the timeout are the kernel's business, and ignored.
    QX_HAL::OwnPtr<QX_HAL::I2CDevice> open_device(uint8_t bus, uint8_t address, uint32_t bus_clock_hz, bool use_smbus,
                                                  uint32_t timeout_ms) override;
    std::optional<uint8_t> find_bus(std::span<const char* const> adapter_paths) override;

private:
    static constexpr uint8_t EXTERNAL_BUS = 6;

    Bus* bus_numbered(uint8_t number);
    /// The bus's file, counted as one more device; -1 on failure.
    int attach(uint8_t number, Bus*& bus);

    /// Made on first use, under the mutex, and kept for good.
    std::array<std::atomic<Bus*>, UINT8_MAX + 1> _buses{};
    std::mutex _mutex;
};

} // namespace Linux
