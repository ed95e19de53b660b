#include "core/param/value.h"

#include <cmath>
#include <cstdio>

#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "core/math/scalar.h"
#include "core/param/tree.h"

using param_tree::AXES;

namespace {

/// One check. Its fields change only under `writers` and inside an odd `version`, so that a thread that scans the
/// table without a lock, as every setter does, reads either the whole of what was there or the whole of what replaced
/// it, and reads it again in the second case.
struct ValueCheckSlot {
    std::atomic<uint32_t> version{0};
    std::atomic<const QX_Param*> param{nullptr}; ///< null for a free slot
    std::atomic<QX_Param::ValueCheck> check{nullptr};

    struct Contents {
        const QX_Param* param;
        QX_Param::ValueCheck check;
    };

    // No fences, which the thread sanitizer cannot follow: each field is stored with release after the odd version,
    // and loaded with acquire before the version is read again, so a reader that loads any field of a write in
    // progress then reads a version that differs from the one it began with.
    Contents read() const
    {
        for (;;) {
            const uint32_t before = version.load(std::memory_order_acquire);
            const Contents contents{param.load(std::memory_order_acquire), check.load(std::memory_order_acquire)};
            if ((before & 1) == 0 && version.load(std::memory_order_relaxed) == before) {
                return contents;
            }
        }
    }

    /// Under `writers`.
    void write(const QX_Param* new_param, QX_Param::ValueCheck new_check)
    {
        const uint32_t before = version.load(std::memory_order_relaxed);
        version.store(before + 1, std::memory_order_relaxed);
        param.store(new_param, std::memory_order_release);
        check.store(new_check, std::memory_order_release);
        version.store(before + 2, std::memory_order_release);
    }
};

// Filled during start-up, and emptied in part by an object that ends; scanned by whichever thread sets a value. A
// dropped check leaves its slot free where it stands: moving the others down would let a scan that passed over one
// miss it.
constinit std::array<ValueCheckSlot, 512> value_checks{};
/// Slots below this have been used; from start-up until the process ends it only grows.
constinit std::atomic<uint16_t> value_checks_reached{0};
/// Serialises the writers, which are rare; the readers take no lock.
constinit std::atomic_flag writers = ATOMIC_FLAG_INIT;

class WriterLock {
public:
    WriterLock()
    {
        while (writers.test_and_set(std::memory_order_acquire)) {
            writers.wait(true, std::memory_order_relaxed);
        }
    }
    ~WriterLock()
    {
        writers.clear(std::memory_order_release);
        writers.notify_one();
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
};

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
    const WriterLock lock;
    const uint16_t reached = value_checks_reached.load(std::memory_order_relaxed);
    // An object built again in the same place, as a test's fixture is, asks for the check that it already has.
    ValueCheckSlot* free_slot = nullptr;
    for (uint16_t i = 0; i < reached; ++i) {
        const ValueCheckSlot::Contents slot = value_checks[i].read();
        if (slot.param == &param && slot.check == check) {
            return true;
        }
        if (slot.param == nullptr && free_slot == nullptr) {
            free_slot = &value_checks[i];
        }
    }
    if (free_slot == nullptr && reached < value_checks.size()) {
        free_slot = &value_checks[reached];
    }
    if (free_slot == nullptr) {
        // A parameter left unchecked would take from outside what its owner refuses: said, as the table's faults are.
        PARAM_COMPLAIN("%s:%d: no room for another value check\n");
        return false;
    }
    free_slot->write(&param, check);
    if (free_slot == &value_checks[reached]) {
        value_checks_reached.store(reached + 1, std::memory_order_release);
    }
    return true;
}

void QX_Param::drop_value_checks(const void* object, size_t size)
{
    const WriterLock lock;
    const auto* const first = static_cast<const std::byte*>(object);
    const uint16_t reached = value_checks_reached.load(std::memory_order_relaxed);
    for (uint16_t i = 0; i < reached; ++i) {
        const auto* const at = reinterpret_cast<const std::byte*>(value_checks[i].read().param);
        if (at != nullptr && at >= first && at < first + size) {
            value_checks[i].write(nullptr, nullptr);
        }
    }
}

bool QX_Param::accepts(float value) const
{
    if (!std::isfinite(value)) {
        return false;
    }
    const uint16_t reached = value_checks_reached.load(std::memory_order_acquire);
    for (uint16_t i = 0; i < reached; ++i) {
        const ValueCheckSlot::Contents slot = value_checks[i].read();
        if (slot.param == this && !slot.check(value)) {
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
    ParamValue::converted(type, value).copy_to(*this);
    return true;
}

ParamValue ParamValue::converted(qx_var_type type, float value)
{
    ParamValue result(type);
    ByteWriter out(result._bytes);
    // A ground station's arithmetic may leave an integer just short, as in 2.9999998.
    constexpr float ROUNDING_ALLOWANCE = 0.01f;
    const float nudged = value < 0 ? value - ROUNDING_ALLOWANCE : value + ROUNDING_ALLOWANCE;
    switch (type) {
    case VarType_Int8:
        out.i8(saturate_cast<int8_t>(nudged));
        break;
    case VarType_Int16:
        out.i16_le(saturate_cast<int16_t>(nudged));
        break;
    case VarType_Int32:
        out.i32_le(saturate_cast<int32_t>(nudged));
        break;
    case VarType_Float:
        out.f32_le(value);
        break;
    default:
        break;
    }
    return result;
}
