/*
 * Steers the camera's own on-screen menu, by one of two methods. A five-key camera is sent key
 * presses, and its replies come back through handle_five_key_reply, which settles the key and
 * connection state. For a two-key camera the code keeps its own reckoning: as it sends operations
 * it moves _menu_level, _top_position and _submenu_position, and reads them against the _menus
 * table to know what a selection will do. Both methods share _menu_level and _state, and hide the
 * vehicle's display when a menu opens.
 */
#include "accessories/camera/runcam.h"

#include "accessories/osd/osd.h"

namespace {

using Command = RunCamLink::Command;

constexpr uint32_t KEY_TIMEOUT_MS = 400;
// Repeats come after the first send, so a silent camera gets the same key three times.
constexpr uint16_t KEY_RETRIES = 2;
constexpr int32_t KEY_SETTLE_MS = 100;
// A reply byte of 0x11 gives 1 and counts as success, 0x10 gives 0 and counts as refusal: the
// upper four bits play no part.
constexpr uint8_t CONNECTION_RESULT_MASK = 0x0F;

constexpr int8_t TOP_MENU = 1;
constexpr int8_t SUBMENU = 2;

/// The vehicle's own display would be drawn over the camera's menu.
void hide_display(bool hidden)
{
    if (QX_OSD* const osd = QX::osd()) {
        osd->set_disabled(hidden);
    }
}

} // namespace

// The last entry of every menu and submenu leaves it.
const QX_RunCam::Menu QX_RunCam::_menus[] = {
    {6, {5, 8, 3, 3, 7, 0}},
    {0, {}},
    {6, {4, 10, 3, 3, 7, 0}},
    {1, {0}},
};

void QX_RunCam::handle_menu(Event event)
{
    if (is_two_key()) {
        handle_two_key_menu(event);
    } else if (is_five_key()) {
        handle_five_key_menu(event);
    }
}

void QX_RunCam::handle_five_key_menu(Event event)
{
    switch (event) {
    case Event::ENTER_MENU:
        // Entering a menu that is already open acts as the SET key instead of opening another
        // connection.
        menu_open() ? press_key(Key::SET) : connect_five_key(Connection::OPEN);
        break;
    case Event::EXIT_MENU:
        if (menu_open()) {
            connect_five_key(Connection::CLOSE);
        }
        break;
    case Event::BUTTON_RELEASE:
        _key = KeyState::RELEASED;
        request_five_key(Command::FIVE_KEY_RELEASE, 0);
        break;
    case Event::IN_MENU_ENTER:
        press_key(Key::SET);
        break;
    case Event::IN_MENU_RIGHT:
        press_key(Key::RIGHT);
        break;
    case Event::IN_MENU_UP:
        press_key(Key::UP);
        break;
    case Event::IN_MENU_DOWN:
        press_key(Key::DOWN);
        break;
    case Event::IN_MENU_EXIT:
        press_key(Key::LEFT);
        break;
    default:
        break;
    }
}

void QX_RunCam::request_five_key(Command command, uint8_t parameter)
{
    _link.request({.command = command, .parameter = parameter, .timeout_ms = KEY_TIMEOUT_MS, .retries = KEY_RETRIES});
    start_transition(KEY_SETTLE_MS);
}

void QX_RunCam::press_key(Key key)
{
    _key = KeyState::PRESSED;
    request_five_key(Command::FIVE_KEY_PRESS, uint8_t(key));
}

void QX_RunCam::connect_five_key(Connection connection)
{
    // The level changes when the request is made, before any answer; handle_five_key_reply takes
    // it back if the opening fails.
    _menu_level = connection == Connection::OPEN ? TOP_MENU : _closed_level;
    hide_display(connection == Connection::OPEN);
    request_five_key(Command::FIVE_KEY_CONNECTION, uint8_t(connection));
}

void QX_RunCam::handle_five_key_reply(const RunCamLink::Reply& reply)
{
    // A bad reply to any command ends the key at once. After a good press the key stays PRESSED
    // until its release has been answered.
    if (!reply.good || reply.request.command == Command::FIVE_KEY_RELEASE) {
        _key = KeyState::NONE;
    }
    if (reply.request.command != Command::FIVE_KEY_CONNECTION) {
        return;
    }
    const bool opening = Connection(reply.request.parameter) == Connection::OPEN;
    if (reply.good && (reply.bytes[1] & CONNECTION_RESULT_MASK) != 0) {
        _state = opening ? State::IN_MENU : State::READY;
    } else if (opening) {
        // A menu that never opened could not be closed either, and would keep the vehicle from arming.
        _menu_level = _closed_level;
        hide_display(false);
        _state = State::READY;
    }
}

void QX_RunCam::handle_two_key_menu(Event event)
{
    switch (event) {
    case Event::ENTER_MENU:
        two_key_enter_menu();
        break;
    case Event::EXIT_MENU:
        two_key_exit_menu();
        break;
    case Event::IN_MENU_ENTER:
        two_key_select();
        break;
    case Event::IN_MENU_EXIT:
        two_key_back();
        break;
    // Has its own case because the default would move the cursor.
    case Event::IN_MENU_RIGHT:
        break;
    // Up, down and a button release all end here, since the cursor has a single direction.
    default:
        two_key_next();
        break;
    }
}

void QX_RunCam::two_key_enter_menu()
{
    if (_menu_level >= TOP_MENU) {
        return;
    }
    // From a closed level of 0 one call reaches TOP_MENU. From -1 the first call gives 0 and
    // ENTERING_MENU, and a second one is needed.
    _menu_level++;
    operate(Operation::CHANGE_MODE, _mode_delay_ms);
    _state = _menu_level == TOP_MENU ? State::IN_MENU : State::ENTERING_MENU;
    hide_display(_state == State::IN_MENU);
}

void QX_RunCam::two_key_exit_menu()
{
    // Each call leaves one level. The call that finds no level left sends no mode change, but
    // shows the display again and resumes recording.
    if (_menu_level >= TOP_MENU) {
        _menu_level--;
        operate(Operation::CHANGE_MODE, _mode_delay_ms);
        _state = State::EXITING_MENU;
        return;
    }
    _menu_level = _closed_level;
    hide_display(false);
    _state = State::READY;
    if (should_record()) {
        switch_recording(true, _mode_delay_ms);
    }
}

// The cursor moves one way only, and wraps.
void QX_RunCam::two_key_next()
{
    operate(Operation::POWER, _button_delay_ms);
    // The entry counts are tested first because a layout may have none, and the remainder by zero
    // is undefined. With 6 entries, position 5 goes to (5 + 1) % 6 = 0.
    if (_menu_level < SUBMENU && menu().entries > 0) {
        _top_position = int8_t((_top_position + 1) % menu().entries);
    } else if (_menu_level >= SUBMENU && submenu_length() > 0) {
        _submenu_position = uint8_t((_submenu_position + 1) % submenu_length());
    }
}

void QX_RunCam::two_key_select()
{
    // Without the test for a negative position, a cursor at -1 would match the last entry of a
    // layout with 0 entries, as 0 - 1 is also -1.
    if (_menu_level == TOP_MENU && _top_position >= 0 && _top_position == menu().entries - 1) {
        operate(Operation::WIFI, _mode_delay_ms);
        _menu_level--;
        _state = State::EXITING_MENU;
    } else if (_menu_level >= SUBMENU && _submenu_position == submenu_length() - 1) {
        operate(Operation::WIFI, _button_delay_ms);
        _menu_level--;
        _submenu_position = 0;
    } else if (submenu_length() > 0) {
        // From the top menu this goes down into the submenu; on a submenu entry other than the
        // last, the level stays at SUBMENU.
        operate(Operation::WIFI, _button_delay_ms);
        _menu_level = SUBMENU;
    }
}

void QX_RunCam::two_key_back()
{
    if (!menu_open()) {
        return;
    }
    _submenu_position = 0;
    _menu_level--;
    operate(Operation::CHANGE_MODE, _mode_delay_ms);
    if (_menu_level < TOP_MENU) {
        _menu_level = _closed_level;
        _state = State::EXITING_MENU;
    }
}

// The operator may change the type at any time, to any number.
QX_RunCam::Menu QX_RunCam::menu() const
{
    // One copy serves both the range check and the index, so a change between the two cannot lead
    // outside the table.
    const int8_t type = _type;
    return type >= STANDARD && type <= SINGLE_ENTRY_MENU ? _menus[type - STANDARD] : Menu{};
}

uint8_t QX_RunCam::submenu_length() const
{
    const Menu layout = menu();
    // The cursor may be left over from a longer layout: position 5 under a type with 1 entry gives
    // length 0.
    return _top_position >= 0 && _top_position < layout.entries ? layout.submenu_lengths[size_t(_top_position)] : 0;
}
