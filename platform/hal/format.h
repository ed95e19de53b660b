#pragma once

#include "platform/hal/stream.h"

/// The system's printf, which neither allocates nor locks. It differs from the C library's in that hexadecimal digits
/// are always upper case, floats have 7 significant digits, "%f" above 9999999 prints as "%e", and anything it does not
/// know ("*" and "z" among them) ends the output.
void print_vprintf(QX_HAL::BetterStream* stream, const char* format, va_list args);

/// A stream into a character array. It counts what does not fit, and adds no terminator.
class BufferPrinter final : public QX_HAL::BetterStream {
public:
    BufferPrinter(char* buffer, size_t capacity) : _buffer(buffer), _capacity(capacity) {}

    using BetterStream::read;
    using BetterStream::write;
    size_t write(uint8_t byte) override;
    size_t write(const uint8_t* buffer, size_t length) override;
    uint32_t available() override { return 0; }
    int16_t read() override { return -1; }
    void discard_input() override {}
    uint32_t txspace() override { return 0; }

    /// Characters offered so far, stored or not.
    size_t length() const { return _length; }

private:
    char* _buffer = nullptr;
    size_t _capacity = 0;
    size_t _length = 0;
};
