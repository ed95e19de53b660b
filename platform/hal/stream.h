#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace QX_HAL {

/// A stream of bytes in both directions. A subclass keeps the overloads visible with `using BetterStream::write`.
class BetterStream {
public:
    virtual ~BetterStream() = default;

    /// Formats as platform/hal/format.h describes.
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual void vprintf(const char* format, va_list args);

    /// All return the number of bytes taken.
    virtual size_t write(uint8_t byte) = 0;
    virtual size_t write(const uint8_t* buffer, size_t length) = 0;
    size_t write(const char* text);

    /// Bytes waiting to be read.
    virtual uint32_t available() = 0;
    /// The next byte, or -1.
    virtual int16_t read() = 0;
    /// Reads what is waiting, up to `length` bytes, and returns the count.
    virtual size_t read(uint8_t* buffer, uint16_t length);
    virtual void discard_input() = 0;

    /// Bytes that can be written without waiting or loss.
    virtual uint32_t txspace() = 0;
};

} // namespace QX_HAL
