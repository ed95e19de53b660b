#pragma once

#include "platform/hal/system.h"

#include <optional>

/// Says when more than a set time has passed since it was last restarted, or since the process started.
class Interval {
public:
    explicit constexpr Interval(uint32_t length_ms) : _length_ms(length_ms) {}

    void restart() { _start_ms = QX_HAL::millis(); }
    bool expired() const { return QX_HAL::millis() - _start_ms > _length_ms; }

    /// True once for each interval.
    bool tick()
    {
        const bool due = expired();
        if (due) {
            restart();
        }
        return due;
    }

private:
    const uint32_t _length_ms;
    uint32_t _start_ms = 0;
};

/// A time that runs from an event, and is over until the first one.
class Window {
public:
    explicit constexpr Window(uint32_t length_ms) : _length_ms(length_ms) {}

    void open() { _opened_ms = QX_HAL::millis(); }
    bool is_open() const { return _opened_ms && QX_HAL::millis() - *_opened_ms < _length_ms; }

    /// For a warning that is given at once, and then not again until the window has passed.
    bool try_open()
    {
        const bool was_closed = !is_open();
        if (was_closed) {
            open();
        }
        return was_closed;
    }

private:
    const uint32_t _length_ms;
    std::optional<uint32_t> _opened_ms;
};
