/*
 * Runs a start, wait, collect cycle on the MS4525. start_chip() goes through it once to prove that
 * the chip answers, and timer() repeats it on the bus thread. _conversion_start_ms carries the
 * state: empty means that a conversion has yet to be started. collect() reads each conversion
 * twice and passes both readings to convert() only if they agree, so one good cycle adds two
 * samples.
 */
#include "sensors/inertial/airspeed/drivers/ms4525.h"

#include <cstdio>
#include <cstdlib>

#include "core/bytes/byte_reader.h"
#include "core/math/scalar.h"
#include "platform/hal/analog_in.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"

namespace {

constexpr uint8_t BUSES[] = {1, 0, 2, 3};
constexpr uint8_t ADDRESS = 0x28;
constexpr uint8_t RETRIES = 10;
constexpr uint32_t PERIOD_US = 20'000;
constexpr uint16_t CONVERSION_MS = 10;
constexpr uint8_t START_CONVERSION = 0x00;

constexpr uint16_t STALE_BIT = 0x8000;
constexpr int MAX_PRESSURE_COUNT = 0x3FFF;
constexpr int MAX_TEMPERATURE_COUNT = 0x7FF;
constexpr int MAX_DISAGREEMENT = 255;

// The range, in both directions, spans 10 % to 90 % of the counts.
constexpr float LOWEST_COUNT = 0.1f * MAX_PRESSURE_COUNT;
constexpr float COUNT_SPAN = 0.8f * MAX_PRESSURE_COUNT;
constexpr float PA_PER_PSI = 6894.757f;
constexpr float LOWEST_TEMPERATURE = -50;
constexpr float TEMPERATURE_SPAN = 200;

// Both outputs drift with the supply.
constexpr float NOMINAL_SUPPLY_V = 5;
constexpr float PA_PER_SUPPLY_V = 65;
constexpr float DEGREES_PER_SUPPLY_V = 0.887f;

/// All zeros and all ones are what a stuck bus gives.
bool is_plausible(int count, int max_count)
{
    return count != 0 && count != max_count;
}

} // namespace

bool QX_Airspeed_MS4525::init()
{
    // The first bus that answers wins, in this order; the bus setting is not consulted.
    for (const uint8_t bus : BUSES) {
        if (probe(bus, ADDRESS, RETRIES, PERIOD_US)) {
            std::printf("MS4525: Found sensor on bus %u address 0x%02x\n", unsigned{bus}, unsigned{ADDRESS});
            return true;
        }
    }
    std::puts("MS4525: no sensor found");
    return false;
}

bool QX_Airspeed_MS4525::start_chip()
{
    start_conversion();
    hal.scheduler->delay(CONVERSION_MS);
    return collect();
}

void QX_Airspeed_MS4525::timer()
{
    if (!_conversion_start_ms) {
        start_conversion();
    } else if (QX_HAL::millis() - *_conversion_start_ms > CONVERSION_MS) {
        collect();
        start_conversion();
    }
}

void QX_Airspeed_MS4525::start_conversion()
{
    // A failed send leaves the time empty, so the next tick tries again instead of collecting.
    _conversion_start_ms = send(START_CONVERSION) ? std::optional(QX_HAL::millis()) : std::nullopt;
}

bool QX_Airspeed_MS4525::collect()
{
    _conversion_start_ms.reset();
    const std::optional<Reading> first = read_counts();
    const std::optional<Reading> second = read_counts();
    // Only the first stale bit counts, since the second read repeats the same conversion. Pressure
    // counts 8200 and 8450 agree; 8200 and 8460 differ by 260, and both are dropped.
    if (!first || !second || first->stale ||
        std::abs(first->pressure_count - second->pressure_count) > MAX_DISAGREEMENT ||
        std::abs(first->temperature_count - second->temperature_count) > MAX_DISAGREEMENT) {
        return false;
    }
    convert(*first);
    convert(*second);
    return true;
}

std::optional<QX_Airspeed_MS4525::Reading> QX_Airspeed_MS4525::read_counts()
{
    uint8_t reply[4];
    if (!receive(reply)) {
        return std::nullopt;
    }
    ByteReader in(reply);
    // Two status bits sit above 14 bits of pressure; temperature fills the top 11 bits of the next
    // word.
    const uint16_t first_word = in.u16_be();
    const Reading reading{.pressure_count = first_word & MAX_PRESSURE_COUNT,
                          .temperature_count = in.u16_be() >> 5,
                          .stale = (first_word & STALE_BIT) != 0};
    const bool plausible = is_plausible(reading.pressure_count, MAX_PRESSURE_COUNT) &&
                           is_plausible(reading.temperature_count, MAX_TEMPERATURE_COUNT);
    return plausible ? std::optional(reading) : std::nullopt;
}

void QX_Airspeed_MS4525::convert(const Reading& reading)
{
    // The counts fall as the pressure on the pitot port rises.
    const float share_of_range = 1 - 2 * (static_cast<float>(reading.pressure_count) - LOWEST_COUNT) / COUNT_SPAN;
    // With a range of 1 psi, count 1638 gives about +6895 Pa, 8192 about 0 and 14745 about -6895
    // Pa.
    const float pressure_pa = share_of_range * get_psi_range() * PA_PER_PSI;
    const float temperature =
        static_cast<float>(reading.temperature_count) * TEMPERATURE_SPAN / MAX_TEMPERATURE_COUNT + LOWEST_TEMPERATURE;

    // The clamp bounds the correction when the supply reading is far off. At 4.5 V the error is
    // -0.5 V, which adds 32.5 Pa and 0.44 degrees.
    const float supply_error_v = constrain_value(hal.analogin->board_voltage() - NOMINAL_SUPPLY_V, -0.7f, 0.5f);
    add_sample(pressure_pa - PA_PER_SUPPLY_V * supply_error_v, temperature - DEGREES_PER_SUPPLY_V * supply_error_v);
}
