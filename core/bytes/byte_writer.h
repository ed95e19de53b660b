#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

/// Writes fields into a buffer. A field that does not fit is dropped whole, as is every field after it, so a builder
/// writes all its fields and asks ok() once.
class ByteWriter {
public:
    constexpr explicit ByteWriter(std::span<uint8_t> buffer) : _buffer(buffer) {}
    constexpr ByteWriter(uint8_t* buffer, size_t size) : _buffer(buffer, size) {}

    /// False once a field has been dropped.
    constexpr bool ok() const { return _ok; }
    constexpr size_t size() const { return _size; }
    constexpr size_t remaining() const { return _buffer.size() - _size; }

    /// The bytes so far, to checksum or to send.
    constexpr std::span<uint8_t> written() const { return _buffer.first(_size); }

    constexpr void u8(uint8_t value) { unsigned_le(value, 1); }
    constexpr void i8(int8_t value) { u8(uint8_t(value)); }

    constexpr void u16_le(uint16_t value) { unsigned_le(value, 2); }
    constexpr void u24_le(uint32_t value) { unsigned_le(value, 3); }
    constexpr void u32_le(uint32_t value) { unsigned_le(value, 4); }
    constexpr void u64_le(uint64_t value) { unsigned_le(value, 8); }
    constexpr void i16_le(int16_t value) { u16_le(uint16_t(value)); }
    constexpr void i24_le(int32_t value) { u24_le(uint32_t(value)); }
    constexpr void i32_le(int32_t value) { u32_le(uint32_t(value)); }
    constexpr void i64_le(int64_t value) { u64_le(uint64_t(value)); }
    constexpr void f32_le(float value) { u32_le(std::bit_cast<uint32_t>(value)); }
    constexpr void f64_le(double value) { u64_le(std::bit_cast<uint64_t>(value)); }

    constexpr void u16_be(uint16_t value) { unsigned_be(value, 2); }
    constexpr void u24_be(uint32_t value) { unsigned_be(value, 3); }
    constexpr void u32_be(uint32_t value) { unsigned_be(value, 4); }
    constexpr void u64_be(uint64_t value) { unsigned_be(value, 8); }
    constexpr void i16_be(int16_t value) { u16_be(uint16_t(value)); }
    constexpr void i24_be(int32_t value) { u24_be(uint32_t(value)); }
    constexpr void i32_be(int32_t value) { u32_be(uint32_t(value)); }
    constexpr void i64_be(int64_t value) { u64_be(uint64_t(value)); }
    constexpr void f32_be(float value) { u32_be(std::bit_cast<uint32_t>(value)); }
    constexpr void f64_be(double value) { u64_be(std::bit_cast<uint64_t>(value)); }

    constexpr void bytes(std::span<const uint8_t> data)
    {
        size_t i = 0;
        for (uint8_t& byte : reserve(data.size())) {
            byte = data[i++];
        }
    }

    constexpr void fill(uint8_t value, size_t count)
    {
        for (uint8_t& byte : reserve(count)) {
            byte = value;
        }
    }

    /// A text field of fixed width: cut if longer, padded with zeros if shorter.
    constexpr void text(const char* characters, size_t width)
    {
        for (uint8_t& byte : reserve(width)) {
            byte = *characters ? uint8_t(*characters++) : 0;
        }
    }

    /// Sets the next `count` bytes aside, for a field such as a length that is filled in later; empty without room.
    constexpr std::span<uint8_t> reserve(size_t count)
    {
        _ok = _ok && count <= remaining();
        if (!_ok) {
            return {};
        }
        _size += count;
        return _buffer.subspan(_size - count, count);
    }

    /// The low `width` bytes of an integer.
    constexpr void unsigned_le(uint64_t value, size_t width)
    {
        for (uint8_t& byte : reserve(width)) {
            byte = uint8_t(value);
            value >>= 8;
        }
    }

    constexpr void unsigned_be(uint64_t value, size_t width)
    {
        const auto field = reserve(width);
        for (size_t i = field.size(); i-- > 0; value >>= 8) {
            field[i] = uint8_t(value);
        }
    }

private:
    std::span<uint8_t> _buffer;
    size_t _size = 0;
    bool _ok = true;
};
