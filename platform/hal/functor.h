#pragma once

#include <cstddef>

/// A method bound to its object: two words, no allocation, usable in constant tables.
///
///     hal.scheduler->register_io_process(Functor<void>::bind<&Logger::io_timer>(this));
template <typename RetType, typename... Args>
class Functor {
public:
    constexpr Functor() = default;
    constexpr Functor(std::nullptr_t) {}

    template <auto Method, typename T>
    static constexpr Functor bind(T* object)
    {
        return Functor(const_cast<void*>(static_cast<const void*>(object)), method_wrapper<T, Method>);
    }

    /// Binds a free or static function.
    template <auto Function>
    static constexpr Functor bind()
    {
        return Functor(nullptr, function_wrapper<Function>);
    }

    /// Must not be called on an empty functor.
    RetType operator()(Args... args) const { return _function(_object, static_cast<Args&&>(args)...); }

    constexpr explicit operator bool() const { return _function != nullptr; }
    constexpr bool operator==(const Functor&) const = default;

private:
    using Wrapper = RetType (*)(void*, Args...);

    constexpr Functor(void* object, Wrapper function) : _object(object), _function(function) {}

    template <typename T, auto Method>
    static RetType method_wrapper(void* object, Args... args)
    {
        return static_cast<RetType>((static_cast<T*>(object)->*Method)(static_cast<Args&&>(args)...));
    }

    template <auto Function>
    static RetType function_wrapper(void* /*object*/, Args... args)
    {
        return static_cast<RetType>(Function(static_cast<Args&&>(args)...));
    }

    void* _object = nullptr;
    Wrapper _function = nullptr;
};
