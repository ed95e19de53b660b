#pragma once

#include <cstdint>

/// The quality of a fix, in rising order: "at least a 3D fix" is `status >= GPS_OK_FIX_3D`. The numbers are logged,
/// sent and shown to scripts.
enum GPS_FixStatus : uint32_t {
    NO_GPS = 0, ///< No receiver.
    NO_FIX = 1, ///< A receiver, but no position.
    GPS_OK_FIX_2D = 2,
    GPS_OK_FIX_3D = 3,
    GPS_OK_FIX_3D_DGPS = 4,
    GPS_OK_FIX_3D_RTK_FLOAT = 5,
    GPS_OK_FIX_3D_RTK_FIXED = 6,
};
