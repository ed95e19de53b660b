#pragma once

#include "core/param/param.h"

#include <array>
#include <span>

/// One line of a parameter screen: which parameter the pilot may edit there, and over what range.
class QX_OSD_ParamSetting {
public:
    QX_HAS_PARAMS(QX_OSD_ParamSetting);

    /// The range of a kind of parameter whose values have names.
    struct Metadata {
        float minimum;
        float maximum;
        float increment;
        std::span<const char* const> value_names;
    };

    /// By type, of which 0 means none. This vehicle names no values, so its ranges are given or guessed.
    static inline std::array<Metadata, 8> metadata_table{};

    QX_OSD_ParamSetting() { QX_Param::setup_object_defaults(this, var_info); }

    /// Points the line at a parameter, and saves that. The given range counts only for type 0 with an increment.
    /// False, changing nothing, when there is no such parameter.
    bool set_by_name(const char* name, uint8_t type, float minimum, float maximum, float increment);

    /// Finds the parameter again when the stored identity is not that of the one in hand, as after a restart.
    void update();

    /// Derives a range from the size of the parameter's value. Without `force`, a stored limit is left alone.
    void guess_ranges(bool force);

    /// Null when the line has no parameter; the rest then means nothing.
    const QX_Param* parameter() const { return _parameter; }
    qx_var_type parameter_type() const { return _parameter_type; }

    /// The full name, terminated.
    std::array<char, QX_Param::MAX_NAME_LENGTH + 1> name() const;
    /// SERVO1_MIN becomes Servo1Min.
    void copy_name_camel_case(char* buffer, size_t length) const;

    uint8_t type() const { return uint8_t(_type); }
    /// Null unless the type has named values.
    const Metadata* metadata() const;

    float minimum() const { return _minimum; }
    float maximum() const { return _maximum; }
    float increment() const { return _increment; }

private:
    bool is_stored_identity(const QX_Param::ParamToken& token) const;
    void derive_ranges(bool force);
    void set_range(float minimum, float maximum, float increment, bool force);

    QX_ParamInt8 _enabled;
    QX_ParamInt32 _group_element;
    QX_ParamInt16 _key;
    QX_ParamInt8 _index;
    QX_ParamFloat _minimum;
    QX_ParamFloat _maximum;
    QX_ParamFloat _increment;
    QX_ParamInt8 _type;

    QX_Param* _parameter = nullptr;
    QX_Param::ParamToken _token;
    qx_var_type _parameter_type = VarType_None;
};
