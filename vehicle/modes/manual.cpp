/*
 * Sends the pilot's sticks to the mixer with no stabilisation; yaw alone is rescaled, so twice
 * DEFAULT_YAW_GAIN doubles its response, and disarmed motors are left idle.
 */
#include "vehicle/dovra.h"

bool Dovra::manual_init()
{
    _pos_control.set_pos_target_z_cm(0);
    _joystick.set_neutral_controls();
    return true;
}

void Dovra::manual_run()
{
    if (!_motors.armed()) {
        idle();
        return;
    }
    spool_up();
    _motors.set_roll(_channel_roll.norm_input());
    _motors.set_pitch(_channel_pitch.norm_input());
    _motors.set_yaw(_channel_yaw.norm_input() * acro_yaw_gain() / DEFAULT_YAW_GAIN);
    _motors.set_throttle(_channel_throttle.norm_input());
    pass_pilot_translation();
}
