/*
 * Passes the mode's target angles to the gimbal's controller and feeds it the gimbal's reports.
 * update settles _targets_rad and whether the gimbal is locked to the body, but the target reaches
 * the controller when the next report that decodes arrives. Those reports also set off the
 * parameter fetch and the log writes.
 */
#include "accessories/mount/drivers/solo_gimbal.h"

#include "estimation/ahrs/ahrs.h"
#include "gcs/routing.h"
#include "logging/log_record.h"
#include "sensors/inertial/imu/accel_cal.h"

namespace {

constexpr float LOG_PERIOD_S = 0.04f;

} // namespace

QX_Mount_SoloGimbal::QX_Mount_SoloGimbal(QX_Mount& frontend, QX_Mount::mount_state& state, uint8_t instance)
    : QX_Mount_Backend(frontend, state, instance)
{
    QX_AccelCal::register_client(&_gimbal);
}

void QX_Mount_SoloGimbal::update()
{
    switch (_state.mode) {
    case MAV_MOUNT_MODE_RETRACT:
        _gimbal.set_locked_to_body(true); // there is nothing to fold away
        break;
    case MAV_MOUNT_MODE_NEUTRAL:
        _gimbal.set_locked_to_body(false);
        // Written directly, because update_targets leaves the targets alone in a parked mode.
        _targets_rad = _state.neutral_deg.get() * radians(1.0f);
        break;
    case MAV_MOUNT_MODE_MAVLINK_TARGETING:
    case MAV_MOUNT_MODE_RC_TARGETING:
    case MAV_MOUNT_MODE_GPS_POINT:
        _gimbal.set_locked_to_body(false);
        update_targets({});
        break;
    case MAV_MOUNT_MODE_SYSID_TARGET:
        update_targets({});
        break;
    case MAV_MOUNT_MODE_HOME_LOCATION:
        // Until home is set, both the lock and the targets stay as the previous mode left them.
        if (QX::ahrs().home_is_set()) {
            _gimbal.set_locked_to_body(false);
            update_targets({});
        }
        break;
    default:
        break;
    }
}

void QX_Mount_SoloGimbal::send_mount_status(mavlink_channel_t chan)
{
    if (_gimbal.aligned()) {
        send_pointing(chan, _gimbal.attitude_target_rad() * degrees(1.0f));
    }
    mavlink_routing().stop_forwarding_heartbeats_to(chan);
}

void QX_Mount_SoloGimbal::handle_gimbal_report(mavlink_channel_t chan, const mavlink_message_t& message)
{
    const auto report = SoloGimbal::decode_report(message);
    if (!report) {
        return;
    }
    // The target goes in first, so that the feedback is handled against the current one.
    _gimbal.update_target(_targets_rad);
    _gimbal.receive_feedback(chan, *report);

    // The gimbal's parameters are logged as they arrive, and most arrived before there was a log.
    if (!_parameters_fetched_for_log && logging_started()) {
        // Done once, on the first report after logging has started.
        _gimbal.parameters().fetch_params();
        _parameters_fetched_for_log = true;
    }
    if (_gimbal.unlogged_time_s() > LOG_PERIOD_S) {
        _gimbal.write_logs();
    }
}

void QX_Mount_SoloGimbal::handle_param_value(const mavlink_message_t& message)
{
    _gimbal.parameters().handle_param_value(message);
}
