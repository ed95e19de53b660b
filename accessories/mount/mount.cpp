/*
 * Holds the mount's parameters and state and forwards requests to one driver, which init chooses
 * by the type parameter. The driver works on the same _state through a reference, so a mode or a
 * followed vehicle's position stored here is open to it without a further call. Until a driver
 * exists, updates and messages are ignored and the two mount commands are answered with a failure.
 */
#include "accessories/mount/mount.h"

#include "accessories/mount/drivers/alexmos.h"
#include "accessories/mount/drivers/servo.h"
#include "accessories/mount/drivers/solo_gimbal.h"
#include "accessories/mount/drivers/storm32.h"
#include "accessories/mount/drivers/storm32_serial.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/gimbal_report.h"
#include "mavlink/messages/global_position_int.h"
#include "mavlink/messages/mount_configure.h"
#include "mavlink/messages/mount_control.h"
#include "vehicle/servo/servo.h"

// The angle limits are in centidegrees, so the defaults allow 45 degrees either way, while the
// retract and neutral angles are in degrees. Stabilisation is off by default on the three axes.
QX_PARAM_TABLE(QX_Mount) = {
    QX_PARAM(19, "_TYPE", _state.type, Type::NONE).enable_switch(),
    QX_PARAM(0, "_DEFLT_MODE", _state.default_mode, MAV_MOUNT_MODE_RC_TARGETING),
    QX_PARAM(1, "_RETRACT", _state.retract_deg, 0),
    QX_PARAM(2, "_NEUTRAL", _state.neutral_deg, 0),
    QX_PARAM(4, "_STAB_ROLL", _state.axes[ROLL].stabilise, 0),
    QX_PARAM(5, "_STAB_TILT", _state.axes[TILT].stabilise, 0),
    QX_PARAM(6, "_STAB_PAN", _state.axes[PAN].stabilise, 0),
    QX_PARAM(7, "_RC_IN_ROLL", _state.axes[ROLL].rc_channel, 0),
    QX_PARAM(8, "_ANGMIN_ROL", _state.axes[ROLL].min_cd, -4500),
    QX_PARAM(9, "_ANGMAX_ROL", _state.axes[ROLL].max_cd, 4500),
    QX_PARAM(10, "_RC_IN_TILT", _state.axes[TILT].rc_channel, 0),
    QX_PARAM(11, "_ANGMIN_TIL", _state.axes[TILT].min_cd, -4500),
    QX_PARAM(12, "_ANGMAX_TIL", _state.axes[TILT].max_cd, 4500),
    QX_PARAM(13, "_RC_IN_PAN", _state.axes[PAN].rc_channel, 0),
    QX_PARAM(14, "_ANGMIN_PAN", _state.axes[PAN].min_cd, -4500),
    QX_PARAM(15, "_ANGMAX_PAN", _state.axes[PAN].max_cd, 4500),
    QX_PARAM(16, "_JSTICK_SPD", _joystick_speed, 0),
    QX_PARAM(17, "_LEAD_RLL", _state.roll_lead_s, 0),
    QX_PARAM(18, "_LEAD_PTCH", _state.tilt_lead_s, 0),
    QX_PARAM_END,
};

namespace {

// Looks at the three angle outputs of the first mount. An output assigned only to k_mount_open
// does not count.
bool has_mount_servo()
{
    return SRV_Channels::function_assigned(SRV_Channel::k_mount_pan) ||
           SRV_Channels::function_assigned(SRV_Channel::k_mount_tilt) ||
           SRV_Channels::function_assigned(SRV_Channel::k_mount_roll);
}

MAV_MOUNT_MODE mode_from(float parameter)
{
    // Converting a float that is outside the integer's range is undefined in C++, so it is
    // saturated before it becomes a mode.
    return MAV_MOUNT_MODE(saturate_cast<std::underlying_type_t<MAV_MOUNT_MODE>>(parameter));
}

} // namespace

QX_Mount::QX_Mount()
{
    // The first object becomes the singleton and gets its parameter defaults here; one made while
    // it exists gets neither.
    if (_singleton == nullptr) {
        _singleton = this;
        QX_Param::setup_object_defaults(this, var_info);
    }
}

QX_Mount::~QX_Mount()
{
    // The mount owns its driver. The base's virtual destructor makes this delete run the right
    // one, and deleting null does nothing.
    delete _backend;
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void QX_Mount::init()
{
    // A repeated call keeps the running driver. If no driver was created, a later call tries again
    // with the type as it is then.
    if (_backend != nullptr) {
        return;
    }
    // With mount outputs assigned but no type configured, the servo type is chosen and saved.
    if (!_state.type.configured() && has_mount_servo()) {
        _state.type.set_and_save(int8_t(Type::SERVO));
    }
    // Set before the driver is created, so that the driver starts out in the default mode.
    _state.mode = _state.default_mode.as<MAV_MOUNT_MODE>();
    // Stored before its init runs, because the serial SToRM32 driver calls set_mode_to_default
    // from there and that call comes back through _backend.
    _backend = create_backend();
    if (_backend != nullptr) {
        _backend->init();
    }
}

// Returns a new object that the caller has to delete, or null for NONE and for a number that has
// no driver.
QX_Mount_Backend* QX_Mount::create_backend()
{
    switch (_state.type.as<Type>()) {
    case Type::SERVO:
        return new QX_Mount_Servo(*this, _state, PRIMARY);
    case Type::SOLO_GIMBAL:
        return new QX_Mount_SoloGimbal(*this, _state, PRIMARY);
    case Type::ALEXMOS:
        return new QX_Mount_Alexmos(*this, _state, PRIMARY);
    case Type::STORM32:
        return new QX_Mount_SToRM32(*this, _state, PRIMARY);
    case Type::STORM32_SERIAL:
        return new QX_Mount_SToRM32_serial(*this, _state, PRIMARY);
    default:
        return nullptr;
    }
}

void QX_Mount::update()
{
    if (_backend != nullptr) {
        _backend->update();
    }
}

void QX_Mount::update_fast()
{
    // Has an effect with the SoloGimbal driver, which overrides the base's empty update_fast.
    if (_backend != nullptr) {
        _backend->update_fast();
    }
}

bool QX_Mount::has_pan_control(uint8_t instance) const
{
    return backend(instance) != nullptr && _backend->has_pan_control();
}

MAV_MOUNT_MODE QX_Mount::get_mode(uint8_t instance) const
{
    // An instance other than the primary reads as retracted. For the primary the stored mode is
    // returned even when there is no driver.
    return instance == PRIMARY ? _state.mode : MAV_MOUNT_MODE_RETRACT;
}

void QX_Mount::set_mode(uint8_t instance, MAV_MOUNT_MODE mode)
{
    // The mode goes through the driver instead of straight into _state, because a driver may turn
    // it down: the SToRM32 ones ignore it until their gimbal can be reached.
    if (QX_Mount_Backend* mount = backend(instance)) {
        mount->set_mode(mode);
    }
}

void QX_Mount::set_mode_to_default(uint8_t instance)
{
    set_mode(instance, _state.default_mode.as<MAV_MOUNT_MODE>());
}

void QX_Mount::set_angle_targets(uint8_t instance, float roll_deg, float tilt_deg, float pan_deg)
{
    if (QX_Mount_Backend* mount = backend(instance)) {
        mount->set_angle_targets(roll_deg, tilt_deg, pan_deg);
    }
}

void QX_Mount::set_roi_target(uint8_t instance, const Location& target)
{
    if (QX_Mount_Backend* mount = backend(instance)) {
        mount->set_roi_target(target);
    }
}

void QX_Mount::set_target_sysid(uint8_t instance, uint8_t sysid)
{
    if (QX_Mount_Backend* mount = backend(instance)) {
        mount->set_target_sysid(sysid);
    }
}

void QX_Mount::handle_message(mavlink_channel_t chan, const mavlink_message_t& message)
{
    if (_backend == nullptr) {
        return;
    }
    switch (message.msgid) {
    case mavlink_mount_configure_t::ID:
        _backend->handle_mount_configure(mavlink::decode<mavlink_mount_configure_t>(message));
        break;
    case mavlink_mount_control_t::ID:
        _backend->handle_mount_control(mavlink::decode<mavlink_mount_control_t>(message));
        break;
    case mavlink_global_position_int_t::ID:
        handle_global_position_int(message);
        break;
    case mavlink_gimbal_report_t::ID:
        _backend->handle_gimbal_report(chan, message);
        break;
    default:
        break;
    }
}

void QX_Mount::handle_global_position_int(const mavlink_message_t& message)
{
    const auto position = mavlink::decode<mavlink_global_position_int_t>(message);
    // A report from another system, or one with coordinates that fail the check, leaves the last
    // known location in place.
    if (message.sysid != _state.target_sysid || !check_latlng(position.lat, position.lon)) {
        return;
    }
    // The message gives millimetres and Location takes centimetres, so 123456 becomes 12345.
    // Latitude and longitude are in 1e-7 degrees on both sides and need no scaling.
    _state.target_sysid_location = {position.lat, position.lon, position.alt / 10, Location::AltFrame::ABSOLUTE};
    _state.target_sysid_location_set = true;
}

void QX_Mount::handle_param_value(const mavlink_message_t& message)
{
    if (_backend != nullptr) {
        _backend->handle_param_value(message);
    }
}

MAV_RESULT QX_Mount::handle_command_long(const mavlink_command_long_t& command)
{
    // Tested before the driver, so an unrelated command is reported as unsupported, not as failed,
    // even without a mount.
    if (command.command != MAV_CMD_DO_MOUNT_CONFIGURE && command.command != MAV_CMD_DO_MOUNT_CONTROL) {
        return MAV_RESULT_UNSUPPORTED;
    }
    if (_backend == nullptr) {
        return MAV_RESULT_FAILED;
    }
    if (command.command == MAV_CMD_DO_MOUNT_CONFIGURE) {
        // The mode is in the first parameter here but in the seventh for the control command.
        // Stabilise values are limited to 8 bits, so 300 becomes 127.
        _backend->configure(mode_from(command.param1), saturate_cast<int8_t>(command.param2),
                            saturate_cast<int8_t>(command.param3), saturate_cast<int8_t>(command.param4));
    } else {
        // The order is pitch, roll, yaw, unlike set_angle_targets, which takes roll first.
        _backend->control(saturate_cast<int32_t>(command.param1), saturate_cast<int32_t>(command.param2),
                          saturate_cast<int32_t>(command.param3), mode_from(command.param7));
    }
    // Says that the request was handed to the driver. Neither call returns a result, so a mode
    // that the driver ignored is not noticed here.
    return MAV_RESULT_ACCEPTED;
}

void QX_Mount::send_mount_status(mavlink_channel_t chan)
{
    if (_backend != nullptr) {
        _backend->send_mount_status(chan);
    }
}

void QX_Mount::send_gimbal_report(mavlink_channel_t chan)
{
    if (_backend != nullptr) {
        _backend->send_gimbal_report(chan);
    }
}
