#pragma once

#include <cstdint>

/// A growable, always terminated buffer for generated files and uploads. It allocates, so keep it out of the main loop.
/// After one failed allocation it refuses all further text, so that a report is never silently missing its middle.
class ExpandingString {
public:
    constexpr ExpandingString() = default;
    ~ExpandingString() { reset(); }
    ExpandingString(const ExpandingString&) = delete;
    ExpandingString& operator=(const ExpandingString&) = delete;

    /// Appends text, formatted by the platform's formatter.
    [[gnu::format(printf, 2, 3)]] void printf(const char* format, ...);
    /// Appends `length` bytes, or as many zeros when `data` is null.
    bool append(const void* data, uint32_t length);
    /// Writes bytes at any offset; a gap before them reads as zeros.
    bool write_at(uint32_t offset, const void* data, uint32_t length);
    /// Grows by a step, and at least enough for `needed` more bytes.
    bool expand(uint32_t needed);
    /// Frees the text and forgets any failure.
    void reset();

    const char* get_string() const { return _text != nullptr ? _text : ""; }
    uint32_t get_length() const { return _length; }
    uint32_t get_capacity() const { return _capacity; }
    bool has_failed_allocation() const { return _allocation_failed; }

private:
    char* _text = nullptr; ///< zeros from _length up to and including _capacity
    uint32_t _capacity = 0;
    uint32_t _length = 0;
    bool _allocation_failed = false;
};
