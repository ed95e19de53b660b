/*
 * Sets up a lidar on I2C and samples it. `init` identifies the hardware, writes its settings and
 * notes whether it is already measuring. After that, each `sample` either starts a measurement or
 * collects one: V2 keeps running by itself, V3HP is restarted after each collection, and V1 starts
 * and collects in turn.
 */
#include "sensors/positioning/rangefinder/drivers/lidar_lite.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint8_t REG_COMMAND = 0x00;
constexpr uint8_t REG_SIGNAL_COUNT = 0x02;
constexpr uint8_t REG_REPETITIONS = 0x11;
constexpr uint8_t REG_HARDWARE_VERSION = 0x41;
constexpr uint8_t REG_INTERVAL = 0x45;
constexpr uint8_t REG_SOFTWARE_VERSION = 0x4F;
constexpr uint8_t REG_DISTANCE = 0x8F; // 0x0F, with the bit that makes a read move on to the low byte

constexpr uint8_t COMMAND_RESET = 0x00;
constexpr uint8_t COMMAND_MEASURE = 0x04;
constexpr uint8_t REPEAT_FOREVER = 0xFF;
constexpr uint8_t LAST_V1_VERSION = 0x14;

constexpr uint8_t RETRIES = 3;
constexpr uint8_t SAMPLES_PER_REGISTER_CHECK = 10;
constexpr int LARGEST_STEP_CM = 99;

struct Setting {
    uint8_t reg;
    uint8_t value;
};

constexpr Setting V1_SETTINGS[] = {{REG_COMMAND, COMMAND_RESET}};
// The command comes last, so that measuring starts with the interval and repetitions in place.
constexpr Setting V2_SETTINGS[] = {
    {REG_INTERVAL, 0x28}, {REG_REPETITIONS, REPEAT_FOREVER}, {REG_COMMAND, COMMAND_MEASURE}};
constexpr Setting V3HP_SETTINGS[] = {{REG_SIGNAL_COUNT, 0x80}};

// Indexed by the value of `Hardware`, so the order here must match that enum.
constexpr std::span<const Setting> SETTINGS_OF_HARDWARE[] = {V1_SETTINGS, V2_SETTINGS, V3HP_SETTINGS};

} // namespace

bool QX_RangeFinder_PulsedLightLRF::init()
{
    _device->set_retries(RETRIES);
    _device->set_split_transfers(true);

    const std::optional<Hardware> hardware = identify();
    if (!hardware) {
        return false;
    }
    // Must be set before `configure`, which picks the settings by it.
    _hardware = *hardware;
    if (!configure()) {
        return false;
    }
    // The settings of V2 have already started it, so its first sample can collect.
    _measuring = _hardware == Hardware::V2;
    std::printf("Found LidarLite device=0x%x v2=%d v3hp=%d\n", unsigned{_device->get_bus_id()},
                _hardware == Hardware::V2, _hardware == Hardware::V3HP);
    return true;
}

std::optional<QX_RangeFinder_PulsedLightLRF::Hardware> QX_RangeFinder_PulsedLightLRF::identify()
{
    // A type that names its version is taken at its word, and the sensor is not asked.
    if (type() == RangeFinder::Type::LIDAR_LITE_V2) {
        return Hardware::V2;
    }
    if (type() == RangeFinder::Type::LIDAR_LITE_V3HP) {
        return Hardware::V3HP;
    }
    uint8_t hardware = 0;
    uint8_t software = 0;
    if (!_device->read_registers(REG_HARDWARE_VERSION, &hardware, 1) ||
        !_device->read_registers(REG_SOFTWARE_VERSION, &software, 1) || hardware == 0 || software == 0) {
        std::printf("PulsedLightI2C: bad version 0x%02x 0x%02x\n", unsigned{hardware}, unsigned{software});
        return std::nullopt;
    }
    // 0x14 is still V1, and 0x15 is V2.
    return hardware > LAST_V1_VERSION ? Hardware::V2 : Hardware::V1;
}

bool QX_RangeFinder_PulsedLightLRF::configure()
{
    const std::span<const Setting> settings = SETTINGS_OF_HARDWARE[static_cast<size_t>(_hardware)];
    // Makes room for the settings before the checked writes below fill it.
    _device->setup_checked_registers(static_cast<uint8_t>(settings.size()), SAMPLES_PER_REGISTER_CHECK);
    for (const Setting& setting : settings) {
        if (!_device->write_register(setting.reg, setting.value, true)) {
            return false;
        }
    }
    return true;
}

bool QX_RangeFinder_PulsedLightLRF::start_measurement()
{
    return _device->write_register(REG_COMMAND, COMMAND_MEASURE);
}

void QX_RangeFinder_PulsedLightLRF::sample()
{
    if (!_device->check_next_register()) {
        start_measurement(); // a sensor that lost a setting has been reset, and has stopped
    }
    if (!_measuring) {
        _measuring = start_measurement();
        // The result is collected by a later call, which leaves the sensor time to measure.
        return;
    }
    collect();
    if (_hardware != Hardware::V2) {
        // If the restart of a V3HP fails, this becomes false and the next sample tries again.
        _measuring = _hardware == Hardware::V3HP && start_measurement();
    }
}

void QX_RangeFinder_PulsedLightLRF::collect()
{
    const std::optional<uint16_t> raw_cm = read_word(REG_DISTANCE);
    if (!raw_cm) {
        hand_over(std::nullopt);
        return;
    }
    // The sensor gives single wild readings, so a jump is believed only once the next reading confirms it.
    if (std::abs(*raw_cm - _last_raw_cm) <= LARGEST_STEP_CM) {
        hand_over(raw_cm);
    }
    // Remembered even when withheld: after 200, a 500 is held back, and a following 505 is handed
    // over.
    _last_raw_cm = *raw_cm;
}
