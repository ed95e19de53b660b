#pragma once

// The layout of the fence's storage area: a format mark, records back to back, and an end byte. Each record starts
// with its type:
//
//     circle        type, centre, radius in metres (a float, or a uint32 for the _INT types)
//     return point  type, point
//     polygon       type, vertex count, vertices

#include "control/fence/polyfence.h"

namespace fence_records {

using Type = JQ_PolyFenceType;
using enum JQ_PolyFenceType;

inline constexpr const StorageAccess& STORAGE = JQ_PolyFence_loader::STORAGE;

inline constexpr uint32_t FORMAT_MARK = 235;
inline constexpr size_t FIRST_RECORD = sizeof(FORMAT_MARK);

inline constexpr size_t POINT_SIZE = JQ_PolyFence_loader::POINT_SIZE;
inline constexpr size_t TYPE_SIZE = 1;
inline constexpr size_t RETURN_POINT_SIZE = TYPE_SIZE + POINT_SIZE;
inline constexpr size_t CIRCLE_SIZE = TYPE_SIZE + POINT_SIZE + sizeof(float);
inline constexpr size_t POLYGON_HEADER_SIZE = TYPE_SIZE + 1;

inline constexpr uint8_t MIN_VERTICES = 3;

/// The legacy protocol, and the older storage format, count the return point and a closing copy of the first vertex.
inline constexpr int LEGACY_EXTRA_POINTS = 2;
inline constexpr int MIN_LEGACY_TOTAL = MIN_VERTICES + LEGACY_EXTRA_POINTS;

constexpr bool is_known(Type type)
{
    return type >= CIRCLE_INCLUSION && type <= END_OF_STORAGE;
}

constexpr bool is_polygon(Type type)
{
    return type == POLYGON_INCLUSION || type == POLYGON_EXCLUSION;
}

constexpr bool has_integer_radius(Type type)
{
    return type == CIRCLE_INCLUSION_INT || type == CIRCLE_EXCLUSION_INT;
}

constexpr bool is_inclusion(Type type)
{
    return type == POLYGON_INCLUSION || type == CIRCLE_INCLUSION || type == CIRCLE_INCLUSION_INT;
}

/// Also where a polygon of `vertex` vertices ends.
constexpr size_t vertex_offset(size_t record, size_t vertex)
{
    return record + POLYGON_HEADER_SIZE + vertex * POINT_SIZE;
}

inline bool is_valid_radius(float radius_m)
{
    return is_positive(radius_m) && std::isfinite(radius_m);
}

inline Vector2i read_point(size_t offset)
{
    return {int32_t(STORAGE.read_uint32(offset)), int32_t(STORAGE.read_uint32(offset + sizeof(int32_t)))};
}

inline float read_radius_m(size_t record, Type type)
{
    const size_t offset = record + TYPE_SIZE + POINT_SIZE;
    return has_integer_radius(type) ? float(STORAGE.read_uint32(offset)) : STORAGE.read_float(offset);
}

} // namespace fence_records
