#pragma once

#include "platform/linux/serial/serial_device.h"

namespace Linux {

/// The process's standard input and output.
class ConsoleDevice final : public SerialDevice {
public:
    bool open() override;
    bool close() override;
    ssize_t write(const uint8_t* buffer, uint16_t length) override;
    ssize_t read(uint8_t* buffer, uint16_t length) override;
    void set_blocking(bool blocking) override;

private:
    bool _open = false;
};

} // namespace Linux
