#pragma once

#include "core/param/param.h"

#include <array>

/// Up to four push buttons, for scripts. This vehicle neither lists their parameters nor samples their pins, so they
/// all read as released.
class QX_Button {
public:
    static constexpr uint8_t NUM_BUTTONS = 4;

    QX_HAS_PARAMS(QX_Button);

    QX_Button();
    ~QX_Button();

    /// Buttons count from 1. Any thread.
    bool get_button_state(uint8_t number) const;

private:
    enum class Option : uint8_t { PULSE_WIDTH_INPUT = 0 };

    QX_ParamInt8 _enable;
    std::array<QX_ParamInt8, NUM_BUTTONS> _pins;
    QX_ParamInt16 _report_time_s;
    std::array<QX_ParamInt8, NUM_BUTTONS> _options;
    std::array<QX_ParamInt16, NUM_BUTTONS> _functions;

    std::atomic<uint8_t> _level_mask{0};
    std::atomic<uint8_t> _pulse_width_mask{0};
};

namespace QX {
QX_Button* button();
}
