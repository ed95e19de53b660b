// The choice of the height source.

#include "estimation/ekf3/core.h"

using namespace ekf3;

void NavEKF3_core::selectHeightForFusion()
{
    constexpr uint32_t ALIASING_GRACE_MS = 1000;

    recall_range();
    readBaroData();
    _height.baroDataToFuse = _buffers.storedBaro.recall(_height.baroDataDelayed, horizon_ms());
    prefer_height_source(_sources.posZSource(), true);
    // Tested after the preferred source is applied, so a lost source gives way to the barometer
    // within the same step.
    if (height_source_is_lost(_height.activeHgtSource)) {
        _height.activeHgtSource = SourceZ::BARO;
    }
    follow_idle_height_sources();

    const SourceZ active = _height.activeHgtSource;
    _pos_vel.fuseHgtData = observe_height();
    if (_pos_vel.fuseHgtData) {
        _pos_vel.velPosObs[POS_D] = -_height.hgtMea;
        // The change is recorded only once the new source has a measurement. Until then the reset
        // stays pending, and the states jump to a real height.
        if (active != _source_change.prevHgtSource) {
            _source_change.prevHgtSource = active;
            ResetPositionD(-_height.hgtMea);
        }
    }

    // Aliasing counts as a timeout only within a second of the last good IMU data; after that,
    // only a real timeout does.
    _height.hgtTimeout =
        height_has_timed_out() || (_pos_vel.badIMUdata && age_ms(_aliasing.goodIMUdata_ms) < ALIASING_GRACE_MS);
}

/// Sets hgtMea and posDownObsNoise if the active source has a measurement for this step.
bool NavEKF3_core::observe_height()
{
    if (_height.activeHgtSource != SourceZ::EXTNAV || !_ext_nav.extNavDataToFuse) {
        return observe_onboard_height();
    }
    observe_ext_nav_height();
    return true;
}

void NavEKF3_core::observe_ext_nav_height()
{
    _height.hgtMea = -_ext_nav.extNavDataDelayed.pos.z;
    // Variance stays between 0.01 and 100 m², whatever error is reported.
    _height.posDownObsNoise = sq(constrain_value(_ext_nav.extNavDataDelayed.posErr, 0.1, 10.0));
}
