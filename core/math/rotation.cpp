/*
 * Applies the fixed mounting orientations to vectors, matrices and quaternions. They are held in
 * two forms that must agree: a table of quaternions, and a switch that turns a vector directly.
 * Matrices come from the switch by turning the three axes, and the inverse turn of a vector goes
 * through such a matrix. A new orientation therefore needs an entry in both forms. Values without
 * a fixed rotation are reported as internal errors.
 */
#include "core/math/rotation.h"

#include "core/internal_error/internal_error.h"
#include "core/math/quaternion.h"

namespace {

// A quaternion holds the sine and cosine of half the turn, so 90 degrees needs those of 45, which
// are equal, and 45 degrees needs those of 22.5.
constexpr float COS_45 = 0.70710677f;
constexpr float COS_22 = 0.9238795f; // of 22.5 degrees
constexpr float SIN_22 = 0.38268343f;
// Products for a roll of 90 degrees combined with a yaw of 45 or 135, where each component is a
// factor from the roll times one from the yaw.
constexpr float COS_45_COS_22 = 0.65328151f;
constexpr float COS_45_SIN_22 = 0.27059802f;

// Indexed by the value of Rotation, so the rows must keep the order of the enum. A row left out at
// the end would become the identity without any warning, since that is the default quaternion. A
// quaternion and its negative are the same rotation, so signs may differ from a direct
// calculation: YAW_270 is written as a turn of -90 degrees.
constexpr Quaternion ORIENTATIONS[NUM_ROTATIONS] = {
    {1, 0, 0, 0},                                                   // NONE
    {COS_22, 0, 0, SIN_22},                                         // YAW_45
    {COS_45, 0, 0, COS_45},                                         // YAW_90
    {SIN_22, 0, 0, COS_22},                                         // YAW_135
    {0, 0, 0, 1},                                                   // YAW_180
    {-SIN_22, 0, 0, COS_22},                                        // YAW_225
    {COS_45, 0, 0, -COS_45},                                        // YAW_270
    {COS_22, 0, 0, -SIN_22},                                        // YAW_315
    {0, 1, 0, 0},                                                   // ROLL_180
    {0, COS_22, SIN_22, 0},                                         // ROLL_180_YAW_45
    {0, COS_45, COS_45, 0},                                         // ROLL_180_YAW_90
    {0, SIN_22, COS_22, 0},                                         // ROLL_180_YAW_135
    {0, 0, 1, 0},                                                   // PITCH_180
    {0, -SIN_22, COS_22, 0},                                        // ROLL_180_YAW_225
    {0, -COS_45, COS_45, 0},                                        // ROLL_180_YAW_270
    {0, -COS_22, SIN_22, 0},                                        // ROLL_180_YAW_315
    {COS_45, COS_45, 0, 0},                                         // ROLL_90
    {COS_45_COS_22, COS_45_COS_22, COS_45_SIN_22, COS_45_SIN_22},   // ROLL_90_YAW_45
    {0.5f, 0.5f, 0.5f, 0.5f},                                       // ROLL_90_YAW_90
    {COS_45_SIN_22, COS_45_SIN_22, COS_45_COS_22, COS_45_COS_22},   // ROLL_90_YAW_135
    {COS_45, -COS_45, 0, 0},                                        // ROLL_270
    {COS_45_COS_22, -COS_45_COS_22, -COS_45_SIN_22, COS_45_SIN_22}, // ROLL_270_YAW_45
    {0.5f, -0.5f, -0.5f, 0.5f},                                     // ROLL_270_YAW_90
    {COS_45_SIN_22, -COS_45_SIN_22, -COS_45_COS_22, COS_45_COS_22}, // ROLL_270_YAW_135
    {COS_45, 0, COS_45, 0},                                         // PITCH_90
    {COS_45, 0, -COS_45, 0},                                        // PITCH_270
    {0, -COS_45, COS_45, 0},                                        // PITCH_180_YAW_90
    {0, -COS_45, -COS_45, 0},                                       // PITCH_180_YAW_270
    {-0.5f, -0.5f, -0.5f, 0.5f},                                    // ROLL_90_PITCH_90
    {0, COS_45, 0, -COS_45},                                        // ROLL_180_PITCH_90
    {0.5f, -0.5f, 0.5f, 0.5f},                                      // ROLL_270_PITCH_90
    {0, 0, COS_45, -COS_45},                                        // ROLL_270_YAW_180
    {0, 0, COS_45, COS_45},                                         // ROLL_90_YAW_180
    {0.5f, 0.5f, -0.5f, 0.5f},                                      // ROLL_90_PITCH_270
    {0, -COS_45, 0, -COS_45},                                       // ROLL_180_PITCH_270
    {-0.5f, 0.5f, 0.5f, 0.5f},                                      // ROLL_270_PITCH_270
    {-0.5f, 0.5f, -0.5f, 0.5f},                                     // ROLL_270_YAW_270
    {-0.5f, -0.5f, 0.5f, 0.5f},                                     // ROLL_90_YAW_270
    {0.26774535f, 0.70698798f, 0.012957430f, -0.65445596f},         // ROLL_90_PITCH_68_YAW_293
    {COS_22, 0, -SIN_22, 0},                                        // PITCH_315
    {COS_45_COS_22, COS_45_COS_22, -COS_45_SIN_22, COS_45_SIN_22},  // ROLL_90_PITCH_315
    {0.99813479f, 0, 0.061048541f, 0},                              // PITCH_7
};

// CUSTOM is a valid setting, but its matrix is held elsewhere, so arriving here with it means the
// caller took the wrong path. Another value is simply not an orientation. The two get different
// error codes.
void report_unusable(Rotation rotation)
{
    using Error = QX_InternalError::error_t;
    QX::internalerror().error(rotation == Rotation::CUSTOM ? Error::flow_of_ctrl : Error::bad_rotation, __LINE__);
}

/// Swaps and sign changes in place of a matrix product: this runs for every inertial sample.
template <typename T>
Vector3<T> rotated(const Vector3<T>& v, Rotation rotation)
{
    // Written with double digits and converted to T, so that vectors of doubles do not lose
    // precision to the float constants above.
    constexpr T C = T(0.7071067811865476);
    const auto [x, y, z] = v;

    // clang-format off
    switch (rotation) {
    case Rotation::NONE:                return {x, y, z};
    case Rotation::YAW_45:              return {C * (x - y), C * (x + y), z};
    case Rotation::YAW_90:              return {-y, x, z};
    case Rotation::YAW_135:             return {-C * (x + y), C * (x - y), z};
    case Rotation::YAW_180:             return {-x, -y, z};
    case Rotation::YAW_225:             return {C * (y - x), -C * (x + y), z};
    case Rotation::YAW_270:             return {y, -x, z};
    case Rotation::YAW_315:             return {C * (x + y), C * (y - x), z};
    case Rotation::ROLL_180:            return {x, -y, -z};
    case Rotation::ROLL_180_YAW_45:     return {C * (x + y), C * (x - y), -z};
    case Rotation::ROLL_180_YAW_90:     return {y, x, -z};
    case Rotation::ROLL_180_YAW_135:    return {C * (y - x), C * (x + y), -z};
    case Rotation::PITCH_180:           return {-x, y, -z};
    case Rotation::ROLL_180_YAW_225:    return {-C * (x + y), C * (y - x), -z};
    case Rotation::ROLL_180_YAW_270:    return {-y, -x, -z};
    case Rotation::ROLL_180_YAW_315:    return {C * (x - y), -C * (x + y), -z};
    case Rotation::ROLL_90:             return {x, -z, y};
    case Rotation::ROLL_90_YAW_45:      return {C * (x + z), C * (x - z), y};
    // Roll is applied first, then pitch, then yaw. Here (1, 2, 3) becomes (1, -3, 2) by the roll
    // and (3, 1, 2) by the yaw, which is {z, x, y}.
    case Rotation::ROLL_90_YAW_90:      return {z, x, y};
    case Rotation::ROLL_90_YAW_135:     return {C * (z - x), C * (x + z), y};
    case Rotation::ROLL_270:            return {x, z, -y};
    case Rotation::ROLL_270_YAW_45:     return {C * (x - z), C * (x + z), -y};
    case Rotation::ROLL_270_YAW_90:     return {-z, x, -y};
    case Rotation::ROLL_270_YAW_135:    return {-C * (x + z), C * (x - z), -y};
    case Rotation::PITCH_90:            return {z, y, -x};
    case Rotation::PITCH_270:           return {-z, y, x};
    case Rotation::PITCH_180_YAW_90:    return {-y, -x, -z};
    case Rotation::PITCH_180_YAW_270:   return {y, x, -z};
    case Rotation::ROLL_90_PITCH_90:    return {y, -z, -x};
    case Rotation::ROLL_180_PITCH_90:   return {-z, -y, -x};
    case Rotation::ROLL_270_PITCH_90:   return {-y, z, -x};
    case Rotation::ROLL_270_YAW_180:    return {-x, -z, -y};
    case Rotation::ROLL_90_YAW_180:     return {-x, z, y};
    case Rotation::ROLL_90_PITCH_270:   return {-y, -z, x};
    case Rotation::ROLL_180_PITCH_270:  return {z, -y, x};
    case Rotation::ROLL_270_PITCH_270:  return {y, z, x};
    case Rotation::ROLL_270_YAW_270:    return {z, -x, -y};
    case Rotation::ROLL_90_YAW_270:     return {-z, -x, y};
    // The name leaves out fractions of a degree: 0.932324 is the sine of 68.8 degrees.
    // Coefficients worked out from the whole degrees in the name would not match the table.
    case Rotation::ROLL_90_PITCH_68_YAW_293:
        return {T(0.143039) * x + T(0.368776) * y - T(0.918446) * z,
                -T(0.332133) * x - T(0.856289) * y - T(0.395546) * z,
                -T(0.932324) * x + T(0.361625) * y};
    case Rotation::PITCH_315:           return {C * (x - z), y, C * (x + z)};
    case Rotation::ROLL_90_PITCH_315:   return {C * (x - y), -z, C * (x + y)};
    case Rotation::PITCH_7:             return {T(0.99254614) * x + T(0.12186934) * z, y, T(0.99254614) * z - T(0.12186934) * x};
    // Leaves the switch to share the report below with values outside the enum, which match no
    // case. Both get their vector back unturned.
    case Rotation::CUSTOM:              break;
    }
    // clang-format on

    report_unusable(rotation);
    return v;
}

} // namespace

template <typename T>
void Vector3<T>::rotate(Rotation rotation)
{
    *this = rotated(*this, rotation);
}

// The inverse of a rotation matrix is its transpose, so no second switch is needed. This costs
// three turned axes and a matrix product, against the few operations of rotate.
template <typename T>
void Vector3<T>::rotate_inverse(Rotation rotation)
{
    Matrix3<T> matrix;
    matrix.from_rotation(rotation);
    *this = matrix.mul_transpose(*this);
}

template <typename T>
void Matrix3<T>::from_rotation(Rotation rotation)
{
    // The turned axes are the columns of the matrix, but the constructor takes rows, hence the
    // transpose. For YAW_90 the x axis becomes (0, 1, 0) and the y axis (-1, 0, 0), so the first
    // row ends as (0, -1, 0). An unusable orientation gives the identity here, with one report for
    // each axis.
    const Matrix3 axes = identity();
    *this = Matrix3(rotated(axes.a, rotation), rotated(axes.b, rotation), rotated(axes.c, rotation)).transposed();
}

template <typename T>
void QuaternionT<T>::from_rotation(Rotation rotation)
{
    // Must come before the table is read: CUSTOM is 100, far beyond the last row. The quaternion
    // keeps its old value, unlike the matrix above.
    if (uint8_t(rotation) >= NUM_ROTATIONS) {
        report_unusable(rotation);
        return;
    }
    *this = QuaternionT(ORIENTATIONS[uint8_t(rotation)]);
}

bool rotation_equal(Rotation first, Rotation second)
{
    // The components differ in size and none is zero, so a swapped axis or a changed sign shows in
    // the result. PITCH_180_YAW_90 and ROLL_180_YAW_270 both give (-2, -1, -3) and so count as
    // equal.
    constexpr Vector3f PROBE(1, 2, 3);
    constexpr float TOLERANCE = 0.001f;
    // Equal values are accepted before anything is turned, so comparing CUSTOM with itself raises
    // no error. The tolerance absorbs the rounding of the 45 degree factors.
    return first == second || (rotated(PROBE, first) - rotated(PROBE, second)).length() < TOLERANCE;
}

// These member templates are defined here and not in their headers, so other sources can link to
// them just for the types listed.
template void Vector3f::rotate(Rotation);
template void Vector3d::rotate(Rotation);
template void Vector3f::rotate_inverse(Rotation);
template void Vector3d::rotate_inverse(Rotation);
template void Matrix3f::from_rotation(Rotation);
template void Matrix3d::from_rotation(Rotation);
template void Quaternion::from_rotation(Rotation);
template void QuaternionD::from_rotation(Rotation);
