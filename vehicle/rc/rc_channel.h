#pragma once

#include "core/param/param.h"

/// One pilot input. There is no radio receiver on this vehicle: pulses arrive as overrides, from the joystick code and
/// from the ground station. Main thread, or under the scheduler's semaphore; any thread may read the pulse.
class RC_Channel {
public:
    enum class AuxSwitchPos : uint8_t { LOW = 0, MIDDLE = 1, HIGH = 2 };
    enum class AuxFuncTriggerSource : uint8_t { INIT = 0, MAVLINK = 3, MISSION = 4, SCRIPTING = 5 };

    enum class AuxFunction : uint16_t {
        DO_NOTHING = 0,
        CAMERA_TRIGGER = 9,
        FENCE = 11,
        SPRAYER = 15,
        GRIPPER = 19,
        MISSION_RESET = 24,
        RETRACT_MOUNT = 27,
        RELAY1 = 28,
        LANDING_GEAR = 29,
        LOST_VEHICLE_SOUND = 30,
        EMERGENCY_STOP = 31,
        RELAY2 = 34,
        RELAY3 = 35,
        RELAY4 = 36,
        AVOID_ADSB = 38,
        AVOID_PROXIMITY = 40,
        ARMDISARM = 41,
        RC_OVERRIDE_ENABLE = 46,
        CLEAR_MISSION = 58,
        COMPASS_LEARN = 62,
        GPS_DISABLE = 65,
        RELAY5 = 66,
        RELAY6 = 67,
        RUNCAM_CONTROL = 78,
        RUNCAM_OSD_CONTROL = 79,
        VISODOM_ALIGN = 80,
        DISARM = 81,
        GENERATOR = 85,
        EKF_SOURCE_SET = 90,
        VTX_POWER = 94,
        KILL_IMU1 = 100,
        KILL_IMU2 = 101,
        CAMERA_MODE_TOGGLE = 102,
        EKF_LANE_SWITCH = 103,
        EKF_YAW_RESET = 104,
        GPS_DISABLE_YAW = 105,
        DISABLE_AIRSPEED_USE = 106,
        SCRIPTING_FIRST = 300,
        SCRIPTING_LAST = 307,
    };

    QX_HAS_PARAMS(RC_Channel);

    RC_Channel();
    virtual ~RC_Channel() = default;

    /// The scaled value spans -limit to +limit about the trim, or 0 to `high` from the minimum.
    void set_angle(int16_t limit);
    void set_range(int16_t high);
    void set_default_dead_zone(int16_t dead_zone_us);

    /// Refuses, from every outside route, a change of this channel's calibration while the vehicle is armed, and a
    /// pulse that no receiver would send as its MIN, TRIM or MAX. Start-up only.
    void hold_calibration_while_armed();

    /// Takes the override or the receiver's pulse. False, with the pulse unchanged, when there is neither.
    bool update();

    /// Sets the pulse and the scaled value that follows from it.
    void set_pulse(int16_t pulse_us);
    void set_radio_in(int16_t pulse_us) { _radio_in.store(pulse_us, std::memory_order_relaxed); }
    int16_t get_radio_in() const { return _radio_in.load(std::memory_order_relaxed); }
    int16_t get_control_in() const { return _control_in; }

    /// A pulse of 0 releases the override; a timestamp of 0 means now.
    void set_override(uint16_t pulse_us, uint32_t timestamp_ms);
    void clear_override();
    bool has_override() const;

    /// From -1 to 1: about the trim, about the dead zone round it, and about the middle of the travel.
    float norm_input() const { return norm_input_outside(0); }
    float norm_input_dz() const { return norm_input_outside(get_dead_zone()); }
    float norm_input_ignore_trim() const;
    uint8_t percent_input() const;
    int16_t pwm_to_angle_dz_trim(int16_t dead_zone_us, int16_t trim_us) const;

    int16_t get_radio_min() const { return _min; }
    int16_t get_radio_trim() const { return _trim; }
    int16_t get_radio_max() const { return _max; }
    /// The magnitude of DZ: the dead zone spans both sides of the trim.
    int16_t get_dead_zone() const;
    bool get_reverse() const { return _reversed != 0; }
    AuxFunction option() const { return _option.as<AuxFunction>(); }

    /// LOW for a pulse that no receiver would send.
    AuxSwitchPos get_aux_switch_pos() const;

    /// Runs any auxiliary function, whether or not this channel carries it, and logs the outcome.
    bool run_aux_function(AuxFunction function, AuxSwitchPos position, AuxFuncTriggerSource source);
    void init_aux();

    void read_mode_switch();
    void reset_mode_switch();

protected:
    virtual void init_aux_function(AuxFunction function, AuxSwitchPos position);
    virtual bool do_aux_function(AuxFunction function, AuxSwitchPos position);
    virtual void do_aux_function_armdisarm(AuxSwitchPos position);
    virtual void do_aux_function_mission_reset(AuxSwitchPos position);
    virtual void mode_switch_changed(uint8_t /*position*/) {}

private:
    friend class RC_Channels;

    enum class InputKind : uint8_t { ANGLE, RANGE };
    static constexpr int8_t NO_POSITION = -1;

    int16_t pwm_to_range() const;
    float norm_input_outside(int16_t dead_zone_us) const;
    bool pulse_is_plausible() const;

    QX_ParamInt16 _min;
    QX_ParamInt16 _trim;
    QX_ParamInt16 _max;
    QX_ParamInt8 _reversed;
    QX_ParamInt16 _dead_zone;
    QX_ParamInt16 _option;

    std::atomic<int16_t> _radio_in{0};
    int16_t _control_in = 0;
    InputKind _kind = InputKind::ANGLE;
    int16_t _scale = 0;
    uint8_t _index = 0;

    uint16_t _override_us = 0;
    uint32_t _override_time_ms = 0;

    int8_t _debounce_position = NO_POSITION;
    int8_t _switch_position = NO_POSITION;
    uint32_t _edge_time_ms = 0;
};
