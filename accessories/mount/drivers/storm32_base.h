#pragma once

#include "accessories/mount/backend.h"
#include "platform/hal/system.h"

/// What both ways of reaching a SToRM32 gimbal share: when angles are sent, and which way round it counts them.
class QX_Mount_SToRM32_Base : public QX_Mount_Backend {
public:
    using QX_Mount_Backend::QX_Mount_Backend;

    /// Ignored until the gimbal can be reached.
    void set_mode(MAV_MOUNT_MODE mode) override
    {
        if (_initialised) {
            _state.mode = mode;
        }
    }

protected:
    /// Brings the targets up to date. True when they are due to be sent: at once while tracking, else every second.
    bool refresh_targets()
    {
        constexpr uint32_t RESEND_MS = 1000;
        if (const auto parked_deg = parked_angles_deg()) {
            _targets_rad = *parked_deg * radians(1.0f);
        }
        return update_targets({}) || ms_since_send() > RESEND_MS;
    }

    /// The gimbal's tilt and pan run opposite to the vehicle's.
    Vector3f gimbal_targets_deg() const { return targets_deg().scaled_by({1, -1, -1}); }

    uint32_t ms_since_send() const { return QX_HAL::millis() - _last_send_ms; }

    bool _initialised = false;
    uint32_t _last_send_ms = 0;
};
