#pragma once

#include "platform/linux/serial/serial_device.h"

#include <optional>

namespace Linux {

/// A tty in raw mode. Its framing stays as the device had it, until a user of the port asks for another.
class UARTDevice final : public SerialDevice {
public:
    explicit UARTDevice(const char* path) : _path(path) {}
    ~UARTDevice() override { close(); }

    bool open() override;
    bool close() override;
    /// 0 while the kernel's queue is full.
    ssize_t write(const uint8_t* buffer, uint16_t length) override;
    ssize_t read(uint8_t* buffer, uint16_t length) override;

    void set_blocking(bool blocking) override;
    /// Any rate that the hardware can divide down to, not only the standard ones.
    void set_speed(uint32_t baud) override;
    void set_parity(uint8_t parity) override;
    void set_stop_bits(int count) override;
    FlowControl get_flow_control() const override { return _flow_control; }
    void set_flow_control(FlowControl setting) override;

private:
    void set_control_flags(unsigned mask, unsigned flags);
    bool warning_due();

    static constexpr uint32_t WARNING_INTERVAL_MS = 5000;

    const char* const _path;
    int _fd = -1;
    std::optional<uint32_t> _last_warning_ms;
    FlowControl _flow_control = QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE;
};

} // namespace Linux
