#include "core/math/scalar.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/gcs_mavlink.h"
#include "gcs/status_text.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/enums/mav_result.h"
#include "mavlink/messages/command_ack.h"
#include "mavlink/messages/command_long.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/util.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/inertial/imu/accel_cal.h"
#include "sensors/inertial/imu/imu.h"

namespace {

constexpr uint32_t LONGEST_CALIBRATION_MS = 30000;

// The values of PREFLIGHT_CALIBRATION's parameters. Number 1 is for the gyros, 2 the compass, 3 the barometers, and 5
// the accelerometers.
constexpr float CALIBRATE = 1;
constexpr float LEVEL_TRIM = 2;
constexpr float SIMPLE_ACCEL = 4;
constexpr float ACCEPT_STORED = 76;

bool calibrate_gyros()
{
    QX::ins().init_gyro();
    if (!QX::ins().gyro_calibrated_ok_all()) {
        return false;
    }
    QX::ahrs().reset_gyro_drift();
    return true;
}

MAV_RESULT start_accel_calibration(mavlink_channel_t chan)
{
    // A run that goes on for a station on another link is not this station's: it would wait for prompts that never
    // come to it.
    const QX_AccelCal* const running = QX::ins().get_acal();
    if (running != nullptr && running->running() && running->link() != chan) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    if (!calibrate_gyros()) {
        return MAV_RESULT_FAILED;
    }
    QX::ins().acal_init();
    QX::ins().get_acal()->start(chan);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT calibrate_level()
{
    Vector3f trim_rad;
    if (!calibrate_gyros() || !QX::ins().calibrate_trim(trim_rad.x, trim_rad.y)) {
        return MAV_RESULT_FAILED;
    }
    QX::ahrs().set_trim(trim_rad);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT accept_stored_calibrations(const mavlink_command_long_t& command)
{
    const bool accelerometers = is_equal(command.param5, ACCEPT_STORED);
    const bool compasses = is_equal(command.param2, ACCEPT_STORED);
    if (accelerometers) {
        QX::ins().force_save_calibration();
    }
    if (compasses) {
        QX::compass()->force_save_calibration();
    }
    return accelerometers || compasses ? MAV_RESULT_ACCEPTED : MAV_RESULT_UNSUPPORTED;
}

} // namespace

MAV_RESULT GCS_MAVLINK::handle_command_preflight_calibration(const mavlink_command_long_t& command)
{
    if (hal.util->get_soft_armed()) {
        ::send_text(MAV_SEVERITY_NOTICE, "Disarm to allow calibration");
        return MAV_RESULT_FAILED;
    }
    const ExpectDelay busy(LONGEST_CALIBRATION_MS);
    return _handle_command_preflight_calibration(command);
}

MAV_RESULT GCS_MAVLINK::_handle_command_preflight_calibration(const mavlink_command_long_t& command)
{
    if (is_equal(command.param1, CALIBRATE)) {
        return calibrate_gyros() ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    if (is_equal(command.param3, CALIBRATE)) {
        return _handle_command_preflight_calibration_baro();
    }
    if (is_equal(command.param5, CALIBRATE)) {
        return start_accel_calibration(_chan);
    }
    if (is_equal(command.param5, LEVEL_TRIM)) {
        return calibrate_level();
    }
    if (is_equal(command.param5, SIMPLE_ACCEL)) {
        return QX::ins().simple_accel_cal();
    }
    return accept_stored_calibrations(command);
}

MAV_RESULT GCS_MAVLINK::_handle_command_preflight_calibration_baro()
{
    QX::baro().update_calibration();
    return MAV_RESULT_ACCEPTED;
}

// The vehicle's position request goes to every system on the link. One that refuses it, as a companion computer says
// that it has no such command, has not confirmed a position: the calibration would take its sample in the position
// before, and fail, or keep a wrong one.
void GCS_MAVLINK::handle_command_ack(const mavlink_message_t& message)
{
    const auto ack = mavlink::decode<mavlink_command_ack_t>(message);
    if (ack.command == MAV_CMD_ACCELCAL_VEHICLE_POS && ack.result != MAV_RESULT_ACCEPTED) {
        return;
    }
    if (QX_AccelCal* const calibration = QX::ins().get_acal()) {
        calibration->handleMessage(_chan, message);
    }
}
