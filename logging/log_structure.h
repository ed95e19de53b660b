#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

/// Every record starts with these two bytes and its id. The fields follow, little-endian and without gaps.
constexpr uint8_t LOG_HEAD_BYTE1 = 0xA3;
constexpr uint8_t LOG_HEAD_BYTE2 = 0x95;
constexpr size_t LOG_HEADER_LENGTH = 3;

/// What the FMT and FMTU records have room for.
constexpr size_t LOG_MAX_RECORD_LENGTH = 255;
constexpr size_t LOG_MAX_NAME_LENGTH = 4;
constexpr size_t LOG_MAX_FIELDS = 16;
constexpr size_t LOG_MAX_LABELS_LENGTH = 64;

/// The description of one kind of record: a row of the vehicle's table.
struct LogStructure {
    uint8_t msg_type = 0;
    uint8_t msg_len = 0; ///< the whole record, with its three header bytes
    const char* name = nullptr;
    const char* format = nullptr;      ///< a letter for each field, see log_field()
    const char* labels = nullptr;      ///< comma-separated
    const char* units = nullptr;       ///< an id of LOG_UNITS for each field
    const char* multipliers = nullptr; ///< an id of LOG_MULTIPLIERS for each field
};

struct UnitStructure {
    char id = 0;
    const char* unit = nullptr;
};

/// A stored value times its multiplier is in the field's unit.
struct MultiplierStructure {
    char id = 0;
    double multiplier = 0;
};

inline constexpr UnitStructure LOG_UNITS[] = {
    {'-', ""},           {'?', "UNKNOWN"},    {'A', "A"},           {'a', "Ah"},       {'d', "deg"},
    {'b', "B"},          {'k', "deg/s"},      {'D', "deglatitude"}, {'e', "deg/s/s"},  {'E', "rad/s"},
    {'G', "Gauss"},      {'h', "degheading"}, {'i', "A.s"},         {'J', "W.s"},      {'L', "rad/s/s"},
    {'m', "m"},          {'n', "m/s"},        {'o', "m/s/s"},       {'O', "degC"},     {'%', "%"},
    {'S', "satellites"}, {'s', "s"},          {'q', "rpm"},         {'r', "rad"},      {'U', "deglongitude"},
    {'u', "ppm"},        {'v', "V"},          {'P', "Pa"},          {'w', "Ohm"},      {'W', "Watt"},
    {'X', "W.h"},        {'Y', "us"},         {'z', "Hz"},          {'#', "instance"},
};

inline constexpr MultiplierStructure LOG_MULTIPLIERS[] = {
    {'-', 0},     {'?', 1},    {'2', 100},  {'1', 10},   {'0', 1},    {'A', 0.1}, {'B', 0.01},
    {'C', 0.001}, {'D', 1e-4}, {'E', 1e-5}, {'F', 1e-6}, {'G', 1e-7}, {'!', 3.6}, {'/', 3600},
};

/// What a format letter stands for: `count` elements of `size` bytes.
struct LogField {
    enum class Kind : uint8_t { UNKNOWN, SIGNED, UNSIGNED, REAL, TEXT };

    Kind kind = Kind::UNKNOWN;
    uint8_t size = 0;
    uint8_t count = 1;

    constexpr size_t width() const { return size_t{size} * count; }
};

constexpr LogField log_field(char letter)
{
    using enum LogField::Kind;
    // clang-format off
    switch (letter) {
    case 'b':                     return {SIGNED, 1};
    case 'B': case 'M':           return {UNSIGNED, 1}; // M: a mode number
    case 'h': case 'c':           return {SIGNED, 2};   // c, C, e, E: scaled values
    case 'H': case 'C':           return {UNSIGNED, 2};
    case 'i': case 'e': case 'L': return {SIGNED, 4};   // L: latitude or longitude in 1e-7 degrees
    case 'I': case 'E':           return {UNSIGNED, 4};
    case 'q':                     return {SIGNED, 8};
    case 'Q':                     return {UNSIGNED, 8};
    case 'f':                     return {REAL, 4};
    case 'd':                     return {REAL, 8};
    case 'n':                     return {TEXT, 1, 4};
    case 'N':                     return {TEXT, 1, 16};
    case 'Z':                     return {TEXT, 1, 64};
    case 'a':                     return {SIGNED, 2, 32};
    default:                      return {};
    }
    // clang-format on
}

/// The length of a record of this format, with its header; -1 for an unknown letter or a record that is too long.
constexpr int16_t log_record_length(const char* format)
{
    size_t length = LOG_HEADER_LENGTH;
    for (; *format != '\0'; ++format) {
        const size_t width = log_field(*format).width();
        length += width;
        if (width == 0 || length > LOG_MAX_RECORD_LENGTH) {
            return -1;
        }
    }
    return static_cast<int16_t>(length);
}

/// The compile-time comparison of a record's members with its description.
namespace log_check {

constexpr size_t length(const char* text)
{
    size_t count = 0;
    while (text[count] != '\0') {
        ++count;
    }
    return count;
}

constexpr size_t label_count(const char* labels)
{
    size_t count = 1;
    for (; *labels != '\0'; ++labels) {
        count += *labels == ',';
    }
    return count;
}

constexpr bool all_listed(const char* ids, const auto& table)
{
    for (; *ids != '\0'; ++ids) {
        bool listed = false;
        for (const auto& row : table) {
            listed |= row.id == *ids;
        }
        if (!listed) {
            return false;
        }
    }
    return true;
}

/// The number of scalars in a record, each element of an array being one.
constexpr size_t scalar_count(const char* format)
{
    size_t count = 0;
    for (; *format != '\0'; ++format) {
        count += log_field(*format).count;
    }
    return count;
}

constexpr char letter_of_scalar(const char* format, size_t index)
{
    for (; index >= log_field(*format).count; ++format) {
        index -= log_field(*format).count;
    }
    return *format;
}

template <typename T>
constexpr bool holds(LogField field)
{
    using enum LogField::Kind;
    if constexpr (std::is_enum_v<T>) {
        return holds<std::underlying_type_t<T>>(field);
    } else if constexpr (std::is_same_v<T, char>) {
        return field.kind == TEXT;
    } else if constexpr (std::is_arithmetic_v<T>) {
        const auto kind = std::is_floating_point_v<T> ? REAL : std::is_signed_v<T> ? SIGNED : UNSIGNED;
        return field.kind == kind && field.size == sizeof(T);
    } else {
        return false;
    }
}

/// Converts only to the types that the letter describes.
template <char LETTER>
struct Scalar {
    template <typename T>
    requires(holds<T>(log_field(LETTER))) operator T() const;
};

template <typename Record, size_t... INDEX>
constexpr bool members_match(std::index_sequence<INDEX...>)
{
    return requires
    {
        Record{Scalar<letter_of_scalar(Record::STRUCTURE.format, INDEX)>{}...};
    };
}

template <typename Record>
constexpr bool verify()
{
    constexpr LogStructure row = Record::STRUCTURE;
    constexpr size_t fields = length(row.format);
    static_assert(length(row.name) <= LOG_MAX_NAME_LENGTH, "the name is too long");
    static_assert(fields <= LOG_MAX_FIELDS, "too many fields");
    static_assert(length(row.labels) <= LOG_MAX_LABELS_LENGTH, "the labels are too long");
    static_assert(log_record_length(row.format) == row.msg_len, "the format does not add up to the stated length");
    static_assert(LOG_HEADER_LENGTH + sizeof(Record) == row.msg_len, "the members do not add up to the stated length");
    static_assert(members_match<Record>(std::make_index_sequence<scalar_count(row.format)>{}),
                  "a member's type is not the one that its format letter says");
    static_assert(label_count(row.labels) == fields, "there must be a label for each field");
    static_assert(length(row.units) == fields && all_listed(row.units, LOG_UNITS), "each field needs a known unit");
    static_assert(length(row.multipliers) == fields && all_listed(row.multipliers, LOG_MULTIPLIERS),
                  "each field needs a known multiplier");
    return true;
}

} // namespace log_check
