/*
 * Runs a RunCam as a state machine that steps at most once in 100 ms. init() opens the link and
 * asks for the device information, whose reply supplies the protocol version and features and ends
 * INITIALIZING. update() polls the link first, then takes an armed or a disarmed step. The pilot's
 * switches only store wishes, which the steps compare with _state or _last. Each command sent
 * through operate() starts a transition, and no step acts until that is over.
 */
#include "accessories/camera/runcam.h"

#include "accessories/osd/osd.h"
#include "core/bytes/byte_reader.h"
#include "core/math/scalar.h"
#include "core/serial_manager/serial_manager.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "vehicle/rc/rc.h"

#include <cstdio>

// The default CONTROL of 10 sets bits 1 and 3: roll right and the two-position switch work the
// menu, while yaw does not open it.
QX_PARAM_TABLE(QX_RunCam) = {
    QX_PARAM(1, "TYPE", _type, DISABLED).enable_switch(),
    QX_PARAM(2, "FEATURES", _features, 0),
    QX_PARAM(3, "BT_DELAY", _boot_delay_ms, 7000),
    QX_PARAM(4, "BTN_DELAY", _button_delay_ms, 300),
    QX_PARAM(5, "MDE_DELAY", _mode_delay_ms, 800),
    QX_PARAM(6, "CONTROL", _options, 10),
    QX_PARAM_END,
};

namespace {

constexpr uint32_t STEP_MS = 100;
constexpr uint32_t DEVICE_INFO_TIMEOUT_MS = 4000;
constexpr uint8_t SUPPORTED_PROTOCOL_VERSION = 1;

constexpr uint8_t PITCH_CHANNEL = 1;
constexpr uint8_t ROLL_CHANNEL = 2;
constexpr uint8_t THROTTLE_CHANNEL = 3;
constexpr uint8_t YAW_CHANNEL = 4;

} // namespace

QX_RunCam::QX_RunCam()
{
    if (_singleton != nullptr) {
        QX_HAL::panic("QX_RunCam must be singleton");
    }
    _singleton = this;
    QX_Param::setup_object_defaults(this, var_info);
}

QX_RunCam::~QX_RunCam()
{
    _singleton = nullptr;
}

void QX_RunCam::init()
{
    QX_HAL::UARTDriver* port = QX::serialmanager().find_serial(QX_SerialManager::SerialProtocol_RunCam, 0);
    if (port == nullptr) {
        return;
    }
    _type.set_default(STANDARD);
    // Keeps the type within 0 to 4, so that an enabled type has an entry in the four-element
    // _menus.
    _type.set(int8_t(constrain_value(_type, DISABLED, SINGLE_ENTRY_MENU)));
    if (_type == DISABLED) {
        return;
    }
    // menu_open() tests for a level above _closed_level, so starting both at -1 makes level 0, one
    // mode change in, count as open already.
    if (_type == TWO_PRESS_MENU) {
        _menu_level = _closed_level = -1;
    }
    // A switch position that arrived before init() must not be overwritten by the default.
    if (!_recording_chosen) {
        _recording_wanted = _options.bit(Option::RECORDS_FROM_POWER_ON);
    }

    _link.open(*port);
    // Holds back camera commands while the camera boots. The information request below does not
    // wait for it.
    start_transition(_boot_delay_ms);
    request_device_info();
}

void QX_RunCam::update()
{
    if (!_link.is_open() || _type == DISABLED) {
        return;
    }
    if (const auto reply = _link.poll()) {
        const bool is_device_info = reply->request.command == RunCamLink::Command::GET_DEVICE_INFO;
        is_device_info ? handle_device_info(*reply) : handle_five_key_reply(*reply);
    }

    const uint32_t now_ms = QX_HAL::millis();
    // Unsigned subtraction keeps the interval right when millis() wraps.
    if (now_ms - _last_step_ms <= STEP_MS) {
        return;
    }
    _last_step_ms = now_ms;
    // With the vehicle's own OSD menu open the sticks belong to that menu, so the camera gets the
    // armed step, which does not read them.
    const bool sticks_in_use = hal.util->get_soft_armed() || (QX::osd() != nullptr && QX::osd()->is_in_menu());
    sticks_in_use ? step_armed() : step_disarmed();
}

bool QX_RunCam::pre_arm_check(char* failure, uint8_t failure_size) const
{
    // An open link in either of these states fails the check; a closed link passes, as there is no
    // camera to wait for.
    const bool ready = _state != State::INITIALIZING && _state != State::INITIALIZED;
    if (!_link.is_open() || (ready && !menu_open())) {
        return true;
    }
    std::snprintf(failure, failure_size, "%s", menu_open() ? "In OSD menu" : "Camera not ready");
    return false;
}

void QX_RunCam::want_recording(bool wanted)
{
    _recording_wanted = wanted;
    _recording_chosen = true;
    // Even if the recording wish is unchanged, leaving OPTION for NO_OPTION is a change that
    // switch_event() can turn into EXIT_MENU for a three-position switch.
    _osd_request = OsdRequest::NO_OPTION;
}

bool QX_RunCam::is_two_key() const
{
    return has(Feature::POWER_BUTTON) && has(Feature::WIFI_BUTTON) && has(Feature::CHANGE_MODE);
}

void QX_RunCam::request_device_info()
{
    // Should all the retries run out, handle_device_info() gets a bad reply and asks again, so the
    // search goes on.
    _link.request(
        {.command = RunCamLink::Command::GET_DEVICE_INFO, .timeout_ms = DEVICE_INFO_TIMEOUT_MS, .retries = UINT16_MAX});
}

void QX_RunCam::handle_device_info(const RunCamLink::Reply& reply)
{
    if (!reply.good) {
        request_device_info();
        return;
    }
    ByteReader in(reply.bytes);
    // Byte 0 is the header, byte 1 the protocol version, and bytes 2 and 3 the features, low byte
    // first.
    _protocol_version = in.skip(1).u8();
    if (!has(Feature::OVERRIDE)) {
        _features.set(in.i16_le());
    }
    // Returning here leaves the state at INITIALIZING, so pre_arm_check() goes on reporting that
    // the camera is not ready.
    if (_features <= 0) {
        send_text(MAV_SEVERITY_WARNING, "RunCam device not found\n");
        return;
    }
    _state = State::INITIALIZED;
    const int keys = is_two_key() ? 2 : is_five_key() ? 5 : 0;
    send_text(MAV_SEVERITY_INFO, "RunCam initialized, features 0x%04X, %d-key OSD\n", unsigned(_features.get()), keys);
}

void QX_RunCam::start_transition(int32_t duration_ms)
{
    _transition_start_ms = QX_HAL::millis();
    _transition_ms = saturate_cast<uint32_t>(duration_ms);
}

bool QX_RunCam::in_transition() const
{
    // A duration of 0 is over at once, as no elapsed time is below it.
    return QX_HAL::millis() - _transition_start_ms < _transition_ms;
}

void QX_RunCam::operate(Operation operation, int32_t settle_ms)
{
    // The version is empty until the device information arrives, and an empty optional never
    // equals 1, so nothing is sent before then.
    if (_protocol_version == SUPPORTED_PROTOCOL_VERSION) {
        _link.send(RunCamLink::Command::CAMERA_CONTROL, uint8_t(operation));
        start_transition(settle_ms);
    }
}

void QX_RunCam::switch_recording(bool on, int32_t settle_ms)
{
    if (_type == POWER_KEY_RECORDS || _type == SINGLE_ENTRY_MENU) {
        // The same press both starts and stops, so a call without a real change of state would do
        // the opposite of what `on` says.
        operate(Operation::POWER, settle_ms);
    } else {
        operate(on ? Operation::START_RECORDING : Operation::STOP_RECORDING, settle_ms);
    }
    _state = on ? State::VIDEO_RECORDING : State::READY;
}

void QX_RunCam::step_armed()
{
    // Compares states, not switch movements, so a wish that changes during a transition is still
    // met afterwards. States other than READY and VIDEO_RECORDING are left alone.
    const State wrong_state = _recording_wanted ? State::READY : State::VIDEO_RECORDING;
    if (!in_transition() && _state == wrong_state && has(Feature::START_RECORDING)) {
        switch_recording(_recording_wanted, _mode_delay_ms);
    }
}

void QX_RunCam::step_disarmed()
{
    if (_link.awaits_reply() || in_transition()) {
        _last.event = Event::NONE; // so that a stick that is held repeats
        return;
    }
    // The event must be worked out before _last is overwritten, because switch_event() compares
    // against _last. As the state and menu level are inputs too, a handler that changes them
    // brings about another step even with the sticks at rest.
    const Inputs inputs{stick_event(), _state, _osd_request, _menu_level, _recording_wanted};
    if (inputs == _last) {
        return;
    }
    _last = inputs;

    switch (_state) {
    case State::INITIALIZING:
        break;
    case State::INITIALIZED:
        handle_initialized();
        break;
    case State::READY:
    case State::VIDEO_RECORDING:
        handle_outside_menu(inputs.event);
        break;
    case State::ENTERING_MENU:
        handle_menu(Event::ENTER_MENU);
        break;
    case State::IN_MENU:
        handle_menu(inputs.event);
        break;
    case State::EXITING_MENU:
        handle_menu(Event::EXIT_MENU);
        break;
    }
}

void QX_RunCam::handle_initialized()
{
    // The option tells what the camera does by itself after power-on; a command is needed only if
    // the pilot wants otherwise. The wait is doubled in 64 bits, so a large delay cannot overflow:
    // 800 gives 1600 ms.
    if (has(Feature::START_RECORDING) && _recording_wanted != _options.bit(Option::RECORDS_FROM_POWER_ON)) {
        switch_recording(_recording_wanted, saturate_cast<int32_t>(int64_t{_mode_delay_ms} * 2));
    }
    _state = should_record() ? State::VIDEO_RECORDING : State::READY;
}

void QX_RunCam::handle_outside_menu(Event event)
{
    const bool recording = _state == State::VIDEO_RECORDING;
    // The same stick movement arrives as RIGHT from a five-key camera and as ENTER from others.
    const bool roll_right = event == Event::IN_MENU_ENTER || event == Event::IN_MENU_RIGHT;
    if (event == Event::ENTER_MENU || (roll_right && _options.bit(Option::STICK_ROLL_RIGHT))) {
        if (!is_two_key() && !is_five_key()) {
            return; // no menu could be entered, or left again
        }
        if (recording) {
            switch_recording(false, _mode_delay_ms);
        }
        _top_position = -1;
        _submenu_position = 0;
        // Must follow switch_recording(), which sets READY. The transition begun there also puts
        // off the menu's first key press.
        _state = State::ENTERING_MENU;
    } else if (event == (recording ? Event::STOP_RECORDING : Event::START_RECORDING)) {
        switch_recording(!recording, _mode_delay_ms);
    }
}

QX_RunCam::Event QX_RunCam::stick_event() const
{
    using enum RC_Channel::AuxSwitchPos;
    const auto roll = rc().get_channel_pos(ROLL_CHANNEL);
    const auto pitch = rc().get_channel_pos(PITCH_CHANNEL);
    const auto throttle = rc().get_channel_pos(THROTTLE_CHANNEL);
    const auto yaw = rc().get_channel_pos(YAW_CHANNEL);

    // While a key is down, only the return of roll, pitch and yaw to the centre counts, and it
    // yields the release. Throttle is not looked at.
    if (_key != KeyState::NONE) {
        const bool centred = roll == MIDDLE && pitch == MIDDLE && yaw == MIDDLE;
        return _key == KeyState::PRESSED && centred ? Event::BUTTON_RELEASE : Event::NONE;
    }
    const bool yaw_alone = yaw != MIDDLE && throttle == MIDDLE && roll == MIDDLE && pitch == MIDDLE;
    // With the menu open, yaw works even if its option is off.
    if (yaw_alone && (_options.bit(Option::STICK_YAW) || menu_open())) {
        return yaw == HIGH ? Event::ENTER_MENU : Event::EXIT_MENU;
    }
    if (roll == LOW) {
        return Event::IN_MENU_EXIT;
    }
    if (pitch != MIDDLE) {
        return pitch == LOW ? Event::IN_MENU_UP : Event::IN_MENU_DOWN;
    }
    if (roll == HIGH && yaw == MIDDLE) {
        return is_five_key() ? Event::IN_MENU_RIGHT : Event::IN_MENU_ENTER;
    }
    return switch_event();
}

QX_RunCam::Event QX_RunCam::switch_event() const
{
    // A wish counts as an event only until step_disarmed() copies it into _last. Recording goes
    // before an OSD request.
    if (_recording_wanted != _last.recording_wanted) {
        return _recording_wanted ? Event::START_RECORDING : Event::STOP_RECORDING;
    }
    if (_osd_request == _last.osd_request || _osd_request == OsdRequest::NONE) {
        return Event::NONE;
    }
    const bool two_position = _osd_request == OsdRequest::ENTER || _osd_request == OsdRequest::EXIT;
    // ENTER and EXIT need bit 3, OPTION and NO_OPTION bit 2. With the default of 10, ENTER opens
    // the menu and OPTION is ignored.
    if (!_options.bit(two_position ? Option::TWO_POSITION_SWITCH : Option::THREE_POSITION_SWITCH)) {
        return Event::NONE;
    }
    const bool entering = _osd_request == OsdRequest::ENTER || _osd_request == OsdRequest::OPTION;
    return entering ? Event::ENTER_MENU : Event::EXIT_MENU;
}
