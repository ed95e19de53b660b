#include "sensors/positioning/rangefinder/drivers/vl53l0x.h"

#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "sensors/positioning/rangefinder/drivers/vl53_timeout.h"

#include <cstdio>

namespace {

constexpr uint8_t SYSRANGE_START = 0x00;
constexpr uint8_t SEQUENCE_CONFIG = 0x01;
constexpr uint8_t INTERRUPT_CONFIG = 0x0A;
constexpr uint8_t INTERRUPT_CLEAR = 0x0B;
constexpr uint8_t INTERRUPT_STATUS = 0x13;
constexpr uint8_t RESULT_RANGE_MM = 0x1E;
constexpr uint8_t SIGNAL_RATE_LIMIT = 0x44;
constexpr uint8_t MSRC_TIMEOUT = 0x46;
constexpr uint8_t PRE_RANGE_VCSEL_PERIOD = 0x50;
constexpr uint8_t PRE_RANGE_TIMEOUT = 0x51;
constexpr uint8_t MSRC_CONTROL = 0x60;
constexpr uint8_t FINAL_RANGE_VCSEL_PERIOD = 0x70;
constexpr uint8_t FINAL_RANGE_TIMEOUT = 0x71;
constexpr uint8_t POWER_FORCE = 0x80;
constexpr uint8_t FACTORY_STROBE = 0x83;
constexpr uint8_t GPIO_POLARITY = 0x84;
constexpr uint8_t I2C_MODE = 0x88;
constexpr uint8_t PAD_SUPPLY = 0x89;
constexpr uint8_t STOP_VARIABLE = 0x91;
constexpr uint8_t FACTORY_SPAD_INFO = 0x92;
constexpr uint8_t REFERENCE_SPAD_MAP = 0xB0;
constexpr uint8_t MODEL_ID = 0xC0;
constexpr uint8_t MODULE_TYPE = 0xC1;
constexpr uint8_t PAGE = 0xFF;

constexpr uint8_t EXPECTED_MODEL_ID = 0xEE;
constexpr uint8_t EXPECTED_MODULE_TYPE = 0xAA;

// SEQUENCE_CONFIG
constexpr uint8_t STEP_VHV_CALIBRATION = 0x01;
constexpr uint8_t STEP_PHASE_CALIBRATION = 0x02;
constexpr uint8_t STEP_MSRC = 0x04;
constexpr uint8_t STEP_DSS = 0x08;
constexpr uint8_t STEP_TCC = 0x10;
constexpr uint8_t STEP_PRE_RANGE = 0x40;
constexpr uint8_t STEP_FINAL_RANGE = 0x80;
constexpr uint8_t ALL_STEPS = 0xFF;
constexpr uint8_t RANGING_STEPS = 0xE8;

// SYSRANGE_START
constexpr uint8_t START_SINGLE = 0x01;
constexpr uint8_t START_CONTINUOUS = 0x02;
constexpr uint8_t START_VHV = 0x40;

constexpr uint8_t RESULT_READY = 0x07;

// What a measurement takes beyond its steps' timeouts. The maker counts its start differently when reading the budget
// and when setting it.
constexpr uint32_t START_WHEN_READING_US = 1910;
constexpr uint32_t START_WHEN_SETTING_US = 1320;
constexpr uint32_t END_US = 960;
constexpr uint32_t TCC_US = 590;
constexpr uint32_t DSS_US = 690;
constexpr uint32_t MSRC_US = 660;
constexpr uint32_t PRE_RANGE_US = 660;
constexpr uint32_t FINAL_RANGE_US = 550;
constexpr uint32_t MIN_BUDGET_US = 20000;

constexpr uint16_t FARTHEST_MM = 7999;
constexpr uint32_t RESTART_AFTER_MS = 200;

uint32_t macro_period_ns(uint8_t vcsel_period_register)
{
    const uint32_t pulse_clocks = (vcsel_period_register + 1U) * 2;
    return (2304 * pulse_clocks * 1655 + 500) / 1000;
}

uint64_t clocks_to_us(uint64_t macro_clocks, uint32_t period_ns)
{
    return (macro_clocks * period_ns + period_ns / 2) / 1000;
}

uint64_t us_to_clocks(uint64_t time_us, uint32_t period_ns)
{
    return (time_us * 1000 + period_ns / 2) / period_ns;
}

} // namespace

const QX_RangeFinder_VL53L0X::RegData QX_RangeFinder_VL53L0X::tuning_data[] = {
    {0xFF, 0x01}, {0x00, 0x00}, {0xFF, 0x00}, {0x09, 0x00}, {0x10, 0x00}, {0x11, 0x00}, {0x24, 0x01}, {0x25, 0xFF},
    {0x75, 0x00}, {0xFF, 0x01}, {0x4E, 0x2C}, {0x48, 0x00}, {0x30, 0x20}, {0xFF, 0x00}, {0x30, 0x09}, {0x54, 0x00},
    {0x31, 0x04}, {0x32, 0x03}, {0x40, 0x83}, {0x46, 0x25}, {0x60, 0x00}, {0x27, 0x00}, {0x50, 0x06}, {0x51, 0x00},
    {0x52, 0x96}, {0x56, 0x08}, {0x57, 0x30}, {0x61, 0x00}, {0x62, 0x00}, {0x64, 0x00}, {0x65, 0x00}, {0x66, 0xA0},
    {0xFF, 0x01}, {0x22, 0x32}, {0x47, 0x14}, {0x49, 0xFF}, {0x4A, 0x00}, {0xFF, 0x00}, {0x7A, 0x0A}, {0x7B, 0x00},
    {0x78, 0x21}, {0xFF, 0x01}, {0x23, 0x34}, {0x42, 0x00}, {0x44, 0xFF}, {0x45, 0x26}, {0x46, 0x05}, {0x40, 0x40},
    {0x0E, 0x06}, {0x20, 0x1A}, {0x43, 0x40}, {0xFF, 0x00}, {0x34, 0x03}, {0x35, 0x44}, {0xFF, 0x01}, {0x31, 0x04},
    {0x4B, 0x09}, {0x4C, 0x05}, {0x4D, 0x04}, {0xFF, 0x00}, {0x44, 0x00}, {0x45, 0x20}, {0x47, 0x08}, {0x48, 0x28},
    {0x67, 0x00}, {0x70, 0x04}, {0x71, 0x01}, {0x72, 0xFE}, {0x76, 0x00}, {0x77, 0x00}, {0xFF, 0x01}, {0x0D, 0x01},
    {0xFF, 0x00}, {0x80, 0x01}, {0x01, 0xF8}, {0xFF, 0x01}, {0x8E, 0x01}, {0x00, 0x01}, {0xFF, 0x00}, {0x80, 0x00},
};

bool QX_RangeFinder_VL53L0X::init()
{
    if (read(MODEL_ID) != EXPECTED_MODEL_ID || read(MODULE_TYPE) != EXPECTED_MODULE_TYPE) {
        return false;
    }
    std::printf("Detected VL53L0X on bus 0x%x\n", unsigned{_device->get_bus_id()});

    init_data();
    if (!select_reference_spads()) {
        return false;
    }
    load_tuning();
    if (!refresh_timing_budget() || !calibrate_reference()) {
        return false;
    }
    start_continuous();
    return _transfers_ok;
}

void QX_RangeFinder_VL53L0X::init_data()
{
    constexpr uint8_t SUPPLY_2V8 = 0x01;
    constexpr uint8_t NO_EARLY_SIGNAL_CHECKS = 0x12;
    constexpr uint16_t QUARTER_MCPS = 0x0020; // in 9.7 fixed point

    write(PAD_SUPPLY, read(PAD_SUPPLY) | SUPPLY_2V8);
    write(I2C_MODE, 0x00);

    write({{POWER_FORCE, 0x01}, {PAGE, 0x01}, {0x00, 0x00}});
    _stop_variable = read(STOP_VARIABLE);
    write({{0x00, 0x01}, {PAGE, 0x00}, {POWER_FORCE, 0x00}});

    write(MSRC_CONTROL, read(MSRC_CONTROL) | NO_EARLY_SIGNAL_CHECKS);
    write16(SIGNAL_RATE_LIMIT, QUARTER_MCPS);
    write(SEQUENCE_CONFIG, ALL_STEPS);
}

std::optional<QX_RangeFinder_VL53L0X::SpadInfo> QX_RangeFinder_VL53L0X::get_spad_info()
{
    constexpr uint8_t FACTORY_ACCESS = 0x04;
    constexpr uint8_t APERTURE = 0x80;
    constexpr unsigned MAX_READS = 50;

    write({{POWER_FORCE, 0x01}, {PAGE, 0x01}, {0x00, 0x00}, {PAGE, 0x06}});
    write(FACTORY_STROBE, read(FACTORY_STROBE) | FACTORY_ACCESS);
    write({{PAGE, 0x07}, {0x81, 0x01}, {POWER_FORCE, 0x01}, {0x94, 0x6B}, {FACTORY_STROBE, 0x00}});
    if (!await_bits(FACTORY_STROBE, UINT8_MAX, MAX_READS)) {
        return std::nullopt;
    }
    write(FACTORY_STROBE, 0x01);
    const uint8_t info = read(FACTORY_SPAD_INFO);

    write({{0x81, 0x00}, {PAGE, 0x06}});
    write(FACTORY_STROBE, read(FACTORY_STROBE) & ~FACTORY_ACCESS);
    write({{PAGE, 0x01}, {0x00, 0x01}, {PAGE, 0x00}, {POWER_FORCE, 0x00}});
    return SpadInfo{.count = static_cast<uint8_t>(info & ~APERTURE), .is_aperture = (info & APERTURE) != 0};
}

bool QX_RangeFinder_VL53L0X::select_reference_spads()
{
    constexpr size_t MAP_SIZE = 6;
    constexpr unsigned FIRST_APERTURE_SPAD = 12;

    const std::optional<SpadInfo> info = get_spad_info();
    if (!info) {
        std::printf("VL53L0X: Failed to get SPAD info\n");
        return false;
    }
    uint8_t request[1 + MAP_SIZE] = {REFERENCE_SPAD_MAP};
    uint8_t* const map = request + 1;
    if (!_device->read_registers(REFERENCE_SPAD_MAP, map, MAP_SIZE)) {
        std::printf("VL53L0X: Failed to read SPAD map\n");
        return false;
    }
    write({{PAGE, 0x01}, {0x4F, 0x00}, {0x4E, 0x2C}, {PAGE, 0x00}, {0xB6, 0xB4}});

    const unsigned first = info->is_aperture ? FIRST_APERTURE_SPAD : 0;
    unsigned kept = 0;
    for (unsigned spad = 0; spad < MAP_SIZE * 8; spad++) {
        const unsigned bit = 1U << spad % 8;
        if (spad < first || kept == info->count) {
            map[spad / 8] &= ~bit;
        } else if ((map[spad / 8] & bit) != 0) {
            kept++;
        }
    }
    return send(request);
}

void QX_RangeFinder_VL53L0X::load_tuning()
{
    constexpr uint8_t ON_NEW_SAMPLE = 0x04;
    constexpr uint8_t ACTIVE_HIGH = 0x10;

    for (const RegData& setting : tuning_data) {
        write(setting.reg, setting.value);
    }
    write(INTERRUPT_CONFIG, ON_NEW_SAMPLE);
    write(GPIO_POLARITY, read(GPIO_POLARITY) & ~ACTIVE_HIGH);
    write(INTERRUPT_CLEAR, 0x01);
}

// Drops the steps that ranging does not need, and gives their time to the final range.
bool QX_RangeFinder_VL53L0X::refresh_timing_budget()
{
    const std::optional<Sequence> sequence = read_sequence();
    if (!sequence) {
        return false;
    }
    const uint64_t budget_us = START_WHEN_READING_US + END_US + sequence->before_final_range_us +
                               (sequence->has_final_range ? sequence->final_range_us + FINAL_RANGE_US : 0);
    write(SEQUENCE_CONFIG, RANGING_STEPS);
    return budget_us < MIN_BUDGET_US || set_timing_budget(budget_us);
}

std::optional<QX_RangeFinder_VL53L0X::Sequence> QX_RangeFinder_VL53L0X::read_sequence()
{
    const uint8_t steps = read(SEQUENCE_CONFIG);
    const uint32_t pre_range_period_ns = macro_period_ns(read(PRE_RANGE_VCSEL_PERIOD));
    const uint64_t msrc_us = clocks_to_us(read(MSRC_TIMEOUT) + 1U, pre_range_period_ns);
    const std::optional<uint32_t> pre_range_clocks = vl53::decode_timeout(read16(PRE_RANGE_TIMEOUT));
    const std::optional<uint32_t> whole_range_clocks = vl53::decode_timeout(read16(FINAL_RANGE_TIMEOUT));
    if (!pre_range_clocks || !whole_range_clocks) {
        return std::nullopt;
    }

    Sequence sequence;
    if ((steps & STEP_TCC) != 0) {
        sequence.before_final_range_us += msrc_us + TCC_US;
    }
    if ((steps & STEP_DSS) != 0) {
        sequence.before_final_range_us += 2 * (msrc_us + DSS_US);
    } else if ((steps & STEP_MSRC) != 0) {
        sequence.before_final_range_us += msrc_us + MSRC_US;
    }
    if ((steps & STEP_PRE_RANGE) != 0) {
        sequence.pre_range_clocks = *pre_range_clocks;
        sequence.before_final_range_us += clocks_to_us(*pre_range_clocks, pre_range_period_ns) + PRE_RANGE_US;
    }

    // The final range's timeout runs from the start of the pre-range.
    const auto final_range_clocks = saturate_cast<uint32_t>(int64_t{*whole_range_clocks} - sequence.pre_range_clocks);
    sequence.has_final_range = (steps & STEP_FINAL_RANGE) != 0;
    sequence.final_range_period_ns = macro_period_ns(read(FINAL_RANGE_VCSEL_PERIOD));
    sequence.final_range_us = clocks_to_us(final_range_clocks, sequence.final_range_period_ns);
    return sequence;
}

bool QX_RangeFinder_VL53L0X::set_timing_budget(uint64_t budget_us)
{
    const std::optional<Sequence> sequence = read_sequence();
    if (!sequence || !sequence->has_final_range) {
        return sequence.has_value();
    }
    const uint64_t used_us = START_WHEN_SETTING_US + END_US + sequence->before_final_range_us + FINAL_RANGE_US;
    if (budget_us < used_us) {
        return false;
    }
    const uint64_t final_range_clocks = us_to_clocks(budget_us - used_us, sequence->final_range_period_ns);
    write16(FINAL_RANGE_TIMEOUT, vl53::encode_timeout(final_range_clocks + sequence->pre_range_clocks));
    return true;
}

bool QX_RangeFinder_VL53L0X::calibrate_reference()
{
    if (!single_ref_calibration(STEP_VHV_CALIBRATION, START_VHV)) {
        std::printf("VL53L0X: Failed SingleRefCalibration1\n");
        return false;
    }
    if (!single_ref_calibration(STEP_PHASE_CALIBRATION, 0)) {
        std::printf("VL53L0X: Failed SingleRefCalibration2\n");
        return false;
    }
    write(SEQUENCE_CONFIG, RANGING_STEPS);
    return true;
}

bool QX_RangeFinder_VL53L0X::single_ref_calibration(uint8_t sequence, uint8_t start_flags)
{
    constexpr unsigned MAX_READS = 201;
    write(SEQUENCE_CONFIG, sequence);
    write(SYSRANGE_START, START_SINGLE | start_flags);
    if (!await_bits(INTERRUPT_STATUS, RESULT_READY, MAX_READS)) {
        return false;
    }
    write({{INTERRUPT_CLEAR, 0x01}, {SYSRANGE_START, 0x00}});
    return true;
}

void QX_RangeFinder_VL53L0X::start_continuous()
{
    write({{POWER_FORCE, 0x01}, {PAGE, 0x01}, {0x00, 0x00}, {STOP_VARIABLE, _stop_variable}});
    write({{0x00, 0x01}, {PAGE, 0x00}, {POWER_FORCE, 0x00}, {SYSRANGE_START, START_CONTINUOUS}});
    _ranging_start_ms = QX_HAL::millis();
}

void QX_RangeFinder_VL53L0X::sample()
{
    if ((read(INTERRUPT_STATUS) & RESULT_READY) == 0) {
        if (QX_HAL::millis() - _ranging_start_ms > RESTART_AFTER_MS) {
            start_continuous();
        }
        return;
    }
    const std::optional<uint16_t> distance_mm = read_word(RESULT_RANGE_MM);
    write(INTERRUPT_CLEAR, 0x01);
    if (distance_mm && *distance_mm <= FARTHEST_MM) {
        accumulate(*distance_mm);
    }
}

void QX_RangeFinder_VL53L0X::update()
{
    if (!publish_mean(MM_PER_CM)) {
        set_status(Status::NoData);
    }
}

uint8_t QX_RangeFinder_VL53L0X::read(uint8_t reg)
{
    uint8_t value = 0;
    const bool ok = _device->read_registers(reg, &value, 1);
    _transfers_ok &= ok;
    return ok ? value : 0;
}

uint16_t QX_RangeFinder_VL53L0X::read16(uint8_t reg)
{
    const std::optional<uint16_t> value = read_word(reg);
    _transfers_ok &= value.has_value();
    return value.value_or(0);
}

void QX_RangeFinder_VL53L0X::write(uint8_t reg, uint8_t value)
{
    _transfers_ok &= _device->write_register(reg, value);
}

void QX_RangeFinder_VL53L0X::write(std::initializer_list<RegData> writes)
{
    for (const RegData& setting : writes) {
        write(setting.reg, setting.value);
    }
}

void QX_RangeFinder_VL53L0X::write16(uint8_t reg, uint16_t value)
{
    const uint8_t request[] = {reg, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    _transfers_ok &= send(request);
}

bool QX_RangeFinder_VL53L0X::await_bits(uint8_t reg, uint8_t mask, unsigned max_reads)
{
    for (unsigned reads = 0; reads < max_reads; reads++) {
        if ((read(reg) & mask) != 0) {
            return true;
        }
        hal.scheduler->delay(1);
    }
    return false;
}
