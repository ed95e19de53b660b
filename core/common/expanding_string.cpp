/*
 * Builds text or binary data in one heap block that grows on demand. Appending, formatting and
 * writing at an offset all rely on the bytes past the length being zero: this terminates the text
 * and lets a gap be made by moving the length alone. A failed growth keeps the existing text but
 * blocks later additions until reset.
 */
#include "core/common/expanding_string.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/hal/hal.h"
#include "platform/hal/util.h"

bool ExpandingString::expand(uint32_t needed)
{
    constexpr uint64_t GROWTH_STEP = 512;
    // Worked in 64 bits so that it cannot wrap. Growth goes from 0 to 512, then to 512 * 5 / 4 +
    // 512 = 1152, unless the request needs more.
    const uint64_t capacity = std::max(uint64_t{_capacity} * 5 / 4 + GROWTH_STEP, uint64_t{_length} + needed);
    void* grown = capacity < INT32_MAX ? hal.util->std_realloc(_text, capacity + 1) : nullptr;
    if (grown == nullptr) {
        _allocation_failed = true;
        return false;
    }
    _text = static_cast<char*>(grown);
    _capacity = static_cast<uint32_t>(capacity);
    std::memset(_text + _length, 0, _capacity + 1 - _length);
    return true;
}

void ExpandingString::printf(const char* format, ...)
{
    if (_allocation_failed || (_length == _capacity && !expand(0))) {
        return;
    }
    for (;;) {
        const uint32_t room = _capacity - _length;
        // Formatting consumes the argument list, so a retry after growing must start it afresh.
        va_list arguments;
        va_start(arguments, format);
        const int length = QX_HAL::Util::vsnprintf(_text + _length, room + 1, format, arguments);
        va_end(arguments);
        if (length >= 0 && static_cast<uint32_t>(length) <= room) {
            _length += length;
            return;
        }
        // Wipes the truncated attempt, or its characters would remain past the length if growing
        // fails.
        std::memset(_text + _length, 0, room);
        if (length < 0 || !expand(length + 1)) {
            return;
        }
    }
}

bool ExpandingString::append(const void* data, uint32_t length)
{
    if (_allocation_failed || (length > _capacity - _length && !expand(length))) {
        return false;
    }
    if (data != nullptr && length > 0) {
        std::memcpy(_text + _length, data, length);
    }
    _length += length;
    return true;
}

bool ExpandingString::write_at(uint32_t offset, const void* data, uint32_t length)
{
    // Extends the length with zeros up to the end of the write. A write inside the existing text
    // extends by 0, but is still refused after a failed allocation.
    if (length > UINT32_MAX - offset || !append(nullptr, std::max(offset + length, _length) - _length)) {
        return false;
    }
    if (length > 0) {
        std::memcpy(_text + offset, data, length);
    }
    return true;
}

void ExpandingString::reset()
{
    // The block comes from std_realloc, which must therefore give memory that free accepts.
    std::free(_text);
    _text = nullptr;
    _capacity = 0;
    _length = 0;
    _allocation_failed = false;
}
