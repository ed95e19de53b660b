// The standard load on the virtual clock, for callgrind to count. counts.py runs it and reads the dumps.
//
//     bench-counted passes|threads|parser|allocations SECONDS [PARAMETER VALUE]...

#include "mavlink/messages/manual_control.h"
#include "mavlink/parser.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/dive.h"
#include "tests/support/serial_port.h"
#include "tests/support/worker.h"

#include <cmath>
#include <cstdio>

#ifdef WITH_CALLGRIND
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS
#endif

using namespace test;

namespace {

// The callgrind macro only flips collection, so the last wanted state is remembered and a repeated
// request does nothing; without that, two calls with true in a row would turn counting off. The
// flag starts false, so callgrind must start with collection off.
void count_instructions(bool wanted)
{
    static bool counting = false;
    if (counting != wanted) {
        counting = wanted;
        CALLGRIND_TOGGLE_COLLECT;
    }
}

/// The pilot wanders about, so that the filters and controllers have something to do.
void pilot(Dive& dive, Duration duration, void (*before_pass)() = nullptr)
{
    // The callback holds references to this function's parameters, so it must be cleared before
    // the function returns.
    dive.on_pass = [&] {
        const auto swing = [](Duration period) {
            return int16_t(300 * std::sin(2 * M_PI * double(now().count()) / double(period.count())));
        };
        // The periods of 7, 11, 9 and 5 s share no factor, so the pattern repeats only after 3465
        // s. The z axis swings by 150 about 500, from 350 to 650, and the others from -300 to 300.
        dive.sticks = {.x = swing(7s), .y = swing(11s), .z = int16_t(500 + swing(9s) / 2), .r = swing(5s)};
        if (before_pass != nullptr) {
            before_pass();
        }
    };
    dive.run(duration);
    dive.on_pass = nullptr;
}

/// One dump for each pass of the main loop.
void count_passes(Dive& dive, Duration duration)
{
    CALLGRIND_START_INSTRUMENTATION;
    observe_workers([](Worker worker) { count_instructions(worker == Worker::MAIN_THREAD); });
    // A dump resets the counters, so each one holds only what was counted since the one before.
    pilot(dive, duration, [] { CALLGRIND_DUMP_STATS; });
}

// It asks for no dump of its own: the total goes into the one that callgrind writes when the
// program ends.
void count_threads(Dive& dive, Duration duration)
{
    CALLGRIND_START_INSTRUMENTATION;
    observe_workers([](Worker worker) { count_instructions(worker != Worker::SIMULATION); });
    pilot(dive, duration);
}

/// Parses the stream in pieces, as a link does, and prints its length.
void count_parsing(std::span<const uint8_t> stream)
{
    constexpr size_t PIECE_LENGTH = 64;
    mavlink::Parser parser;
    mavlink_message_t message;

    // Counting is switched by hand here, as this measurement sets no observer of workers.
    count_instructions(true);
    for (size_t fed = 0; fed < stream.size();) {
        // Only what the parser took is passed over. Whatever it left is offered again after the
        // loop below has drained its messages. If it takes all it is given, 150 bytes go in as 64,
        // 64 and 22.
        fed += parser.feed(stream.subspan(fed, std::min(PIECE_LENGTH, stream.size() - fed)));
        while (parser.next(message)) {
        }
    }
    count_instructions(false);
    CALLGRIND_DUMP_STATS;

    if (parser.received_count() == 0 || parser.dropped_count() != 0) {
        throw std::runtime_error("the stream did not parse");
    }
    std::printf("count: %zu\n", stream.size());
}

/// One dump for the vehicle's own telemetry, and one for joystick frames, which are among the shortest.
void count_parser(Dive& dive, Duration duration)
{
    Bytes telemetry, joystick;
    // Recording comes before instrumentation starts, so the flight that produces the telemetry is
    // not part of the parser's count.
    serial(Dive::LINK_PORT).on_write = [&](std::span<const uint8_t> bytes) {
        telemetry.insert(telemetry.end(), bytes.begin(), bytes.end());
    };
    pilot(dive, duration);
    serial(Dive::LINK_PORT).on_write = nullptr;

    for (int16_t stick = -1000; stick <= 1000; stick++) {
        mavlink::FrameBuffer buffer;
        const auto frame = mavlink::build_frame(buffer, {.sysid = 255, .compid = 190},
                                                *mavlink::find_message(mavlink_manual_control_t::ID),
                                                mavlink::encode(mavlink_manual_control_t{1, stick, 0, 500, 0, 0}));
        joystick.insert(joystick.end(), frame.begin(), frame.end());
    }

    CALLGRIND_START_INSTRUMENTATION;
    count_parsing(telemetry);
    count_parsing(joystick);
}

// The counter runs from the start of the program, so the difference leaves out start-up and
// settling. It is taken before printf runs, whose own allocations therefore do not count.
void count_allocations(Dive& dive, Duration duration)
{
    const size_t before = main_thread_allocations();
    pilot(dive, duration);
    std::printf("count: %zu\n", main_thread_allocations() - before);
}

constexpr struct Measurement {
    std::string_view name;
    void (*take)(Dive&, Duration);
} MEASUREMENTS[] = {
    {"passes", count_passes},
    {"threads", count_threads},
    {"parser", count_parser},
    {"allocations", count_allocations},
};

} // namespace

int main(int argc, char* argv[])
{
    const auto* const measurement = std::ranges::find(MEASUREMENTS, argc > 1 ? argv[1] : "", &Measurement::name);
    // A full command line has an odd argc: the program, the measurement, the seconds, then pairs.
    // With no arguments argc is odd too, but the empty name matches no measurement. Past this
    // check argv[2] exists, and each parameter has its value.
    if (measurement == std::end(MEASUREMENTS) || argc % 2 == 0) {
        std::fputs("usage: bench-counted passes|threads|parser|allocations SECONDS [PARAMETER VALUE]...\n", stderr);
        return 2;
    }
    Settings settings;
    for (int i = 3; i < argc; i += 2) {
        settings.emplace_back(argv[i], std::stof(argv[i + 1]));
    }

    Dive dive(settings);
    dive.arm();
    dive.hold_depth(5.0);
    pilot(dive, 10s); // the slowest task has had its first turn
    measurement->take(dive, std::chrono::seconds(std::stoi(argv[2])));
    observe_workers(nullptr);

    // The check comes after the measurement, so a count may already have been printed; the exit
    // status tells whether it stands.
    if (!dive.armed() || dive.mode() != control_mode_t::ALT_HOLD || !dive.heard("EKF3 active") ||
        dive.log().all("CTUN").empty()) {
        std::fputs("The vehicle was not under the standard load.\n", stderr);
        return 1;
    }
    return 0;
}
