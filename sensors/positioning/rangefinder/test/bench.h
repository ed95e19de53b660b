#pragma once

#include "core/serial_manager/serial_manager.h"
#include "sensors/positioning/rangefinder/backend.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using test::Bytes;
using Status = RangeFinder::Status;

inline constexpr Rotation DOWN = Rotation::PITCH_270;

/// What a consumer sees of a sensor.
struct Seen {
    Status status = Status::NotConnected;
    uint16_t distance_cm = 0;

    bool operator==(const Seen&) const = default;
    friend void PrintTo(const Seen& seen, std::ostream* out)
    {
        *out << "status " << int(seen.status) << ", " << seen.distance_cm << " cm";
    }
};

inline Seen good(uint16_t distance_cm)
{
    return {Status::Good, distance_cm};
}

inline Seen too_far(uint16_t distance_cm)
{
    return {Status::OutOfRangeHigh, distance_cm};
}

inline Seen too_near(uint16_t distance_cm)
{
    return {Status::OutOfRangeLow, distance_cm};
}

inline Bytes operator+(Bytes first, const Bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

inline Bytes text(std::string_view characters)
{
    return {characters.begin(), characters.end()};
}

/// Appends the low byte of the sum.
inline Bytes summed(Bytes bytes)
{
    uint8_t sum = 0;
    for (const uint8_t byte : bytes) {
        sum += byte;
    }
    return bytes + Bytes{sum};
}

/// Limits as the operator may set them, among them the highest MAX_CM, those below 0 and a MIN_CM above MAX_CM.
inline constexpr std::pair<int, int> ODD_AND_EXTREME_LIMITS_CM[] = {
    {20, 0},  {20, 700},  {20, 32667}, {20, 32766}, {20, 32767},
    {20, -1}, {20, -100}, {0, -32768}, {500, 300},  {32767, 32767},
};

/// A sensor that saw nothing is too far, however far its range reaches, and even where nothing can exceed MAX_CM.
/// For a MAX_CM of 0 or more its distance lies beyond it, as the station sees it in DISTANCE_SENSOR.
inline testing::AssertionResult reads_as_lost_echo(const Seen& seen, int max_cm)
{
    if (seen.status != Status::OutOfRangeHigh) {
        return testing::AssertionFailure() << "status " << int(seen.status);
    }
    if (max_cm >= 0 && seen.distance_cm <= max_cm) {
        return testing::AssertionFailure() << seen.distance_cm << " cm is within " << max_cm;
    }
    return testing::AssertionSuccess();
}

/// The readings that a sensor makes between two updates, in cm; nothing for an echo that it lost.
using Batch = std::vector<std::optional<uint16_t>>;

/// A batch, and the mean of its echoes, or nothing where it has none and so must read as a lost echo.
struct BatchCase {
    const char* what;
    int max_cm;
    Batch readings_cm;
    std::optional<uint16_t> mean_cm;
};

inline const BatchCase BOTTOM_BATCHES[] = {
    {"a bottom at 200 cm, one echo lost", 700, {200, 200, 200, 200, 200, 200, 200, 200, std::nullopt}, 200},
    {"a bottom at 200 cm, one echo lost", 32767, {200, 200, 200, 200, 200, 200, 200, 200, std::nullopt}, 200},
    {"the lost echo first", 700, {std::nullopt, 190, 210}, 200},
    {"all lost", 700, {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
    {"all lost", 32767, {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
    {"none lost", 700, {190, 200, 210, 220}, 205},
    {"none lost", 32767, {200, 200, 200, 200, 200, 200, 200, 200, 200}, 200},
};

inline testing::AssertionResult reads_as(const Seen& seen, const BatchCase& batch)
{
    if (!batch.mean_cm) {
        return reads_as_lost_echo(seen, batch.max_cm);
    }
    if (seen != good(*batch.mean_cm)) {
        return testing::AssertionFailure() << testing::PrintToString(seen);
    }
    return testing::AssertionSuccess();
}

/// The front end, with rangefinder ports 3 and 4 at 38400 baud, some seconds after power-on as in the vehicle.
struct Bench {
    /// Leaves `start` to the test.
    Bench()
    {
        params.add("SERIAL", serial_manager);
        params.add("RNGFND", rangefinder, 35);
        params.set({{"SERIAL3_PROTOCOL", 9}, {"SERIAL4_PROTOCOL", 9}});
        test::run_for(5s);
    }

    explicit Bench(int type, test::Params::Settings settings = {}) : Bench()
    {
        params.set("RNGFND1_TYPE", type);
        params.set(settings);
        start();
    }

    void start() { rangefinder.init(DOWN); }

    static test::MemoryPort& port(uint8_t serial_instance = 0) { return test::serial(3 + serial_instance); }
    bool detected(uint8_t instance = 0) const { return rangefinder.get_backend(instance) != nullptr; }
    Seen seen() const { return {rangefinder.status_orient(DOWN), rangefinder.distance_cm_orient(DOWN)}; }

    /// Updates once, after a pause.
    Seen poll(test::Duration pause = 50ms)
    {
        test::run_for(pause);
        rangefinder.update();
        return seen();
    }

    /// Updates at 20 Hz.
    Seen run(test::Duration duration)
    {
        test::run_for(duration, 50ms, [this] { rangefinder.update(); });
        return seen();
    }

    Seen receive(const Bytes& bytes)
    {
        port().feed(bytes);
        return poll();
    }

    QX_SerialManager serial_manager;
    RangeFinder rangefinder;
    test::Params params;
};
