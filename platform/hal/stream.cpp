/*
 * Builds the text and bulk calls of a stream on the few that a subclass supplies: formatting goes
 * to `print_vprintf`, text to the buffer `write`, and a bulk read to repeated single-byte reads.
 */
#include "platform/hal/stream.h"

#include "platform/hal/format.h"

#include <cstring>

namespace QX_HAL {

void BetterStream::printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void BetterStream::vprintf(const char* format, va_list args)
{
    print_vprintf(this, format, args);
}

size_t BetterStream::write(const char* text)
{
    return write(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

size_t BetterStream::read(uint8_t* buffer, uint16_t length)
{
    size_t count = 0;
    while (count < length) {
        const int16_t byte = read();
        // A negative result means that nothing is waiting, so the count may fall short of
        // `length`.
        if (byte < 0) {
            break;
        }
        buffer[count++] = static_cast<uint8_t>(byte);
    }
    return count;
}

} // namespace QX_HAL
