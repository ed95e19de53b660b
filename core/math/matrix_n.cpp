/*
 * Multiplies and inverts square matrices stored row after row. Inversion is chosen by size: 3 and
 * 4 use cofactors on the stack, while other sizes run elimination on a heap copy and then back
 * substitution, which reads the triangle that elimination leaves. Nothing is kept between calls;
 * failure comes back as a null pointer or false.
 */
#include "core/math/matrix_n.h"

#include "core/math/matrix3.h"

#include <algorithm>
#include <array>
#include <new>

namespace {

template <typename T>
std::unique_ptr<T[]> allocate_square(size_t n)
{
    // The trailing parentheses zero the elements, which matrix_multiply needs because it adds into
    // them. With nothrow a shortage of memory gives null, so callers test the pointer.
    return std::unique_ptr<T[]>(new (std::nothrow) T[n * n]());
}

/// The signed determinant of what is left of a matrix of size 3 or 4 without one row and one column.
template <size_t N, typename T>
T cofactor(const T* matrix, size_t row, size_t column)
{
    // For size 3 the loops fill just the upper left 2 by 2 block; the last row and column of the
    // identity then make the 3 by 3 determinant equal to that of the block.
    Matrix3<T> minor = Matrix3<T>::identity();
    for (size_t i = 0; i < N - 1; i++) {
        for (size_t j = 0; j < N - 1; j++) {
            minor[i][j] = matrix[(i < row ? i : i + 1) * N + (j < column ? j : j + 1)];
        }
    }
    return (row + column) % 2 == 0 ? minor.det() : -minor.det();
}

template <size_t N, typename T>
bool invert_by_cofactors(const T* matrix, T* inverse)
{
    std::array<T, N * N> adjugate{};
    for (size_t i = 0; i < adjugate.size(); i++) {
        // The swapped indices transpose the cofactors: for size 3, i = 1 is row 0, column 1 of the
        // adjugate and takes the cofactor of row 1, column 0.
        adjugate[i] = cofactor<N>(matrix, i % N, i / N);
    }
    T determinant = 0;
    for (size_t column = 0; column < N; column++) {
        determinant += matrix[column] * adjugate[column * N];
    }
    if (std::fabs(determinant) < FLT_EPSILON || !std::isfinite(determinant)) {
        return false;
    }
    const T scale = 1 / determinant;
    // The first write to `inverse` comes after the last read of `matrix`, so the two can share
    // storage.
    std::transform(adjugate.begin(), adjugate.end(), inverse, [scale](T element) { return element * scale; });
    return true;
}

template <typename T>
void subtract_row(T* matrix, size_t n, size_t row, size_t source_row, T factor)
{
    for (size_t column = 0; column < n; column++) {
        matrix[row * n + column] -= factor * matrix[source_row * n + column];
    }
}

/// Reduces `work` to its upper triangular factor with partial pivoting, doing the same to the rows of `companion`.
template <typename T>
void eliminate_forward(T* work, T* companion, size_t n)
{
    for (size_t column = 0; column < n; column++) {
        size_t pivot = column;
        for (size_t row = column + 1; row < n; row++) {
            if (std::fabs(work[row * n + column]) > std::fabs(work[pivot * n + column])) {
                pivot = row;
            }
        }
        for (size_t i = 0; i < n; i++) {
            std::swap(work[column * n + i], work[pivot * n + i]);
            std::swap(companion[column * n + i], companion[pivot * n + i]);
        }
        for (size_t row = column + 1; row < n; row++) {
            // Pivoting keeps the factor between -1 and 1, which limits the growth of rounding
            // errors. If the column is zero from the diagonal down, 0 / 0 gives a NaN that spreads
            // through the companion row.
            const T factor = work[row * n + column] / work[column * n + column];
            subtract_row(work, n, row, column, factor);
            subtract_row(companion, n, row, column, factor);
        }
    }
}

template <typename T>
void substitute_back(const T* upper, T* companion, size_t n)
{
    // Goes from the bottom up because a row needs the finished rows below it. Testing before the
    // decrement lets the unsigned index stop after row 0.
    for (size_t row = n; row-- > 0;) {
        for (size_t solved = row + 1; solved < n; solved++) {
            subtract_row(companion, n, row, solved, upper[row * n + solved]);
        }
        for (size_t column = 0; column < n; column++) {
            companion[row * n + column] /= upper[row * n + row];
        }
    }
}

/// A zero pivot shows as an infinity or NaN in the result.
template <typename T>
bool invert_by_lu(const T* matrix, T* inverse, size_t n)
{
    const auto work = allocate_square<T>(n);
    if (!work) {
        return false;
    }
    for (size_t i = 0; i < n * n; i++) {
        // Each element is copied before the same place in `inverse` is overwritten, so this order
        // must stay for in-place inversion.
        work[i] = matrix[i];
        inverse[i] = i / n == i % n ? 1 : 0;
    }
    eliminate_forward(work.get(), inverse, n);
    substitute_back(work.get(), inverse, n);
    return std::all_of(inverse, inverse + n * n, [](T element) { return std::isfinite(element); });
}

} // namespace

template <typename T>
std::unique_ptr<T[]> matrix_multiply(const T* a, const T* b, uint16_t n)
{
    auto product = allocate_square<T>(n);
    for (size_t row = 0; product && row < n; row++) {
        for (size_t column = 0; column < n; column++) {
            for (size_t k = 0; k < n; k++) {
                product[row * n + column] += a[row * n + k] * b[k * n + column];
            }
        }
    }
    return product;
}

template <typename T>
bool mat_inverse(const T* matrix, T* inverse, uint16_t n)
{
    switch (n) {
    case 3:
        return invert_by_cofactors<3>(matrix, inverse);
    case 4:
        return invert_by_cofactors<4>(matrix, inverse);
    default:
        return invert_by_lu(matrix, inverse, n);
    }
}

template std::unique_ptr<float[]> matrix_multiply(const float*, const float*, uint16_t);
template std::unique_ptr<double[]> matrix_multiply(const double*, const double*, uint16_t);
template bool mat_inverse(const float*, float*, uint16_t);
template bool mat_inverse(const double*, double*, uint16_t);
