#pragma once

#include "platform/linux/serial/serial_device.h"

#include <unistd.h>

namespace Linux {

/// The process's standard input and output.
///
/// While it carries MAVLink the frames keep standard output to themselves: they go out through a copy of its
/// descriptor, and standard output itself is pointed at standard error, so that whatever else in the process prints
/// there reaches the operator, and never the ground station.
class ConsoleDevice final : public SerialDevice {
public:
    ~ConsoleDevice() override;

    bool open() override;
    bool close() override;
    ssize_t write(const uint8_t* buffer, uint16_t length) override;
    ssize_t read(uint8_t* buffer, uint16_t length) override;
    void set_blocking(bool blocking) override;
    void set_carries_mavlink(bool carries) override;

private:
    bool _open = false;
    int _output_fd = STDOUT_FILENO; ///< where the port's own bytes go
};

} // namespace Linux
