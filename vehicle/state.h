#pragma once

// The vehicle's state, by concern. Main thread, unless noted.

#include "core/filter/low_pass_filter.h"
#include "core/math/quaternion.h"
#include "vehicle/interval.h"

#include <atomic>

struct VehicleState {
    bool pre_arm_check = false;
    bool logging_started = false;
    bool motor_test = false;
    std::atomic<bool> initialised{false}; ///< any thread that sends a status text reads it
    bool at_bottom = false;
    bool at_surface = false;
    bool depth_sensor_present = false;

    /// As the log records it.
    uint32_t word() const
    {
        return pre_arm_check << 0 | logging_started << 1 | motor_test << 3 | initialised << 4 | at_bottom << 6 |
               at_surface << 7 | depth_sensor_present << 8;
    }
};

struct SensorHealth {
    bool barometer = true;
    bool depth = false;
    bool compass = true;
};

/// Watches a reading inside the electronics enclosure.
struct EnclosureAlarm {
    bool active = false;
    Interval last_good_ms{2000};
    Interval last_warn_ms{30000};
};

struct Failsafes {
    bool pilot_input = false;
    bool gcs = false;
    bool ekf = false;
    bool terrain = false;
    bool leak = false;
    bool leak_surfaced = false; ///< the leak failsafe has sent the vehicle up for this leak
    bool crash = false;
    bool sensor_health = false;
    EnclosureAlarm internal_pressure;
    EnclosureAlarm internal_temperature;
    bool fence_breach_logged = false;

    Window last_leak_warn_ms{20000};
    Window last_gcs_warn_ms{30000};
    Window last_crash_warn_ms{20000};
    Window last_ekf_warn_ms{20000};
    Interval last_ekf_good_ms{2000};
    Interval last_crash_check_pass_ms{2000};

    uint32_t last_pilot_input_ms = 0;
    std::optional<uint32_t> terrain_first_failure_ms;
    uint32_t terrain_last_failure_ms = 0;
};

/// The timer thread's watch on the main loop.
struct LockupWatch {
    std::atomic<bool> failsafe_enabled{false};
    std::atomic<uint32_t> failsafe_last_timestamp{0}; ///< of the last progress, in microseconds
    std::atomic<bool> disarm_unfinished{false};       ///< the motors were stopped; the main thread does the rest
    uint16_t failsafe_last_ticks = 0;                 ///< timer thread
    bool in_failsafe = false;                         ///< timer thread
};

/// The attitude that STABILIZE and ALT_HOLD keep while the sticks are centred.
struct AttitudeHold {
    int32_t last_roll = 0; ///< centidegrees
    int32_t last_pitch = 0;
    int32_t held_heading_cd = 0;
    Window last_pilot_yaw_input_ms{250}; ///< lets a turn die away before the heading is frozen

    Quaternion commanded; ///< by the ground station, and followed while the window is open
    Window commanded_recently{5000};

    void level() { last_roll = last_pitch = 0; }

    void hold(const Quaternion& attitude)
    {
        last_roll = saturate_cast<int32_t>(rad_to_cd(attitude.get_euler_roll()));
        last_pitch = saturate_cast<int32_t>(rad_to_cd(attitude.get_euler_pitch()));
        held_heading_cd = saturate_cast<int32_t>(rad_to_cd(attitude.get_euler_yaw()));
    }
};

enum class AutoSubmode : uint8_t {
    AUTO_WAYPOINT = 0,
    AUTO_CIRCLE_APPROACH = 1,
    AUTO_CIRCLE = 2,
    AUTO_GUIDED_STEP = 3,
    AUTO_HOLD_POSITION = 4,
    AUTO_TERRAIN_RECOVERY = 5,
};

enum class SurfaceStep : uint8_t { GO_TO_LOCATION, ASCEND };

/// What the running mission command waits for.
struct AutoState {
    uint16_t hold_time_limit_s = 0;
    std::optional<uint32_t> hold_start_ms; ///< from arrival
    uint32_t nav_delay_ms = 0;
    uint32_t nav_delay_start_ms = 0;
    uint32_t wait_value = 0; ///< milliseconds or centimetres, as the condition asks
    uint32_t wait_start_ms = 0;
    SurfaceStep surface_step = SurfaceStep::GO_TO_LOCATION;

    Interval recovery_timeout{10000};
    std::optional<uint32_t> rangefinder_recovery_ms; ///< since when the bottom is in range again
};

enum class HeadingMode : uint8_t {
    HEADING_PILOT = 0,
    HEADING_NEXT_WAYPOINT = 1,
    HEADING_ROI = 2,
    HEADING_FIXED = 3,
    HEADING_TRAVEL = 4,
    HEADING_AT_ARMING = 5,
    HEADING_TRACK_CORRECTED = 6, ///< along the leg, turned toward it when off track
};

/// Where the vehicle points in AUTO and GUIDED.
struct AutoHeading {
    Vector3f roi_position;
    float roi_heading_cd = 0;
    uint8_t roi_heading_counter = 0;
    int32_t fixed_heading_cd = 0;
    float travel_heading_cd = 0;
    int32_t arming_heading_cd = 0;
};

enum class GuidedSubmode : uint8_t {
    GUIDED_TARGET_WAYPOINT = 0,
    GUIDED_TARGET_VELOCITY = 1,
    GUIDED_TARGET_POSVEL = 2,
    GUIDED_TARGET_ANGLE = 3,
};

/// Bounds that a mission puts on a guided step; 0 is none.
struct GuidedLimits {
    uint32_t timeout_ms = 0;
    float alt_min_cm = 0;
    float alt_max_cm = 0;
    float horiz_max_cm = 0;

    uint32_t start_time_ms = 0;
    Vector3f start_pos;
};

/// The ground station's moving target.
struct GuidedState {
    Vector3d posvel_pos_target_cm;
    Vector3f posvel_vel_target_cms;
    Interval update_time_ms{3000}; ///< a velocity that is not repeated in time lapses
};

struct GuidedAngleState {
    Vector3f attitude_cd;
    float climb_rate_cms = 0;
    Interval update_time_ms{1000};
};

struct MotorDetectState {
    enum class Step : uint8_t { STARTING, SETTLING, THRUSTING, DETECTING, DONE };

    Step md_state = Step::STARTING;
    uint8_t current_motor = 0;
    int8_t current_direction = 1;
    Interval settling_timer{500};
    Interval thrusting_timer{500};
};

struct MotorTest {
    Interval command_timeout{500};
    Window cooldown{10000};
    Window retry_pause{2000};
};

struct DownwardRange {
    bool enabled = false;
    bool healthy = false;
    int16_t distance_cm = 0; ///< corrected for tilt
    Window last_good_ms{1000};
    LowPassFilter<float> distance_filtered{0.25f};
};

/// Counts turns about the vertical, so that the pilot can unwind the tether.
struct TurnCounter {
    int32_t quarter_turns = 0; ///< clockwise
    uint8_t turn_quadrant = 0;
};
