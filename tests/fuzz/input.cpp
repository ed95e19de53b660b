/*
 * Turns the fuzzer's bytes into numbers, payloads and text by drawing a small choice first and
 * then whatever that choice needs. In each such choice 0 leads to something plain, so input that
 * has run out gives zeros, empty text and undamaged frames, and the loops still end. All draws
 * move one shared reader forward, so adding, removing or reordering a draw changes what the rest
 * of a saved input means.
 */
#include "tests/fuzz/input.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace fuzz {
namespace {

/// The finite ones pass a check for NaN, and then overflow an integer, a square or a sum.
constexpr float HOSTILE_REALS[] = {NAN,  INFINITY, -INFINITY, FLT_MAX, -FLT_MAX, FLT_MIN, 1e-42f, 1e-20f, -1,    256,
                                   360,  -361,     32768,     65536,   -1e5f,    1e7f,    3e7f,   -3e7f,  3e9f,  -3e9f,
                                   5e9f, 1e15f,    2e19f,     -2e19f,  1e30f,    0.001f,  90,     -180,   1e-7f, 0.5f};

template <typename T>
void append(Bytes& bytes, T value, bool big_endian)
{
    const size_t start = bytes.size();
    bytes.resize(start + sizeof value);
    std::memcpy(&bytes[start], &value, sizeof value);
    // Reverses just the bytes added here. On a little-endian host 0x0102 goes in as 02 01, or as
    // 01 02 once reversed.
    if (big_endian) {
        std::reverse(bytes.begin() + start, bytes.end());
    }
}

} // namespace

uint64_t Input::integer(size_t width)
{
    // The top bit of the caller's type, which number() then cuts to width. For two bytes it is
    // 0x8000, so the values around it are the ends of the signed range.
    const uint64_t sign_bit = uint64_t{1} << (8 * width - 1);
    switch (const size_t choice = below(16)) {
    case 0 ... 4:
        return 0;
    case 5 ... 7:
        return choice - 4;
    case 8 ... 9:
        return below(32);
    case 10:
        return below(2200);
    case 11 ... 12:
        return one_of<uint64_t>({sign_bit, sign_bit - 1, sign_bit + 1, UINT64_MAX, UINT64_MAX - 1, 900'000'000,
                                 uint64_t(-900'000'000), 1'800'000'000, uint64_t(-1'800'000'000)});
    default:
        return _reader.unsigned_le(width);
    }
}

double Input::real(size_t width)
{
    switch (const size_t choice = below(16)) {
    case 0 ... 3:
        return 0;
    case 4 ... 6:
        return choice - 3;
    case 7 ... 8:
        return below(32);
    case 9 ... 10:
        return _reader.i16_le() / 100.0;
    case 11 ... 14:
        return one_of(HOSTILE_REALS);
    default:
        // Takes the bits as they come, so NaN and denormal values are possible too.
        return width == sizeof(float) ? _reader.f32_le() : _reader.f64_le();
    }
}

Bytes Input::payload(size_t size)
{
    // Up to three zero bytes in front shift the words that follow off their usual alignment.
    Bytes bytes(one_in(4) ? below(4) : 0);
    while (bytes.size() < size) {
        const size_t choice = below(16);
        // The lowest bit of the choice sets the byte order and the rest the kind of word. Every
        // kind adds at least four bytes, so the loop ends.
        const bool big_endian = choice % 2 != 0;
        switch (choice / 2) {
        case 0:
            bytes.resize(bytes.size() + 4 * (choice + 1));
            break;
        case 1 ... 2:
            append(bytes, number<uint32_t>(), big_endian);
            break;
        case 3:
            append(bytes, number<float>(), big_endian);
            break;
        case 4:
            append(bytes, number<double>(), big_endian);
            break;
        case 5:
            append(bytes, number<uint16_t>(), big_endian);
            append(bytes, number<uint16_t>(), big_endian);
            break;
        case 6:
            bytes.insert(bytes.end(), {number<uint8_t>(), number<uint8_t>(), number<uint8_t>(), number<uint8_t>()});
            break;
        default:
            append(bytes, _reader.u32_le(), false);
        }
    }
    // Cuts off what the last word, or the leading zeros, put beyond the size.
    bytes.resize(size);
    return bytes;
}

std::string Input::numeral()
{
    char digits[400];
    switch (below(8)) {
    case 0 ... 2:
        return std::to_string(number<int32_t>());
    case 3 ... 4:
        std::snprintf(digits, sizeof digits, "%.2f", number<float>());
        return digits;
    case 5:
        std::snprintf(digits, sizeof digits, "%g", number<double>());
        return digits;
    case 6:
        return one_of({"4707.40736", "17959.99999", "9999.99999", "235959.99", "999999.99", "311299", "000000", "-0.0",
                       "99999999999999", "-9999999999999", "2147483.648", "0x7fffffff", "1e99", "-", ".", "1.2.3"});
    default:
        return one_of({"", "A", "V", "N", "S", "E", "W", "M", "T"});
    }
}

std::string Input::text(size_t most)
{
    std::string characters;
    for (const size_t size = one_in(4) ? most : below(most + 1); characters.size() < size;) {
        // A single character runs from the space to 127, one past the tilde. A numeral may
        // overshoot the drawn size, hence the final cut to most.
        characters += one_in(8) ? numeral() : std::string(1, char(' ' + below('~' - ' ' + 2)));
    }
    return characters.substr(0, most);
}

Bytes Input::damage(Bytes frame)
{
    if (frame.empty() || !one_in(8)) {
        return frame;
    }
    // Always below the size, so a cut removes at least one byte. An empty frame has to return
    // earlier, as below(0) would divide by zero.
    const size_t position = below(frame.size());
    switch (below(3)) {
    case 0:
        frame.resize(position);
        break;
    case 1:
        frame[position] = number<uint8_t>();
        break;
    default:
        const Bytes noise = payload(below(300));
        frame.insert(frame.begin() + position, noise.begin(), noise.end());
    }
    return frame;
}

} // namespace fuzz
