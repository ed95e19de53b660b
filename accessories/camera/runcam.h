#pragma once

#include "accessories/camera/runcam_link.h"
#include "core/param/param.h"

/// Starts and stops a RunCam's recording and, while disarmed, lets the pilot work its on-screen menu with the sticks.
/// Idle unless a serial port has the RunCam protocol. Main thread.
///
/// Some cameras take the five keys of an OSD cable. The others have only their own two buttons and never say what they
/// show, so the cursor's place in their menu is kept here.
class QX_RunCam {
public:
    QX_HAS_PARAMS(QX_RunCam);

    QX_RunCam();
    ~QX_RunCam();
    QX_RunCam(const QX_RunCam&) = delete;
    QX_RunCam& operator=(const QX_RunCam&) = delete;

    static QX_RunCam* get_singleton() { return _singleton; }

    /// Once the parameters are loaded and the serial ports are open.
    void init();
    /// 50 Hz.
    void update();

    /// The positions of the pilot's switches. CAM_RC_CONTROL says which of them open and close the menu.
    void start_recording() { want_recording(true); }
    void stop_recording() { want_recording(false); }
    void osd_option() { _osd_request = OsdRequest::OPTION; }
    void enter_osd() { _osd_request = OsdRequest::ENTER; }
    void exit_osd() { _osd_request = OsdRequest::EXIT; }

    /// False, with the reason in `failure`, while the menu is open or the camera is not ready.
    bool pre_arm_check(char* failure, uint8_t failure_size) const;

private:
    /// The values of CAM_RC_TYPE.
    enum DeviceType : int8_t {
        DISABLED = 0,
        STANDARD = 1,
        TWO_PRESS_MENU = 2,    ///< the menu is two mode changes away
        POWER_KEY_RECORDS = 3, ///< the power button starts and stops recording
        SINGLE_ENTRY_MENU = 4, ///< likewise, with a menu of one entry
    };

    /// The bits of CAM_RC_FEATURES.
    enum class Feature : uint8_t {
        POWER_BUTTON = 0,
        WIFI_BUTTON = 1,
        CHANGE_MODE = 2,
        FIVE_KEY_CABLE = 3,
        START_RECORDING = 6,
        OVERRIDE = 14, ///< the other bits replace what the camera reports
    };

    /// The bits of CAM_RC_CONTROL.
    enum class Option : uint8_t {
        STICK_YAW = 0,
        STICK_ROLL_RIGHT = 1,
        THREE_POSITION_SWITCH = 2,
        TWO_POSITION_SWITCH = 3,
        RECORDS_FROM_POWER_ON = 4,
    };

    enum class State : uint8_t {
        INITIALIZING,
        INITIALIZED,
        READY,
        VIDEO_RECORDING,
        ENTERING_MENU,
        IN_MENU,
        EXITING_MENU,
    };

    enum class Event : uint8_t {
        NONE,
        ENTER_MENU,
        EXIT_MENU,
        IN_MENU_ENTER,
        IN_MENU_RIGHT,
        IN_MENU_UP,
        IN_MENU_DOWN,
        IN_MENU_EXIT,
        BUTTON_RELEASE,
        STOP_RECORDING,
        START_RECORDING,
    };

    enum class OsdRequest : uint8_t { NONE, ENTER, EXIT, OPTION, NO_OPTION };
    enum class KeyState : uint8_t { NONE, PRESSED, RELEASED };

    /// The parameters of the protocol's commands.
    enum class Operation : uint8_t { WIFI = 0, POWER = 1, CHANGE_MODE = 2, START_RECORDING = 3, STOP_RECORDING = 4 };
    enum class Key : uint8_t { SET = 1, LEFT = 2, RIGHT = 3, UP = 4, DOWN = 5 };
    enum class Connection : uint8_t { OPEN = 1, CLOSE = 2 };

    /// What a disarmed step acts on. It acts once on each change.
    struct Inputs {
        Event event = Event::NONE;
        State state = State::INITIALIZING;
        OsdRequest osd_request = OsdRequest::NONE;
        int8_t menu_level = 0;
        bool recording_wanted = false;

        bool operator==(const Inputs&) const = default;
    };

    struct Menu {
        uint8_t entries = 0;
        std::array<uint8_t, 6> submenu_lengths{};
    };

    bool has(Feature feature) const { return _features.bit(feature); }
    bool is_two_key() const;
    bool is_five_key() const { return !is_two_key() && has(Feature::FIVE_KEY_CABLE); }
    bool menu_open() const { return _menu_level > _closed_level; }
    bool should_record() const { return _recording_wanted && has(Feature::START_RECORDING); }

    void want_recording(bool wanted);
    void request_device_info();
    void handle_device_info(const RunCamLink::Reply& reply);

    void start_transition(int32_t duration_ms);
    bool in_transition() const;
    void operate(Operation operation, int32_t settle_ms);
    void switch_recording(bool on, int32_t settle_ms);

    void step_armed();
    void step_disarmed();
    void handle_initialized();
    void handle_outside_menu(Event event);
    Event stick_event() const;
    Event switch_event() const;

    void handle_menu(Event event);
    void handle_five_key_menu(Event event);
    void request_five_key(RunCamLink::Command command, uint8_t parameter);
    void press_key(Key key);
    void connect_five_key(Connection connection);
    void handle_five_key_reply(const RunCamLink::Reply& reply);

    void handle_two_key_menu(Event event);
    void two_key_enter_menu();
    void two_key_exit_menu();
    void two_key_next();
    void two_key_select();
    void two_key_back();
    Menu menu() const;
    uint8_t submenu_length() const;

    /// For the device types from 1 on.
    static const Menu _menus[4];
    static inline QX_RunCam* _singleton = nullptr;

    QX_ParamInt8 _type;
    QX_ParamInt16 _features;
    QX_ParamInt32 _boot_delay_ms;
    QX_ParamInt32 _button_delay_ms;
    QX_ParamInt32 _mode_delay_ms;
    QX_ParamInt8 _options;

    RunCamLink _link;
    std::optional<uint8_t> _protocol_version;
    State _state = State::INITIALIZING;
    Inputs _last;
    uint32_t _last_step_ms = 0;
    uint32_t _transition_start_ms = 0;
    uint32_t _transition_ms = 0; ///< how long the camera needs for what it was last told

    bool _recording_wanted = false;
    bool _recording_chosen = false; ///< by the pilot, who may be quicker than init()
    OsdRequest _osd_request = OsdRequest::NONE;

    KeyState _key = KeyState::NONE;
    int8_t _menu_level = 0; ///< 1 in the top menu, 2 in a submenu
    int8_t _closed_level = 0;
    int8_t _top_position = -1; ///< -1 until an entry is selected
    uint8_t _submenu_position = 0;
};

namespace QX {
/// Null in a program that has none.
inline QX_RunCam* runcam()
{
    return QX_RunCam::get_singleton();
}
} // namespace QX
