/*
 * Drives the IST8310 and IST8308, which share their bring-up but are read differently. bring_up()
 * checks the id, resets the chip and writes the model's configuration. The IST8310 measures once
 * per request, so its timer() fetches one result and asks for the next. The IST8308 measures by
 * itself, and its timer() looks at the status first.
 */
#include "sensors/inertial/compass/drivers/ist83xx.h"

#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"

#include <cstdio>

namespace {

constexpr uint8_t WHO_AM_I = 0x00;
constexpr uint8_t SOFT_RESET = 0x01;
constexpr uint8_t RESET_ATTEMPTS = 5;
constexpr uint16_t RESET_RETRY_MS = 10;
constexpr uint8_t AVERAGING = 0x41;
constexpr uint8_t AVERAGE_16_TIMES = 0x24;

namespace ist8310 {
constexpr uint8_t DATA = 0x03;
constexpr uint8_t CONTROL_1 = 0x0A;
constexpr uint8_t SINGLE_MEASUREMENT = 0x01;
constexpr uint8_t CONTROL_2 = 0x0B;
constexpr uint8_t PULSE_DURATION = 0x42;
constexpr uint8_t NORMAL_PULSE = 0xC0;
constexpr float MGAUSS_PER_COUNT = 3.0f;

/// Beyond the chip's range, 1600 and 2500 µT, a reading can only be corrupt.
constexpr float MAX_XY_COUNTS = 5334.0f;
constexpr float MAX_Z_COUNTS = 8334.0f;
} // namespace ist8310

namespace ist8308 {
constexpr uint8_t STATUS = 0x10;
constexpr uint8_t DATA_READY = 0x01;
constexpr uint8_t DATA_OVERRUN = 0x02;
constexpr uint8_t DATA = 0x11;
constexpr uint8_t CONTROL_2 = 0x31;
constexpr uint8_t CONTINUOUS_100HZ = 0x08;
constexpr uint8_t CONTROL_3 = 0x32;
constexpr uint8_t DATA_READY_ENABLE = 0x08;
constexpr uint8_t CONTROL_4 = 0x34;
constexpr uint8_t RANGE_500UT = 0x00;
constexpr float MGAUSS_PER_COUNT = 1.515f;
} // namespace ist8308

/// The chips' axes are left-handed.
Vector3f right_handed(const Vector3f& counts)
{
    return {counts.x, counts.y, -counts.z};
}

} // namespace

QX_Compass_IST83xx::QX_Compass_IST83xx(const Model& model)
    : QX_Compass_BusBackend({.device_type = model.device_type, .period_us = 10'000, .retries = 3}), _model(model)
{
}

bool QX_Compass_IST83xx::bring_up(std::initializer_list<RegisterValue> configuration)
{
    // A failed read gives no value and so never equals the id; an address without this chip is
    // left without a message.
    if (read_register(WHO_AM_I) != _model.id) {
        return false;
    }
    if (!reset()) {
        std::printf("%s: failed to reset device\n", _model.name);
        return false;
    }
    if (!write_all(configuration)) {
        std::printf("%s: found device but could not set it up\n", _model.name);
        return false;
    }
    return true;
}

bool QX_Compass_IST83xx::reset()
{
    for (uint8_t attempt = 0; attempt < RESET_ATTEMPTS; attempt++) {
        if (!_dev->write_register(_model.reset_register, SOFT_RESET)) {
            hal.scheduler->delay(RESET_RETRY_MS);
            continue;
        }
        hal.scheduler->delay(_model.reset_time_ms);
        // The chip clears the bit itself when the reset is done. A failed read is treated as if
        // the bit were still set, which leads to another try.
        if ((read_register(_model.reset_register).value_or(SOFT_RESET) & SOFT_RESET) == 0) {
            return true;
        }
    }
    return false;
}

QX_Compass_IST8310::QX_Compass_IST8310()
    : QX_Compass_IST83xx(
          {.name = "IST8310", .device_type = 10, .id = 0x10, .reset_register = ist8310::CONTROL_2, .reset_time_ms = 10})
{
}

bool QX_Compass_IST8310::set_up()
{
    if (!bring_up({{AVERAGING, AVERAGE_16_TIMES}, {ist8310::PULSE_DURATION, ist8310::NORMAL_PULSE}})) {
        return false;
    }
    // Gives the first timer() call a result to fetch.
    start_measurement();
    return true;
}

void QX_Compass_IST8310::start_measurement()
{
    // If the request fails there will be no new result, and the flag keeps timer() from taking the
    // old one for a fresh sample.
    _measuring = _dev->write_register(ist8310::CONTROL_1, ist8310::SINGLE_MEASUREMENT);
}

void QX_Compass_IST8310::timer()
{
    using namespace ist8310;
    // Fetched before the next request, so that the counts come from the finished measurement. The
    // range check waits until after the request, so a corrupt reading does not break the chain.
    const auto counts = _measuring ? read_counts(DATA) : std::nullopt;

    // There is no ready flag to look at, so the measurement must get its full period even when this call was late.
    start_measurement();
    retime();

    if (counts && std::fabs(counts->x) <= MAX_XY_COUNTS && std::fabs(counts->y) <= MAX_XY_COUNTS &&
        std::fabs(counts->z) <= MAX_Z_COUNTS) {
        accumulate_sample(right_handed(*counts) * MGAUSS_PER_COUNT);
    }
}

QX_Compass_IST8308::QX_Compass_IST8308()
    : QX_Compass_IST83xx(
          {.name = "IST8308", .device_type = 16, .id = 0x08, .reset_register = ist8308::CONTROL_3, .reset_time_ms = 20})
{
}

bool QX_Compass_IST8308::set_up()
{
    using namespace ist8308;
    // CONTROL_3 is also this model's reset register, so the flag can be set only after bring_up()
    // has finished the reset. Continuous mode comes last, when range and averaging are in place.
    return bring_up({{CONTROL_3, DATA_READY_ENABLE},
                     {CONTROL_4, RANGE_500UT},
                     {AVERAGING, AVERAGE_16_TIMES},
                     {CONTROL_2, CONTINUOUS_100HZ}});
}

void QX_Compass_IST8308::timer()
{
    using namespace ist8308;
    // A failed read counts as not ready, and the data is left for the next call.
    const uint8_t status = read_register(STATUS).value_or(0);
    if ((status & DATA_READY) == 0) {
        return;
    }
    // An overrun means that an earlier measurement was missed; the current one is still used.
    if ((status & DATA_OVERRUN) != 0) {
        std::printf("IST8308: data overrun\n");
    }
    if (const auto counts = read_counts(DATA)) {
        // A count of 200 becomes 303 mG, with the sign of z reversed.
        accumulate_sample(right_handed(*counts) * MGAUSS_PER_COUNT);
    }
}
