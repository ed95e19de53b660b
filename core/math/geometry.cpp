/*
 * Finds closest points and crossings for segments, circles and planes, and tells whether a point
 * is outside a polygon. The segment functions mostly reduce a problem to a fraction along the
 * segment, 0 to 1, after catching the parallel or zero-length input that would make the division
 * meaningless. Between vectors, * is the dot product and % the cross product. The two functions
 * that output an intersection write it only when they return true.
 */
#include "core/math/polygon.h"
#include "core/math/vector3.h"

#include <initializer_list>

namespace {

/// For the position along a segment, 0 at its start and 1 at its end. False for NaN.
bool is_on_segment(double fraction)
{
    return fraction >= 0 && fraction <= 1;
}

/// Whether a ray from `point` along x crosses an edge that has one end on each side of it.
template <typename T>
bool ray_crosses_edge(const Vector2<T>& point, const Vector2<T>& start, const Vector2<T>& end)
{
    using Wide = std::conditional_t<std::is_integral_v<T>, int64_t, T>;
    const Wide point_dx = Wide(point.x) - start.x;
    const Wide point_dy = Wide(point.y) - start.y;
    const Wide edge_dx = Wide(end.x) - start.x;
    const Wide edge_dy = Wide(end.y) - start.y;

    // The side of the edge follows from point_dx * edge_dy against edge_dx * point_dy. Taking signs and magnitudes
    // apart keeps the integer products within 64 bits for any vertices.
    const bool left_negative = (point_dx < 0) != (edge_dy < 0);
    const bool right_negative = (edge_dx < 0) != (point_dy < 0);
    if (left_negative != right_negative) {
        // With opposite signs, the negative product is the smaller. For point (1, 1) and the edge
        // from (4, 0) to (4, 2) the products are -6 and 0, so the ray, which runs towards larger
        // x, crosses.
        return edge_dy < 0 ? right_negative : left_negative;
    }
    using Magnitude = std::conditional_t<std::is_integral_v<T>, uint64_t, T>;
    const Magnitude left = Magnitude(std::abs(point_dx)) * Magnitude(std::abs(edge_dy));
    const Magnitude right = Magnitude(std::abs(edge_dx)) * Magnitude(std::abs(point_dy));
    return (edge_dy < 0) == left_negative ? left < right : left > right;
}

} // namespace

template <typename T>
Vector2<T> Vector2<T>::closest_point(const Vector2& point, const Vector2& start, const Vector2& end)
{
    const Vector2 segment = end - start;
    if (segment.length_squared() < FLT_EPSILON) {
        return start;
    }
    // Point (4, 3) against the segment from (0, 0) to (10, 0) gives 40 / 100 = 0.4, hence (4, 0).
    const T fraction = ((point - start) * segment) / segment.length_squared();
    if (fraction <= 0) {
        return start;
    }
    return fraction >= 1 ? end : start + segment * fraction;
}

template <typename T>
bool Vector2<T>::segment_intersection(const Vector2& start1, const Vector2& end1, const Vector2& start2,
                                      const Vector2& end2, Vector2& intersection)
{
    const Vector2 first = end1 - start1;
    const Vector2 second = end2 - start2;
    const Vector2 between = start2 - start1;
    const T skew = first % second;
    // Parallel segments have no single crossing, so even overlapping ones on the same line give
    // false.
    if (::is_zero(skew)) {
        return false;
    }
    // Taking the cross product of start1 + first * s = start2 + second * t with second leaves only
    // s, and with first only t.
    const T along_first = (between % second) / skew;
    const T along_second = (between % first) / skew;
    if (!is_on_segment(along_first) || !is_on_segment(along_second)) {
        return false;
    }
    intersection = start1 + first * along_first;
    return true;
}

template <typename T>
bool Vector2<T>::circle_segment_intersection(const Vector2& start, const Vector2& end, const Vector2& centre, T radius,
                                             Vector2& intersection)
{
    const Vector2d segment(end - start);
    const Vector2d from_centre(start - centre);
    const double a = segment.length_squared();
    const double b = 2 * (segment * from_centre);
    const double c = from_centre.length_squared() - sq(radius);
    const double discriminant = sq(b) - 4 * a * c;
    // a is a divisor below, so a segment of almost no length is refused. The negated comparison
    // also refuses a NaN discriminant.
    if (a < FLT_EPSILON || !(discriminant >= 0)) {
        return false;
    }
    // The larger fraction is tried first, so a segment that passes right through yields the
    // crossing nearer its end. From (-5, 0) to (5, 0), with radius 3 about zero, the fractions are
    // 0.8 and 0.2 and the answer is (3, 0).
    for (const double root : {std::sqrt(discriminant), -std::sqrt(discriminant)}) {
        const double fraction = (root - b) / (2 * a);
        if (is_on_segment(fraction)) {
            intersection = start + Vector2(segment * fraction);
            return true;
        }
    }
    return false;
}

template <typename T>
Vector3<T> Vector3<T>::point_on_line_closest_to_other_point(const Vector3& start, const Vector3& end,
                                                            const Vector3& point)
{
    const Vector3 segment = end - start;
    const T length = segment.length();
    if (::is_zero(length)) {
        return start;
    }
    // The clamp keeps the result between start and end, not just on the endless line through them.
    return start + segment * constrain_value((segment / length) * ((point - start) / length), 0, 1);
}

template <typename T>
void Vector3<T>::segment_to_segment_closest_point(const Vector3& start1, const Vector3& end1, const Vector3& start2,
                                                  const Vector3& end2, Vector3& closest)
{
    const Vector3 u = end1 - start1;
    const Vector3 v = end2 - start2;
    const Vector3 w = start1 - start2;
    const T uu = u * u, uv = u * v, vv = v * v, uw = u * w, vw = v * w;
    const T skew = uu * vv - uv * uv;
    const T along_first = uv * vw - vv * uw; // times skew

    // The fraction of the second segment: opposite the first one's start, its end, or the lines' nearest approach.
    T numerator = uu * vw - uv * uw;
    T denominator = skew;
    // For nearly parallel lines skew is too small to divide by, and a negative along_first puts
    // the nearest approach before start1. Either way start1 is projected onto the second segment.
    if (skew < FLT_EPSILON || along_first < 0) {
        numerator = vw;
        denominator = vv;
    } else if (along_first > skew) {
        // The approach lies past end1, so end1 is projected. For (0, 0, 0) to (10, 0, 0) and (12,
        // -5, 0) to (12, 5, 0), 12000 exceeds 10000, and 50 / 100 gives (12, 0, 0).
        numerator = vw + uv;
        denominator = vv;
    }
    // Caps the fraction at 1, and the sign test below keeps it from going under 0. If the second
    // segment is a single point the numerator is 0, so nothing is divided by zero.
    numerator = std::fmin(numerator, denominator);
    closest = is_positive(numerator) ? start2 + v * (numerator / denominator) : start2;
}

template <typename T>
bool Vector3<T>::segment_plane_intersect(const Vector3& start, const Vector3& end, const Vector3& plane_normal,
                                         const Vector3& plane_point)
{
    const T approach = plane_normal * (end - start);
    const T gap = plane_normal * (plane_point - start);
    // A segment parallel to the plane meets it only by lying in it. Otherwise the normal's length
    // cancels in the ratio, so it need not be 1.
    return ::is_zero(approach) ? ::is_zero(gap) : is_on_segment(gap / approach);
}

template <typename T>
bool Polygon_complete(const Vector2<T>* vertices, size_t count)
{
    // A closed triangle takes four entries. The count is tested first, so an empty array is not
    // read.
    return count > 3 && vertices[count - 1] == vertices[0];
}

template <typename T>
bool Polygon_outside(const Vector2<T>& point, const Vector2<T>* vertices, size_t count)
{
    const size_t corners = Polygon_complete(vertices, count) ? count - 1 : count;
    bool outside = true;
    for (size_t i = 0; i < corners; i++) {
        const Vector2<T>& start = vertices[i];
        const Vector2<T>& end = vertices[(i + 1) % corners];
        // An end level with the point counts as not above it, so a vertex on the ray is treated
        // alike by both its edges, and level edges are skipped, which spares ray_crosses_edge() a
        // zero edge_dy. An odd number of crossings means inside.
        if ((start.y > point.y) != (end.y > point.y) && ray_crosses_edge(point, start, end)) {
            outside = !outside;
        }
    }
    return outside;
}

// The templates' bodies are in this source file, so other files can link only to the types
// instantiated here, below the definitions.
template struct Vector2<float>;
template struct Vector2<double>;
template struct Vector3<float>;
template struct Vector3<double>;
template bool Polygon_complete(const Vector2f*, size_t);
template bool Polygon_complete(const Vector2i*, size_t);
template bool Polygon_outside(const Vector2f&, const Vector2f*, size_t);
template bool Polygon_outside(const Vector2i&, const Vector2i*, size_t);
