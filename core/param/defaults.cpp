#include "core/param/defaults.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/param/candidates.h"
#include "core/param/tree.h"
#include "core/param/value.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"

[[gnu::used]] constinit EmbeddedDefaults param_defaults_data;

namespace {

constexpr size_t MAX_LINE_LENGTH = 98;
using LineBuffer = std::array<char, MAX_LINE_LENGTH + 1>;

struct Line {
    const char* name = nullptr;
    const char* value_text = nullptr; ///< null when the line gives none
    bool read_only = false;
};

/// Cuts `text` up. Empty for comments and for lines without a name that could be a parameter's.
std::optional<Line> parse_line(char* text)
{
    if (text[0] == '#') {
        return std::nullopt;
    }
    constexpr const char* SEPARATORS = ", =\t\r\n";
    char* rest = nullptr;
    const char* name = strtok_r(text, SEPARATORS, &rest);
    if (name == nullptr || std::strlen(name) > QX_Param::MAX_NAME_LENGTH) {
        return std::nullopt;
    }
    const char* value_text = strtok_r(nullptr, SEPARATORS, &rest);
    const char* mark = value_text != nullptr ? strtok_r(nullptr, SEPARATORS, &rest) : nullptr;
    return Line{name, value_text, mark != nullptr && std::strcmp(mark, "@READONLY") == 0};
}

/// The value, when the text is wholly one finite number.
// Reading only as far as the text looks like a number would make a typo such as "abc" a silent 0.
std::optional<float> parse_value(const char* text)
{
    if (text == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    const float value = std::strtof(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

/// Counts what `add` will take.
bool is_usable(const Line& line)
{
    return QX_Param::find(line.name, nullptr) != nullptr && parse_value(line.value_text).has_value();
}

/// The values of a defaults source, judged by those that the source itself brings rather than line by line against
/// the values in force: a file that makes an output a thruster brings the ends that suit one after the function, in
/// the order of their names. A line that its parameter refuses is left out, and the others are judged again without
/// it, until every line left is one that its parameter takes with the rest in force.
class SourceJudgement {
public:
    /// Notes a usable line, in the order of the source.
    void note(const Line& line)
    {
        qx_var_type type = VarType_None;
        QX_Param* const param = QX_Param::find(line.name, &type);
        const std::optional<float> value = parse_value(line.value_text);
        if (param != nullptr && value) {
            _lines.push_back({param, type, *value});
        }
    }

    void judge()
    {
        for (bool refused_one = true; refused_one;) {
            refused_one = false;
            ParamCandidates candidates;
            for (const Noted& line : _lines) {
                if (line.accepted && ParamValue::is_scalar(line.type)) {
                    candidates.suppose(*line.param, ParamValue::converted(line.type, line.value));
                }
            }
            for (Noted& line : _lines) {
                if (line.accepted) {
                    const ParamCandidates::Judging supposing(candidates, line.param);
                    line.accepted = line.param->accepts(line.value);
                    refused_one = refused_one || !line.accepted;
                }
            }
        }
    }

    /// Whether the `ordinal`-th usable line, which is read again, is taken. A source that changed since it was noted
    /// has that line judged alone, against the values in force.
    bool takes(size_t ordinal, const QX_Param& param, float value) const
    {
        if (ordinal < _lines.size() && _lines[ordinal].param == &param && _lines[ordinal].value == value) {
            return _lines[ordinal].accepted;
        }
        return param.accepts(value);
    }

private:
    struct Noted {
        QX_Param* param;
        qx_var_type type;
        float value;
        bool accepted = true;
    };

    std::vector<Noted> _lines;
};

/// What became of a line.
enum class Outcome : uint8_t { TAKEN, UNKNOWN_NAME, BAD_VALUE };

/// The values from the defaults source. Written only during start-up, before any other thread uses parameters.
class Overrides {
public:
    void reset(size_t capacity)
    {
        delete[] _entries;
        _entries = new Entry[capacity];
        _capacity = _entries != nullptr ? capacity : 0;
        _num_param_overrides = 0;
        _num_read_only = 0;
    }

    /// Records the line and applies it unless a value is stored. `ordinal` counts the usable lines before it.
    Outcome add(const Line& line, const SourceJudgement& judgement, size_t& ordinal)
    {
        qx_var_type type = VarType_None;
        QX_Param* param = QX_Param::find(line.name, &type);
        if (param == nullptr) {
            return Outcome::UNKNOWN_NAME;
        }
        // A line whose value is not a number is left out whole, read-only mark and all, and the table's default stands.
        const std::optional<float> value = parse_value(line.value_text);
        if (!value || !judgement.takes(ordinal++, *param, *value)) {
            return Outcome::BAD_VALUE;
        }
        if (_num_param_overrides < _capacity) {
            _entries[_num_param_overrides++] = {param, *value, line.read_only};
            _num_read_only += line.read_only;
        }
        // Judged with the rest of the source: a check of the values in force would refuse what the source's later
        // lines make right.
        if (!param->configured_in_storage() && ParamValue::is_scalar(type)) {
            ParamValue::converted(type, *value).copy_to(*param);
        }
        return Outcome::TAKEN;
    }

    /// The last line for a parameter wins.
    std::optional<float> value_of(const QX_Param& param) const
    {
        for (size_t i = _num_param_overrides; i-- > 0;) {
            if (_entries[i].param == &param) {
                return _entries[i].value;
            }
        }
        return std::nullopt;
    }

    bool is_read_only(const QX_Param& param) const
    {
        const auto locks_it = [&](const Entry& entry) { return entry.param == &param && entry.read_only; };
        return _num_read_only > 0 && std::any_of(_entries, _entries + _num_param_overrides, locks_it);
    }

private:
    struct Entry {
        const QX_Param* param = nullptr;
        float value = 0;
        bool read_only = false;
    };

    Entry* _entries = nullptr;
    size_t _capacity = 0;
    size_t _num_param_overrides = 0;
    size_t _num_read_only = 0;
};

constinit Overrides overrides;

template <typename... Arguments>
void print_on_output_and_console(const char* format, Arguments... arguments)
{
    std::printf(format, arguments...);
    hal.console->printf(format, arguments...);
}

/// False when the file cannot be opened.
template <typename Visitor>
bool for_each_file_line(const char* path, Visitor&& visit)
{
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    LineBuffer text;
    while (std::fgets(text.data(), text.size(), file) != nullptr) {
        if (const std::optional<Line> line = parse_line(text.data())) {
            visit(*line);
        }
    }
    const bool read_whole = std::ferror(file) == 0;
    std::fclose(file);
    return read_whole;
}

bool count_defaults_in_file(const char* path, size_t& count, SourceJudgement& judgement)
{
    return for_each_file_line(path, [&](const Line& line) {
        if (is_usable(line)) {
            ++count;
            judgement.note(line);
        }
    });
}

const char* shown_value(const Line& line)
{
    return line.value_text != nullptr ? line.value_text : "";
}

bool read_param_defaults_file(const char* path, bool last_pass, const SourceJudgement& judgement, size_t& ordinal)
{
    return for_each_file_line(path, [&](const Line& line) {
        const Outcome outcome = overrides.add(line, judgement, ordinal);
        if (outcome == Outcome::UNKNOWN_NAME && last_pass) {
            print_on_output_and_console("Ignored unknown param %s in defaults file %s\n", line.name, path);
        } else if (outcome == Outcome::BAD_VALUE) {
            std::printf("Ignored param %s with bad value '%s' in defaults file %s\n", line.name, shown_value(line),
                        path);
        }
    });
}

/// False as soon as `visit` is false for one of the comma-separated paths.
template <typename Visitor>
bool for_each_path(const char* list, Visitor&& visit)
{
    char* paths = strdup(list);
    if (paths == nullptr) {
        QX_HAL::panic("QX_Param: Failed to allocate mutable string");
    }
    char* rest = nullptr;
    const char* path = strtok_r(paths, ",", &rest);
    while (path != nullptr && visit(path)) {
        path = strtok_r(nullptr, ",", &rest);
    }
    const bool complete = path == nullptr;
    std::free(paths);
    return complete;
}

/// Shows `visit` each line and the offset just after it. An overlong or unterminated line ends the reading.
template <typename Visitor>
void for_each_embedded_line(Visitor&& visit)
{
    const char* const begin = param_defaults_data.data;
    const char* const end = begin + std::min<size_t>(param_defaults_data.length, EmbeddedDefaults::CAPACITY);
    for (const char* start = begin; start != end;) {
        const char* const line_feed = std::find(start, end, '\n');
        if (line_feed == end || static_cast<size_t>(line_feed - start) > MAX_LINE_LENGTH) {
            return;
        }
        LineBuffer text{};
        std::copy(start, line_feed, text.begin());
        start = line_feed + 1;
        if (const std::optional<Line> line = parse_line(text.data())) {
            visit(*line, static_cast<unsigned>(start - begin));
        }
    }
}

size_t count_embedded_param_defaults(SourceJudgement& judgement)
{
    size_t count = 0;
    for_each_embedded_line([&](const Line& line, unsigned) {
        if (is_usable(line)) {
            ++count;
            judgement.note(line);
        }
    });
    return count;
}

} // namespace

bool QX_Param::load_defaults_file(const char* file_list, bool last_pass)
{
    size_t count = 0;
    SourceJudgement judgement;
    if (!for_each_path(file_list, [&](const char* path) { return count_defaults_in_file(path, count, judgement); })) {
        return false;
    }
    judgement.judge();
    overrides.reset(count);
    size_t ordinal = 0;
    if (!for_each_path(file_list, [&](const char* path) {
            return read_param_defaults_file(path, last_pass, judgement, ordinal);
        })) {
        QX_HAL::panic("QX_Param: Failed to re-open defaults file");
    }
    invalidate_count();
    return true;
}

void QX_Param::load_embedded_param_defaults(bool last_pass)
{
    SourceJudgement judgement;
    overrides.reset(count_embedded_param_defaults(judgement));
    judgement.judge();
    size_t ordinal = 0;
    for_each_embedded_line([&](const Line& line, unsigned offset) {
        const Outcome outcome = overrides.add(line, judgement, ordinal);
        if (outcome == Outcome::UNKNOWN_NAME && last_pass) {
            print_on_output_and_console("Ignored unknown param %s from embedded region (offset=%u)\n", line.name,
                                        offset);
        } else if (outcome == Outcome::BAD_VALUE) {
            std::printf("Ignored param %s with bad value '%s' from embedded region (offset=%u)\n", line.name,
                        shown_value(line), offset);
        }
    });
    invalidate_count();
}

void load_default_overrides()
{
    if (param_defaults_data.length != 0) {
        QX_Param::load_embedded_param_defaults(false);
    } else if (const char* file_list = hal.util->get_custom_defaults_file()) {
        if (!QX_Param::load_defaults_file(file_list, false)) {
            QX_HAL::panic("Failed to load defaults from %s\n", file_list);
        }
        std::printf("Loaded defaults from %s\n", file_list);
    }
}

float default_of(const QX_Param& param, const QX_ParamRow& row)
{
    return overrides.value_of(param).value_or(row.default_value);
}

void restore_default(QX_Param& param, qx_var_type type, const QX_ParamRow& row)
{
    assign_truncated(param, type, row.default_value);
    if (const std::optional<float> value = overrides.value_of(param)) {
        param.set_float(*value, type);
    }
}

bool has_override(const QX_Param& param)
{
    return overrides.value_of(param).has_value();
}

bool QX_Param::is_read_only() const
{
    return overrides.is_read_only(*this);
}

void QX_Param::setup_object_defaults(void* object, const GroupInfo* table)
{
    for (const GroupInfo* row = table; row->type != VarType_None; ++row) {
        if (ParamValue::is_scalar(row->type)) {
            restore_default(*static_cast<QX_Param*>(row->locate(object)), row->type, *row);
        }
    }
}

void QX_Param::setup_sketch_defaults()
{
    setup();
    setup_object_defaults(param_tree::top_owner(), param_tree::top_rows());
}
