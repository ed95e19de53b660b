#pragma once

#include <cstdint>
#include <type_traits>

// How a class lists its parameters. Include core/param/param.h, which opens with an example.

/// Stored in every parameter record: never renumber.
enum qx_var_type : uint8_t {
    VarType_None = 0,
    VarType_Int8 = 1,
    VarType_Int16 = 2,
    VarType_Int32 = 3,
    VarType_Float = 4,
    VarType_Vector3f = 5,
    VarType_Group = 6,
};

/// One row of a parameter table, known as QX_Param::GroupInfo. Written with the QX_PARAM macros below.
struct QX_ParamRow {
    enum Flag : uint16_t {
        FLAG_ENABLE = 0x04,
        FLAG_KEEP_INDEX_ZERO = 0x08,
        FLAG_GUARDED = 0x20,
    };
    static constexpr unsigned FRAME_MASK_SHIFT = 6;

    qx_var_type type = VarType_None;
    /// 0..63 in a group, the 9-bit key in the top-level table. Values are stored under it: never change or reuse one.
    uint16_t index = 0;
    const char* name = "";
    /// From the object that owns the table to the row's QX_Param, or to the group's object (null while absent).
    void* (*locate)(void* owner) = nullptr;
    float default_value = 0;
    const QX_ParamRow* table = nullptr;
    /// Instead of `table`: a variable that holds the table once it is known.
    const QX_ParamRow* const* late_table = nullptr;
    uint16_t flags = 0;

    /// Marks an 8-bit member as its group's switch: while it is 0 the rows after it are hidden from the operator.
    constexpr QX_ParamRow enable_switch() const { return with_flags(FLAG_ENABLE); }
    /// Stores a nested index 0 as 0, where it would otherwise be stored as 63 (flag 8).
    constexpr QX_ParamRow keep_index_zero() const { return with_flags(FLAG_KEEP_INDEX_ZERO); }
    /// The ground station may change the member only when BRD_OPTIONS allows it (flag 0x20).
    constexpr QX_ParamRow guarded() const { return with_flags(FLAG_GUARDED); }
    /// The row exists only on vehicles whose frame-type flags share a bit with `mask`.
    constexpr QX_ParamRow frames(uint16_t mask) const { return with_flags(unsigned{mask} << FRAME_MASK_SHIFT); }

    constexpr QX_ParamRow with_flags(unsigned added) const
    {
        QX_ParamRow row = *this;
        row.flags = static_cast<uint16_t>(flags | added);
        return row;
    }

    /// An object as the class that declared its table sees it, which may be one of its bases.
    template <typename T>
    static void* as_owner(T* object)
    {
        return static_cast<typename T::ParamOwner*>(object);
    }

    /// What a plain, owning or atomic pointer points to.
    template <typename Pointer>
    static auto* target(const Pointer& pointer)
    {
        if constexpr (std::is_pointer_v<Pointer>) {
            return pointer;
        } else if constexpr (requires { pointer.load(); }) {
            return pointer.load();
        } else {
            return pointer.get();
        }
    }
};

/// Declares a class's `var_info` table. Goes in the public section.
#define QX_HAS_PARAMS(Class)                                                                                           \
    using ParamOwner = Class;                                                                                          \
    static const QX_ParamRow var_info[]

/// Opens the definition of a class's `var_info` table.
#define QX_PARAM_TABLE(Class) constinit const QX_ParamRow Class::var_info[]

/// A typed parameter. `member` is any path inside the class: `_gain`, `_probe[1].pin`, an inherited member.
#define QX_PARAM(number, suffix, member, initial)                                                                      \
    QX_ParamRow                                                                                                        \
    {                                                                                                                  \
        .type = QX_PARAM_TYPE_OF(member)::TYPE, .index = (number), .name = (suffix),                                   \
        .locate = QX_PARAM_LOCATOR(static_cast<QX_Param*>(&QX_PARAM_SELF->member)),                                    \
        .default_value = static_cast<float>(initial)                                                                   \
    }

/// A member object that has a table of its own.
#define QX_PARAM_GROUP(number, prefix, member)                                                                         \
    QX_PARAM_GROUP_ROW(number, prefix, QX_ParamRow::as_owner(&QX_PARAM_SELF->member),                                  \
                       .table = QX_PARAM_TYPE_OF(member)::var_info)

/// The table of a base class.
#define QX_PARAM_BASE(number, prefix, Base)                                                                            \
    QX_PARAM_GROUP_ROW(number, prefix, QX_ParamRow::as_owner<Base>(QX_PARAM_SELF), .table = Base::var_info)

/// An object behind a pointer member; the group is absent while the pointer is null.
#define QX_PARAM_POINTER(number, prefix, pointer)                                                                      \
    QX_PARAM_GROUP_ROW(number, prefix, QX_ParamRow::as_owner(QX_ParamRow::target(QX_PARAM_SELF->pointer)),             \
                       .table = std::remove_pointer_t<decltype(QX_ParamRow::target(                                    \
                           static_cast<ParamOwner*>(nullptr)->pointer))>::var_info)

/// A driver behind a pointer member, whose class is chosen at run time. `table_variable` is a static
/// `const QX_Param::GroupInfo *`, null until the driver exists; the pointer's class must be the driver's first base.
#define QX_PARAM_DRIVER(number, prefix, pointer, table_variable)                                                       \
    QX_PARAM_GROUP_ROW(number, prefix, QX_ParamRow::target(QX_PARAM_SELF->pointer), .late_table = &(table_variable))

/// A further table of the same class, declared there as `static const QX_Param::GroupInfo other_table[];`
#define QX_PARAM_MORE(number, prefix, other_table)                                                                     \
    QX_PARAM_GROUP_ROW(number, prefix, QX_PARAM_SELF, .table = (other_table))

/// Ends every table.
#define QX_PARAM_END                                                                                                   \
    QX_ParamRow {}

// The parts from which the rows above are made.
#define QX_PARAM_SELF (static_cast<ParamOwner*>(table_owner))
#define QX_PARAM_TYPE_OF(member) std::remove_cvref_t<decltype(static_cast<ParamOwner*>(nullptr)->member)>
#define QX_PARAM_LOCATOR(address) ([](void* table_owner) -> void* { return address; })
#define QX_PARAM_GROUP_ROW(number, prefix, address, table_field)                                                       \
    QX_ParamRow                                                                                                        \
    {                                                                                                                  \
        .type = VarType_Group, .index = (number), .name = (prefix), .locate = QX_PARAM_LOCATOR(address), table_field   \
    }
