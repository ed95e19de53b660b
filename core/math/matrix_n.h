#pragma once

#include <cstdint>
#include <memory>

// Square matrices of float or double as flat row-major arrays, for the calibration fits.

/// The product in a newly allocated array; null if there is no memory.
template <typename T>
std::unique_ptr<T[]> matrix_multiply(const T* a, const T* b, uint16_t n);

/// False if the matrix is singular; `inverse` then holds nothing of use, and is untouched for sizes 3 and 4. The two
/// may be the same array. Other sizes allocate, so they are not for the control loop.
template <typename T>
bool mat_inverse(const T* matrix, T* inverse, uint16_t n);
