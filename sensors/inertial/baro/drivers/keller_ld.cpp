/*
 * Runs a depth sensor that keeps its own pressure range in its memory. Start-up reads the mode and
 * the range and leaves one measurement requested; after that, each timer call collects the reply
 * to the earlier request and sends the next. Raw counts gather in two averages under the
 * semaphore, which update() empties and scales to pascals and degrees.
 */
#include "sensors/inertial/baro/drivers/keller_ld.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/uart_driver.h"

#include <cmath>

namespace {

constexpr uint8_t CMD_METADATA_PMODE = 0x12;
constexpr uint8_t CMD_PRANGE_MIN_MSB = 0x13;
constexpr uint8_t CMD_PRANGE_MIN_LSB = 0x14;
constexpr uint8_t CMD_PRANGE_MAX_MSB = 0x15;
constexpr uint8_t CMD_PRANGE_MAX_LSB = 0x16;
constexpr uint8_t CMD_REQUEST_MEASUREMENT = 0xAC;

constexpr uint8_t PROBING_RETRIES = 10;
constexpr uint8_t SAMPLING_RETRIES = 3;
constexpr uint16_t MEMORY_ACCESS_MS = 1;
constexpr uint16_t PAUSE_AFTER_CALIBRATION_MS = 150;
constexpr uint32_t SAMPLE_PERIOD_US = 20000; // at 100 Hz the sensor does not tolerate our jitter

/// The absolute pressure at which the sensor reads zero, by mode: vented gauge, sealed gauge, absolute.
constexpr float MODE_OFFSETS_BAR[] = {1.01325f, 1.0f, 0, 0};

constexpr int32_t COUNT_AT_MINIMUM = 16384;
constexpr uint16_t COUNT_AT_MAXIMUM = 49152; // the top of the calibrated range; the word goes on beyond it
constexpr float COUNTS_IN_RANGE = 32768;
constexpr float PASCALS_PER_BAR = 100000;

} // namespace

QX_Baro_Backend* QX_Baro_KellerLD::probe(QX_Baro& frontend, DevicePtr device)
{
    return probe_as<QX_Baro_KellerLD>(frontend, std::move(device));
}

std::optional<QX_Baro_BusBackend::Sampling> QX_Baro_KellerLD::_init()
{
    _device->set_retries(PROBING_RETRIES);
    if (!read_calibration()) {
        hal.console->printf("Cal read bad!\n");
        return std::nullopt;
    }
    hal.console->printf("Keller LD found on bus %u address 0x%02x\n", _device->bus_num(), _device->get_bus_address());
    // The first _timer() call reads before it sends, so a measurement has to be under way by then.
    send(CMD_REQUEST_MEASUREMENT);
    _device->set_retries(SAMPLING_RETRIES);
    return Sampling{DeviceType::KELLER_LD, SAMPLE_PERIOD_US, QX_Baro::BARO_TYPE_WATER, PAUSE_AFTER_CALIBRATION_MS};
}

bool QX_Baro_KellerLD::read_calibration()
{
    const std::optional<uint16_t> mode = read_memory(CMD_METADATA_PMODE);
    const std::optional<float> minimum_bar = read_range_limit(CMD_PRANGE_MIN_MSB, CMD_PRANGE_MIN_LSB);
    const std::optional<float> maximum_bar = read_range_limit(CMD_PRANGE_MAX_MSB, CMD_PRANGE_MAX_LSB);
    if (!mode || !minimum_bar || !maximum_bar) {
        return false;
    }
    // The table has four entries, so the two lowest bits of the mode choose one: a mode word of 5
    // gives 5 % 4 = 1, an offset of 1 bar.
    _mode_offset_bar = MODE_OFFSETS_BAR[*mode % std::size(MODE_OFFSETS_BAR)];
    _minimum_bar = *minimum_bar;
    _maximum_bar = *maximum_bar;
    // An empty or reversed range is refused, since the scaling in update() multiplies by this
    // difference. Memory that reads as all zeros fails here too.
    return _maximum_bar > _minimum_bar;
}

std::optional<uint16_t> QX_Baro_KellerLD::read_memory(uint8_t command)
{
    uint8_t reply[3] = {};
    const bool sent = send(command);
    hal.scheduler->delay(MEMORY_ACCESS_MS);
    const bool received = _device->read(reply, sizeof(reply));
    hal.scheduler->delay(MEMORY_ACCESS_MS);
    return sent && received ? std::optional(ByteReader(reply).skip(1).u16_be()) : std::nullopt;
}

std::optional<float> QX_Baro_KellerLD::read_range_limit(uint8_t high_command, uint8_t low_command)
{
    const std::optional<uint16_t> high = read_memory(high_command);
    const std::optional<uint16_t> low = read_memory(low_command);
    if (!high || !low) {
        return std::nullopt;
    }
    // The two words are the halves of one IEEE float: 0x41F0 and 0x0000 join to 0x41F00000, which
    // is 30 bar.
    const auto limit_bar = std::bit_cast<float>(uint32_t{*high} << 16 | *low);
    return std::isfinite(limit_bar) ? std::optional(limit_bar) : std::nullopt;
}

void QX_Baro_KellerLD::_timer()
{
    uint8_t reply[5] = {};
    if (_device->read(reply, sizeof(reply))) {
        ByteReader in(reply);
        const uint16_t pressure = in.skip(1).u16_be();
        const uint16_t temperature = in.u16_be();
        // Both words are added or neither is, so the two averages always hold the same number of
        // readings and update() need test only one of them for emptiness.
        if (pressure != 0 && temperature != 0 && pressure_ok(pressure)) {
            WITH_SEMAPHORE(_semaphore);
            _pressures.add(pressure);
            _temperatures.add(temperature);
        }
    }
    // Sent even after a failed read; otherwise one lost reply would leave the next call with
    // nothing to collect.
    send(CMD_REQUEST_MEASUREMENT);
}

void QX_Baro_KellerLD::update()
{
    WITH_SEMAPHORE(_semaphore);
    if (_pressures.empty()) {
        return;
    }
    const auto raw_pressure = static_cast<uint16_t>(_pressures.take());
    const auto raw_temperature = static_cast<uint16_t>(_temperatures.take());
    // Depth beyond the sensor's range is no measurement; published, it would drive the vehicle up to meet it.
    if (raw_pressure > COUNT_AT_MAXIMUM) {
        return;
    }

    // With a range of 0 to 30 bar and an offset of 1.01325, a count of 32768 is half the range: 15
    // + 1.01325 bar, or 1601325 Pa.
    const float fraction_of_range = static_cast<float>(raw_pressure - COUNT_AT_MINIMUM) / COUNTS_IN_RANGE;
    const float pressure_bar = _minimum_bar + fraction_of_range * (_maximum_bar - _minimum_bar) + _mode_offset_bar;
    // The lowest four bits are dropped: 24384 >> 4 is 1524, less 24 is 1500, and 1500 * 0.05 - 50
    // gives 25 degrees.
    const float temperature = static_cast<float>((raw_temperature >> 4) - 24) * 0.05f - 50;
    _copy_to_frontend(_instance, pressure_bar * PASCALS_PER_BAR, temperature);
}
