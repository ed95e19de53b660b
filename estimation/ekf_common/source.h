#pragma once

#include "core/param/param.h"

#include <array>

/// Which sensor the filter uses for each part of its solution. There are three sets of choices, so that a switch or a
/// script can move a running filter between, say, GNSS and external navigation. Main thread, or under the AHRS's lock.
class QX_NavEKF_Source {
public:
    QX_HAS_PARAMS(QX_NavEKF_Source);

    enum class SourceXY : int8_t { NONE = 0, GPS = 3, BEACON = 4, OPTFLOW = 5, EXTNAV = 6, WHEEL_ENCODER = 7 };
    enum class SourceZ : int8_t { NONE = 0, BARO = 1, RANGEFINDER = 2, GPS = 3, BEACON = 4, EXTNAV = 6 };
    enum class SourceHeading : int8_t {
        NONE = 0,
        COMPASS = 1,
        GPS = 2,
        GPS_COMPASS_FALLBACK = 3,
        EXTNAV = 6,
        GSF = 8, ///< the Gaussian-sum yaw estimator
    };

    static constexpr uint8_t SET_COUNT = 3;

    QX_NavEKF_Source() { QX_Param::setup_object_defaults(this, var_info); }

    /// Ignores a set that does not exist. Every start begins with set 0.
    void setPosVelYawSourceSet(uint8_t set);
    uint8_t activeSourceSet() const { return _active_set; }

    SourceXY posXYSource() const { return active().posxy.as<SourceXY>(); }
    SourceXY velXYSource() const { return active().velxy.as<SourceXY>(); }
    SourceZ posZSource() const { return active().posz.as<SourceZ>(); }
    SourceZ velZSource() const { return active().velz.as<SourceZ>(); }

    /// NONE in place of COMPASS while no compass is enabled.
    SourceHeading getYawSource() const;

    /// These three also count the inactive sets when the options say to fuse all velocities.
    bool useVelXYSource(SourceXY source) const;
    bool useVelZSource(SourceZ source) const;
    bool haveVelZSource() const;

    /// Whether the active set needs GNSS.
    bool usingGPS() const;

    /// Whether any set uses the sensor, so that the filter needs a buffer for it.
    bool ext_nav_enabled() const;
    bool wheel_encoder_enabled() const;
    bool gps_yaw_enabled() const;

    /// Keeps external navigation on the vehicle's position while it is not in use, so that switching to it makes no
    /// jump.
    void align_inactive_sources() const;

    /// False, with the reason in `failure`, when a set has an invalid choice or needs a sensor that is not there.
    /// Without `requires_position` only the yaw choices count.
    bool pre_arm_check(bool requires_position, char* failure, uint8_t failure_size) const;

    /// Whether the choices have ever been stored; until then they are derived from the parameters they replaced.
    bool configured_in_storage();
    void mark_configured_in_storage();

private:
    struct SourceSet {
        QX_ParamInt8 posxy;
        QX_ParamInt8 velxy;
        QX_ParamInt8 posz;
        QX_ParamInt8 velz;
        QX_ParamInt8 yaw;
    };
    using Choice = QX_ParamInt8 SourceSet::*;

    static constexpr unsigned OPTION_FUSE_ALL_VELOCITIES = 0;

    const SourceSet& active() const { return _sets[_active_set]; }

    template <typename Source>
    bool any_set_has(Choice choice, Source source) const;

    std::array<SourceSet, SET_COUNT> _sets{};
    QX_ParamInt16 _options;
    uint8_t _active_set = 0;
    bool _configured_in_storage = false;
};
