#pragma once

#include "estimation/ekf_common/shared.h"

namespace ekf2 {

/// The EK2_ parameters.
struct Parameters : ekf::CommonParameters {
    /// What is taken from GNSS.
    enum class GpsType : int8_t { VELOCITY_3D = 0, VELOCITY_2D = 1, POSITION_ONLY = 2, NONE = 3 };

    /// Where the height comes from, unless external navigation gives the position.
    enum class AltSource : int8_t { BARO = 0, RANGEFINDER = 1, GPS = 2, BEACON = 3 };

    bool gps_type_is(GpsType type) const { return gps_type.as<GpsType>() == type; }
    bool uses_gps() const { return !gps_type_is(GpsType::NONE); }
    bool uses_gps_velocity() const { return gps_type.as<GpsType>() < GpsType::POSITION_ONLY; }
    bool alt_source_is(AltSource source) const { return alt_source.as<AltSource>() == source; }

    QX_ParamInt8 gps_type;
    QX_ParamInt8 alt_source;
    QX_ParamFloat gyro_scale_noise; ///< 1/s
};

/// The interval at which a lane predicts and fuses, whatever the IMU's rate. It is rounded as the IMU's interval is, so
/// that whole numbers of samples add up to it.
inline constexpr uint32_t TARGET_STEP_MS = 10;
inline constexpr double TARGET_STEP_S = 0.01f;

struct Shared : ekf::SharedState {
    Parameters params;
};

} // namespace ekf2
