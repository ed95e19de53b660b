/*
 * Ties one line of a parameter screen to a parameter and gives it a range for editing. The choice
 * is stored as key, index and group element, while the pointer and token live only in memory;
 * set_by_name() writes both, and update() finds the pointer again from the stored numbers. The
 * range comes from the caller, from the metadata table or from a guess based on the present value.
 */
#include "accessories/osd/param_setting.h"

#include <algorithm>
#include <cctype>
#include <cmath>

QX_PARAM_TABLE(QX_OSD_ParamSetting) = {
    QX_PARAM(1, "EN", _enabled, 0),         QX_PARAM(2, "GRP", _group_element, 0), QX_PARAM(3, "KEY", _key, -1),
    QX_PARAM(4, "IDX", _index, 0),          QX_PARAM(5, "MIN", _minimum, 0),       QX_PARAM(6, "MAX", _maximum, 1),
    QX_PARAM(7, "INCR", _increment, 0.001), QX_PARAM(8, "TYPE", _type, 0),         QX_PARAM_END,
};

bool QX_OSD_ParamSetting::set_by_name(const char* name, uint8_t type, float minimum, float maximum, float increment)
{
    QX_Param::ParamToken token;
    qx_var_type parameter_type = VarType_None;
    QX_Param* const parameter = QX_Param::find_by_name(name, &parameter_type, &token);
    // An unknown name leaves the line as it was.
    if (parameter == nullptr) {
        return false;
    }
    _parameter = parameter;
    _token = token;
    _parameter_type = parameter_type;
    _enabled.set_and_save_ifchanged(1);
    // Has to be set before derive_ranges(), which picks the metadata by this type.
    _type.set_and_save_ifchanged(int8_t(type));
    // The caller's range counts only for type 0 with an increment; an increment of 0 asks for a
    // derived range.
    if (type != 0 || increment == 0) {
        derive_ranges(true);
    } else {
        set_range(minimum, maximum, increment, true);
    }
    _key.set_and_save_ifchanged(int16_t(token.key));
    _index.set_and_save_ifchanged(int8_t(token.idx));
    _group_element.set_and_save_ifchanged(int32_t(token.group_element));
    return true;
}

bool QX_OSD_ParamSetting::is_stored_identity(const QX_Param::ParamToken& token) const
{
    return int(token.key) == _key && int(token.idx) == _index && int(token.group_element) == _group_element;
}

void QX_OSD_ParamSetting::update()
{
    // The usual case costs one comparison. Otherwise the whole parameter list is walked, and a
    // line whose numbers match nothing walks it again on each call.
    if (_parameter != nullptr && is_stored_identity(_token)) {
        return;
    }
    _parameter = QX_Param::first(&_token, &_parameter_type);
    while (_parameter != nullptr && !is_stored_identity(_token)) {
        _parameter = QX_Param::next_scalar(&_token, &_parameter_type);
    }
    if (_parameter != nullptr) {
        // Not forced, so the limits are set only as defaults.
        derive_ranges(false);
    }
}

const QX_OSD_ParamSetting::Metadata* QX_OSD_ParamSetting::metadata() const
{
    // Type 0, a type beyond the table and an entry without value names all give null, and the
    // range is guessed instead.
    const uint8_t index = type();
    const bool has_names = index > 0 && index < metadata_table.size() && !metadata_table[index].value_names.empty();
    return has_names ? &metadata_table[index] : nullptr;
}

void QX_OSD_ParamSetting::derive_ranges(bool force)
{
    // Needs a parameter that has been found, as both callers ensure. A read-only one keeps its
    // range as it is.
    if (_parameter->is_read_only()) {
        return;
    }
    if (const Metadata* const named = metadata()) {
        set_range(named->minimum, named->maximum, named->increment, force);
    } else {
        guess_ranges(force);
    }
}

void QX_OSD_ParamSetting::guess_ranges(bool force)
{
    if (_parameter == nullptr) {
        return;
    }
    const float value = _parameter->cast_to_float(_parameter_type);
    float next_power = 1; // of ten, above the value
    if (_parameter_type == VarType_Int8) {
        set_range(-1, INT8_MAX, 1, force);
    } else if (_parameter_type == VarType_Float) {
        // A value of 25 stops at 100, giving 0 to 1000 in steps of 0.25; a value of 0 gives 0 to 1
        // in steps of 0.01.
        while (next_power < value) {
            next_power *= 10;
        }
        set_range(0, value > 1 ? next_power * 10 : 1, value == 0 ? 0.01f : value / 100, force);
    } else {
        // Goes on at equality, so 100 reaches 1000 and gives -1 to 10000 in steps of 10. The step
        // never falls below 1.
        while (next_power <= value) {
            next_power *= 10;
        }
        set_range(-1, next_power * 10, std::max(next_power / 100, 1.0f), force);
    }
}

void QX_OSD_ParamSetting::set_range(float minimum, float maximum, float increment, bool force)
{
    // A forced range is saved, or the stored range of the line's earlier parameter would come back after a restart.
    const auto set = [force](QX_ParamFloat& limit, float value) {
        force ? limit.set_and_save_ifchanged(value) : limit.set_default(value);
    };
    set(_minimum, minimum);
    set(_maximum, maximum);
    set(_increment, increment);
}

std::array<char, QX_Param::MAX_NAME_LENGTH + 1> QX_OSD_ParamSetting::name() const
{
    std::array<char, QX_Param::MAX_NAME_LENGTH + 1> text{};
    if (_parameter != nullptr) {
        // The array is one longer than the limit and starts as zeros, so the name stays
        // terminated.
        _parameter->copy_name_token(_token, text.data(), QX_Param::MAX_NAME_LENGTH, true);
    }
    return text;
}

void QX_OSD_ParamSetting::copy_name_camel_case(char* buffer, size_t length) const
{
    if (length == 0) {
        return;
    }
    size_t used = 0;
    bool starts_word = true;
    for (const char character : name()) {
        // Turns NTF_BUZZ_VOLUME into NtfBuzzVolume. One place is kept for the terminating zero, so
        // a buffer of 5 receives NtfB.
        if (character != '_' && character != '\0' && used + 1 < length) {
            buffer[used++] = starts_word ? character : char(std::tolower(character));
        }
        starts_word = character == '_';
    }
    buffer[used] = '\0';
}
