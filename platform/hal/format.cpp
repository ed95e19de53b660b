#include "platform/hal/format.h"

#include "platform/hal/digits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace {

struct Conversion {
    bool left_justify = false;
    bool zero_pad = false;
    bool alternate = false;
    bool plus = false;
    bool space = false;
    uint8_t width = 0;
    std::optional<uint8_t> precision;
    uint8_t long_count = 0;
    char letter = '\0';

    bool upper_case() const { return letter >= 'A' && letter <= 'Z'; }
    const char* sign(bool negative) const { return negative ? "-" : plus ? "+" : space ? " " : ""; }
};

bool* flag_for(Conversion& conversion, char character)
{
    switch (character) {
    case '-':
        return &conversion.left_justify;
    case '0':
        return &conversion.zero_pad;
    case '#':
        return &conversion.alternate;
    case '+':
        return &conversion.plus;
    case ' ':
        return &conversion.space;
    default:
        return nullptr;
    }
}

uint8_t parse_number(const char*& format)
{
    uint8_t number = 0;
    for (; *format >= '0' && *format <= '9'; format++) {
        number = static_cast<uint8_t>(number * 10 + (*format - '0'));
    }
    return number;
}

/// Reads what follows a '%', and stops on the conversion's letter.
Conversion parse_conversion(const char*& format)
{
    Conversion conversion;
    while (bool* const flag = flag_for(conversion, *format)) {
        *flag = true;
        format++;
    }
    conversion.width = parse_number(format);
    if (*format == '.') {
        conversion.precision = parse_number(++format);
    }
    for (; *format == 'l' || *format == 'h'; format++) {
        conversion.long_count += *format == 'l' ? 1 : 0;
    }
    conversion.letter = *format;
    return conversion;
}

/// A float rounded for printing, and the notation to print it in.
class FloatText {
public:
    FloatText(float value, const Conversion& conversion)
    {
        const int precision = conversion.precision.value_or(DEFAULT_PRECISION);
        const char letter = conversion.letter;
        if (letter == 'g' || letter == 'G') {
            choose_general(value, std::max(precision, 1), conversion.alternate);
        } else if (letter == 'e' || letter == 'E' || fabsf(value) > MAX_FIXED) {
            _scientific = true;
            _decimals = std::min(precision, MAX_SCIENTIFIC_DECIMALS);
            _exponent = ftoa_engine(value, _buffer, _decimals + 1, 0);
        } else {
            _decimals = std::min(precision, MAX_FIXED_DECIMALS);
            _exponent = ftoa_engine(value, _buffer, FTOA_MAX_PRECISION, _decimals + 1);
        }
        _point = _decimals > 0 || conversion.alternate;
    }

    bool is(FtoaFlag flag) const { return (_buffer[0] & flag) != 0; }
    int length() const { return first_place() - last_place() + 1 + (_point ? 1 : 0) + (_scientific ? 4 : 0); }

    void write(QX_HAL::BetterStream& stream, bool upper_case) const
    {
        for (int place = first_place(); place >= last_place(); place--) {
            stream.write(digit(place));
            if (_point && place == units_place()) {
                stream.write('.');
            }
        }
        if (_scientific) {
            stream.write(upper_case ? 'E' : 'e');
            stream.write(_exponent < 0 ? '-' : '+');
            stream.write(static_cast<uint8_t>('0' + abs(_exponent) / 10));
            stream.write(static_cast<uint8_t>('0' + abs(_exponent) % 10));
        }
    }

private:
    static constexpr uint8_t DEFAULT_PRECISION = 6;
    static constexpr int MAX_SCIENTIFIC_DECIMALS = 10;
    static constexpr int MAX_FIXED_DECIMALS = 59;
    static constexpr int MIN_GENERAL_FIXED_EXPONENT = -4;
    static constexpr float MAX_FIXED = 9999999.0f;

    void choose_general(float value, int significant, bool keep_zeros)
    {
        _exponent = ftoa_engine(value, _buffer, significant, 0);
        _scientific = _exponent < MIN_GENERAL_FIXED_EXPONENT || _exponent >= significant;
        _decimals = _scientific ? std::min(significant - 1, MAX_SCIENTIFIC_DECIMALS) : significant - 1 - _exponent;
        while (!keep_zeros && _decimals > 0 && digit(last_place()) == '0') {
            _decimals--;
        }
    }

    // A place is the power of ten that a digit of the value stands for.
    int units_place() const { return _scientific ? _exponent : 0; }
    int first_place() const { return std::max(_exponent, units_place()); }
    int last_place() const { return units_place() - _decimals; }

    uint8_t digit(int place) const
    {
        const int index = _exponent - place;
        return index >= 0 && index < FTOA_MAX_PRECISION ? _buffer[1 + index] : '0';
    }

    char _buffer[1 + FTOA_MAX_PRECISION] = {};
    int _exponent = 0;
    int _decimals = 0;
    bool _scientific = false;
    bool _point = false;
};

class Formatter {
public:
    Formatter(QX_HAL::BetterStream& stream, va_list args) : _stream(stream) { va_copy(_args, args); }
    ~Formatter() { va_end(_args); }

    /// False when the conversion is not known.
    bool print(Conversion conversion)
    {
        switch (conversion.letter) {
        case '%':
            _stream.write('%');
            return true;
        case 'c': {
            const char character = static_cast<char>(va_arg(_args, int));
            print_text(conversion, "", &character, 1);
            return true;
        }
        case 's':
            print_string(conversion, va_arg(_args, const char*));
            return true;
        case 'd':
        case 'i': {
            const int64_t value = next_signed(conversion);
            const auto bits = static_cast<uint64_t>(value);
            print_integer(conversion, conversion.sign(value < 0), value < 0 ? 0 - bits : bits, 10);
            return true;
        }
        case 'u':
            print_integer(conversion, "", next_unsigned(conversion), 10);
            return true;
        case 'o':
            print_integer(conversion, "", next_unsigned(conversion), 8);
            return true;
        case 'x':
        case 'X':
            print_hexadecimal(conversion, next_unsigned(conversion));
            return true;
        case 'p':
            conversion.alternate = true;
            print_hexadecimal(conversion, reinterpret_cast<uintptr_t>(va_arg(_args, void*)));
            return true;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
            print_float(conversion, static_cast<float>(va_arg(_args, double)));
            return true;
        default:
            return false;
        }
    }

private:
    int64_t next_signed(const Conversion& conversion)
    {
        if (conversion.long_count == 0) {
            return va_arg(_args, int);
        }
        return conversion.long_count == 1 ? va_arg(_args, long) : va_arg(_args, long long);
    }

    uint64_t next_unsigned(const Conversion& conversion)
    {
        if (conversion.long_count == 0) {
            return va_arg(_args, unsigned);
        }
        return conversion.long_count == 1 ? va_arg(_args, unsigned long) : va_arg(_args, unsigned long long);
    }

    void repeat(char character, int count)
    {
        for (; count > 0; count--) {
            _stream.write(static_cast<uint8_t>(character));
        }
    }

    /// Writes the prefix and a body of the given length, padded to the conversion's width.
    template <typename WriteBody>
    void print_field(const Conversion& conversion, const char* prefix, int body_length, WriteBody write_body)
    {
        const int padding = conversion.width - static_cast<int>(strlen(prefix)) - body_length;
        const bool pad_before = !conversion.left_justify;
        repeat(' ', pad_before && !conversion.zero_pad ? padding : 0);
        for (; *prefix != '\0'; prefix++) {
            _stream.write(static_cast<uint8_t>(*prefix));
        }
        repeat('0', pad_before && conversion.zero_pad ? padding : 0);
        write_body();
        repeat(' ', pad_before ? 0 : padding);
    }

    void print_text(Conversion conversion, const char* prefix, const char* text, size_t length)
    {
        conversion.zero_pad = false;
        print_field(conversion, prefix, static_cast<int>(length), [&] {
            for (size_t i = 0; i < length; i++) {
                _stream.write(static_cast<uint8_t>(text[i]));
            }
        });
    }

    void print_string(const Conversion& conversion, const char* argument)
    {
        const char* const text = argument == nullptr ? "(null)" : argument;
        print_text(conversion, "", text, conversion.precision ? strnlen(text, *conversion.precision) : strlen(text));
    }

    void print_integer(Conversion conversion, const char* prefix, uint64_t magnitude, uint8_t base)
    {
        char digits[23];
        const char* end = magnitude <= UINT32_MAX ? ultoa_invert(static_cast<uint32_t>(magnitude), digits, base)
                                                  : ulltoa_invert(magnitude, digits, base);
        const int count = static_cast<int>(end - digits);
        const int shown = std::max<int>(count, conversion.precision.value_or(0));
        conversion.zero_pad = conversion.zero_pad && !conversion.precision;
        print_field(conversion, prefix, shown, [&] {
            repeat('0', shown - count);
            while (end != digits) {
                _stream.write(static_cast<uint8_t>(*--end));
            }
        });
    }

    void print_hexadecimal(const Conversion& conversion, uint64_t value)
    {
        const char* const prefix = conversion.upper_case() ? "0X" : "0x";
        print_integer(conversion, conversion.alternate && value != 0 ? prefix : "", value, 16);
    }

    void print_float(const Conversion& conversion, float value)
    {
        const FloatText text(value, conversion);
        const bool upper_case = conversion.upper_case();
        if (text.is(FTOA_NAN)) {
            print_text(conversion, conversion.sign(false), upper_case ? "NAN" : "nan", 3);
            return;
        }
        const char* const sign = conversion.sign(text.is(FTOA_MINUS));
        if (text.is(FTOA_INF)) {
            print_text(conversion, sign, upper_case ? "INF" : "inf", 3);
            return;
        }
        print_field(conversion, sign, text.length(), [&] { text.write(_stream, upper_case); });
    }

    QX_HAL::BetterStream& _stream;
    va_list _args;
};

} // namespace

void print_vprintf(QX_HAL::BetterStream* stream, const char* format, va_list args)
{
    Formatter formatter(*stream, args);
    for (; *format != '\0'; format++) {
        if (*format != '%') {
            stream->write(static_cast<uint8_t>(*format));
        } else if (!formatter.print(parse_conversion(++format))) {
            return;
        }
    }
}

size_t BufferPrinter::write(uint8_t byte)
{
    if (_length < _capacity) {
        _buffer[_length] = static_cast<char>(byte);
    }
    _length++;
    return 1;
}

size_t BufferPrinter::write(const uint8_t* buffer, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        write(buffer[i]);
    }
    return length;
}
