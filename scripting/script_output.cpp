#include "scripting/script_output.h"

#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"

#include <algorithm>

bool ScriptOutput::console_takes_text()
{
    // The port was told at start-up what it carries, as its link was made: a protocol changed since changes neither.
    return hal.console != nullptr && !hal.console->carries_mavlink();
}

void ScriptOutput::write(const char* bytes, size_t length)
{
    if (console_takes_text()) {
        flush();
        hal.console->write(reinterpret_cast<const uint8_t*>(bytes), length);
        return;
    }
    for (size_t i = 0; i < length; i++) {
        const char character = bytes[i];
        if (character == '\n') {
            flush();
        } else if (character != '\r' && character != '\0') {
            _piece[_length++] = character;
            if (_length == PIECE_LENGTH) {
                send_piece();
            }
        }
    }
}

void ScriptOutput::flush()
{
    if (_length > 0) {
        send_piece();
    }
}

void ScriptOutput::send_piece()
{
    _piece[_length] = '\0';
    _length = 0;
    if (take_allowance()) {
        send_text(MAV_SEVERITY_DEBUG, "%s", _piece);
    }
}

bool ScriptOutput::take_allowance()
{
    const uint32_t now_ms = QX_HAL::millis();
    const uint32_t earned = (now_ms - _last_refill_ms) / TEXT_INTERVAL_MS;
    if (earned > 0) {
        _allowance = uint8_t(std::min<uint32_t>(_allowance + earned, BURST_TEXTS));
        _last_refill_ms += earned * TEXT_INTERVAL_MS;
    }
    if (_allowance == 0) {
        return false;
    }
    _allowance--;
    return true;
}
