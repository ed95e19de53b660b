// The compass intake, and the magnetic field states.

#include "estimation/ekf3/core.h"

#include "estimation/ekf3/models.h"

using namespace ekf3;

// Decides whether the compass may serve the yaw, takes in its samples, and sets up or learns the
// magnetic field states. In select_compass_fusion the sample is recalled at the fusion horizon
// before yaw resets are handled, and fusion comes last so that it works from the attitude after
// any reset. learnMagBiasFromGPS recalls from the same buffer but corrects the body field
// directly, without the covariance.
bool NavEKF3_core::use_compass() const
{
    return involves_compass(_sources.getYawSource()) && has_usable_compass();
}

void NavEKF3_core::readMagData()
{
    if (!gives_up_on_compasses()) {
        read_compass(!_params.affinity.bit(Parameters::Affinity::COMPASS));
    }
}

void NavEKF3_core::checkUpdateEarthField()
{
    // The table is looked up by place, so the position estimate has to be tied to GPS first.
    if (_field.have_table_earth_field && _health.filterStatus.gps_position_in_use) {
        getEarthFieldTable(location_at(_states.position.xy()));
    }
}

void NavEKF3_core::select_compass_fusion(SourceHeading source)
{
    update_compass_timeout();
    if (source != SourceHeading::GPS_COMPASS_FALLBACK) {
        readMagData();
    }
    _mag.magDataToFuse = _buffers.storedMag.recall(_mag.magDataDelayed, horizon_ms());
    if (!_mag.magDataToFuse) {
        return;
    }

    // Handled after the check for a sample, so a change of yaw source stays pending through steps
    // that have no compass data.
    if (_source_change.yaw_source_reset && involves_compass(source)) {
        _source_change.yaw_source_reset = false;
        _field.magYawResetRequest = true;
    }
    controlMagYawReset();
    fuse_compass_sample();
}

Jacobian NavEKF3_core::field_jacobian(unsigned axis) const
{
    return magnetometer_jacobian(_states, axis);
}

bool NavEKF3_core::can_fuse_declination(double innovation_variance, double) const
{
    constexpr double LEAST_HORIZONTAL_GAUSS = 0.01;
    constexpr double LEAST_SCALED_VARIANCE = 1e-6;
    const Vector2d field = _states.earth_magfield.xy();
    // The second test scales the variance by the fourth power of the horizontal field. At 0.2
    // gauss the factor is 0.0016: a variance of 0.001 gives 1.6e-6 and passes, while 0.0005 gives
    // 8e-7 and is refused.
    return field.length() >= LEAST_HORIZONTAL_GAUSS &&
           std::fabs(sq(field.length_squared()) * innovation_variance) > LEAST_SCALED_VARIANCE;
}

void NavEKF3_core::resetMagFieldStates()
{
    _strapdown.prevTnb = _states.quat.inverse().rotation_matrix();
    reset_field_states(to_earth(_mag.magDataDelayed.mag));
    recordMagReset();
}

/// Learns the body field from the GNSS yaw and the table. True once the compass has agreed with them for long enough to
/// stand in for that yaw.
bool NavEKF3_core::learnMagBiasFromGPS()
{
    constexpr double GAIN = 0.005;
    constexpr double AGREEMENT_GAUSS = 0.02;
    constexpr uint8_t AGREEMENTS_NEEDED = 50;

    mag_elements sample;
    if (!_buffers.storedMag.recall(sample, horizon_ms())) {
        return false;
    }
    const yaw_elements& yaw = _gps_yaw.yawAngDataDelayed;
    const Vector3d expected =
        ekf::with_yaw(_states.quat, yaw.yawAng, yaw.order).inverse() * _field.table_earth_field_ga;
    const Vector3d error = expected + _states.body_magfield - sample.mag;
    // Each sample removes a two-hundredth of the error, so an error of 0.04 gauss moves the body
    // field by 0.0002.
    _states.body_magfield -= error * GAIN;

    uint8_t& agreements = _gps_yaw.gps_yaw_fallback_good_counter;
    // One sample beyond the limit starts the count again, so the 50 agreements must be
    // consecutive. The count stops at 50 and cannot overflow.
    if (error.length() > AGREEMENT_GAUSS) {
        agreements = 0;
    } else if (agreements < AGREEMENTS_NEEDED) {
        agreements++;
    }
    if (agreements < AGREEMENTS_NEEDED) {
        return false;
    }
    _mag.lastHealthyMagTime_ms = now_ms();
    return true;
}
