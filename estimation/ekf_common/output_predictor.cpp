/*
 * Integrates IMU samples into a present-time solution and steers it, with its stored history,
 * towards the filter's delayed states. predict() advances the present solution; track() then
 * stores it and compares the oldest stored one with the filter. The attitude correction waits in
 * _state for the following predict() calls, while velocity and position corrections go straight
 * into the whole history.
 */
#include "estimation/ekf_common/output_predictor.h"

namespace ekf {

// The present solution lives outside the buffer, so both must change together, or the next track()
// would push a solution that disagrees with its own history.
template <typename Change>
void OutputPredictor::for_each_solution(Change change)
{
    change(_state.outputDataNew);
    for (output_elements& solution : storedOutput.slots()) {
        change(solution);
    }
}

void OutputPredictor::reset()
{
    storedOutput.reset();
    _state = {};
}

void OutputPredictor::predict(const imu_elements& imu, const Vector3d& imu_offset_m, double climb_filter_hz)
{
    output_elements& now = _state.outputDataNew;
    now.quat.rotate(imu.delAng + _state.delAngCorrection);
    now.quat.normalize();
    const Matrix3d Tbn = now.quat.rotation_matrix();

    // A level IMU at rest measures -GRAVITY_MSS * delVelDT on its down axis, so adding gravity
    // leaves zero.
    const Vector3d delta_velocity = Tbn * imu.delVel + Vector3d(0, 0, GRAVITY_MSS * imu.delVelDT);
    _state.vertCompFiltState.update(now.position.z, delta_velocity.z, imu.delVelDT, climb_filter_hz);
    // Needs the velocity from before this sample, so it precedes the velocity update: 10 m/s
    // gaining 0.2 m/s over 0.1 s moves 1.01 m.
    now.position += (now.velocity + delta_velocity / 2) * imu.delVelDT;
    now.velocity += delta_velocity;

    _state.velOffsetNED = Tbn * (imu.angular_rate() % -imu_offset_m);
    _state.posOffsetNED = Tbn * -imu_offset_m;
}

// All three poles are at omega; the integration is backward Euler.
void OutputPredictor::VerticalFilter::update(double position_m, double delta_velocity_ms, double dt_s,
                                             double bandwidth_hz)
{
    const double omega = TWO_PI * constrain_value(bandwidth_hz, 0.1, 30.0);
    const double error = constrain_value(position_m - pos, -1e5, 1e5);
    // The order matters: vel uses the new acc, and pos the new vel.
    acc += error * omega * sq(omega) * dt_s;
    vel += delta_velocity_ms + (acc + 3 * sq(omega) * error) * dt_s;
    pos += (vel + 3 * omega * error) * dt_s;
}

void OutputPredictor::track(const output_elements& states, const Timing& timing)
{
    storedOutput.push_youngest_element(_state.outputDataNew);
    const output_elements outputDataDelayed = storedOutput.get_oldest_element();

    // The attitude is steered through the coming samples, which spares rotating the history. The gain gives good
    // damping for the delay in the loop.
    QuaternionD error = states.quat / outputDataDelayed.quat;
    error.normalize();
    // For small errors, twice the vector part is the rotation vector. q and -q are the same
    // attitude, so a negative q1 flips the sign to take the short way round.
    const Vector3d angle_error = Vector3d(error.q2, error.q3, error.q4) * (error.q1 >= 0 ? 2 : -2);
    // With a delay of 0.2 s and samples of 0.0025 s, each sample applies 0.00625 of the error,
    // which makes half of it over the 80 samples of the delay.
    _state.delAngCorrection =
        angle_error * (0.5 / std::fmax(timing.horizon_delay_s, timing.imu_dt_s) * timing.imu_dt_s);

    const Vector3d velocity_error = states.velocity - outputDataDelayed.velocity;
    const Vector3d position_error = states.position - outputDataDelayed.position;
    _state.outputTrackError = {angle_error.length(), velocity_error.length(), position_error.length()};
    _state.velErrintegral += velocity_error;
    _state.posErrintegral += position_error;

    const double tau = constrain_value(timing.time_constant_s, 0.1, 0.5);
    // A 0.01 s step and a tau of 0.25 s give a gain of 0.04; a step longer than tau gives 1, never
    // more.
    const double gain = timing.prediction_dt_s / std::fmax(tau, timing.prediction_dt_s);
    const double integral_gain = 0.1 * sq(gain);
    const Vector3d velocity_correction = velocity_error * gain + _state.velErrintegral * integral_gain;
    const Vector3d position_correction = position_error * gain + _state.posErrintegral * integral_gain;
    // Moving the oldest solution too lets the next track() see the correction at once, not a whole
    // delay later.
    for_each_solution([&](output_elements& solution) {
        solution.velocity += velocity_correction;
        solution.position += position_correction;
    });
}

void OutputPredictor::StoreOutputReset(const output_elements& states)
{
    _state.outputDataNew = states;
    storedOutput.reset_history(states);
    _state.vertCompFiltState.pos = states.position.z;
    _state.vertCompFiltState.vel = states.velocity.z;
}

void OutputPredictor::StoreQuatRotate(const QuaternionD& delta)
{
    for_each_solution([&](output_elements& solution) { solution.quat *= delta; });
}

void OutputPredictor::set_velocity_ne(const Vector2d& velocity_ms)
{
    for_each_solution([&](output_elements& solution) { solution.velocity.set_xy(velocity_ms); });
}

void OutputPredictor::set_velocity_down(double velocity_ms)
{
    for_each_solution([&](output_elements& solution) { solution.velocity.z = velocity_ms; });
    _state.vertCompFiltState.vel = velocity_ms;
}

void OutputPredictor::set_position_ne(const Vector2d& position_m)
{
    for_each_solution([&](output_elements& solution) { solution.position.set_xy(position_m); });
}

void OutputPredictor::set_position_down(double position_m)
{
    for_each_solution([&](output_elements& solution) { solution.position.z = position_m; });
    _state.vertCompFiltState.pos = position_m;
}

void OutputPredictor::shift_position_ne(const Vector2d& change_m)
{
    for_each_solution([&](output_elements& solution) { solution.position += Vector3d(change_m, 0); });
}

void OutputPredictor::shift_position_down(double change_m)
{
    for_each_solution([&](output_elements& solution) { solution.position.z += change_m; });
    // Copied from the moved solution, not moved by change_m, so any gap between the two closes as
    // well.
    _state.vertCompFiltState.pos = _state.outputDataNew.position.z;
}

} // namespace ekf
