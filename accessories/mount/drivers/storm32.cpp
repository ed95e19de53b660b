/*
 * Finds the gimbal among the MAVLink components and then steers it with mount commands. Updates
 * search until the routing table knows a gimbal, and sending starts with the update after that.
 */
#include "accessories/mount/drivers/storm32.h"

#include "gcs/routing.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/enums/mav_type.h"
#include "mavlink/messages/command_long.h"

namespace {

/// A gimbal that has not been heard this long after start is taken to be absent.
constexpr uint32_t SEARCH_MS = 60000;

} // namespace

void QX_Mount_SToRM32::update()
{
    if (!_initialised) {
        find_gimbal();
    } else if (refresh_targets()) {
        send_targets();
    }
}

void QX_Mount_SToRM32::find_gimbal()
{
    // Once the time is over, the lookup is skipped and the driver stays idle. The 64-bit clock
    // keeps the search from reopening when a 32-bit one would wrap.
    _initialised =
        QX_HAL::millis64() <= SEARCH_MS && mavlink_routing().find_by_mavtype(MAV_TYPE_GIMBAL, _sysid, _compid, _chan);
}

void QX_Mount_SToRM32::send_targets()
{
    const Vector3f angles_deg = gimbal_targets_deg();
    const mavlink_command_long_t command{.target_system = _sysid,
                                         .target_component = _compid,
                                         .command = MAV_CMD_DO_MOUNT_CONTROL,
                                         .param1 = angles_deg.y,
                                         .param2 = angles_deg.x,
                                         .param3 = angles_deg.z,
                                         .param7 = float(MAV_MOUNT_MODE_MAVLINK_TARGETING)};
    // A failed send leaves the time alone, so an overdue resend is tried again on the next update.
    if (send_mavlink(_chan, command)) {
        _last_send_ms = QX_HAL::millis();
    }
}
