#pragma once

#include <cstddef>
#include <cstdint>

/// A small index that carries, as `Tag`, what it indexes, so that two kinds cannot be mixed up.
template <typename Tag>
class typesafe_index {
public:
    constexpr typesafe_index() = default;
    constexpr explicit typesafe_index(uint8_t value) : _value(value) {}

    constexpr uint8_t get_int() const { return _value; }

    constexpr bool operator==(const typesafe_index&) const = default;
    constexpr bool operator<(size_t count) const { return _value < count; }
    constexpr typesafe_index& operator++()
    {
        _value++;
        return *this;
    }

private:
    uint8_t _value = 0;
};

/// An array that accepts only one kind of typesafe_index.
template <typename T, size_t SIZE, typename Index>
struct RestrictIDTypeArray {
    constexpr T& operator[](Index index) { return elements[index.get_int()]; }
    constexpr const T& operator[](Index index) const { return elements[index.get_int()]; }

    static constexpr size_t size() { return SIZE; }
    constexpr T* begin() { return elements; }
    constexpr T* end() { return elements + SIZE; }
    constexpr const T* begin() const { return elements; }
    constexpr const T* end() const { return elements + SIZE; }

    T elements[SIZE]{}; ///< public so that parameter tables can locate its members
};
