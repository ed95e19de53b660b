#pragma once

#include "platform/hal/semaphore.h"
#include "scripting/bindings/conversion.h"

/// Makes a Lua method of a C++ function, from its signature:
///
///     using Winch = Singleton<"winch", &QX_Winch::get_singleton, Lock::SCHEDULER>;
///
///     constexpr luaL_Reg WINCH_METHODS[] = {
///         {"release", method<Winch, &QX_Winch::release, Range{0, 100}>},    // void release(float metres)
///         {"tension", method<Winch, &QX_Winch::tension, &QX_Winch::drums>}, // bool tension(uint8_t drum, float&
///         newtons)
///     };
///
/// The function is a member, a static function, or a free function whose first parameter is the object. Its non-const
/// references are outputs: the script gets them as the results, or nothing when the function returns false. The other
/// parameters are the script's arguments. Limits after the function apply to the numeric arguments in order; each is a
/// Range, or a member that counts the valid indexes.
namespace bindings {

/// What is held during the call. No Lua function runs meanwhile, since an error would skip the release.
enum class Lock : uint8_t {
    NONE,
    SCHEDULER, ///< the call waits until the main loop is between two passes
    OWN,       ///< the object's `get_semaphore()`
    BOTH,      ///< the scheduler's first, as the main loop takes them
};

HAL_Semaphore& scheduler_semaphore();

/// A string literal as a template argument.
template <size_t SIZE>
struct Name {
    constexpr Name(const char (&literal)[SIZE])
    {
        for (size_t i = 0; i < SIZE; i++) {
            text[i] = literal[i];
        }
    }

    char text[SIZE] = {};
};

/// An object of the system that `FIND` gives, or null in a vehicle that lacks it.
template <Name NAME, auto FIND, Lock HELD = Lock::NONE>
struct Singleton {
    using Object = std::remove_pointer_t<decltype(FIND())>;
    static constexpr Lock LOCK = HELD;

    /// For the odd method that needs another lock.
    template <Lock OTHER>
    using With = Singleton<NAME, FIND, OTHER>;

    static Object& check_call(lua_State* L, int argument_count)
    {
        Object* const object = FIND();
        if (object == nullptr) {
            not_supported_error(L, NAME.text);
        }
        binding_argcheck(L, argument_count);
        return *object;
    }

    static constexpr BoundType type(std::span<const luaL_Reg> methods, std::span<const Constant> constants = {})
    {
        return {.name = NAME.text, .methods = methods, .constants = constants};
    }
};

/// A userdata that holds a `T`: the object itself, or a pointer to it.
template <typename T, Lock HELD = Lock::NONE>
struct Userdata {
    using Object = std::remove_pointer_t<T>;
    static constexpr Lock LOCK = HELD;

    static Object& check_call(lua_State* L, int argument_count)
    {
        binding_argcheck(L, argument_count);
        T& held = check_value<T>(L, 1);
        if constexpr (std::is_pointer_v<T>) {
            if (held == nullptr) {
                luaL_error(L, "Internal error, null pointer");
            }
            return *held;
        } else {
            return held;
        }
    }

    static int construct(lua_State* L)
    {
        new_value<T>(L);
        return 1;
    }

    static constexpr BoundType type(std::span<const luaL_Reg> methods)
    {
        return {.name = TYPE_NAME<T>, .methods = methods, .constructor = construct};
    }
};

namespace detail {

/// How far the reading of a call's arguments has come.
struct Cursor {
    lua_State* L = nullptr;
    const Range* range = nullptr;
    int position = 2;
};

/// Holds one parameter of a call.
template <typename Param>
struct Slot {
    using Value = std::remove_cvref_t<Param>;
    static constexpr bool IS_OUTPUT = std::is_same_v<Param, Value&>;
    static constexpr bool TAKES_RANGE = !IS_OUTPUT && HAS_RANGE<Value>;
    static_assert(std::is_trivially_destructible_v<Value>);

    void read(Cursor& cursor)
    {
        if constexpr (!IS_OUTPUT) {
            value = check<Value>(cursor.L, cursor.position++, TAKES_RANGE ? *cursor.range++ : ANY);
        }
    }

    void push_if_output(lua_State* L) const
    {
        if constexpr (IS_OUTPUT) {
            push(L, value);
        }
    }

    Value value{};
};

template <typename... Params>
struct ParamList {
};

/// The parameters of a function, without the object.
template <typename Object, typename Function>
struct Signature;
template <typename Object, typename Result, typename Class, typename... Params>
struct Signature<Object, Result (Class::*)(Params...)> : ParamList<Params...> {
};
template <typename Object, typename Result, typename Class, typename... Params>
struct Signature<Object, Result (Class::*)(Params...) const> : ParamList<Params...> {
};
template <typename Object, typename Result, typename... Params>
struct Signature<Object, Result (*)(Params...)> : ParamList<Params...> {
};
template <typename Object, typename Result, typename... Params>
struct Signature<Object, Result (*)(Object&, Params...)> : ParamList<Params...> {
};

template <typename Object, typename Limit>
Range range_of(Object& object, Limit limit)
{
    if constexpr (std::is_same_v<Limit, Range>) {
        return limit;
    } else {
        return {0, int64_t{(object.*limit)()} - 1};
    }
}

/// The result is a copy, made while the lock is still held.
template <Lock LOCK, auto FUNCTION, typename Object, typename... Values>
auto call_locked(Object& object, Values&... values)
{
    if constexpr (LOCK == Lock::SCHEDULER || LOCK == Lock::BOTH) {
        constexpr Lock REST = LOCK == Lock::BOTH ? Lock::OWN : Lock::NONE;
        WITH_SEMAPHORE(scheduler_semaphore());
        return call_locked<REST, FUNCTION>(object, values...);
    } else if constexpr (LOCK == Lock::OWN) {
        WITH_SEMAPHORE(object.get_semaphore());
        return call_locked<Lock::NONE, FUNCTION>(object, values...);
    } else if constexpr (std::is_member_function_pointer_v<decltype(FUNCTION)>) {
        return (object.*FUNCTION)(values...);
    } else if constexpr (requires { FUNCTION(object, values...); }) {
        return FUNCTION(object, values...);
    } else {
        return FUNCTION(values...);
    }
}

template <typename Owner, auto FUNCTION, auto... LIMITS>
struct Method {
    template <typename... Params>
    static int run(lua_State* L, ParamList<Params...>)
    {
        return run_with(L, Slot<Params>{}...);
    }

    template <typename... Slots>
    static int run_with(lua_State* L, Slots... slots)
    {
        constexpr int OUTPUT_COUNT = (0 + ... + Slots::IS_OUTPUT);
        static_assert(sizeof...(LIMITS) <= (0U + ... + Slots::TAKES_RANGE), "more limits than numbers");

        auto& object = Owner::check_call(L, 1 + int(sizeof...(Slots)) - OUTPUT_COUNT);
        const Range ranges[] = {range_of(object, LIMITS)..., (void(slots), ANY)..., ANY};
        [[maybe_unused]] Cursor cursor{.L = L, .range = ranges};
        (slots.read(cursor), ...);

        if constexpr (std::is_void_v<decltype(call_locked<Owner::LOCK, FUNCTION>(object, slots.value...))>) {
            call_locked<Owner::LOCK, FUNCTION>(object, slots.value...);
        } else {
            const auto result = call_locked<Owner::LOCK, FUNCTION>(object, slots.value...);
            if constexpr (OUTPUT_COUNT == 0) {
                return push(L, result);
            } else if (!result) {
                return 0;
            }
        }
        (slots.push_if_output(L), ...);
        return OUTPUT_COUNT;
    }
};

} // namespace detail

template <typename Owner, auto FUNCTION, auto... LIMITS>
int method(lua_State* L)
{
    using Params = detail::Signature<typename Owner::Object, std::remove_const_t<decltype(FUNCTION)>>;
    return detail::Method<Owner, FUNCTION, LIMITS...>::run(L, Params{});
}

/// Chooses among overloads by their parameters: `overload<uint8_t>(&Stream::write)`.
template <typename... Params>
struct Overload {
    template <typename Result, typename Class>
    constexpr auto operator()(Result (Class::*function)(Params...)) const
    {
        return function;
    }
    template <typename Result, typename Class>
    constexpr auto operator()(Result (Class::*function)(Params...) const) const
    {
        return function;
    }
};

template <typename... Params>
inline constexpr Overload<Params...> overload;

} // namespace bindings
