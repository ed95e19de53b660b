#pragma once

#include <cstddef>
#include <utility>

namespace QX_HAL {

/// The single owner of an object: moving hands it on, and the last owner deletes it. It spares every driver <memory>.
template <typename T>
class OwnPtr {
public:
    constexpr OwnPtr() = default;
    constexpr OwnPtr(std::nullptr_t) {}
    explicit OwnPtr(T* object) : _object(object) {}
    OwnPtr(OwnPtr&& other) noexcept : _object(other.release()) {}

    template <typename Derived>
    OwnPtr(OwnPtr<Derived>&& other) noexcept : _object(other.release())
    {
    }

    ~OwnPtr() { delete _object; }

    OwnPtr& operator=(OwnPtr&& other) noexcept
    {
        reset(other.release());
        return *this;
    }

    void reset(T* object = nullptr) { delete std::exchange(_object, object); }

    /// Gives the object up without deleting it.
    [[nodiscard]] T* release() { return std::exchange(_object, nullptr); }

    T* get() const { return _object; }
    T* operator->() const { return _object; }
    T& operator*() const { return *_object; }
    explicit operator bool() const { return _object != nullptr; }
    bool operator==(std::nullptr_t) const { return _object == nullptr; }

private:
    T* _object = nullptr;
};

} // namespace QX_HAL
