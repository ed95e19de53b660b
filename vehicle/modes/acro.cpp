#include "vehicle/dovra.h"

#include <algorithm>

namespace {

constexpr float LEVELLING_ANGLE_LIMIT_CD = 3000;
/// Ten turns a second, far beyond what any hull turns at: gains beyond any that a vehicle is tuned to ask no more, so
/// that the pilot's rate and the levelling rate stay finite and never cancel as infinities into NaN.
constexpr float MOST_RATE_CDS = 10 * 36000;

Vector3f bounded(const Vector3f& rates_cds)
{
    const auto bound = [](float rate) { return constrain_value(rate, -MOST_RATE_CDS, MOST_RATE_CDS); };
    return {bound(rates_cds.x), bound(rates_cds.y), bound(rates_cds.z)};
}

/// Adds the levelling rate only as far as it does not overturn the pilot's.
float blend(float request, float levelling)
{
    const float limit = std::abs(std::abs(request) - std::abs(levelling));
    return constrain_value(request + levelling, -limit, limit);
}

} // namespace

bool Dovra::acro_init()
{
    return manual_init();
}

void Dovra::acro_run()
{
    if (!_motors.armed()) {
        idle();
        return;
    }
    spool_up();
    const Vector3f rates_cds = get_pilot_desired_angle_rates();
    _attitude_control.input_rate_bf_roll_pitch_yaw(rates_cds.x, rates_cds.y, rates_cds.z);
    _attitude_control.set_throttle_out(_channel_throttle.norm_input(), false, _params.throttle_filter_hz);
    pass_pilot_translation();
}

/// Body rates in centidegrees a second.
Vector3f Dovra::get_pilot_desired_angle_rates()
{
    if (_params.acro_expo > 1) {
        _params.acro_expo.set(1);
    }
    const float expo = std::max(_params.acro_expo.get(), 0.0f);
    const auto soften = [&](float stick_cd) {
        return std::trunc(stick_cd) * (1 - expo + expo * float(sq(std::trunc(stick_cd) / STICK_ANGLE_CD)));
    };

    Vector2f lean_cd = raw_lean_angles();
    lean_cd.limit_length(STICK_ANGLE_CD);
    const Vector3f stick_cd(soften(lean_cd.x), soften(lean_cd.y), _channel_yaw.get_control_in());
    const Vector3f request = bounded({stick_cd.xy() * acro_roll_pitch_gain(), stick_cd.z * acro_yaw_gain()});

    const auto trainer = _params.acro_trainer.as<AcroTrainer>();
    if (trainer == AcroTrainer::DISABLED) {
        return request;
    }
    if (trainer == AcroTrainer::LIMITED) {
        return request + acro_levelling_rates();
    }
    const float deflection =
        std::max({std::abs(stick_cd.x), std::abs(stick_cd.y), std::abs(stick_cd.z)}) / STICK_ANGLE_CD;
    const Vector3f levelling = acro_levelling_rates() * constrain_value(1 - deflection, 0, 1) * _ahrs.cos_pitch();
    return {blend(request.x, levelling.x), blend(request.y, levelling.y), blend(request.z, levelling.z)};
}

Vector3f Dovra::acro_levelling_rates() const
{
    const bool limited = _params.acro_trainer.as<AcroTrainer>() == AcroTrainer::LIMITED;
    const float most_cd = lean_angle_max_cd();
    const auto pull = [&](float angle_cd) {
        const float beyond_limit_cd = limited ? angle_cd - constrain_value(angle_cd, -most_cd, most_cd) : 0;
        return -constrain_value(angle_cd, -LEVELLING_ANGLE_LIMIT_CD, LEVELLING_ANGLE_LIMIT_CD) - beyond_limit_cd;
    };
    // The balance gains are magnitudes: one below zero would roll the vehicle over rather than level it.
    const Vector3f earth_rates(pull(wrap_180_cd(_ahrs.roll_cd)) * std::fabs(_params.acro_balance_roll.get()),
                               pull(wrap_180_cd(_ahrs.pitch_cd)) * std::fabs(_params.acro_balance_pitch.get()), 0);
    return bounded(
        JQ_AttitudeControl::euler_rate_to_ang_vel(_attitude_control.get_att_target_euler_rad(), bounded(earth_rates)));
}
