/*
 * Tries the text protocol first and falls back to the registers; the outcome, kept in
 * _speaks_text, picks the reader for every later sample. In text mode a reading is requested ahead
 * of time: init_text() sends the first distance request, and read_text() sends the next one only
 * after it has understood the answer to the last. A failed read or an answer that does not parse
 * gives no value and sends nothing, so the next sample looks for the same answer again. Both
 * readers tell "nothing seen" apart from a failed read.
 */
#include "sensors/positioning/rangefinder/drivers/lightware_i2c.h"

#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "sensors/positioning/rangefinder/framing.h"

#include <cstring>

namespace {

struct Command {
    const char* request;
    const char* answer;
};

/// These stop the servo of a scanning model. One without a servo does not answer them.
constexpr Command OPTIONAL_COMMANDS[] = {{"#CT,0\r\n", "ct:0"}, {"#SC,0\r\n", "sc:0"}};

constexpr Command REQUIRED_COMMANDS[] = {
    {"#LC,20\r\n", "lc:20"},     {"#LO,0.00\r\n", "lo:0.00"}, {"#LM,7\r\n", "lm:7"},
    {"#LB,0.00\r\n", "lb:0.00"}, {"#SU,1\r\n", "su:1"},       {"#LF,1\r\n", "lf:1"},
};

constexpr Command VERSION = {"?P\r\n", "p:"};
constexpr Command DISTANCE = {"$1ldl,1\r\n", "ldl,1:"};
constexpr const char* NOTHING_SEEN = "-1.00";

// Answers are recognised by these first two characters alone, so every opening and expected answer
// must have at least that many.
constexpr size_t OPENING_SIZE = 2;
constexpr size_t MAX_ANSWER_SIZE = 32;
constexpr size_t VERSION_ANSWER_SIZE = 16;
// The prefix "ldl,1:" takes 6 of these bytes and the terminator that read_text() writes takes the
// last, which leaves 8 characters for the number.
constexpr size_t DISTANCE_ANSWER_SIZE = 15;

constexpr uint32_t ANSWER_TIMEOUT_MS = 50;
constexpr unsigned MAX_POLLS = 1000; // more than the bus carries within the timeout
constexpr unsigned ANSWER_READ_TRIES = 10;

constexpr uint8_t REG_DISTANCE = 0;
constexpr uint8_t REG_READ_LOST_SIGNAL_COUNT = 22;
constexpr uint8_t REG_WRITE_LOST_SIGNAL_COUNT = 23;
constexpr uint8_t LOST_SIGNAL_COUNT = 20;

/// What follows `prefix`; null when the text begins otherwise.
const char* after(const char* prefix, const char* text)
{
    // strncmp() stops at a terminator, so a text shorter than the prefix gives null and is not
    // read past its end.
    const size_t length = std::strlen(prefix);
    return std::strncmp(text, prefix, length) == 0 ? text + length : nullptr;
}

/// Decimal metres as whole centimetres, up to the end of the text or of its line. No value without a digit, which would
/// be 0 cm, or with anything else after the number, which would be the digits before it.
std::optional<int64_t> parse_metres_as_cm(const char* text)
{
    bool has_digit = false;
    int64_t metres = 0;
    for (; is_digit(*text); text++) {
        metres = metres * 10 + (*text - '0');
        has_digit = true;
    }
    int64_t distance_cm = metres * 100;
    if (*text == '.') {
        // The weight runs 10, 1, 0, so digits after the second decimal are accepted but add
        // nothing: "12.34" gives 1200 + 30 + 4 = 1234, and "1.239" gives 123.
        for (int weight_cm = 10; is_digit(*++text); weight_cm /= 10) {
            distance_cm += int64_t{*text - '0'} * weight_cm;
            has_digit = true;
        }
    }
    const bool ends = *text == '\0' || *text == '\r' || *text == '\n';
    return has_digit && ends ? std::optional(distance_cm) : std::nullopt;
}

} // namespace

bool QX_RangeFinder_LightWareI2C::init()
{
    _speaks_text = init_text();
    if (_speaks_text) {
        hal.console->printf("Found SF20 native Lidar\n");
        return true;
    }
    if (init_legacy()) {
        hal.console->printf("Found SF20 legacy Lidar\n");
        return true;
    }
    hal.console->printf("SF20 not found\n");
    return false;
}

// Only the required commands decide the result. The first of them that fails ends the attempt, and
// init() goes on to the registers.
bool QX_RangeFinder_LightWareI2C::init_text()
{
    print_version();
    for (const auto& [request, answer] : OPTIONAL_COMMANDS) {
        command(request, answer);
    }
    for (const auto& [request, answer] : REQUIRED_COMMANDS) {
        if (!command(request, answer)) {
            return false;
        }
    }
    // Leaves a request outstanding, which the first read_text() relies on.
    return send_line(DISTANCE.request);
}

void QX_RangeFinder_LightWareI2C::print_version()
{
    // The extra byte is never filled and stays zero, so the text is terminated even when the
    // answer takes all 16 bytes.
    uint8_t answer[VERSION_ANSWER_SIZE + 1] = {};
    if (ask(VERSION.request, VERSION.answer, std::span(answer, VERSION_ANSWER_SIZE)) && answer[OPENING_SIZE] != 0) {
        hal.console->printf("SF20 Lidar version %s\n", reinterpret_cast<const char*>(answer + OPENING_SIZE));
    }
}

bool QX_RangeFinder_LightWareI2C::command(const char* request, const char* expected)
{
    uint8_t answer[MAX_ANSWER_SIZE] = {};
    const size_t size = std::strlen(expected);
    // ask() checks just the two opening characters, so the whole answer is compared here: "lc:10"
    // passes ask() for "lc:20" and is refused by memcmp().
    return size >= OPENING_SIZE && size <= sizeof(answer) && ask(request, expected, std::span(answer, size)) &&
           std::memcmp(answer, expected, size) == 0;
}

bool QX_RangeFinder_LightWareI2C::send_line(const char* line)
{
    return send({reinterpret_cast<const uint8_t*>(line), std::strlen(line)});
}

bool QX_RangeFinder_LightWareI2C::ask(const char* request, const char* opening, std::span<uint8_t> answer)
{
    if (!send_line(request) || !await_answer(opening)) {
        return false;
    }
    // await_answer() has consumed nothing for good, as each read starts over at the beginning.
    // This fetches the answer at full length, and tries again after a pause if a read fails.
    for (unsigned attempt = 0; attempt < ANSWER_READ_TRIES; attempt++) {
        if (receive(answer)) {
            return true;
        }
        hal.scheduler->delay(1);
    }
    return false;
}

// Every read starts at the beginning of the answer, and gives zeros until there is one.
bool QX_RangeFinder_LightWareI2C::await_answer(const char* opening)
{
    const uint32_t start_ms = QX_HAL::millis();
    // The unsigned difference stays right when the millisecond counter wraps. Only a failed read
    // is followed by a pause; bytes that do not match are polled again at once.
    for (unsigned poll = 0; poll < MAX_POLLS && QX_HAL::millis() - start_ms < ANSWER_TIMEOUT_MS; poll++) {
        uint8_t bytes[OPENING_SIZE] = {};
        if (!receive(bytes)) {
            hal.scheduler->delay(1);
        } else if (std::memcmp(bytes, opening, OPENING_SIZE) == 0) {
            return true;
        }
    }
    return false;
}

void QX_RangeFinder_LightWareI2C::sample()
{
    bool nothing_seen = false;
    const std::optional<uint16_t> distance_cm = _speaks_text ? read_text(nothing_seen) : read_legacy(nothing_seen);
    hand_over(distance_cm, nothing_seen);
}

std::optional<uint16_t> QX_RangeFinder_LightWareI2C::read_text(bool& nothing_seen)
{
    uint8_t answer[DISTANCE_ANSWER_SIZE] = {};
    if (!receive(answer)) {
        return std::nullopt;
    }
    // Gives the parser an end to stop at. Without it, an answer that fills the buffer with digits
    // would be read past its last byte.
    answer[DISTANCE_ANSWER_SIZE - 1] = '\0';
    const char* value = after(DISTANCE.answer, reinterpret_cast<const char*>(answer));
    if (value == nullptr) {
        return std::nullopt;
    }

    uint16_t distance_cm = 0;
    // This has to come before the parser, which finds no digit at the minus sign and would turn a
    // sound "nothing seen" into a failed read.
    if (after(NOTHING_SEEN, value) != nullptr) {
        distance_cm = out_of_range_cm();
        nothing_seen = true;
    } else if (const std::optional<int64_t> parsed_cm = parse_metres_as_cm(value)) {
        distance_cm = limited_cm(*parsed_cm);
    } else {
        return std::nullopt;
    }
    send_line(DISTANCE.request);
    return distance_cm;
}

bool QX_RangeFinder_LightWareI2C::init_legacy()
{
    constexpr uint8_t SET_COUNT[] = {REG_WRITE_LOST_SIGNAL_COUNT, 0, LOST_SIGNAL_COUNT};
    // The count is written only when it does not already read 20, and the success of that write
    // then decides whether the sensor is accepted.
    return read_word(REG_READ_LOST_SIGNAL_COUNT) == LOST_SIGNAL_COUNT || send(SET_COUNT);
}

std::optional<uint16_t> QX_RangeFinder_LightWareI2C::read_legacy(bool& nothing_seen)
{
    const std::optional<uint16_t> distance_cm = read_word(REG_DISTANCE);
    // An empty optional compares less than any value, so a failed read leaves this false and is
    // returned as empty. A reading above 32767, such as 40000, counts as nothing seen.
    nothing_seen = distance_cm > INT16_MAX;
    return nothing_seen ? out_of_range_cm() : distance_cm;
}
