#pragma once

#include "sensors/positioning/rangefinder/backend.h"

namespace QX_HAL {
class AnalogSource;
}

/// A sensor whose output is a voltage.
class QX_RangeFinder_analog : public QX_RangeFinder_Backend {
public:
    QX_RangeFinder_analog(State& state, const QX_RangeFinder_Params& params);

    static bool detect(const QX_RangeFinder_Params& params) { return params.pin != QX_RangeFinder_Params::NO_PIN; }

    void update() override;

private:
    /// The values of RNGFNDn_FUNCTION.
    enum class Function : int8_t { LINEAR = 0, INVERTED = 1, HYPERBOLIC = 2 };

    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_UNKNOWN; }

    float distance_cm_at(float voltage_v) const;

    QX_HAL::AnalogSource* _source = nullptr; ///< null when the converter had no channel left
};
