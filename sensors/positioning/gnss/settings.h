#pragma once

#include <array>
#include <cstdint>

#include "core/math/vector3.h"
#include "core/param/param.h"

/// Where the base antenna of a receiver that measures yaw sits.
class MovingBase {
public:
    QX_HAS_PARAMS(MovingBase);

    enum class Type : int8_t {
        OTHER_RECEIVER = 0, ///< At the other receiver's antenna position.
        CUSTOM_OFFSET = 1,  ///< At `offset_m` from this receiver's antenna.
    };

    MovingBase() { QX_Param::setup_object_defaults(this, var_info); }

    QX_ParamInt8 type;
    QX_ParamVector3f offset_m; ///< Body frame.
};

/// The GPS_ parameters, which the front end owns and its drivers read.
struct GPS_Settings {
    static constexpr uint8_t MAX_RECEIVERS = 2;

    static constexpr int8_t KEEP_NAV_FILTER = -1;
    static constexpr int8_t KEEP_MIN_ELEVATION = -100;
    static constexpr int8_t INJECT_TO_ALL = 127;

    enum class AutoSwitch : int8_t {
        USE_PRIMARY = 0,
        USE_BEST = 1,
        BLEND = 2,
        USE_SECOND = 3, ///< Retired: start-up turns it into GPS_PRIMARY 1.
        USE_PRIMARY_IF_3D_FIX = 4,
    };

    enum class SbasMode : int8_t { OFF = 0, ON = 1, KEEP = 2 };
    enum class SaveConfig : int8_t { NEVER = 0, ALWAYS = 1, WHEN_CHANGED = 2 };

    /// Bit numbers of GPS_BLEND_MASK.
    enum class BlendInput : uint8_t { HORIZONTAL_ACCURACY = 0, VERTICAL_ACCURACY = 1, SPEED_ACCURACY = 2 };

    /// Bit numbers of GPS_DRV_OPTIONS.
    enum class DriverOption : uint8_t {
        UBLOX_DIRECT_LINK = 0, ///< Base and rover exchange corrections over their second ports.
        SBF_YAW = 1,
        UBLOX_115200 = 2,
    };

    struct Receiver {
        QX_ParamInt8 type;
        QX_ParamInt8 gnss_mode; ///< A bit for each constellation; 0 keeps the receiver's choice.
        QX_ParamInt16 rate_ms;
        QX_ParamVector3f antenna_offset_m; ///< Body frame.
        QX_ParamInt16 delay_ms;            ///< Above 0, replaces the driver's lag.
        QX_ParamInt8 com_port;             ///< The receiver's own number for the port that we are on.
        MovingBase moving_base;
    };

    bool has(DriverOption option) const { return driver_options.bit(option); }

    std::array<Receiver, MAX_RECEIVERS> receivers;
    QX_ParamInt8 nav_filter;
    QX_ParamInt8 auto_switch;
    QX_ParamInt8 min_dgps;
    QX_ParamInt8 sbas_mode;
    QX_ParamInt8 min_elevation_deg;
    QX_ParamInt8 inject_to;
    QX_ParamInt16 sbp_log_mask;
    QX_ParamInt8 raw_data;
    QX_ParamInt8 save_config;
    QX_ParamInt8 auto_config;
    QX_ParamInt8 blend_mask;
    QX_ParamFloat blend_time_constant_s;
    QX_ParamInt16 driver_options;
    QX_ParamInt8 primary;
};
