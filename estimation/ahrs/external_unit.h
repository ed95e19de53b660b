#pragma once

#include "core/location/location.h"
#include "core/math/quaternion.h"
#include "estimation/ekf_common/nav_filter_status.h"

enum mavlink_channel_t : uint8_t;

/// What the AHRS asks of a unit that estimates attitude and position by itself, which AHRS_EKF_TYPE 11 selects. This
/// base answers for a vehicle that has none.
class QX_AHRS_ExternalUnit {
public:
    virtual ~QX_AHRS_ExternalUnit() = default;

    /// At every AHRS step, whether or not the unit is selected.
    virtual void update() {}

    virtual bool healthy() const { return false; }
    virtual bool initialised() const { return false; }
    virtual bool pre_arm_check(char* /*failure*/, uint8_t /*failure_size*/) const { return false; }
    virtual void get_filter_status(nav_filter_status&) const {}
    virtual void send_status_report(mavlink_channel_t) const {}

    /// In the unit's own axes, untrimmed.
    virtual bool get_quaternion(Quaternion& /*attitude*/) const { return false; }
    virtual Vector3f get_gyro() const { return {}; }
    virtual Vector3f get_accel() const { return {}; }

    virtual bool get_origin(Location&) const { return false; }
    virtual bool get_location(Location&) const { return false; }
    virtual bool get_velocity_NED(Vector3f& /*velocity_ms*/) const { return false; }
    virtual bool get_speed_down(float& /*down_ms*/) const { return false; }
    virtual Vector2f get_groundspeed_vector() const { return {}; }
};
