/*
 * Receives the fuel cells' text sentences and turns them into readings, health and operator
 * messages. update() feeds the port's bytes to FuelCellSentence, which splits them into terms;
 * each finished sentence goes to the model's assign_measurements(), and only an accepted one
 * renews the timeout. Health and announcements follow from the values now held, and publishing and
 * logging come last so that they see the new state.
 */
#include "sensors/positioning/generator/drivers/fuel_cell.h"

#include "core/bytes/text.h"
#include "core/math/scalar.h"
#include "gcs/status_text.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"

namespace {

constexpr size_t MAX_BYTES_PER_UPDATE = 30;
constexpr uint32_t TIMEOUT_MS = 5000;
constexpr uint32_t STATE_RUNNING = 2;

constexpr struct {
    uint32_t state;
    const char* name;
} STATE_NAMES[] = {{0, "Starting"}, {1, "Ready"}, {STATE_RUNNING, "Running"}, {3, "Fault"}, {8, "Battery Only"}};

} // namespace

bool FuelCellSentence::feed(char character)
{
    // A "<" starts afresh even inside a sentence, so one that lost its end is dropped. "<1,2>"
    // gives two terms, and "<>" one empty term.
    if (character == '<') {
        _in_sentence = true;
        _term_count = 0;
        start_term();
        return false;
    }
    if (!_in_sentence) {
        return false;
    }
    if (character == '>') {
        _in_sentence = false;
        return true;
    }
    if (character == ',') {
        start_term();
    } else if (_term_length < MAX_TERM_LENGTH) {
        _terms[_term_count - 1][_term_length++] = character;
    } else {
        // A 13th character in a term abandons the whole sentence, since a shortened number would
        // still parse.
        _in_sentence = false;
    }
    return false;
}

/// Surplus terms overwrite one another in the last place.
void FuelCellSentence::start_term()
{
    if (_term_count < MAX_TERMS) {
        _term_count++;
    }
    // Clearing the term also ends its text with a zero, as only 12 of the 13 places are ever
    // filled. Terms not reached keep the text of an earlier sentence, so term_count() has to be
    // checked before they are read.
    _terms[_term_count - 1] = {};
    _term_length = 0;
}

std::optional<float> FuelCellSentence::number(size_t index) const
{
    return parse_decimal(_terms[index].data());
}

std::optional<uint32_t> FuelCellSentence::integer(size_t index, uint8_t base) const
{
    return parse_unsigned(_terms[index].data(), base);
}

void QX_Generator_IE_FuelCell::init()
{
    if (_port == nullptr) {
        send_text(MAV_SEVERITY_INFO, "Generator: No serial port found");
        return;
    }
    _port->begin(baud_rate());
}

void QX_Generator_IE_FuelCell::update()
{
    if (_port == nullptr) {
        return;
    }
    const uint64_t now_ms = QX_HAL::millis64();
    read_port(now_ms);

    // The first sentence is given the same time as any other before the operator is alarmed.
    const bool silent = now_ms - _last_sentence_ms.value_or(0) >= TIMEOUT_MS;
    // Before the first sentence the unit is unhealthy, though not yet silent: at 3 s nothing is
    // announced, but arming is refused.
    _healthy = _last_sentence_ms && !silent;
    announce_silence(silent);
    announce_state();
    announce_error();

    update_frontend();
    log_write();
}

void QX_Generator_IE_FuelCell::read_port(uint64_t now_ms)
{
    uint8_t bytes[MAX_BYTES_PER_UPDATE];
    const size_t count = _port->read(bytes, sizeof(bytes));
    for (size_t i = 0; i < count; i++) {
        // The time passed is 0 for the first sentence, and also for a second one accepted in the
        // same call. A rejected sentence leaves the timer alone, so its time counts towards the
        // next good one.
        if (_sentence.feed(static_cast<char>(bytes[i])) &&
            assign_measurements(_sentence, now_ms - _last_sentence_ms.value_or(now_ms))) {
            _last_sentence_ms = now_ms;
        }
    }
}

void QX_Generator_IE_FuelCell::announce_silence(bool silent)
{
    if (silent && !_announced_silence) {
        send_text(MAV_SEVERITY_ALERT, "Generator: Not healthy");
    }
    _announced_silence = silent;
}

void QX_Generator_IE_FuelCell::announce_state()
{
    // The exchange records the new state even when it has no name in the table, so an unknown
    // state passes without a message. State 0 is not announced at the start, as both values begin
    // there.
    if (std::exchange(_announced_state, _state) == _state) {
        return;
    }
    for (const auto& known : STATE_NAMES) {
        if (known.state == _state) {
            send_text(MAV_SEVERITY_INFO, "Generator: %s", known.name);
        }
    }
}

void QX_Generator_IE_FuelCell::announce_error()
{
    char text[40];
    // A code that is no fault leaves the announced one in place: 20, 0, 20 gives one message.
    if (_error_code != _announced_error_code && check_for_err_code(text, sizeof(text))) {
        send_text(MAV_SEVERITY_ALERT, "%s", text);
        _announced_error_code = _error_code;
    }
}

bool QX_Generator_IE_FuelCell::pre_arm_check(char* failure, size_t size) const
{
    if (!_healthy) {
        return refuse(failure, size, "Not healthy");
    }
    if (_state != STATE_RUNNING) {
        return refuse(failure, size, "Status not running");
    }
    // The check writes its text straight into `failure`, so a fault supplies its own reason.
    return !check_for_err_code(failure, size);
}
