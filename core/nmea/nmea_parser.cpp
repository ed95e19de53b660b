#include "core/nmea/nmea_parser.h"

#include "core/bytes/text.h"

#include <cstring>

namespace {

constexpr uint8_t CHECKSUM_DIGITS = 2;

bool ends_line(uint8_t byte)
{
    return byte == '\r' || byte == '\n';
}

bool is_capital(char character)
{
    return character >= 'A' && character <= 'Z';
}

} // namespace

bool NmeaParser::feed(uint8_t byte)
{
    if (byte == '$') {
        start_sentence();
        return false;
    }
    if (_state == State::IDLE) {
        return false;
    }
    _length++;
    if (_state == State::CHECKSUM) {
        return add_to_checksum(byte);
    }
    add_to_terms(byte);
    return false;
}

void NmeaParser::start_sentence()
{
    _state = State::TERMS;
    _term_count = 0;
    _parity = 0;
    _checksum = 0;
    _checksum_digits = 0;
    _length = 1;
    start_term();
}

void NmeaParser::start_term()
{
    if (_term_count < MAX_TERMS) {
        _terms[_term_count++] = {};
        _term_length = 0;
    } else {
        _term_length = MAX_TERM_LENGTH; // nothing more is stored
    }
}

void NmeaParser::add_to_terms(uint8_t byte)
{
    if (byte == '*' || ends_line(byte)) {
        _state = byte == '*' ? State::CHECKSUM : State::IDLE;
        return;
    }
    _parity ^= byte;
    if (byte == ',') {
        start_term();
    } else if (_term_length < MAX_TERM_LENGTH) {
        _terms[_term_count - 1][_term_length++] = char(byte);
    }
}

bool NmeaParser::add_to_checksum(uint8_t byte)
{
    if (_checksum_digits == CHECKSUM_DIGITS) {
        if (!ends_line(byte)) {
            return false;
        }
        _state = State::IDLE;
        return _checksum == _parity;
    }
    uint8_t digit = 0;
    if (hex_to_uint8(char(byte), digit)) {
        _checksum = uint8_t(_checksum << 4 | digit);
        _checksum_digits++;
    } else {
        _state = State::IDLE;
    }
    return false;
}

bool NmeaParser::is(const char* type) const
{
    const char* identifier = term(0);
    return is_capital(identifier[0]) && is_capital(identifier[1]) && std::strcmp(identifier + 2, type) == 0;
}

std::optional<float> NmeaParser::number(size_t index) const
{
    return parse_decimal(term(index));
}
