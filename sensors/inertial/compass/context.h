#pragma once

#include "core/location/location.h"
#include "core/math/matrix3.h"
#include "sensors/positioning/gnss/fix_status.h"

#include <cstdint>
#include <optional>

class Compass;

/// What the compass needs of the rest of the vehicle. It asks on the main thread only, and passes the answers on to its
/// own threads, so that none of them ever waits for an estimator. A bench may override the answers.
class CompassContext {
public:
    /// Introduces the compass to the AHRS, which answers with the board's orientation.
    virtual void announce(Compass& compass);

    /// The AHRS's position.
    virtual std::optional<Location> position() const;

    /// The AHRS's roll, pitch and yaw, radians.
    virtual Vector3f attitude_rad() const;

    /// Body to earth, from the direction-cosine estimator, which does not use a compass that is being calibrated.
    virtual Matrix3f dcm_attitude() const;

    /// The primary receiver's position, if its fix is at least this good.
    virtual std::optional<Location> gnss_position(GPS_FixStatus least) const;

    /// Of the first battery, amperes.
    virtual std::optional<float> battery_current_a() const;

    /// The output that drives a motor, counted from 0.
    virtual std::optional<uint8_t> motor_channel(uint8_t motor) const;

    /// The serial port of the external AHRS.
    virtual std::optional<uint8_t> external_ahrs_port() const;
};
