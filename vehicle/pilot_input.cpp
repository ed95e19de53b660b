#include "mavlink/enums/mav_frame.h"
#include "vehicle/dovra.h"

namespace {

constexpr int16_t LEAST_LEAN_LIMIT_CD = 1000;
constexpr int16_t GREATEST_LEAN_LIMIT_CD = 8000;
constexpr int16_t GREATEST_THROTTLE_DEAD_ZONE = 400;
constexpr float MOST_DEAD_SHARE_OF_STICK = 0.3f;

} // namespace

/// Roll and pitch as the sticks give them, in centidegrees.
Vector2f Dovra::raw_lean_angles() const
{
    return {float(_channel_roll.get_control_in()), float(_channel_pitch.get_control_in())};
}

int16_t Dovra::lean_angle_max_cd() const
{
    return static_cast<int16_t>(
        constrain_value(_shared_params.angle_max.get(), LEAST_LEAN_LIMIT_CD, GREATEST_LEAN_LIMIT_CD));
}

/// Roll and pitch in centidegrees, with the sticks' travel scaled to ANGLE_MAX and the tilt held within the limit.
Vector2f Dovra::get_pilot_desired_lean_angles(float angle_max_cd)
{
    QX_ParamInt16& full_stick_cd = _shared_params.angle_max;
    full_stick_cd.set(lean_angle_max_cd());

    Vector2f lean_cd = raw_lean_angles() * (float(full_stick_cd) / STICK_ANGLE_CD);
    lean_cd.limit_length(constrain_value(angle_max_cd, LEAST_LEAN_LIMIT_CD, full_stick_cd));
    return {rad_to_cd(std::atan(std::cos(cd_to_rad(lean_cd.y)) * std::tan(cd_to_rad(lean_cd.x)))), lean_cd.y};
}

float Dovra::get_pilot_desired_yaw_rate(float stick) const
{
    const float most_cds = rad_to_cd(_attitude_control.rate_limits_rads().z);
    const float rate_cds = stick * acro_yaw_gain();
    return is_positive(most_cds) ? constrain_value(rate_cds, -most_cds, most_cds) : rate_cds;
}

/// In centidegrees a second, with a dead zone that shrinks with the joystick's gain.
float Dovra::pilot_yaw_rate_at_gain() const
{
    const auto dead_zone_us = saturate_cast<int16_t>(_channel_yaw.get_dead_zone() * _joystick.gain());
    return get_pilot_desired_yaw_rate(_channel_yaw.pwm_to_angle_dz_trim(dead_zone_us, _channel_yaw.get_radio_trim()));
}

/// The gentler rate at which the pilot turns the vehicle in the modes that steer themselves.
float Dovra::pilot_yaw_rate_override() const
{
    return get_pilot_desired_yaw_rate(_channel_yaw.norm_input_dz()) * 100;
}

/// In cm/s, from a control that runs from 0 to 1000.
float Dovra::get_pilot_desired_climb_rate(float throttle_control)
{
    if (_failsafe.pilot_input) {
        return 0;
    }
    _params.throttle_dead_zone.set(
        static_cast<int16_t>(constrain_value(_params.throttle_dead_zone, 0, GREATEST_THROTTLE_DEAD_ZONE)));

    const int32_t middle_us = (_channel_throttle.get_radio_min() + _channel_throttle.get_radio_max()) / 2;
    const float rate_cms = constrain_value(throttle_control, 0, 1000) - (middle_us - 1000);
    // The dead zone is taken in cm/s here, as a share of the pilot's speed that way, so a wide one, or a slow speed,
    // would swallow the whole stick: the dead band takes no more of the stick than the defaults do (30 of 100 cm/s).
    const float speed_cms = rate_cms > 0 ? get_pilot_speed_up() : get_pilot_speed_dn();
    const float dead_band_cms = std::fmin(std::trunc(_channel_throttle.get_dead_zone() * _joystick.gain()),
                                          MOST_DEAD_SHARE_OF_STICK * speed_cms * _joystick.gain());
    return std::abs(rate_cms) < dead_band_cms ? 0 : rate_cms;
}

float Dovra::get_pilot_speed_dn() const
{
    return std::abs(_params.pilot_speed_down_cms != 0 ? _params.pilot_speed_down_cms : _params.pilot_speed_up_cms);
}

// The climb speed is a magnitude as the descent speed is: a negative one would send depth hold down with the stick
// centred.
float Dovra::get_pilot_speed_up() const
{
    return std::abs(_params.pilot_speed_up_cms.get());
}

// The stick gains are magnitudes, as the controllers' gains are: a negative one would turn the hull against the stick.
float Dovra::acro_yaw_gain() const
{
    return std::fabs(_params.acro_yaw_gain.get());
}

float Dovra::acro_roll_pitch_gain() const
{
    return std::fabs(_params.acro_roll_pitch_gain.get());
}

bool Dovra::pilot_uses_body_frame() const
{
    return _params.control_frame == MAV_FRAME_BODY_FRD;
}
