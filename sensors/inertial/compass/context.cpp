/*
 * Answers the compass's questions about the rest of the vehicle afresh on each call, mostly
 * through singletons. A missing source gives an empty optional, but the two attitude getters
 * return zero angles or the identity matrix, which a caller can't tell from a level vehicle facing
 * north.
 */
#include "sensors/inertial/compass/context.h"

#include "estimation/ahrs/ahrs.h"
#include "sensors/positioning/battery/battery.h"
#include "sensors/positioning/external_ahrs/external_ahrs.h"
#include "sensors/positioning/gnss/gnss.h"
#include "vehicle/servo/servo.h"

void CompassContext::announce(Compass& compass)
{
    if (QX_AHRS* ahrs = QX_AHRS::get_singleton()) {
        ahrs->set_compass(&compass);
        // Must follow set_compass, since the AHRS passes the board's orientation to the compass it
        // has been given.
        ahrs->update_orientation();
    }
}

std::optional<Location> CompassContext::position() const
{
    const QX_AHRS* ahrs = QX_AHRS::get_singleton();
    Location location;
    return ahrs != nullptr && ahrs->get_position(location) ? std::optional(location) : std::nullopt;
}

Vector3f CompassContext::attitude_rad() const
{
    const QX_AHRS* ahrs = QX_AHRS::get_singleton();
    return ahrs != nullptr ? Vector3f(ahrs->roll, ahrs->pitch, ahrs->yaw) : Vector3f();
}

Matrix3f CompassContext::dcm_attitude() const
{
    const QX_AHRS* ahrs = QX_AHRS::get_singleton();
    return ahrs != nullptr ? ahrs->get_DCM_rotation_body_to_ned() : Matrix3f::identity();
}

std::optional<Location> CompassContext::gnss_position(GPS_FixStatus least) const
{
    const QX_GPS* gps = QX_GPS::get_singleton();
    // The comparison relies on fix types being numbered from worst to best.
    return gps != nullptr && gps->status() >= least ? std::optional(gps->location()) : std::nullopt;
}

std::optional<float> CompassContext::battery_current_a() const
{
    const QX_BattMonitor* battery = QX_BattMonitor::get_singleton();
    float amps = 0.0f;
    return battery != nullptr && battery->current_amps(amps) ? std::optional(amps) : std::nullopt;
}

std::optional<uint8_t> CompassContext::motor_channel(uint8_t motor) const
{
    // Motor 0 gives k_motor1 and motor 3 the function numbered three higher, which holds only
    // within a consecutively numbered run.
    const auto function = static_cast<SRV_Channel::Aux_servo_function_t>(SRV_Channel::k_motor1 + motor);
    uint8_t channel = 0;
    return SRV_Channels::find_channel(function, channel) ? std::optional(channel) : std::nullopt;
}

std::optional<uint8_t> CompassContext::external_ahrs_port() const
{
    const QX_ExternalAHRS* unit = QX_ExternalAHRS::get_singleton();
    // Negative means no port; tested before narrowing, because -1 would become 255.
    return unit != nullptr && unit->get_port() >= 0 ? std::optional<uint8_t>(unit->get_port()) : std::nullopt;
}
