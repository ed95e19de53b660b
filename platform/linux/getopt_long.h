#pragma once

#include <span>
#include <string_view>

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

    /// What the option just returned was written as: its letter ("e"), or its name with the dashes ("--log").
    std::string_view written() const { return _written; }
    /// Why the option just returned was INVALID: the option is known, but lacks its argument or has one it does not
    /// take.
    enum class Fault { UNKNOWN, MISSING_ARGUMENT, UNWANTED_ARGUMENT };
    Fault fault() const { return _fault; }

private:
    int next_long(const char* word);
    int next_short();
    bool take_next_word();
    int missing_argument();

    const int _argc;
    char* const* const _argv;
    const char* const _short_options;
    const std::span<const Option> _long_options;

    int _index = 1;
    const char* _letters = ""; ///< what is left of a group of short options
    const char* _argument = nullptr;
    std::string_view _written;
    Fault _fault = Fault::UNKNOWN;
};
