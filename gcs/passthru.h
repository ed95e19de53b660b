#pragma once

#include "platform/hal/semaphore.h"

namespace QX_HAL {
class UARTDriver;
}

/// Joins two serial ports byte for byte while SERIAL_PASS1 and SERIAL_PASS2 name them, so that a tool on one can
/// configure a device on the other. Their usual users, MAVLink included, are locked out meanwhile.
class SerialPassthru {
public:
    /// Follows the parameters and watches the timeout. Main thread.
    void update_passthru();

private:
    struct Pair {
        QX_HAL::UARTDriver* port1 = nullptr;
        QX_HAL::UARTDriver* port2 = nullptr;
        uint32_t baud1 = 0;
        uint32_t baud2 = 0;
    };
    enum class State : uint8_t { OFF, ANNOUNCING, RUNNING };

    void start();
    void stop(const char* announcement);
    /// Moves the bytes. Timer thread, 1 kHz.
    void passthru_timer();

    HAL_Semaphore _semaphore; ///< guards everything below
    State _state = State::OFF;
    Pair _pair;
    uint32_t _start_ms = 0;
    uint32_t _last_port1_data_ms = 0;
    bool _timer_installed = false;
};
