#include "core/math/geodesic_grid.h"

#include "core/math/matrix3.h"

#include <array>

namespace {

constexpr float G = 1.6180340f; // the golden ratio
constexpr int HALF = 10;
constexpr int QUARTERS = 4;

/// Half of the icosahedron, a triangle's vertices to a matrix. Triangle k + HALF lies opposite triangle k.
constexpr Matrix3f TRIANGLES[HALF] = {
    {{-G, 1, 0}, {-1, 0, -G}, {-G, -1, 0}},  //
    {{-1, 0, -G}, {-G, -1, 0}, {0, -G, -1}}, //
    {{-G, -1, 0}, {0, -G, -1}, {0, -G, 1}},  //
    {{-1, 0, -G}, {0, -G, -1}, {1, 0, -G}},  //
    {{0, -G, -1}, {0, -G, 1}, {G, -1, 0}},   //
    {{0, -G, -1}, {1, 0, -G}, {G, -1, 0}},   //
    {{G, -1, 0}, {1, 0, -G}, {G, 1, 0}},     //
    {{1, 0, -G}, {G, 1, 0}, {0, G, -1}},     //
    {{1, 0, -G}, {0, G, -1}, {-1, 0, -G}},   //
    {{0, G, -1}, {-G, 1, 0}, {-1, 0, -G}},
};

/// For each triangle, the matrix that gives a direction as a weighted sum of the three vertices.
constexpr auto TO_VERTEX_WEIGHTS = [] {
    std::array<Matrix3f, HALF> inverses;
    for (int i = 0; i < HALF; i++) {
        const Matrix3d t(TRIANGLES[i]);
        inverses[i] = (Matrix3d(t.b % t.c, t.c % t.a, t.a % t.b) / t.det()).to_float();
    }
    return inverses;
}();

float smallest(const Vector3f& v)
{
    return std::fmin(v.x, std::fmin(v.y, v.z));
}

struct Placement {
    int triangle = 0;
    Vector3f weights;
};

/// The triangle in which the direction lies deepest, so that rounding cannot leave it between two.
Placement find_triangle(const Vector3f& direction)
{
    Placement best{0, TO_VERTEX_WEIGHTS[0] * direction};
    for (int triangle = 1; triangle < 2 * HALF; triangle++) {
        const Vector3f weights = TO_VERTEX_WEIGHTS[triangle % HALF] * (triangle < HALF ? direction : -direction);
        if (smallest(weights) > smallest(best.weights)) {
            best = {triangle, weights};
        }
    }
    return best;
}

} // namespace

int QX_GeodesicGrid::section(const Vector3f& direction, bool inclusive)
{
    if (direction.is_zero() || !direction.is_finite()) {
        return NO_SECTION;
    }
    const auto [triangle, w] = find_triangle(direction);
    if (!inclusive && !is_positive(smallest(w))) {
        return NO_SECTION;
    }

    // A direction lies in a vertex's corner quarter when that vertex outweighs the other two together.
    const Vector3f excess(w.x - w.y - w.z, w.y - w.z - w.x, w.z - w.x - w.y);
    int quarter = 0;
    for (int vertex = 0; vertex < 3; vertex++) {
        if (!inclusive && is_zero(excess[vertex])) {
            return NO_SECTION;
        }
        if (is_positive(excess[vertex])) {
            quarter = vertex + 1;
        }
    }
    return QUARTERS * triangle + quarter;
}
