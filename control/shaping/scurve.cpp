#include "control/shaping/scurve.h"

#include "control/shaping/kinematics.h"
#include "core/internal_error/internal_error.h"

#include <algorithm>

namespace {

/// A change of speed under way needs about this many ramp times of cruising left.
constexpr double RAMPS_FOR_SPEED_CHANGE = 12;

/// How long acceleration `a` can be held, between pulses of jerk `j` with ramps of `tj`, before the change from speed
/// `v0` would pass speed `vm` or outrun `length`.
double constant_accel_time(double tj, double j, double v0, double a, double vm, double length)
{
    const double pulse_s = tj + a / j;
    const double until_speed = (vm - v0) / a - pulse_s;

    // Distance is mean speed times duration, (v0 + a (t + pulse) / 2) (t + 2 pulse): a quadratic in t.
    const double discriminant = sq(v0 - a * pulse_s / 2) + 2 * a * length;
    const double until_length = (std::sqrt(discriminant) - v0) / a - 1.5 * pulse_s;
    return std::max(std::min(until_speed, until_length), 0.0);
}

/// The peak acceleration at which two pulses, back to back, just reach speed `vm` or just cover `length`.
double peak_accel_without_plateau(double tj, double j, double v0, double vm, double length)
{
    const double for_speed = j * (std::sqrt(4 * (vm - v0) / j + sq(tj)) - tj) / 2;

    // The real root of a cubic, in Cardano's form.
    const double ramp_accel = j * tj;
    const double b = sq(ramp_accel) / 9 - 2 * j * v0 / 3;
    const double i = ramp_accel * (j * v0 / 3 - sq(ramp_accel) / 27) - sq(j) * length / 2;
    const double q = std::cbrt(std::sqrt(sq(i) - b * b * b) - i);
    const double for_length = b / q + q - 2 * ramp_accel / 3;
    return std::fmin(for_speed, for_length); // skips a NaN
}

} // namespace

SCurve::Path SCurve::calculate_path(double jerk_time, double jerk_max, double start_speed, double accel_max,
                                    double speed_max, double length)
{
    const double tj = jerk_time, v0 = start_speed, vm = speed_max;
    if (!is_positive(tj) || !is_positive(jerk_max) || !is_positive(accel_max) || !is_positive(vm) ||
        !is_positive(length)) {
        QX_INTERNAL_ERROR(invalid_arguments);
        return {};
    }
    if (v0 >= vm) {
        return {};
    }

    double accel = std::min({accel_max, (vm - v0) / (2 * tj), (length + 4 * v0 * tj) / (4 * sq(tj))});
    const double jerk = std::min(jerk_max, accel / tj);
    const double pulse_s = tj + accel / jerk;
    const double pulses_end_speed = v0 + accel * pulse_s;
    const double pulses_length = (v0 + pulses_end_speed) * pulse_s;

    Path path{.jerk = jerk};
    if (vm >= pulses_end_speed && length >= pulses_length) {
        path.constant_accel_s = constant_accel_time(tj, jerk, v0, accel, vm, length);
    } else {
        accel = std::fmin(accel, peak_accel_without_plateau(tj, jerk, v0, vm, length));
    }
    // Where even the bare ramps are too long, they are what remains.
    path.first_hold_s = path.second_hold_s = std::max(accel / jerk - tj, 0.0);

    if (!std::isfinite(path.jerk + path.first_hold_s + path.constant_accel_s)) {
        QX_INTERNAL_ERROR(invalid_arguments);
        return {};
    }
    return path;
}

SCurve::Path SCurve::plan(double low_speed, double high_speed, double length) const
{
    return calculate_path(_jerk_time, _jerk_max, low_speed, _accel_max, high_speed, length);
}

void SCurve::calculate_track(const Vector3f& origin, const Vector3f& destination, float speed_xy, float speed_up,
                             float speed_down, float accel_xy, float accel_z, float jerk_time, float jerk_max)
{
    init();
    const Vector3f track = destination - origin;
    if (is_zero(track.length_squared())) {
        return;
    }

    _jerk_time = jerk_time;
    _jerk_max = jerk_max;
    _speed_max = kinematic_limit(track, speed_xy, speed_up, speed_down);
    _accel_max = kinematic_limit(track, accel_xy, accel_z, accel_z);
    if (!is_positive(_jerk_time) || !is_positive(_jerk_max) || !is_positive(_speed_max) || !is_positive(_accel_max)) {
        QX_INTERNAL_ERROR(invalid_arguments);
        return;
    }

    _track = track;
    _direction = track.normalized();
    add_segments(track.length());
    discard_if_invalid();
}

float SCurve::set_origin_speed_max(float speed)
{
    if (!planned()) {
        return 0;
    }
    if (is_equal(speed, float(end_of(START).speed))) {
        return speed;
    }
    const double length = _track.length();
    const double start_speed = std::min<double>(speed, end_of(ACCEL_END).speed);
    const Path speed_up = plan(start_speed, end_of(ACCEL_END).speed, length / 2);
    _segments[START] = {.end = {.speed = start_speed}};
    add_speed_up(START, speed_up);

    // The second half is needed for stopping, so a longer acceleration is entered part of the way through.
    const double overrun = end_of(ACCEL_END).position - length / 2;
    if (overrun > 0) {
        shift(START, ACCEL_END, -overrun, end_of(ACCEL_END).speed);
    }

    collapse(ACCEL_END, CRUISE);
    add_slow_down(CRUISE, plan(0, end_of(CRUISE).speed, length / 2));
    stretch_cruise(length);
    return discard_if_invalid() ? 0 : float(start_speed);
}

void SCurve::set_destination_speed_max(float speed)
{
    if (!planned() || is_equal(speed, float(end_of(LAST).speed))) {
        return;
    }
    const double length = _track.length();
    const double cruise_speed = end_of(CRUISE).speed;
    collapse(CHANGE_END, CRUISE);
    add_slow_down(CRUISE, plan(std::min<double>(speed, cruise_speed), cruise_speed, length / 2));
    stretch_cruise(length);
    discard_if_invalid();
}

void SCurve::set_speed_max(float speed_xy, float speed_up, float speed_down)
{
    const float speed_max = kinematic_limit(_direction, speed_xy, speed_up, speed_down);
    if (!planned() || is_equal(speed_max, float(_speed_max)) || is_zero(speed_max)) {
        return;
    }
    _speed_max = speed_max;
    if (_time >= end_of(CRUISE).time) {
        return;
    }
    if (is_zero(_time)) {
        replan_before_start();
        return;
    }

    const double end_position = end_of(LAST).position;
    const double end_speed = std::min(_speed_max, end_of(LAST).speed);
    free_speed_change_segments();
    cut_acceleration_short(end_position);
    add_speed_change();
    if (!can_finish_after_speed_change(end_speed, end_position)) {
        collapse(ACCEL_END, CHANGE_END);
    }
    add_final_slow_down(end_speed, end_position);
    discard_if_invalid();
}

void SCurve::replan_before_start()
{
    const auto start_speed = float(std::min(_speed_max, end_of(START).speed));
    const auto end_speed = float(std::min(_speed_max, end_of(LAST).speed));
    add_segments(end_of(LAST).position);
    set_origin_speed_max(start_speed);
    set_destination_speed_max(end_speed);
}

/// Moves what is being flown into the acceleration's segments, which are over by then.
void SCurve::free_speed_change_segments()
{
    if (_time < end_of(ACCEL_END).time) {
        return;
    }
    if (_time <= end_of(CHANGE_END).time) {
        _segments[START] = {.end = end_of(ACCEL_END)};
        std::copy(&_segments[ACCEL_END + 1], &_segments[CHANGE_END + 1], &_segments[START + 1]);
    } else {
        const State now = state_at(_time);
        _segments[START] = {.end = end_of(CHANGE_END)};
        _segments[START + 1] = {.end = now};
        collapse(START + 1, ACCEL_END);
    }
}

/// Ends the constant acceleration early if it is heading for more than the new limit.
void SCurve::cut_acceleration_short(double end_position)
{
    const State& plateau_start = end_of(CONSTANT_ACCEL - 1);
    const State& plateau_end = end_of(CONSTANT_ACCEL);
    const double spare_s = plateau_end.time - std::max(_time, plateau_start.time);
    if (!is_positive(spare_s) || !is_positive(plateau_end.accel) || _speed_max >= end_of(ACCEL_END).speed) {
        return;
    }
    const double speed = std::max(_speed_max, end_of(ACCEL_END).speed - plateau_end.accel * spare_s);
    add_speed_up(START, plan(end_of(START).speed, speed, end_position / 2));
    collapse(ACCEL_END, CRUISE);
    add_slow_down(CRUISE, plan(0, speed, end_position / 2));
    stretch_cruise(end_position);
}

/// Uses up to half of the cruise to go from the speed reached to the new limit.
void SCurve::add_speed_change()
{
    collapse(ACCEL_END, CHANGE_END);
    const double speed = end_of(ACCEL_END).speed;
    const double room = end_of(CRUISE).position - end_of(ACCEL_END).position;
    const double fastest_with_room = room / (RAMPS_FOR_SPEED_CHANGE * _jerk_time);
    if (is_zero(_speed_max - speed) || speed >= fastest_with_room) {
        return;
    }
    if (_speed_max < speed) {
        add_slow_down(ACCEL_END, plan(_speed_max, speed, room / 2));
    } else {
        add_speed_up(ACCEL_END, plan(speed, std::min(_speed_max, fastest_with_room), room / 2));
    }
}

/// A slowing that its room cuts short is flown at higher speeds than it was planned for, and may use up the distance
/// needed to stop.
bool SCurve::can_finish_after_speed_change(double end_speed, double end_position) const
{
    const State& cruise = end_of(CHANGE_END);
    const Path stop = plan(end_speed, cruise.speed, INFINITY);
    const double duration_s = 4 * _jerk_time + stop.first_hold_s + stop.constant_accel_s + stop.second_hold_s;
    return cruise.position + (cruise.speed + end_speed) / 2 * duration_s <= end_position;
}

void SCurve::add_final_slow_down(double end_speed, double end_position)
{
    collapse(CHANGE_END, LAST);
    const State& cruise = end_of(CRUISE);
    if (end_speed < cruise.speed) {
        add_slow_down(CRUISE, plan(end_speed, cruise.speed, end_position - cruise.position));
    }
    stretch_cruise(end_position);
}

void SCurve::add_segments(double length)
{
    const Path path = plan(0, _speed_max, length / 2);
    _segments[START] = {};
    add_speed_up(START, path);
    collapse(ACCEL_END, CRUISE);
    add_slow_down(CRUISE, path);
    stretch_cruise(length);
    _segments[LAST].end.speed = 0;
    _segment_count = SEGMENTS;
}

void SCurve::add_speed_up(uint8_t last, const Path& path)
{
    add_segments_jerk(last, path.jerk, path.first_hold_s);
    add_segment_const_jerk(last, path.constant_accel_s, 0);
    add_segments_jerk(last, -path.jerk, path.second_hold_s);
    _segments[last].end.accel = 0;
}

void SCurve::add_slow_down(uint8_t last, const Path& path)
{
    add_speed_up(last, {-path.jerk, path.second_hold_s, path.constant_accel_s, path.first_hold_s});
}

void SCurve::add_segments_jerk(uint8_t& last, double peak_jerk, double hold_s)
{
    const State end = calc_javp_for_segment_incr_jerk(end_of(last), peak_jerk, _jerk_time);
    _segments[++last] = {SegmentType::JERK_RISING, peak_jerk, end};
    add_segment_const_jerk(last, hold_s, peak_jerk);
    add_segment_decr_jerk(last, peak_jerk);
}

void SCurve::add_segment_const_jerk(uint8_t& last, double duration, double jerk)
{
    const State end = calc_javp_for_segment_const_jerk(end_of(last), jerk, duration);
    _segments[++last] = {SegmentType::JERK_CONSTANT, jerk, end};
}

void SCurve::add_segment_decr_jerk(uint8_t& last, double peak_jerk)
{
    const State end = calc_javp_for_segment_decr_jerk(end_of(last), peak_jerk, _jerk_time);
    _segments[++last] = {SegmentType::JERK_FALLING, peak_jerk, end};
}

/// Gives the segments after `last_kept`, up to `last_collapsed`, no duration.
void SCurve::collapse(uint8_t last_kept, uint8_t last_collapsed)
{
    for (uint8_t i = last_kept + 1; i <= last_collapsed; i++) {
        _segments[i] = {.end = end_of(last_kept)};
    }
}

/// Moves segments along the track, and in time by as long as that takes at `speed`.
void SCurve::shift(uint8_t first, uint8_t last, double distance, double speed)
{
    for (uint8_t i = first; i <= last; i++) {
        _segments[i].end.position += distance;
        _segments[i].end.time += distance / speed;
    }
}

/// Cruises for as long as makes the leg end at `end_position`.
void SCurve::stretch_cruise(double end_position)
{
    shift(CRUISE, LAST, std::max(end_position - end_of(LAST).position, 0.0), end_of(CRUISE).speed);
    _segments[LAST].end.speed = std::max(end_of(LAST).speed, 0.0); // rounding can leave a stop just below zero
}

bool SCurve::discard_if_invalid()
{
    if (valid()) {
        return false;
    }
    QX_INTERNAL_ERROR(invalid_arguments);
    init();
    return true;
}

bool SCurve::valid() const
{
    if (!planned()) {
        return false;
    }
    const State* previous = &end_of(START);
    for (const auto& [type, jerk, end] : _segments) {
        const bool finite = std::isfinite(jerk + end.time + end.accel + end.speed + end.position);
        if (!finite || is_negative(end.speed) || is_negative(end.time - previous->time) ||
            is_negative(end.position - previous->position)) {
            return false;
        }
        previous = &end;
    }
    return is_zero(end_of(LAST).accel);
}

SCurve::State SCurve::calc_javp_for_segment_const_jerk(const State& start, double jerk, double elapsed)
{
    const double t = elapsed;
    return {
        .time = start.time + t,
        .jerk = jerk,
        .accel = start.accel + jerk * t,
        .speed = start.speed + (start.accel + jerk / 2 * t) * t,
        .position = start.position + (start.speed + (start.accel / 2 + jerk / 6 * t) * t) * t,
    };
}

SCurve::State SCurve::calc_javp_for_segment_incr_jerk(const State& start, double peak_jerk, double elapsed) const
{
    return evaluate_ramp(start, peak_jerk / 2, -peak_jerk / 2, elapsed);
}

SCurve::State SCurve::calc_javp_for_segment_decr_jerk(const State& start, double peak_jerk, double elapsed) const
{
    return evaluate_ramp(start, peak_jerk / 2, peak_jerk / 2, elapsed);
}

/// A ramp is a constant jerk plus half a cycle of a cosine.
SCurve::State SCurve::evaluate_ramp(const State& start, double mean_jerk, double ripple, double elapsed) const
{
    const double beta = PI / _jerk_time;
    const double sine = std::sin(beta * elapsed);
    const double cosine = std::cos(beta * elapsed);
    State state = calc_javp_for_segment_const_jerk(start, mean_jerk, elapsed);
    state.jerk += ripple * cosine;
    state.accel += ripple * sine / beta;
    state.speed += ripple * (1 - cosine) / sq(beta);
    state.position += ripple * (elapsed - sine / beta) / sq(beta);
    return state;
}

SCurve::State SCurve::state_at(double time) const
{
    if (!planned()) {
        return {};
    }
    uint8_t index = START;
    while (index < SEGMENTS && end_of(index).time <= time) {
        index++;
    }

    // Before the start and after the end, the leg coasts.
    const State& start = end_of(index == START ? START : index - 1);
    const Segment segment = index == START || index == SEGMENTS ? Segment() : _segments[index];
    const double elapsed = time - start.time;
    switch (segment.type) {
    case SegmentType::JERK_RISING:
        return calc_javp_for_segment_incr_jerk(start, segment.jerk, elapsed);
    case SegmentType::JERK_FALLING:
        return calc_javp_for_segment_decr_jerk(start, segment.jerk, elapsed);
    case SegmentType::JERK_CONSTANT:
        break;
    }
    return calc_javp_for_segment_const_jerk(start, segment.jerk, elapsed);
}

void SCurve::get_jerk_accel_vel_pos_at_time(double time, float& jerk, float& accel, float& vel, float& pos) const
{
    const State state = state_at(time);
    jerk = float(state.jerk);
    accel = float(state.accel);
    vel = float(state.speed);
    pos = float(std::max(state.position, 0.0));
}

void SCurve::move_from_time_pos_vel_accel(double time, Vector3f& pos, Vector3f& vel, Vector3f& accel) const
{
    const State state = state_at(time);
    pos += _direction * float(std::max(state.position, 0.0));
    vel += _direction * float(state.speed);
    accel += _direction * float(state.accel);
}

void SCurve::move_from_pos_vel_accel(float dt, Vector3f& pos, Vector3f& vel, Vector3f& accel)
{
    _time = std::min(_time + dt, time_end());
    _position = state_at(_time).position;
    move_from_time_pos_vel_accel(_time, pos, vel, accel);
}

void SCurve::move_to_pos_vel_accel(float dt, Vector3f& pos, Vector3f& vel, Vector3f& accel)
{
    move_from_pos_vel_accel(dt, pos, vel, accel);
    pos -= _track;
}

bool SCurve::advance_target_along_track(SCurve& prev_leg, SCurve& next_leg, float wp_radius, bool fast_waypoint,
                                        float dt, Vector3f& target_pos, Vector3f& target_vel, Vector3f& target_accel)
{
    prev_leg.move_to_pos_vel_accel(dt, target_pos, target_vel, target_accel);
    move_from_pos_vel_accel(dt, target_pos, target_vel, target_accel);

    if (!is_zero(next_leg._time)) {
        next_leg.move_from_pos_vel_accel(dt, target_pos, target_vel, target_accel);
        return finished() || next_leg._time >= time_end() - _time;
    }
    if (fast_waypoint && _time >= end_of(CRUISE).time && can_cut_corner(next_leg, wp_radius)) {
        next_leg.move_from_pos_vel_accel(dt, target_pos, target_vel, target_accel);
    }
    return finished();
}

/// Judges by the middle of the turn that would follow from starting the next leg now.
bool SCurve::can_cut_corner(const SCurve& next_leg, float wp_radius) const
{
    const double remaining_s = time_end() - _time;
    if (next_leg.end_of(ACCEL_END).time < remaining_s || next_leg.time_end() / 2 <= remaining_s) {
        return false;
    }
    Vector3f from_waypoint = -_track;
    Vector3f vel;
    Vector3f accel;
    move_from_time_pos_vel_accel(_time + remaining_s / 2, from_waypoint, vel, accel);
    next_leg.move_from_time_pos_vel_accel(remaining_s / 2, from_waypoint, vel, accel);
    return from_waypoint.length() < wp_radius && vel.xy().length() < std::min(_speed_max, next_leg._speed_max) &&
           accel.xy().length() < 2 * std::min(_accel_max, next_leg._accel_max);
}
