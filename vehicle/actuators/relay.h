#pragma once

#include "core/param/param.h"

#include <array>

/// Up to six on/off outputs on GPIO pins, counted from 0. A relay without a pin ignores all commands, and so does one
/// whose pin is the pulse output of a thruster, or the line that enables the outputs.
class QX_Relay {
public:
    static constexpr uint8_t NUM_RELAYS = 6;

    QX_HAS_PARAMS(QX_Relay);

    QX_Relay();
    ~QX_Relay();

    /// Puts the relays in the state that RELAY_DEFAULT asks for.
    void init();

    void set(uint8_t relay, bool on);
    void toggle(uint8_t relay);
    bool enabled(uint8_t relay) const;

    /// True when the pin switches a thruster's pulse output, which no on/off user may take: switched once, the output
    /// stays high or low whatever the motors write to it from then on. So is the line that enables all the outputs,
    /// which would silence every thruster at once. Any thread.
    static bool drives_thruster(uint8_t pin);

private:
    static constexpr int8_t NO_PIN = -1;

    std::array<QX_ParamInt8, NUM_RELAYS> _pins;
    QX_ParamInt8 _default_state;
};

namespace QX {
QX_Relay* relay();
}
