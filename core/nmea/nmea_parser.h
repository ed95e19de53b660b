#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

/// Splits a stream of NMEA 0183 sentences into terms and checks their checksums. A driver sees only whole, correct
/// sentences:
///
///     if (_parser.feed(byte) && _parser.is("MTW")) {
///         _temperature_c = _parser.number(1).value_or(_temperature_c);
///     }
class NmeaParser {
public:
    /// Longer terms are cut, and later terms read as empty; the checksum still covers them.
    static constexpr size_t MAX_TERM_LENGTH = 14;
    static constexpr size_t MAX_TERMS = 20;

    /// True when `byte` ends a sentence with a correct checksum, which can then be read until the next "$".
    bool feed(uint8_t byte);

    /// True if the identifier is a talker of two capital letters followed by `type`, as "GPGGA" is for "GGA".
    bool is(const char* type) const;

    /// Term 0 is the identifier. Empty for a term that the sentence does not have.
    const char* term(size_t index) const { return index < _term_count ? _terms[index].data() : ""; }
    bool has(size_t index) const { return term(index)[0] != '\0'; }

    /// A term as a decimal number. None for an empty term or one not written as a number: a checksum vouches only for
    /// the sentence's bytes, and "nan" or letters read as 0 would pass for a measurement.
    std::optional<float> number(size_t index) const;

    /// Bytes from the "$" to the one that ended the sentence, both counted.
    uint16_t length() const { return _length; }

private:
    enum class State : uint8_t { IDLE, TERMS, CHECKSUM };

    void start_sentence();
    void start_term();
    void add_to_terms(uint8_t byte);
    bool add_to_checksum(uint8_t byte);

    std::array<std::array<char, MAX_TERM_LENGTH + 1>, MAX_TERMS> _terms{};
    State _state = State::IDLE;
    uint8_t _term_count = 0;
    uint8_t _term_length = 0;
    uint8_t _parity = 0;
    uint8_t _checksum = 0;
    uint8_t _checksum_digits = 0;
    uint16_t _length = 0;
};
