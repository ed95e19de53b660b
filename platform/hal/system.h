#pragma once

#include <cstdint>

namespace QX_HAL {

/// Starts the clock. Defined by the platform, which calls it as it builds `hal`.
void init();

/// Monotonic time since the process started. Any thread. Defined by the platform.
uint64_t micros64();

inline uint64_t millis64()
{
    return micros64() / 1000;
}

/// Wraps after 71.6 minutes: compare as `now - then`.
inline uint32_t micros()
{
    return static_cast<uint32_t>(micros64());
}

/// Wraps after 49.7 days: compare as `now - then`.
inline uint32_t millis()
{
    return static_cast<uint32_t>(millis64());
}

inline uint16_t millis16()
{
    return static_cast<uint16_t>(millis64());
}

/// Stops the outputs, prints the message and a newline on standard error and ends the process with status 1. Any
/// thread, and from inside a failed allocation: it allocates nothing. Defined by the platform.
[[noreturn]] void panic(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace QX_HAL
