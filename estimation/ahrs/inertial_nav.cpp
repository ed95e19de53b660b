/*
 * Turns the AHRS answers from metres, with down positive, into centimetres with up positive,
 * asking for each separately so that one failure leaves the others fresh.
 */
#include "estimation/ahrs/inertial_nav.h"

#include "estimation/ahrs/ahrs_navekf.h"

void QX_InertialNav_NavEKF::update(bool high_vibration)
{
    constexpr float CM_PER_M = 100;

    if (Vector2f north_east_m; _ahrs.get_relative_position_NE_origin(north_east_m)) {
        _relpos_neu_cm.set_xy(north_east_m * CM_PER_M);
    }
    if (float down_m = 0; _ahrs.get_relative_position_D_origin(down_m)) {
        _relpos_neu_cm.z = -down_m * CM_PER_M;
    }
    if (Vector3f velocity_ms; _ahrs.get_velocity_NED(velocity_ms)) {
        // Replaced while still positive down, since the line below flips the sign: 0.5 m/s down
        // becomes -50.
        if (float down_ms = 0; high_vibration && _ahrs.get_vert_pos_rate(down_ms)) {
            velocity_ms.z = down_ms;
        }
        _velocity_neu_cm = Vector3f(velocity_ms.xy(), -velocity_ms.z) * CM_PER_M;
    }
}

nav_filter_status QX_InertialNav_NavEKF::get_filter_status() const
{
    nav_filter_status status;
    _ahrs.get_filter_status(status);
    return status;
}
