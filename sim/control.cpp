/*
 * Answers one line of text against a board. The request is cut into words: "get" prints the hull's
 * motion and the PWM pulses as one line of key=value pairs, and "set" parses a number and hands it
 * to a setter chosen by key. A refused request comes back as text that starts with "error:", and
 * the checks come before the setter, so it changes nothing on the board.
 */
#include "sim/control.h"

#include "sim/board.h"

#include <charconv>
#include <cstdio>
#include <optional>

namespace sim {
namespace {

constexpr std::string_view DEAD_PREFIX = "dead.";

struct Switch {
    std::string_view key;
    void (*set)(World&, bool);
};

constexpr Switch SWITCHES[] = {
    {"leak", [](World& world, bool on) { world.leak = on; }},
    {"held", [](World& world, bool on) { world.hull.set_held(on); }},
};

/// The limits keep the hull where its fixed time step is stable.
struct Quantity {
    std::string_view key;
    double limit;
    void (*set)(World&, double);
};

constexpr Quantity QUANTITIES[] = {
    {"battery_volts", 100, [](World& world, double volts) { world.battery_volts = volts; }},
    {"battery_amps", 1000, [](World& world, double amps) { world.battery_amps = amps; }},
    {"buoyancy", 100, [](World& world, double newtons) { world.hull.set_buoyancy(newtons); }},
    {"current_north", 10, [](World& world, double speed_ms) { world.hull.set_current_north(speed_ms); }},
    {"current_east", 10, [](World& world, double speed_ms) { world.hull.set_current_east(speed_ms); }},
};

// The words are views into the text, so they must not outlive it. Runs of blanks give no empty
// words: " set  leak 1\n" gives "set", "leak" and "1".
std::vector<std::string_view> split_words(std::string_view text)
{
    constexpr std::string_view BLANKS = " \t\r\n";
    std::vector<std::string_view> words;
    for (size_t start = 0; (start = text.find_first_not_of(BLANKS, start)) != text.npos; start += words.back().size()) {
        words.push_back(text.substr(start, text.find_first_of(BLANKS, start) - start));
    }
    return words;
}

// The whole word must be a number, so "1.5x" is refused. from_chars also reads "inf" and "nan"; a
// NaN would slip past the range test in set(), since comparing it is false.
std::optional<double> parse_number(std::string_view text)
{
    double value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end && std::isfinite(value) ? std::optional(value) : std::nullopt;
}

std::string describe(const Board& board)
{
    const Hull& hull = board.world.hull;
    const std::pair<const char*, double> state[] = {
        {"t", double(board.world.time_us) * 1e-6},
        {"north", hull.north_m()},
        {"east", hull.east_m()},
        {"depth", hull.depth_m()},
        {"v_north", hull.velocity_ms().x},
        {"v_east", hull.velocity_ms().y},
        {"v_down", hull.velocity_ms().z},
        {"roll", hull.roll_deg()},
        {"pitch", hull.pitch_deg()},
        {"yaw", hull.yaw_deg()},
    };
    std::string line;
    char pair[48];
    for (const auto& [key, value] : state) {
        std::snprintf(pair, sizeof(pair), " %s=%.3f", key, value);
        line += pair;
    }
    // Channels count from 0 in the code but from 1 in the answer.
    for (unsigned channel = 0; channel < PCA9685::CHANNELS; channel++) {
        std::snprintf(pair, sizeof(pair), " pwm%u=%.0f", channel + 1, board.pwm.pulse_us(channel));
        line += pair;
    }
    // Every pair begins with a blank; this drops the first.
    return line.substr(1);
}

// Quantities are tried before switches and chips. A limit holds for both signs and includes its
// end: buoyancy takes -100 to 100.
const char* set(Board& board, std::string_view key, double value)
{
    for (const Quantity& quantity : QUANTITIES) {
        if (quantity.key == key) {
            if (std::abs(value) > quantity.limit) {
                return "error: value out of range";
            }
            quantity.set(board.world, value);
            return "ok";
        }
    }

    const auto toggle = std::find_if(std::begin(SWITCHES), std::end(SWITCHES),
                                     [key](const Switch& candidate) { return candidate.key == key; });
    Socket* const chip = key.starts_with(DEAD_PREFIX) ? board.find(key.substr(DEAD_PREFIX.size())) : nullptr;
    if (toggle == std::end(SWITCHES) && chip == nullptr) {
        return "error: unknown key";
    }
    // The key is checked first, so an unknown key with the value 5 is reported as an unknown key.
    if (value != 0 && value != 1) {
        return "error: value must be 0 or 1";
    }
    // With no chip, the test for an unknown key has already made sure that toggle points at an
    // entry.
    if (chip != nullptr) {
        chip->dead = value == 1;
    } else {
        toggle->set(board.world, value == 1);
    }
    return "ok";
}

} // namespace

std::string answer_request(Board& board, std::string_view request)
{
    const std::vector<std::string_view> words = split_words(request);
    if (words.size() == 1 && words[0] == "get") {
        return describe(board);
    }
    // An empty request has no words and ends here, before any word is indexed.
    if (words.size() != 3 || words[0] != "set") {
        return "error: expected \"get\" or \"set KEY VALUE\"";
    }
    const std::optional<double> value = parse_number(words[2]);
    return value ? set(board, words[1], *value) : "error: value is not a number";
}

} // namespace sim
