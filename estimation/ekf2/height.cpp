// The choice of the height source. On this vehicle the barometer is the depth sensor.

#include "estimation/ekf2/core.h"

using namespace ekf2;

namespace {

/// By the value of EK2_ALT_SOURCE.
constexpr SourceZ HEIGHT_SOURCES[] = {SourceZ::BARO, SourceZ::RANGEFINDER, SourceZ::GPS, SourceZ::BEACON};

} // namespace

void NavEKF2_core::selectHeightForFusion()
{
    constexpr double SAMPLE_INTERVAL_S = 0.1;
    constexpr double TAKEOFF_FILTER_S = 0.5;

    recall_range();
    read_barometer();
    _height.baroDataToFuse = _buffers.storedBaro.recall(_height.baroDataDelayed, horizon_ms());
    choose_height_source();
    follow_idle_height_sources();
    if (_height.baroDataToFuse && !_dal.get_takeoff_expected()) {
        takeoff_height_m += (_height.baroDataDelayed.hgt - takeoff_height_m) * SAMPLE_INTERVAL_S /
                            (SAMPLE_INTERVAL_S + TAKEOFF_FILTER_S);
    }

    _pos_vel.fuseHgtData = observe_height();
    if (_pos_vel.fuseHgtData) {
        _pos_vel.velPosObs[POS_D] = -_height.hgtMea;
        if (_height.activeHgtSource == SourceZ::BARO && _flight.motorsArmed && lifts_off_vertically()) {
            _height.hgtMea = std::fmax(_height.hgtMea, takeoff_height_m);
        }
    }
    _height.hgtTimeout = height_has_timed_out();
}

/// A vehicle that is lifting off cannot be sinking, whatever its downwash makes the barometer say.
void NavEKF2_core::read_barometer()
{
    readBaroData(lifts_off_vertically() ? takeoff_height_m : -HUGE_VAL);
}

/// An external navigation system that gives the position gives the height too.
void NavEKF2_core::choose_height_source()
{
    constexpr uint32_t EXT_NAV_LOST_MS = 2000;

    SourceZ& active = _height.activeHgtSource;
    if (_pos_vel.extNavUsedForPos) {
        active = SourceZ::EXTNAV;
    } else if (const auto configured = uint8_t(_params.alt_source.get()); configured < std::size(HEIGHT_SOURCES)) {
        prefer_height_source(HEIGHT_SOURCES[configured], false);
    }
    if (active == SourceZ::EXTNAV ? age_ms(_ext_nav.extNavMeasTime_ms) > EXT_NAV_LOST_MS
                                  : height_source_is_lost(active)) {
        active = SourceZ::BARO;
    }
}

/// Sets hgtMea and posDownObsNoise if the active source has a measurement. Returns whether that is to be fused.
bool NavEKF2_core::observe_height()
{
    constexpr double LEAST_ERROR_M = 0.01;
    if (_height.activeHgtSource != SourceZ::EXTNAV || !_ext_nav.extNavDataToFuse) {
        return observe_onboard_height();
    }
    observe_ext_nav_height(LEAST_ERROR_M);
    return _pos_vel.fusePosData && _pos_vel.extNavUsedForPos;
}

void NavEKF2_core::observe_ext_nav_height(double least_error_m)
{
    _height.hgtMea = -_ext_nav.extNavDataDelayed.pos.z;
    _height.posDownObsNoise = sq(constrain_value(_ext_nav.extNavDataDelayed.posErr, least_error_m, 10.0));
}

void NavEKF2_core::ResetHeight()
{
    reset_height(_params.gps_type_is(Parameters::GpsType::VELOCITY_3D), true);
}
