#include "scripting/parameter.h"

#include "core/math/scalar.h"
#include "core/param/value.h"

bool Parameter::init(const char* name)
{
    _param = QX_Param::find(name, &_type);
    return _param != nullptr;
}

bool Parameter::is_scalar() const
{
    return _param != nullptr && ParamValue::is_scalar(_type);
}

bool Parameter::get(float& value) const
{
    if (!is_scalar()) {
        return false;
    }
    value = _param->cast_to_float(_type);
    return true;
}

bool Parameter::set(float value)
{
    if (!is_scalar() || !_param->accepts(value)) {
        return false;
    }
    assign_truncated(*_param, _type, value);
    return true;
}

bool Parameter::set_and_save(float value)
{
    if (!is_scalar() || !_param->accepts(value)) {
        return false;
    }
    const double before = ParamValue(_type, *_param).number();
    assign_truncated(*_param, _type, value);
    const bool unchanged = is_zero(static_cast<float>(ParamValue(_type, *_param).number() - before));
    _param->save(unchanged);
    return true;
}
