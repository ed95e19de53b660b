#pragma once

#include "core/bytes/byte_reader.h"
#include "tests/support/bytes.h"

#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>

namespace fuzz {

using test::Bytes;

/// Reads the fuzzer's bytes as a run of decisions. Any bytes make sense, so random ones serve as seeds, and the values
/// that come out lean toward those that break things. Past the end every decision is 0.
class Input {
public:
    explicit Input(std::span<const uint8_t> bytes) : _reader(bytes) {}

    bool more() const { return _reader.ok() && _reader.remaining() > 0; }

    uint8_t byte() { return _reader.u8(); }
    size_t below(size_t limit) { return _reader.unsigned_le(limit > 256 ? 2 : 1) % limit; }
    /// False past the end.
    bool one_in(size_t count) { return below(count) == count - 1; }

    template <typename Choices>
    auto one_of(const Choices& choices)
    {
        return std::data(choices)[below(std::size(choices))];
    }
    template <typename T>
    T one_of(std::initializer_list<T> choices)
    {
        return one_of<std::initializer_list<T>>(choices);
    }

    /// Mostly small, so that it may pass for an index or a choice; otherwise extreme, or anything at all.
    template <typename T>
    T number()
    {
        if constexpr (std::is_floating_point_v<T>) {
            return T(real(sizeof(T)));
        } else {
            return T(integer(sizeof(T)));
        }
    }

    /// A payload of unknown layout: words that hold such numbers, in either byte order.
    Bytes payload(size_t size);
    /// The usual size, or now and then any up to `most`.
    size_t size_near(size_t usual, size_t most = 255) { return one_in(6) ? below(most + 1) : usual; }

    /// A number as text, or something that a careless reader would take for one.
    std::string numeral();
    std::string text(size_t most);

    /// Leaves most frames alone, and cuts, alters or pads the rest.
    Bytes damage(Bytes frame);

private:
    uint64_t integer(size_t width);
    double real(size_t width);

    ByteReader _reader;
};

} // namespace fuzz
