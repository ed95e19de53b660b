#include "core/param/value.h"

#include <cmath>
#include <cstdio>

#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "core/math/scalar.h"
#include "core/param/tree.h"

using param_tree::AXES;

namespace {

struct ValueCheckEntry {
    const QX_Param* param = nullptr;
    QX_Param::ValueCheck check = nullptr;
};

// Filled during start-up; read by whichever thread sets a value.
constinit std::array<ValueCheckEntry, 512> value_checks{};
constinit std::atomic<uint16_t> value_checks_used{0};

} // namespace

uint8_t ParamValue::type_size(qx_var_type type)
{
    static constexpr uint8_t SIZES[] = {0, 1, 2, 4, 4, 12, 0};
    if (type > VarType_Group) {
        PARAM_COMPLAIN("%s:%d: unknown type %d\n\n", type);
        return 0;
    }
    return SIZES[type];
}

ParamValue::ParamValue(qx_var_type type, const QX_Param& param) : ParamValue(type)
{
    ByteWriter out(_bytes);
    switch (type) {
    case VarType_Int8:
        out.i8(static_cast<const QX_ParamInt8&>(param));
        break;
    case VarType_Int16:
        out.i16_le(static_cast<const QX_ParamInt16&>(param));
        break;
    case VarType_Int32:
        out.i32_le(static_cast<const QX_ParamInt32&>(param));
        break;
    case VarType_Float:
        out.f32_le(static_cast<const QX_ParamFloat&>(param));
        break;
    case VarType_Vector3f:
        for (uint8_t axis = 0; axis < AXES; ++axis) {
            out.f32_le(static_cast<const QX_ParamVector3f&>(param).element(axis));
        }
        break;
    default:
        break;
    }
}

bool ParamValue::is_finite() const
{
    ByteReader in(_bytes);
    const uint8_t floats = _type == VarType_Float ? 1 : _type == VarType_Vector3f ? AXES : 0;
    for (uint8_t i = 0; i < floats; ++i) {
        if (!std::isfinite(in.f32_le())) {
            return false;
        }
    }
    return true;
}

void ParamValue::copy_to(QX_Param& param) const
{
    ByteReader in(_bytes);
    switch (_type) {
    case VarType_Int8:
        static_cast<QX_ParamInt8&>(param).set(in.i8());
        break;
    case VarType_Int16:
        static_cast<QX_ParamInt16&>(param).set(in.i16_le());
        break;
    case VarType_Int32:
        static_cast<QX_ParamInt32&>(param).set(in.i32_le());
        break;
    case VarType_Float:
        static_cast<QX_ParamFloat&>(param).set(in.f32_le());
        break;
    case VarType_Vector3f:
        for (uint8_t axis = 0; axis < AXES; ++axis) {
            static_cast<QX_ParamVector3f&>(param).element(axis).set(in.f32_le());
        }
        break;
    default:
        break;
    }
}

double ParamValue::number() const
{
    ByteReader in(_bytes);
    switch (_type) {
    case VarType_Int8:
        return in.i8();
    case VarType_Int16:
        return in.i16_le();
    case VarType_Int32:
        return in.i32_le();
    case VarType_Float:
        return in.f32_le();
    default:
        return NAN;
    }
}

void assign_truncated(QX_Param& param, qx_var_type type, float value)
{
    switch (type) {
    case VarType_Int8:
        static_cast<QX_ParamInt8&>(param).set(saturate_cast<int8_t>(value));
        break;
    case VarType_Int16:
        static_cast<QX_ParamInt16&>(param).set(saturate_cast<int16_t>(value));
        break;
    case VarType_Int32:
        static_cast<QX_ParamInt32&>(param).set(saturate_cast<int32_t>(value));
        break;
    case VarType_Float:
        static_cast<QX_ParamFloat&>(param).set(value);
        break;
    default:
        break;
    }
}

float QX_Param::cast_to_float(qx_var_type type) const
{
    return ParamValue::is_scalar(type) ? static_cast<float>(ParamValue(type, *this).number()) : NAN;
}

bool QX_Param::set_value_check(const QX_Param& param, ValueCheck check)
{
    const uint16_t used = value_checks_used.load(std::memory_order_relaxed);
    // An object built again in the same place, as a test's fixture is, asks for the check that it already has.
    for (uint16_t i = 0; i < used; ++i) {
        if (value_checks[i].param == &param && value_checks[i].check == check) {
            return true;
        }
    }
    if (used >= value_checks.size()) {
        // A parameter left unchecked would take from outside what its owner refuses: said, as the table's faults are.
        PARAM_COMPLAIN("%s:%d: no room for another value check\n");
        return false;
    }
    value_checks[used] = {&param, check};
    value_checks_used.store(used + 1, std::memory_order_release);
    return true;
}

void QX_Param::drop_value_checks(const void* object, size_t size)
{
    const auto* const first = static_cast<const std::byte*>(object);
    uint16_t kept = 0;
    const uint16_t used = value_checks_used.load(std::memory_order_relaxed);
    for (uint16_t i = 0; i < used; ++i) {
        const auto* const at = reinterpret_cast<const std::byte*>(value_checks[i].param);
        if (at < first || at >= first + size) {
            value_checks[kept++] = value_checks[i];
        }
    }
    value_checks_used.store(kept, std::memory_order_release);
}

bool QX_Param::accepts(float value) const
{
    if (!std::isfinite(value)) {
        return false;
    }
    const uint16_t used = value_checks_used.load(std::memory_order_acquire);
    for (uint16_t i = 0; i < used; ++i) {
        if (value_checks[i].param == this && !value_checks[i].check(value)) {
            return false;
        }
    }
    return true;
}

bool QX_Param::set_float(float value, qx_var_type type)
{
    if (!accepts(value)) {
        return false;
    }
    // A ground station's arithmetic may leave an integer just short, as in 2.9999998.
    constexpr float ROUNDING_ALLOWANCE = 0.01f;
    const float nudged = value < 0 ? value - ROUNDING_ALLOWANCE : value + ROUNDING_ALLOWANCE;
    switch (type) {
    case VarType_Int8:
        assign_truncated(*this, type, saturate_cast<int8_t>(nudged));
        break;
    case VarType_Int16:
        assign_truncated(*this, type, saturate_cast<int16_t>(nudged));
        break;
    case VarType_Int32:
        assign_truncated(*this, type, nudged);
        break;
    default:
        assign_truncated(*this, type, value);
        break;
    }
    return true;
}
