#pragma once

#include "core/param/param.h"

/// A script's handle on one parameter, which spares it the search by name on every use. All but `init` are false unless
/// it is bound to a scalar; the setters are false too, changing nothing, when the parameter does not accept the value.
class Parameter {
public:
    /// False, leaving the handle unbound, when there is no such parameter.
    bool init(const char* name);

    bool get(float& value) const;

    /// In memory only. An integer is truncated toward zero and held within its type's range.
    bool set(float value);

    /// Setting the value that it already has stores it even when that is the default.
    bool set_and_save(float value);

private:
    bool is_scalar() const;

    QX_Param* _param = nullptr;
    qx_var_type _type = VarType_None;
};
