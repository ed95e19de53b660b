/*
 * Works out where a camera mount should point and keeps the result in _targets_rad, as roll, tilt
 * and pan. Commands store a mode together with its angles, location or system id; update_targets
 * then acts on that mode, and either keeps the angles, moves them with the sticks or computes them
 * from a location. It returns false when there is nothing to aim at. The retracted and neutral
 * modes have fixed angles instead, from parked_angles_deg. The send methods report angles over
 * MAVLink in centidegrees.
 */
#include "accessories/mount/backend.h"

#include "estimation/ahrs/ahrs.h"
#include "mavlink/messages/mount_configure.h"
#include "mavlink/messages/mount_control.h"
#include "mavlink/messages/mount_status.h"
#include "vehicle/rc/rc.h"

#include <cmath>

namespace {

/// Radians for each update, at full deflection and a joystick speed of 1.
constexpr float RC_RATE_STEP_RAD = 0.0001f;

// Latitude counts in 1e-7 degrees, so one degree is 10,000,000 units or about 111,319.5 m.
constexpr double METRES_PER_LATITUDE_UNIT = 0.01113195;

/// Null unless the channel exists and has had a pulse.
const RC_Channel* live_input(int8_t number)
{
    // Settings number the channels from 1 and the lookup from 0; zero or less means that no
    // channel is assigned.
    const RC_Channel* channel = number > 0 ? rc().channel(uint8_t(number - 1)) : nullptr;
    return channel != nullptr && channel->get_radio_in() != 0 ? channel : nullptr;
}

} // namespace

void QX_Mount_Backend::configure(MAV_MOUNT_MODE mode, int8_t stabilise_roll, int8_t stabilise_tilt,
                                 int8_t stabilise_pan)
{
    set_mode(mode);
    _state.axes[QX_Mount::ROLL].stabilise.set(stabilise_roll);
    _state.axes[QX_Mount::TILT].stabilise.set(stabilise_tilt);
    _state.axes[QX_Mount::PAN].stabilise.set(stabilise_pan);
}

void QX_Mount_Backend::control(int32_t pitch_or_lat, int32_t roll_or_lon, int32_t yaw_or_alt, MAV_MOUNT_MODE mode)
{
    // Comes first because the switch decides by the stored mode what the three numbers mean.
    set_mode(mode);
    switch (_state.mode) {
    case MAV_MOUNT_MODE_MAVLINK_TARGETING:
        // The angles arrive as pitch, roll, yaw in centidegrees and are stored as roll, tilt, pan:
        // a first argument of 4500 is a tilt of 45 degrees.
        _targets_rad = {cd_to_rad(roll_or_lon), cd_to_rad(pitch_or_lat), cd_to_rad(yaw_or_alt)};
        break;
    case MAV_MOUNT_MODE_GPS_POINT:
        store_roi({pitch_or_lat, roll_or_lon, yaw_or_alt, Location::AltFrame::ABOVE_HOME});
        break;
    case MAV_MOUNT_MODE_HOME_LOCATION:
        store_roi(QX::ahrs().get_home());
        break;
    default:
        break;
    }
}

void QX_Mount_Backend::handle_mount_configure(const mavlink_mount_configure_t& request)
{
    configure(MAV_MOUNT_MODE(request.mount_mode), int8_t(request.stab_roll), int8_t(request.stab_pitch),
              int8_t(request.stab_yaw));
}

void QX_Mount_Backend::handle_mount_control(const mavlink_mount_control_t& request)
{
    // The current mode is passed back in, so this request changes the target but not the mode.
    control(request.input_a, request.input_b, request.input_c, _state.mode);
}

void QX_Mount_Backend::set_angle_targets(float roll_deg, float tilt_deg, float pan_deg)
{
    // A mission command read back from damaged storage can carry NaN, which would stay in the targets for good.
    if (!std::isfinite(roll_deg + tilt_deg + pan_deg)) {
        // One test of the sum covers all three, since a NaN or an infinity in any term carries
        // through. The old targets and mode stay.
        return;
    }
    _targets_rad = {radians(roll_deg), radians(tilt_deg), radians(pan_deg)};
    set_mode(MAV_MOUNT_MODE_MAVLINK_TARGETING);
}

void QX_Mount_Backend::set_roi_target(const Location& target)
{
    store_roi(target);
    set_mode(MAV_MOUNT_MODE_GPS_POINT);
}

void QX_Mount_Backend::set_target_sysid(uint8_t sysid)
{
    _state.target_sysid = sysid;
    set_mode(MAV_MOUNT_MODE_SYSID_TARGET);
}

void QX_Mount_Backend::store_roi(const Location& target)
{
    _state.roi_target = target;
    _state.roi_target_set = true;
}

std::optional<Vector3f> QX_Mount_Backend::parked_angles_deg() const
{
    switch (_state.mode) {
    case MAV_MOUNT_MODE_RETRACT:
        return _state.retract_deg.get();
    case MAV_MOUNT_MODE_NEUTRAL:
        return _state.neutral_deg.get();
    default:
        return std::nullopt;
    }
}

bool QX_Mount_Backend::update_targets(const Aiming& aiming)
{
    switch (_state.mode) {
    case MAV_MOUNT_MODE_MAVLINK_TARGETING:
        // The angles were stored when the command came, so there is nothing to work out.
        return true;
    case MAV_MOUNT_MODE_RC_TARGETING:
        update_targets_from_rc();
        return true;
    case MAV_MOUNT_MODE_GPS_POINT:
        return calc_angle_to_roi_target(_targets_rad, aiming);
    case MAV_MOUNT_MODE_SYSID_TARGET:
        return calc_angle_to_sysid_target(_targets_rad, aiming);
    case MAV_MOUNT_MODE_HOME_LOCATION:
        if (!QX::ahrs().home_is_set()) {
            return false;
        }
        // Home is copied afresh on each update, so the mount follows it if it is moved.
        store_roi(QX::ahrs().get_home());
        return calc_angle_to_roi_target(_targets_rad, aiming);
    default:
        return false;
    }
}

void QX_Mount_Backend::update_targets_from_rc()
{
    const int8_t speed = _frontend.joystick_speed();
    for (unsigned axis = 0; axis < QX_Mount::AXIS_COUNT; axis++) {
        const QX_Mount::AxisSettings& settings = _state.axes[axis];
        const RC_Channel* input = live_input(settings.rc_channel);
        if (input == nullptr) {
            // An axis without a live channel keeps its last target.
            continue;
        }
        const float min_rad = cd_to_rad(settings.min_cd);
        const float max_rad = cd_to_rad(settings.max_cd);
        float& target_rad = _targets_rad[axis];
        if (speed != 0) {
            // Here the stick sets a rate. At full deflection and speed 10 the target moves 0.001
            // rad in each update, and stops at the limits.
            const float step_rad = input->norm_input_dz() * RC_RATE_STEP_RAD * float(speed);
            target_rad = constrain_value(target_rad + step_rad, min_rad, max_rad);
        } else {
            // At speed 0 the stick sets the angle itself, from -1 at the minimum to 1 at the
            // maximum. With limits of -45 and 45 degrees, a stick at 0.5 gives -45 + 0.75 * 90 =
            // 22.5 degrees.
            target_rad = min_rad + (input->norm_input_ignore_trim() + 1) * 0.5f * (max_rad - min_rad);
        }
    }
}

bool QX_Mount_Backend::calc_angle_to_roi_target(Vector3f& angles_rad, const Aiming& aiming) const
{
    return _state.roi_target_set && calc_angle_to_location(_state.roi_target, angles_rad, aiming);
}

bool QX_Mount_Backend::calc_angle_to_sysid_target(Vector3f& angles_rad, const Aiming& aiming) const
{
    // System id 0 stands for no target, even if a location is still stored.
    return _state.target_sysid_location_set && _state.target_sysid != 0 &&
           calc_angle_to_location(_state.target_sysid_location, angles_rad, aiming);
}

bool QX_Mount_Backend::calc_angle_to_location(const Location& target, Vector3f& angles_rad, const Aiming& aiming)
{
    Location here;
    int32_t own_alt_cm = 0;
    int32_t target_alt_cm = 0;
    // Both altitudes are brought to the same frame so that they can be subtracted. On failure the
    // caller's angles are left as they were.
    if (!QX::ahrs().get_position(here) || !here.get_alt_cm(Location::AltFrame::ABOVE_HOME, own_alt_cm) ||
        !target.get_alt_cm(Location::AltFrame::ABOVE_HOME, target_alt_cm)) {
        return false;
    }
    // East-west distances shrink with the cosine of the latitude, to half at 60 degrees; the mean
    // of both ends is used.
    const double mean_latitude_rad = radians((double(here.lat) + target.lat) * 0.5e-7);
    const double north_m = (double(target.lat) - here.lat) * METRES_PER_LATITUDE_UNIT;
    const double east_m =
        Location::diff_longitude(target.lng, here.lng) * std::cos(mean_latitude_rad) * METRES_PER_LATITUDE_UNIT;
    const double up_m = (double(target_alt_cm) - own_alt_cm) * 0.01;

    // Roll stays at zero, and so does any axis that the caller does not ask for.
    angles_rad.zero();
    if (aiming.calc_tilt) {
        // A target 10 m away and 10 m lower gives -45 degrees.
        angles_rad.y = float(std::atan2(up_m, norm(north_m, east_m)));
    }
    if (aiming.calc_pan) {
        // East comes first, so the angle runs clockwise from north: due east is 90 degrees.
        const auto bearing_rad = float(std::atan2(east_m, north_m));
        // Wrapping keeps the short way round: a bearing of 10 degrees at a yaw of 350 gives -340,
        // which becomes 20.
        angles_rad.z = aiming.relative_pan ? wrap_PI(bearing_rad - QX::ahrs().yaw) : bearing_rad;
    }
    return true;
}

void QX_Mount_Backend::send_pointing(mavlink_channel_t chan, const Vector3f& angles_deg)
{
    const Vector3f cd = angles_deg * 100;
    // Saturating keeps an angle too large for 32 bits at the limit, where a plain cast would be
    // undefined.
    send_pointing_cd(chan, {saturate_cast<int32_t>(cd.x), saturate_cast<int32_t>(cd.y), saturate_cast<int32_t>(cd.z)});
}

void QX_Mount_Backend::send_pointing_cd(mavlink_channel_t chan, const Vector3i& angles_cd)
{
    // The message wants pitch before roll, so y goes out ahead of x.
    send_mavlink(
        chan, mavlink_mount_status_t{.pointing_a = angles_cd.y, .pointing_b = angles_cd.x, .pointing_c = angles_cd.z});
}
