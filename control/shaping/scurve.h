#pragma once

#include "core/math/vector3.h"

#include <array>

/// The motion of the position target along one straight leg, within limits on speed, acceleration and jerk. Every
/// change of jerk is a raised-cosine ramp. Units are the caller's, with time in seconds.
///
/// The profile is evaluated in closed form, so the target does not drift. It is kept in double because a slow leg lasts
/// long enough for a float's time to swallow part of each step.
///
/// A leg that cannot be planned raises an internal error and is left empty: finished, and adding nothing to targets.
class SCurve {
public:
    /// One change of speed: a jerk pulse, constant acceleration, and the opposite pulse.
    struct Path {
        double jerk = 0;
        double first_hold_s = 0; ///< at peak jerk, between the ramps of the pulse at the slow end
        double constant_accel_s = 0;
        double second_hold_s = 0; ///< the same at the fast end
    };

    /// Empties the leg.
    void init() { *this = {}; }

    /// Plans from rest to rest. `jerk_time` is the duration of every ramp.
    void calculate_track(const Vector3f& origin, const Vector3f& destination, float speed_xy, float speed_up,
                         float speed_down, float accel_xy, float accel_z, float jerk_time, float jerk_max);

    /// Changes the speed limit, also under way, as far as the rest of the leg has room for the change.
    void set_speed_max(float speed_xy, float speed_up, float speed_down);

    /// Lets the leg start at a speed, and gives the speed used. Call before set_destination_speed_max().
    float set_origin_speed_max(float speed);

    /// Lets the leg end at a speed.
    void set_destination_speed_max(float speed);

    /// Advances this leg and the tail of the previous one and, for a fast waypoint whose corner can be cut within
    /// `wp_radius`, the head of the next. Adds their motion to the targets, which start at this leg's origin and at
    /// rest. True once this leg counts as finished.
    bool advance_target_along_track(SCurve& prev_leg, SCurve& next_leg, float wp_radius, bool fast_waypoint, float dt,
                                    Vector3f& target_pos, Vector3f& target_vel, Vector3f& target_accel);

    /// Advances by `dt` and adds the motion, with the position measured from the origin, or from the destination.
    void move_from_pos_vel_accel(float dt, Vector3f& pos, Vector3f& vel, Vector3f& accel);
    void move_to_pos_vel_accel(float dt, Vector3f& pos, Vector3f& vel, Vector3f& accel);

    /// Adds the motion at `time`, measured from the origin, without advancing.
    void move_from_time_pos_vel_accel(double time, Vector3f& pos, Vector3f& vel, Vector3f& accel) const;

    /// The motion along the track at any time since the start.
    void get_jerk_accel_vel_pos_at_time(double time, float& jerk, float& accel, float& vel, float& pos) const;

    bool finished() const { return _time >= time_end() || _position >= _track.length(); }

    /// True if the leg is planned, finite, never goes backward and ends without acceleration.
    bool valid() const;

    double time_end() const { return planned() ? end_of(LAST).time : 0; }

    /// The quickest change from `start_speed` up to at most `speed_max` that fits `length`. All zero if there is none
    /// to make or, with an internal error, if a limit is not positive.
    static Path calculate_path(double jerk_time, double jerk_max, double start_speed, double accel_max,
                               double speed_max, double length);

private:
    // A leg is its starting state, three changes of speed of seven segments each, and the cruise before the last.
    static constexpr uint8_t START = 0;
    static constexpr uint8_t CONSTANT_ACCEL = 4;
    static constexpr uint8_t ACCEL_END = 7;
    static constexpr uint8_t CHANGE_END = 14;
    static constexpr uint8_t CRUISE = 15;
    static constexpr uint8_t LAST = 22;
    static constexpr uint8_t SEGMENTS = 23;

    enum class SegmentType : uint8_t { JERK_CONSTANT = 0, JERK_RISING = 1, JERK_FALLING = 2 };

    /// Along the track.
    struct State {
        double time = 0;
        double jerk = 0;
        double accel = 0;
        double speed = 0;
        double position = 0;
    };

    /// Starts where the one before it ends.
    struct Segment {
        SegmentType type = SegmentType::JERK_CONSTANT;
        double jerk = 0; ///< the peak, for a ramp
        State end;
    };

    bool planned() const { return _segment_count == SEGMENTS; }
    const State& end_of(uint8_t segment) const { return _segments[segment].end; }

    State state_at(double time) const;
    static State calc_javp_for_segment_const_jerk(const State& start, double jerk, double elapsed);
    State calc_javp_for_segment_incr_jerk(const State& start, double peak_jerk, double elapsed) const;
    State calc_javp_for_segment_decr_jerk(const State& start, double peak_jerk, double elapsed) const;
    State evaluate_ramp(const State& start, double mean_jerk, double ripple, double elapsed) const;

    Path plan(double low_speed, double high_speed, double length) const;

    // These write the segments that follow `last` and move it on.
    void add_segment_const_jerk(uint8_t& last, double duration, double jerk);
    void add_segment_decr_jerk(uint8_t& last, double peak_jerk);
    void add_segments_jerk(uint8_t& last, double peak_jerk, double hold_s);

    // These write the seven segments that follow `last`.
    void add_speed_up(uint8_t last, const Path& path);
    void add_slow_down(uint8_t last, const Path& path);

    void add_segments(double length);
    void collapse(uint8_t last_kept, uint8_t last_collapsed);
    void shift(uint8_t first, uint8_t last, double distance, double speed);
    void stretch_cruise(double end_position);
    bool discard_if_invalid();

    void replan_before_start();
    void free_speed_change_segments();
    void cut_acceleration_short(double end_position);
    void add_speed_change();
    bool can_finish_after_speed_change(double end_speed, double end_position) const;
    void add_final_slow_down(double end_speed, double end_position);

    bool can_cut_corner(const SCurve& next_leg, float wp_radius) const;

    double _jerk_time = 0;
    double _jerk_max = 0;
    double _accel_max = 0;
    double _speed_max = 0;
    double _time = 0;
    double _position = 0; ///< along the track, at `_time`
    uint8_t _segment_count = 1;
    std::array<Segment, SEGMENTS> _segments{};
    Vector3f _track;
    Vector3f _direction;
};
