#pragma once

#include "core/math/vector2.h"

#include <cstddef>

// For float vertices, and for integer ones in 1e-7 degrees.

/// True if there are at least three corners and the last vertex repeats the first.
template <typename T>
bool Polygon_complete(const Vector2<T>* vertices, size_t count);

/// True if `point` lies outside the polygon, which may be given with or without its closing vertex.
template <typename T>
bool Polygon_outside(const Vector2<T>& point, const Vector2<T>* vertices, size_t count);
