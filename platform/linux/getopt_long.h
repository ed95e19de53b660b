#pragma once

#include <span>

/// Reads options from a command line, without global state, abbreviations, reordering or messages of its own.
class GetOptLong {
public:
    static constexpr int END = -1;
    /// An unknown option, or one whose argument is missing.
    static constexpr int INVALID = '?';

    struct Option {
        const char* name = nullptr;
        bool has_argument = false;
        int value = 0;
    };

    /// In `short_options`, a colon after a letter means that it takes an argument.
    GetOptLong(int argc, char* const argv[], const char* short_options, std::span<const Option> long_options)
        : _argc(argc), _argv(argv), _short_options(short_options), _long_options(long_options)
    {
    }

    /// The next option's letter or value. END at the first word that is no option, or after "--".
    int next();

    /// The argument of the option just returned.
    const char* argument() const { return _argument; }
    /// The index of the first word not yet read.
    int index() const { return _index; }

private:
    int next_long(const char* word);
    int next_short();
    bool take_next_word();

    const int _argc;
    char* const* const _argv;
    const char* const _short_options;
    const std::span<const Option> _long_options;

    int _index = 1;
    const char* _letters = ""; ///< what is left of a group of short options
    const char* _argument = nullptr;
};
