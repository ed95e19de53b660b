/*
 * Ties the vehicle together as one object: the libraries are members wired to each other by
 * reference, and the methods are the steps run on them. Pilot input arrives through the joystick
 * and the RC channels, the mode's run method turns it or a navigator's target into demands, and
 * the attitude and position controllers drive the motors. The failsafes cut across this path by
 * changing the mode, neutralising the sticks or disarming. The members at the end carry the shared
 * state, and their declaration order is also their construction order, so it cannot be shuffled
 * freely.
 */
#pragma once

#include "accessories/mount/mount.h"
#include "control/attitude/attitude_dovra.h"
#include "control/fence/fence.h"
#include "control/mission/mission.h"
#include "control/motors/motors_6dof.h"
#include "control/navigation/circle.h"
#include "control/navigation/loiter.h"
#include "control/navigation/waypoint.h"
#include "control/position/position.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/ahrs/inertial_nav.h"
#include "gcs/status_text.h"
#include "logging/logger.h"
#include "sensors/inertial/water/leak_detector.h"
#include "sensors/inertial/water/tsys01.h"
#include "sensors/positioning/battery/battery.h"
#include "vehicle/arming_dovra.h"
#include "vehicle/common_vehicle.h"
#include "vehicle/joystick.h"
#include "vehicle/link.h"
#include "vehicle/parameters.h"
#include "vehicle/state.h"

struct mavlink_command_long_t;

/// The underwater vehicle: owns every library, starts them in order and runs them. All of it runs on the main thread
/// under the scheduler's semaphore, except the lock-up check. Each group of methods below has its own file.
class Dovra final : public CommonVehicle {
public:
    QX_HAS_PARAMS(Dovra);

    Dovra();

    // False means a refusal, so a caller that relies on the change has to check. The failsafes do:
    // when a lost station calls for ALT_HOLD and that is refused, the vehicle is disarmed instead.
    bool set_mode(control_mode_t mode, ModeReason reason);
    // The cast accepts each number from 0 to 255, whether or not the enumeration lists it, so
    // unknown modes are left for the other overload to deal with.
    bool set_mode(uint8_t mode, ModeReason reason) override { return set_mode(control_mode_t{mode}, reason); }
    uint8_t get_mode() const override { return static_cast<uint8_t>(_control_mode.load()); }

    bool get_wp_distance_m(float& distance) const override;
    bool get_wp_bearing_deg(float& bearing) const override;
    bool get_wp_crosstrack_error_m(float& error) const override;

private:
    friend class GCS_Dovra;
    friend class GCS_MAVLINK_Dovra;
    friend class Joystick;
    friend class QX_Arming_Dovra;

    using Mission_Command = QX_Mission::Mission_Command;

    /// The full travel of an angle stick, in centidegrees.
    static constexpr int16_t STICK_ANGLE_CD = 4500;
    static constexpr float DEFAULT_YAW_GAIN = 3.375f;
    static constexpr Rotation DOWNWARD = Rotation::PITCH_270;

    /// Depth hold stretches the upper half of the controller's range over the whole throttle, so this is no thrust.
    static constexpr float DEPTH_HOLD_NEUTRAL_THROTTLE = 0.75f;

    // parameters.cpp, startup.cpp
    void load_parameters() override;
    void hold_stored_settings_within_bounds();
    void init_morvane() override;
    void init_depth_sensor();
    void init_rc_in();
    void init_rc_out();
    void init_mount();

    // dovra.cpp
    std::span<const QX_Scheduler::Task> get_scheduler_tasks(uint32_t& performance_log_bit) const override;
    bool should_zero_rc_outputs_on_reboot() const override { return true; }
    void fast_loop() override;
    void fifty_hz_loop();
    void update_batt_compass();
    void update_altitude();
    void three_hz_loop();
    /// Tells the station when saves to the storage file start failing, and when one succeeds again.
    void storage_check();
    void one_hz_loop();
    void terrain_update() {} // there is no terrain database; the task keeps its place in the statistics

    // position.cpp
    void read_inertia();
    void check_ekf_yaw_reset();
    bool position_ok() const;
    void update_home_from_EKF();
    bool set_home(const Location& location, bool lock);
    bool set_home_to_current_location(bool lock);
    bool far_from_EKF_origin(const Location& location) const;
    Vector3f pv_location_to_vector(const Location& location) const;
    float pv_alt_above_origin(float alt_above_home_cm) const;
    void rotate_body_frame_to_NE(float& x, float& y) const;

    // sensors.cpp
    void read_barometer();
    bool control_check_barometer() const;
    void init_rangefinder();
    void read_rangefinder();
    void update_surface_and_bottom_detector();
    void set_surfaced(bool at_surface);
    void set_bottomed(bool at_bottom);
    void update_turn_counter();
    void accel_cal_update();
    void read_airspeed();

    // motor_output.cpp
    void motors_output();
    void stop_thrusters();
    void enable_motor_output() { _motors.output_min(); }
    // Motor and pulse travel as a pair, so that read_motor_test() can give back either a complete
    // request or an empty optional, and nothing in between.
    struct MotorTestPulse {
        uint8_t motor;
        int16_t pulse_us;
    };
    bool handle_do_motor_test(const mavlink_command_long_t& command);
    /// The pulse that a DO_MOTOR_TEST asks for, if the whole request can be carried out; says why not when it cannot.
    std::optional<MotorTestPulse> read_motor_test(const mavlink_command_long_t& command);
    bool init_motor_test();

    // pilot_input.cpp
    Vector2f get_pilot_desired_lean_angles(float angle_max_cd);
    Vector2f raw_lean_angles() const;
    float get_pilot_desired_yaw_rate(float stick) const;
    float pilot_yaw_rate_at_gain() const;
    float pilot_yaw_rate_override() const;
    float get_pilot_desired_climb_rate(float throttle_control);
    /// ANGLE_MAX, within the bounds that the pilot's conversions hold it to.
    int16_t lean_angle_max_cd() const;
    float get_pilot_speed_dn() const;
    float get_pilot_speed_up() const;
    float acro_yaw_gain() const;
    float acro_roll_pitch_gain() const;
    bool pilot_uses_body_frame() const;

    // mode.cpp
    struct Mode;
    static const Mode* find_mode(control_mode_t mode);
    // Static, as the answer depends on the mode alone and not on whether a position is at hand.
    // The depth sensor's failsafe uses it too: a mode that needs GPS is also taken as one that
    // cannot go on without depth.
    static bool mode_requires_GPS(control_mode_t mode);
    static bool mode_has_manual_throttle(control_mode_t mode);
    void update_flight_mode();
    void idle(float throttle = QX_Motors6DOF::NEUTRAL_THROTTLE);
    void spool_up() { _motors.set_desired_spool_state(QX_Motors::DesiredSpoolState::THROTTLE_UNLIMITED); }
    void pass_pilot_translation();
    Vector2f translate_pos_control_rp() const;
    void drive_to_position_target();
    void use_pilot_vertical_limits();
    void use_waypoint_vertical_limits();
    void use_waypoint_horizontal_limits();

    // modes/manual.cpp, modes/stabilize.cpp, modes/acro.cpp
    bool manual_init();
    void manual_run();
    bool stabilize_init();
    void stabilize_run();
    void handle_attitude();
    void steer_in_body_frame(const Vector3f& rates_cds);
    void steer_in_earth_frame(const Vector3f& rates_cds);
    void steer_heading(const Vector2f& lean_cd, float yaw_rate_cds);
    void hold_level_at_present_heading();
    bool acro_init();
    void acro_run();
    Vector3f get_pilot_desired_angle_rates();
    Vector3f acro_levelling_rates() const;

    // modes/depth_hold.cpp, modes/surface.cpp, modes/position_hold.cpp, modes/circle.cpp
    bool althold_init();
    void althold_run();
    void reset_depth_hold();
    double stopping_distance() const;
    void control_depth();
    void move_depth_target(float climb_rate_cms);
    void update_poscon_alt_max();
    bool surface_init();
    void surface_run();
    bool poshold_init();
    void poshold_run();
    bool circle_init();
    void circle_run();

    // modes/auto.cpp
    bool auto_init();
    void auto_run();
    void auto_wp_start(const Location& destination);
    void auto_wp_run();
    void auto_circle_movetoedge_start(const Location& centre, float radius_m);
    void auto_circle_start();
    void auto_circle_run();
    void auto_nav_guided_start();
    bool auto_loiter_start();
    void auto_loiter_run();
    void follow_waypoint_leg();
    std::optional<int> way_into_range() const;
    bool auto_terrain_recover_start();
    void auto_terrain_recover_run();
    void watch_rangefinder_recovery();

    // modes/mission_commands.cpp
    bool start_command(const Mission_Command& command);
    bool verify_command_callback(const Mission_Command& command);
    bool verify_command(const Mission_Command& command);
    void exit_mission();
    bool fill_in_from_current_location(Location& target) const;
    void do_nav_wp(const Mission_Command& command);
    void do_loiter_unlimited(const Mission_Command& command);
    void do_circle(const Mission_Command& command);
    void do_surface(const Mission_Command& command);
    void do_nav_delay(const Mission_Command& command);
    void do_set_home(const Mission_Command& command);
    void do_yaw(const Mission_Command& command);
    bool has_held_at_destination();
    bool verify_nav_wp(const Mission_Command& command);
    bool verify_circle(const Mission_Command& command);
    bool verify_surface(const Mission_Command& command);

    // modes/auto_heading.cpp
    HeadingMode get_default_auto_yaw_mode(bool rtl) const;
    void set_auto_yaw_mode(HeadingMode mode);
    void set_auto_yaw_look_at_heading(float angle_deg, int8_t direction, bool relative);
    void set_auto_yaw_roi(const Location& location);
    void steer_with_auto_heading(const Vector2f& lean_cd);
    float get_auto_heading();
    float get_roi_yaw();
    float get_look_ahead_yaw();
    float track_corrected_heading() const;

    // modes/guided.cpp
    bool guided_init();
    void guided_start(GuidedSubmode submode);
    void guided_switch_to(GuidedSubmode submode);
    bool takes_guided_targets() const;
    bool inside_fence(const Location& destination);
    bool guided_set_destination(const Vector3f& destination);
    bool guided_set_destination(const Location& destination);
    void guided_set_velocity(const Vector3f& velocity);
    bool guided_set_destination_posvel(const Vector3f& destination, const Vector3f& velocity);
    void guided_set_angle(const Quaternion& attitude, float climb_rate_cms);
    bool do_guided(const Mission_Command& command);
    void guided_run();
    void guided_velocity_run();
    void guided_posvel_run();
    void guided_angle_run();
    // Clearing is setting all four to zero, so guided_limit_check() has to read a zero as no
    // limit, not as a limit of nothing.
    void guided_limit_clear() { guided_limit_set(0, 0, 0, 0); }
    void guided_limit_set(uint32_t timeout_ms, float alt_min_cm, float alt_max_cm, float horiz_max_cm);
    void guided_limit_init_time_and_pos();
    bool guided_limit_check() const;

    // modes/motor_detect.cpp
    bool motordetect_init();
    void motordetect_run();
    void motordetect_step();
    void motordetect_judge();

    // failsafes.cpp
    static void failsafe_check_static();
    // Runs on the timer thread while the main thread may be stuck halfway through anything, so
    // code added here must not wait for a lock or lean on state that the main thread updates in
    // several steps.
    void mainloop_failsafe_check();
    void mainloop_failsafe_enable();
    // Just the flag is cleared. The check goes on following the scheduler's ticks, so progress
    // made in the meantime still resolves an earlier lock-up. Enabling again restarts the clock
    // first.
    void mainloop_failsafe_disable() { _lockup.failsafe_enabled = false; }
    // The checks from here to failsafe_sensors_check() are polled: a timeout is noticed at the
    // first call after it has run out, not at the moment itself. They remember in _failsafe what
    // they have already acted on, so calling one more often does not repeat its action. Those for
    // pressure and temperature only warn.
    void failsafe_pilot_input_check();
    void failsafe_gcs_check();
    void failsafe_leak_check();
    void failsafe_internal_pressure_check();
    void failsafe_internal_temperature_check();
    void failsafe_crash_check();
    void failsafe_ekf_check();
    void failsafe_sensors_check();
    void handle_battery_failsafe(const char* level_name, int8_t action);
    // The terrain steps build on each other: this one keeps the times of failure, the check judges
    // them, the event handler may start a recovery in AUTO, and otherwise the last one carries out
    // the action set by parameter. Calling the event handler directly skips the time limit.
    void failsafe_terrain_set_status(bool data_ok);
    void failsafe_terrain_check();
    void failsafe_terrain_on_event();
    void failsafe_terrain_act();
    void fence_check();

    // log_writers.cpp, log_table.cpp
    void log_init();
    bool should_log(uint32_t mask);
    void ten_hz_logging_loop();
    void twentyfive_hz_logging();
    void log_attitude_control();
    void log_mission_command(const Mission_Command& command);
    void Log_Write_Attitude();
    void Log_Write_Control_Tuning();
    void Log_Write_MotBatt();
    void Log_Write_Data(uint8_t id, uint32_t value);
    void Log_Write_GuidedTarget(const Vector3f& position, const Vector3f& velocity);
    void Log_Sensor_Health();
    void Log_Write_Vehicle_Startup_Messages();

    // Members are built from top to bottom and destroyed in reverse. The parameters come first
    // because the logger is given log_bitmask out of them.
    Parameters _params;
    // Owns the RC channels that the references further down are bound to, so it must stay above
    // them.
    ParametersG2 _g2;
    QX_Logger _logger{_params.log_bitmask};
    QX_LeakDetector _leak_detector;
    TSYS01 _water_thermometer;
    QX_Mission _mission;
    // Receives the vehicle while most of it is still unbuilt: a constructor given *this may keep
    // the reference, but must not use members declared below its own. The same holds for _arming
    // and _joystick.
    GCS_Dovra _gcs{*this};
    QX_Motors6DOF _motors;
    QX_BattMonitor _battery;
    QX_Arming_Dovra _arming{*this};
    QX_InertialNav_NavEKF _inertial_nav{_ahrs};
    QX_AHRS_View _ahrs_view{_ahrs, Rotation::NONE};
    // From here the controllers stack up: attitude works on the motors, position on attitude, and
    // the waypoint, loiter and circle navigators on position. Each is handed the layer beneath it,
    // so none can move above what it is given.
    JQ_AttitudeControl_Dovra _attitude_control{_ahrs_view, _shared_params, _motors};
    JQ_PosControl_Dovra _pos_control{_ahrs_view, _inertial_nav, _motors, _attitude_control};
    JQ_WPNav _wp_nav{_inertial_nav, _pos_control, _attitude_control};
    JQ_Loiter _loiter_nav{_ahrs_view, _pos_control, _attitude_control};
    JQ_Circle _circle_nav{_inertial_nav, _ahrs_view, _pos_control};
    QX_Mount _mount;
    JQ_Fence _fence;
    Joystick _joystick{*this};
    QX_Param _registry{var_info, this};

    // Const and without a value here, so the constructor's initialiser list has to fill it. The
    // count must follow the table: a 24th entry would not compile, while a 22-entry table would
    // leave a value-initialised task at the end.
    const std::array<QX_Scheduler::Task, 23> _scheduler_tasks;

    // The references are bound once, during construction, and cannot be pointed elsewhere later.
    // The channel numbers come from the same Joystick inputs that its overrides are written to,
    // which is how a stick movement reaches the mode that reads these channels. The pointer is
    // dereferenced unchecked, so each of these inputs must have a channel.
    RC_Channel& _channel_pitch = *_g2.rc_channels.channel(Joystick::PITCH);
    RC_Channel& _channel_roll = *_g2.rc_channels.channel(Joystick::ROLL);
    RC_Channel& _channel_throttle = *_g2.rc_channels.channel(Joystick::THROTTLE);
    RC_Channel& _channel_yaw = *_g2.rc_channels.channel(Joystick::YAW);
    RC_Channel& _channel_forward = *_g2.rc_channels.channel(Joystick::FORWARD);
    RC_Channel& _channel_lateral = *_g2.rc_channels.channel(Joystick::LATERAL);

    std::atomic<control_mode_t> _control_mode{control_mode_t::MANUAL}; ///< telemetry threads read it
    control_mode_t _previous_mode = control_mode_t::MANUAL;
    AttitudeHold _hold;
    AutoSubmode _auto_submode = AutoSubmode::AUTO_WAYPOINT;
    AutoState _auto;
    HeadingMode _auto_heading_mode = HeadingMode::HEADING_PILOT;
    AutoHeading _heading;
    GuidedSubmode _guided_submode = GuidedSubmode::GUIDED_TARGET_WAYPOINT;
    GuidedState _guided;
    GuidedAngleState _guided_angle_state;
    GuidedLimits _guided_limit;
    MotorDetectState _motor_detect;
    MotorTest _motor_test;
    bool _circle_yaw_override = false;
    bool _storage_failing = false; ///< as last told to the station

    VehicleState _vehicle_state;
    // Health is judged together with presence: failsafe_sensors_check() takes a false depth flag
    // as a fault just when _vehicle_state says that a depth sensor is fitted.
    SensorHealth _sensor_health;
    Failsafes _failsafe;
    // Kept apart from _failsafe because the timer thread reads and writes it, while the main
    // thread switches the watch on and off.
    LockupWatch _lockup;

    Location _current_location{0, 0, 0, Location::AltFrame::ABOVE_ORIGIN};
    int16_t _climb_rate_cms = 0;
    uint32_t _ekf_yaw_reset_ms = 0;
    uint8_t _depth_sensor_index = 0;
    uint32_t _surface_detector_count = 0;
    uint32_t _bottom_detector_count = 0;
    DownwardRange _downward_range;
    TurnCounter _turns;
};
