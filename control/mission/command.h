#pragma once

#include "core/location/location.h"

#include <array>

/// One step of a mission. The structures below are stored byte for byte, so their layouts never change.
struct Mission_Command {
    static constexpr uint16_t NO_INDEX = 65535;

    /// DO_JUMP
    struct [[gnu::packed]] Jump {
        static constexpr int16_t FOREVER = -1;

        uint16_t target;
        int16_t repeat_count;
    };

    /// NAV_ALTITUDE_WAIT
    struct [[gnu::packed]] AltitudeWait {
        float altitude_m;
        float descent_rate_ms;
        uint8_t wiggle_time_s;
    };

    /// NAV_DELAY: a length of time or, when that is not positive, a time of day in which -1 stands for "any".
    struct [[gnu::packed]] NavDelay {
        float seconds;
        int8_t hour_utc;
        int8_t min_utc;
        int8_t sec_utc;
    };

    /// CONDITION_DELAY
    struct [[gnu::packed]] Delay {
        float seconds;
    };

    /// CONDITION_DISTANCE
    struct [[gnu::packed]] Distance {
        float meters;
    };

    /// CONDITION_YAW
    struct [[gnu::packed]] Yaw {
        float angle_deg;
        float turn_rate_dps;
        int8_t direction; ///< negative is anticlockwise
        uint8_t relative_angle;
    };

    /// DO_CHANGE_SPEED
    struct [[gnu::packed]] Speed {
        uint8_t speed_type;
        float target_ms;
        float throttle_pct;
    };

    /// DO_SET_RELAY
    struct [[gnu::packed]] Relay {
        uint8_t number;
        uint8_t state;
    };

    /// DO_REPEAT_RELAY
    struct [[gnu::packed]] RepeatRelay {
        uint8_t number;
        int16_t repeat_count;
        float cycle_time_s;
    };

    /// DO_SET_SERVO
    struct [[gnu::packed]] Servo {
        uint8_t channel;
        uint16_t pulse_us;
    };

    /// DO_REPEAT_SERVO
    struct [[gnu::packed]] RepeatServo {
        uint8_t channel;
        uint16_t pulse_us;
        int16_t repeat_count;
        float cycle_time_s;
    };

    /// DO_DIGICAM_CONFIGURE
    struct [[gnu::packed]] CameraConfigure {
        uint8_t shooting_mode;
        uint16_t shutter_speed;
        uint8_t aperture;
        uint16_t iso;
        uint8_t exposure_type;
        uint8_t command_id;
        float engine_cutoff_time;
    };

    /// DO_DIGICAM_CONTROL
    struct [[gnu::packed]] CameraControl {
        uint8_t session;
        uint8_t zoom_position;
        int8_t zoom_step;
        uint8_t focus_lock;
        uint8_t shooting_command;
        uint8_t command_id;
    };

    /// DO_SET_CAM_TRIGG_DIST
    struct [[gnu::packed]] CameraTrigger {
        float distance_m;
        uint8_t trigger_once;
    };

    /// DO_MOUNT_CONTROL, in degrees.
    struct [[gnu::packed]] MountControl {
        float pitch;
        float roll;
        float yaw;
    };

    /// DO_GRIPPER
    struct [[gnu::packed]] Gripper {
        uint8_t number;
        uint8_t action;
    };

    /// NAV_SET_YAW_SPEED
    struct [[gnu::packed]] YawSpeed {
        float angle_deg;
        float speed_ms;
        uint8_t relative_angle;
    };

    /// The three numbers that follow `p1` in a message to a script.
    struct [[gnu::packed]] Scripting {
        float p1;
        float p2;
        float p3;
    };

    /// DO_AUX_FUNCTION
    struct [[gnu::packed]] AuxFunction {
        uint16_t function;
        uint8_t switch_position;
    };

    /// DO_GUIDED_LIMITS, in metres; `p1` is the time limit in seconds.
    struct [[gnu::packed]] GuidedLimits {
        float alt_min;
        float alt_max;
        float horiz_max;
    };

    /// DO_ENGINE_CONTROL
    struct [[gnu::packed]] EngineControl {
        uint8_t start;
        uint8_t cold_start;
        uint16_t height_delay_cm;
    };

    /// DO_VTOL_TRANSITION
    struct [[gnu::packed]] VtolTransition {
        uint8_t target_state;
    };

    /// DO_WINCH
    struct [[gnu::packed]] Winch {
        uint8_t number;
        uint8_t action;
        float release_length_m;
        float release_rate_ms;
    };

    /// The command's id says which member applies.
    union Content {
        constexpr Content() : bytes{} {}

        std::array<uint8_t, sizeof(Location)> bytes;
        Location location;
        Jump jump;
        AltitudeWait altitude_wait;
        NavDelay nav_delay;
        Delay delay;
        Distance distance;
        Yaw yaw;
        Speed speed;
        Relay relay;
        RepeatRelay repeat_relay;
        Servo servo;
        RepeatServo repeat_servo;
        CameraConfigure camera_configure;
        CameraControl camera_control;
        CameraTrigger camera_trigger;
        MountControl mount_control;
        Gripper gripper;
        YawSpeed yaw_speed;
        Scripting scripting;
        AuxFunction aux_function;
        GuidedLimits guided_limits;
        EngineControl engine_control;
        VtolTransition vtol_transition;
        Winch winch;
    };

    /// The short name by which status texts call the command; "?" for one that has none.
    const char* type() const;

    uint16_t index = 0; ///< the place in the mission; 0 is home
    uint16_t id = 0;    ///< a MAV_CMD; 0 is none
    uint16_t p1 = 0;
    Content content;
};

static_assert(sizeof(Mission_Command::Content) == sizeof(Location));
