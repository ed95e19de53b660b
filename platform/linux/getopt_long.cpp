/*
 * Reads one option per call to next(), which first finishes a group of short options kept in
 * `_letters` and only then takes a new word. The argument and the fault are reset at the start of
 * each call, so they describe just the latest one.
 */
#include "platform/linux/getopt_long.h"

#include <cstring>
#include <utility>

int GetOptLong::next()
{
    _argument = nullptr;
    _fault = Fault::UNKNOWN;
    if (*_letters != '\0') {
        return next_short();
    }
    // The word stays unread and index() points at it, whereas "--" is consumed.
    if (_index >= _argc || _argv[_index][0] != '-') {
        return END;
    }
    const char* const word = _argv[_index++];
    if (word[1] == '-') {
        return word[2] == '\0' ? END : next_long(word + 2);
    }
    _letters = word + 1;
    if (*_letters == '\0') {
        _written = word;
        return INVALID;
    }
    return next_short();
}

int GetOptLong::next_short()
{
    _written = std::string_view(_letters, 1);
    const char letter = *_letters++;
    // A colon in the list marks an argument, so strchr would find it as if it were a letter.
    const char* const known = letter == ':' ? nullptr : strchr(_short_options, letter);
    if (known == nullptr) {
        return INVALID;
    }
    if (known[1] != ':') {
        return letter;
    }
    if (*_letters != '\0') {
        // In "-ofile" the rest, "file", is the argument, and the group ends here.
        _argument = std::exchange(_letters, "");
        return letter;
    }
    return take_next_word() ? letter : missing_argument();
}

int GetOptLong::next_long(const char* word)
{
    const size_t length = strcspn(word, "=");
    _written = std::string_view(word - 2, length + 2);
    for (const Option& option : _long_options) {
        if (strlen(option.name) != length || strncmp(option.name, word, length) != 0) {
            continue;
        }
        if (word[length] == '=') {
            _argument = word + length + 1;
            if (!option.has_argument) {
                _fault = Fault::UNWANTED_ARGUMENT;
                return INVALID;
            }
            return option.value;
        }
        return !option.has_argument || take_next_word() ? option.value : missing_argument();
    }
    return INVALID;
}

int GetOptLong::missing_argument()
{
    _fault = Fault::MISSING_ARGUMENT;
    return INVALID;
}

bool GetOptLong::take_next_word()
{
    if (_index >= _argc) {
        return false;
    }
    // Taken even when it starts with a dash.
    _argument = _argv[_index++];
    return true;
}
