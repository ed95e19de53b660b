#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

/// Reads fields from bytes that came from outside. A read past the end gives zero, as does every read after it, so a
/// parser takes all its fields and asks ok() once.
///
/// Reads advance: keep them in separate statements or in a braced list, since the order in which function arguments
/// and operands are evaluated is not defined.
class ByteReader {
public:
    constexpr explicit ByteReader(std::span<const uint8_t> data) : _data(data) {}
    constexpr ByteReader(const uint8_t* data, size_t size) : _data(data, size) {}

    /// False once anything has been asked for that was not there.
    constexpr bool ok() const { return _ok; }
    constexpr size_t position() const { return _position; }
    constexpr size_t remaining() const { return _data.size() - _position; }

    constexpr uint8_t u8() { return uint8_t(unsigned_le(1)); }
    constexpr int8_t i8() { return int8_t(u8()); }

    constexpr uint16_t u16_le() { return uint16_t(unsigned_le(2)); }
    constexpr uint32_t u24_le() { return uint32_t(unsigned_le(3)); }
    constexpr uint32_t u32_le() { return uint32_t(unsigned_le(4)); }
    constexpr uint64_t u64_le() { return uint64_t(unsigned_le(8)); }
    constexpr int16_t i16_le() { return int16_t(u16_le()); }
    constexpr int32_t i24_le() { return extend_sign_24(u24_le()); }
    constexpr int32_t i32_le() { return int32_t(u32_le()); }
    constexpr int64_t i64_le() { return int64_t(u64_le()); }
    constexpr float f32_le() { return std::bit_cast<float>(u32_le()); }
    constexpr double f64_le() { return std::bit_cast<double>(u64_le()); }

    constexpr uint16_t u16_be() { return uint16_t(unsigned_be(2)); }
    constexpr uint32_t u24_be() { return uint32_t(unsigned_be(3)); }
    constexpr uint32_t u32_be() { return uint32_t(unsigned_be(4)); }
    constexpr uint64_t u64_be() { return uint64_t(unsigned_be(8)); }
    constexpr int16_t i16_be() { return int16_t(u16_be()); }
    constexpr int32_t i24_be() { return extend_sign_24(u24_be()); }
    constexpr int32_t i32_be() { return int32_t(u32_be()); }
    constexpr int64_t i64_be() { return int64_t(u64_be()); }
    constexpr float f32_be() { return std::bit_cast<float>(u32_be()); }
    constexpr double f64_be() { return std::bit_cast<double>(u64_be()); }

    /// The next `count` bytes, in place; empty if there are fewer.
    constexpr std::span<const uint8_t> bytes(size_t count)
    {
        if (count > remaining()) {
            fail();
            return {};
        }
        _position += count;
        return _data.subspan(_position - count, count);
    }

    /// Everything that has not been read.
    constexpr std::span<const uint8_t> rest() { return bytes(remaining()); }

    /// Fills `destination` with the next bytes; leaves it alone if there are too few.
    constexpr void copy_to(std::span<uint8_t> destination)
    {
        size_t i = 0;
        for (const uint8_t byte : bytes(destination.size())) {
            destination[i++] = byte;
        }
    }

    constexpr ByteReader& skip(size_t count)
    {
        bytes(count);
        return *this;
    }

    /// Goes to an offset from the start, for layouts given by offset: `in.seek(12).u16_le()`.
    constexpr ByteReader& seek(size_t offset)
    {
        if (_ok && offset <= _data.size()) {
            _position = offset;
        } else {
            fail();
        }
        return *this;
    }

    /// An integer of up to eight bytes.
    constexpr uint64_t unsigned_le(size_t width)
    {
        const auto field = bytes(width);
        uint64_t value = 0;
        for (size_t i = field.size(); i-- > 0;) {
            value = value << 8 | field[i];
        }
        return value;
    }

    constexpr uint64_t unsigned_be(size_t width)
    {
        uint64_t value = 0;
        for (const uint8_t byte : bytes(width)) {
            value = value << 8 | byte;
        }
        return value;
    }

private:
    static constexpr int32_t extend_sign_24(uint32_t value) { return int32_t(value ^ 0x800000) - 0x800000; }

    constexpr void fail()
    {
        _ok = false;
        _position = _data.size();
    }

    std::span<const uint8_t> _data;
    size_t _position = 0;
    bool _ok = true;
};
