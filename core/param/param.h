#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/param/table.h"

template <typename T>
struct Vector3;

/// A named, stored setting. A parameter object holds only its value; its name, default and storage identity are a row
/// of its class's table:
///
///     class QX_Winch : public QX_Actuator {
///     public:
///         QX_HAS_PARAMS(QX_Winch);
///         QX_Winch() { QX_Param::setup_object_defaults(this, var_info); }
///         float speed_ms() const { return _enabled ? _speed_ms : 0.0f; }
///
///     private:
///         QX_ParamInt8 _enabled;
///         QX_ParamFloat _speed_ms;
///         ...
///     };
///
///     QX_PARAM_TABLE(QX_Winch) = {
///         QX_PARAM(0, "ENABLE", _enabled, 0).enable_switch(),     // index, name, member, default
///         QX_PARAM(1, "SPEED", _speed_ms, 0.5),
///         QX_PARAM(2, "2_PIN", _drum[1].pin, -1).guarded(),
///         QX_PARAM(3, "MODE", _mode, Mode::RELAXED).frames(0x01),
///         QX_PARAM_GROUP(4, "RAT_", _rate_pid),                   // a member with its own table
///         QX_PARAM_BASE(5, "", QX_Actuator),                      // a base class's table
///         QX_PARAM_POINTER(6, "BRK_", _brake),                    // absent while the pointer is null
///         QX_PARAM_DRIVER(7, "1_", _driver[0], driver_table[0]),  // class known only at run time
///         QX_PARAM_END,
///     };
///
/// The vehicle's top-level table is written the same way, with storage keys for indexes, and is registered by a member
/// `QX_Param _registry{var_info, this};`. Values may be read, set and saved from any thread.
class QX_Param {
public:
    using GroupInfo = QX_ParamRow;
    using Info = QX_ParamRow;

    /// Characters in a full name, without the terminator.
    static constexpr size_t MAX_NAME_LENGTH = 16;

    /// A position in the enumeration.
    struct ParamToken {
        uint32_t key : 9 = 0;
        uint32_t idx : 4 = 0; ///< 1..3 for the elements of a vector, else 0
        uint32_t group_element : 18 = 0;
        uint32_t last_disabled : 1 = 0;
    };

    /// Where a retired parameter was stored, and the name of its successor.
    struct ConversionInfo {
        uint16_t old_key = 0;
        uint32_t old_group_element = 0;
        qx_var_type type = VarType_None;
        const char* new_name = nullptr;
    };

    enum ConversionFlag : uint8_t {
        CONVERT_REVERSE = 1, ///< an old -1 becomes 1, anything else 0
        CONVERT_FORCE = 2,   ///< convert even when the successor is already stored
    };

    /// Registers the top-level table and the object that owns it.
    QX_Param(const Info* table, void* owner);
    QX_Param(const QX_Param&) = delete;
    QX_Param& operator=(const QX_Param&) = delete;

    /// Gives the scalar members of `table` their defaults. Every constructor of a class with a table calls it.
    static void setup_object_defaults(void* object, const GroupInfo* table);
    /// Checks the storage header and gives the top-level scalars their defaults.
    static void setup_sketch_defaults();
    /// Checks the storage header, and starts afresh when it is not ours.
    static void setup();
    /// False, with the reason on standard output, when a table is malformed.
    static bool check_var_info();
    /// Selects the rows that carry a frame mask. Call before load_all().
    static void set_frame_type_flags(uint16_t flags);
    static void set_hide_disabled_groups(bool hide);

    /// Applies the defaults sources, then the stored values, and starts serving saves. False when the records are
    /// corrupt.
    static bool load_all();
    /// Loads the values of an object that was created after load_all().
    static void load_object_from_eeprom(void* object, const GroupInfo* table);
    /// Replaces the default overrides by those in a comma-separated list of files. False when one cannot be opened.
    static bool load_defaults_file(const char* file_list, bool last_pass);
    /// Replaces the default overrides by those that a packaging tool wrote into the program image.
    static void load_embedded_param_defaults(bool last_pass);
    /// Forgets every stored value.
    static void erase_all();
    /// Waits up to two seconds for the I/O thread to store the queued saves.
    static void flush();
    /// Stores the queued saves. I/O thread.
    static void save_io_handler();
    /// Bytes of the parameter area in use, and in all.
    static uint16_t storage_used();
    static uint16_t storage_size();

    /// Null when there is no such parameter. Finds hidden members too; `flags` receives QX_ParamRow::Flag bits.
    static QX_Param* find(const char* name, qx_var_type* type, uint16_t* flags = nullptr);
    /// The `index`-th visible scalar, or null.
    static QX_Param* find_by_index(uint16_t index, qx_var_type* type, ParamToken* token);
    /// The visible scalar of that name, or null.
    static QX_Param* find_by_name(const char* name, qx_var_type* type, ParamToken* token);
    /// The key of the top-level group that holds `object`, at any depth.
    static bool find_key_by_pointer(const void* object, uint16_t& key);
    /// The key of the top-level group whose own object is `object`.
    static bool find_top_level_key_by_pointer(const void* object, uint16_t& key);

    /// The enumeration, in table order; null at the end. `type` may be null.
    static QX_Param* first(ParamToken* token, qx_var_type* type);
    static QX_Param* next(ParamToken* token, qx_var_type* type, bool skip_disabled = false);
    /// Yields vectors only as their three elements, and hides the members of disabled groups.
    static QX_Param* next_scalar(ParamToken* token, qx_var_type* type);
    /// The number of visible scalars, cached until invalidate_count().
    static uint16_t count_parameters();
    static void invalidate_count();

    /// These four are false unless `name` is a scalar; the setters are false too, changing nothing, when accepts()
    /// refuses the value. Integers are truncated toward zero and held within their type's range.
    static bool get(const char* name, float& value);
    static bool set_by_name(const char* name, float value);
    /// Stores the value even where it equals the table default, as the ground station's set does.
    static bool set_and_save_by_name(const char* name, float value);
    static bool set_default_by_name(const char* name, float value);

    /// Reads a retired parameter's stored value into `value`, a parameter of the old type.
    static bool find_old_parameter(const ConversionInfo* info, QX_Param* value);
    /// Carries a retired parameter's stored value, times `scale`, over to its successor unless that is stored, and
    /// stores it there even where it equals the successor's default.
    static void convert_old_parameter(const ConversionInfo* info, float scale, uint8_t flags = 0);
    static void convert_old_parameters(const ConversionInfo* table, size_t count, uint8_t flags = 0);
    /// Takes over a value that was stored when this parameter had another type. True when it did.
    bool convert_parameter_width(qx_var_type old_type);

    /// Writes the full name, unterminated only where it fills a buffer of 16. With `force_scalar` a whole vector is
    /// named as its X element.
    void copy_name_token(const ParamToken& token, char* buffer, size_t size, bool force_scalar = false) const;
    /// NaN unless `type`, which must be this parameter's type, is a scalar.
    float cast_to_float(qx_var_type type) const;
    /// Sets from a value that travelled as a float: integers saturate and forgive rounding. False, leaving the value in
    /// force, when accepts() refuses it.
    bool set_float(float value, qx_var_type type);

    /// Judges a value that a station, a script, a radio or a file would give a parameter. Any thread.
    using ValueCheck = bool (*)(float value);
    /// Puts every value given to this scalar from outside through `check` as well; the owner's own writes are not.
    /// Start-up only. False when there is no room for another.
    static bool set_value_check(const QX_Param& param, ValueCheck check);
    /// Forgets the checks of the parameters that lie in an object which ends before the process does, so that the room
    /// serves its successor and no check outlives its parameter.
    static void drop_value_checks(const void* object, size_t size);
    /// False for NaN, the infinities and what a check of this parameter refuses.
    bool accepts(float value) const;

    /// True, with the value, when a judgement on this thread supposes another value in force for this parameter
    /// (ParamCandidates). Every other thread reads the value in force.
    bool supposed_value(double& value) const;

    /// Reloads the stored value. False, leaving the default, when there is none.
    bool load();
    /// Queues the value for the I/O thread to store. Without `force`, a default value gets no new record. False when
    /// the save is lost: the armed main thread does not wait for room in a full queue. A lost value stays in force
    /// until the next start; it is announced, and the pilot is warned that it is not saved.
    bool save(bool force = false);
    /// The same, for a caller that stores a save lost to a full queue itself, later: it is neither announced nor warned
    /// of.
    bool try_save(bool force = false);
    /// Stores the value now; `report` announces it too. False, warning the pilot, when the area has no place for it:
    /// the value stays in force until the next start. Not for the running main loop.
    bool save_sync(bool force, bool report);
    /// Announces the value to the ground stations.
    void notify() const;

    /// True when the value is stored or comes from a defaults source.
    bool configured() const;
    bool configured_in_storage() const;
    /// True when a defaults source marks it "@READONLY".
    bool is_read_only() const;

protected:
    constexpr QX_Param() = default;

    /// Non-zero while some thread judges candidate values: only then does a read look past the value in force.
    static inline constinit std::atomic<uint8_t> _judgements{0};
    friend class ParamCandidates;
};

/// A scalar parameter. It reads as its value; write `.get()` for printf and for templates such as std::max.
template <typename T, qx_var_type Type>
class QX_ParamT : public QX_Param {
public:
    static constexpr qx_var_type TYPE = Type;

    constexpr QX_ParamT() = default;

    T get() const
    {
        // A judgement's candidates are seen by the thread that judges them, through the checks that it calls, alone.
        if (_judgements.load(std::memory_order_relaxed) != 0) [[unlikely]] {
            double supposed = 0;
            if (supposed_value(supposed)) {
                return static_cast<T>(supposed);
            }
        }
        return _value.load(std::memory_order_relaxed);
    }
    operator T() const { return get(); }

    /// The value as an enumeration. The operator can set any number, so expect values outside the enumerators.
    template <typename Enum>
    Enum as() const
    {
        return static_cast<Enum>(get());
    }

    /// For a bit mask: whether bit `number` (from 0; an integer or an enumerator) is set.
    template <typename Number>
    bool bit(Number number) const
    {
        const uint32_t bits = static_cast<std::make_unsigned_t<T>>(get());
        return static_cast<unsigned>(number) < 32 && ((bits >> static_cast<unsigned>(number)) & 1U) != 0;
    }

    /// Changes the value in memory only.
    void set(T value) { _value.store(value, std::memory_order_relaxed); }

    /// Changes the value in memory unless it is configured().
    void set_default(T value)
    {
        if (!configured()) {
            set(value);
        }
    }

    /// Changes the value in memory and, if that is a change, announces it.
    void set_and_notify(T value)
    {
        if (get() != value) {
            set(value);
            notify();
        }
    }

    /// Sets and saves. Setting the value it already has stores it even when it is the default.
    void set_and_save(T value)
    {
        const bool unchanged = holds(value);
        set(value);
        save(unchanged);
    }

    void set_and_save_ifchanged(T value)
    {
        if (get() != value) {
            set(value);
            save(true);
        }
    }

private:
    bool holds(T value) const
    {
        if constexpr (std::is_floating_point_v<T>) {
            const T difference = get() - value;
            return (difference < 0 ? -difference : difference) < std::numeric_limits<T>::epsilon();
        } else {
            return get() == value;
        }
    }

    std::atomic<T> _value{0};
};

using QX_ParamInt8 = QX_ParamT<int8_t, VarType_Int8>;
using QX_ParamInt16 = QX_ParamT<int16_t, VarType_Int16>;
using QX_ParamInt32 = QX_ParamT<int32_t, VarType_Int32>;
using QX_ParamFloat = QX_ParamT<float, VarType_Float>;

/// Three floats stored as one record and shown to the operator as NAME_X, NAME_Y and NAME_Z. Each element is atomic by
/// itself. The operations are those of QX_ParamT; to use them, include core/math/vector3.h.
template <typename Vector>
class QX_ParamV : public QX_Param {
public:
    static constexpr qx_var_type TYPE = VarType_Vector3f;

    constexpr QX_ParamV() = default;

    Vector get() const { return Vector{_elements[0].get(), _elements[1].get(), _elements[2].get()}; }
    operator Vector() const { return get(); }

    QX_ParamFloat& element(size_t axis) { return _elements[axis]; }
    const QX_ParamFloat& element(size_t axis) const { return _elements[axis]; }

    void set(const Vector& value)
    {
        _elements[0].set(value.x);
        _elements[1].set(value.y);
        _elements[2].set(value.z);
    }

    void set_default(const Vector& value)
    {
        if (!configured()) {
            set(value);
        }
    }

    void set_and_notify(const Vector& value)
    {
        if (!holds(value)) {
            set(value);
            notify();
        }
    }

    void set_and_save(const Vector& value)
    {
        set(value);
        save(true);
    }

    void set_and_save_ifchanged(const Vector& value)
    {
        if (!holds(value)) {
            set_and_save(value);
        }
    }

private:
    bool holds(const Vector& value) const
    {
        return _elements[0] == value.x && _elements[1] == value.y && _elements[2] == value.z;
    }

    QX_ParamFloat _elements[3];
};

using QX_ParamVector3f = QX_ParamV<Vector3<float>>;
