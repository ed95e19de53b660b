/*
 * Declares the button parameters, makes the constructed object available through `QX::button()`
 * and answers state queries from two bit masks. An option of each button selects the mask that is
 * read.
 */
#include "vehicle/actuators/button.h"

namespace {

QX_Button* singleton = nullptr;

} // namespace

QX_PARAM_TABLE(QX_Button) = {
    QX_PARAM(0, "ENABLE", _enable, 0).enable_switch(),
    QX_PARAM(1, "PIN1", _pins[0], -1),
    QX_PARAM(2, "PIN2", _pins[1], -1),
    QX_PARAM(3, "PIN3", _pins[2], -1),
    QX_PARAM(4, "PIN4", _pins[3], -1),
    QX_PARAM(5, "REPORT_SEND", _report_time_s, 10),
    QX_PARAM(6, "OPTIONS1", _options[0], 0),
    QX_PARAM(7, "OPTIONS2", _options[1], 0),
    QX_PARAM(8, "OPTIONS3", _options[2], 0),
    QX_PARAM(9, "OPTIONS4", _options[3], 0),
    QX_PARAM(10, "FUNC1", _functions[0], 0),
    QX_PARAM(11, "FUNC2", _functions[1], 0),
    QX_PARAM(12, "FUNC3", _functions[2], 0),
    QX_PARAM(13, "FUNC4", _functions[3], 0),
    QX_PARAM_END,
};

QX_Button::QX_Button()
{
    singleton = this;
    QX_Param::setup_object_defaults(this, var_info);
}

QX_Button::~QX_Button()
{
    singleton = nullptr;
}

bool QX_Button::get_button_state(uint8_t number) const
{
    // Rejects 0 before the subtraction, which would otherwise wrap to 255.
    if (number < 1 || number > NUM_BUTTONS) {
        return false;
    }
    const uint8_t index = number - 1;
    const uint8_t mask = _options[index].bit(Option::PULSE_WIDTH_INPUT) ? _pulse_width_mask : _level_mask;
    // Button 3 has index 2, so a mask of 0b0100 shifts down to 1 and reads as pressed.
    return (mask >> index & 1) != 0;
}

QX_Button* QX::button()
{
    return singleton;
}
