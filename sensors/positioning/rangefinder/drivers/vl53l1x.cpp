#include "sensors/positioning/rangefinder/drivers/vl53l1x.h"

#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/util.h"
#include "sensors/positioning/rangefinder/drivers/vl53_timeout.h"

#include <cstdio>

namespace {

constexpr uint16_t SOFT_RESET = 0x0000;
constexpr uint16_t OSCILLATOR_FREQUENCY = 0x0006;
constexpr uint16_t VHV_LOOP_BOUND = 0x0008;
constexpr uint16_t VHV_INIT = 0x000B;
constexpr uint16_t RANGE_OFFSET = 0x001E;
constexpr uint16_t OUTER_OFFSET_MM = 0x0022;
constexpr uint16_t PAD_SUPPLY = 0x002E;
constexpr uint16_t GPIO_STATUS = 0x0031;
constexpr uint16_t PHASE_CAL_VCSEL_START = 0x0047;
constexpr uint16_t PHASE_CAL_TIMEOUT = 0x004B;
constexpr uint16_t PHASE_CAL_OVERRIDE = 0x004D;
constexpr uint16_t MODULATION_TIMEOUT_A = 0x005A;
constexpr uint16_t MODULATION_TIMEOUT_B = 0x005C;
constexpr uint16_t RANGE_TIMEOUT_A = 0x005E;
constexpr uint16_t VCSEL_PERIOD_A = 0x0060;
constexpr uint16_t RANGE_TIMEOUT_B = 0x0061;
constexpr uint16_t VCSEL_PERIOD_B = 0x0063;
constexpr uint16_t MEASUREMENT_PERIOD = 0x006C;
constexpr uint16_t INTERRUPT_CLEAR = 0x0086;
constexpr uint16_t MODE_START = 0x0087;
constexpr uint16_t RANGE_STATUS = 0x0089;
constexpr uint16_t RESULT_RANGE_MM = 0x0096;
constexpr uint16_t RESULT_VCSEL_START = 0x00D8;
constexpr uint16_t OSCILLATOR_CALIBRATION = 0x00DE;
constexpr uint16_t MODEL_ID = 0x010F;
constexpr uint16_t MODULE_TYPE = 0x0110;

constexpr uint8_t EXPECTED_MODEL_ID = 0xEA;
constexpr uint8_t EXPECTED_MODULE_TYPE = 0xCC;
constexpr uint8_t RANGE_COMPLETE = 9;

struct Setting {
    uint16_t reg;
    uint16_t value;
    uint8_t width;
};

/// The maker's configuration for autonomous ranging.
constexpr Setting DEFAULT_CONFIGURATION[] = {
    {0x0024, 0x0A00, 2}, {0x0031, 0x02, 1},   {0x0036, 0x08, 1},   {0x0037, 0x10, 1},   {0x0039, 0x01, 1},
    {0x003E, 0xFF, 1},   {0x003F, 0x00, 1},   {0x0040, 0x02, 1},   {0x0050, 0x0000, 2}, {0x0052, 0x0000, 2},
    {0x0057, 0x38, 1},   {0x0064, 0x0168, 2}, {0x0066, 0x00C0, 2}, {0x0071, 0x01, 1},   {0x007C, 0x01, 1},
    {0x007E, 0x02, 1},   {0x0082, 0x00, 1},   {0x0077, 0x01, 1},   {0x0081, 0x8B, 1},   {0x0054, 0x00C8, 2},
    {0x004F, 0x02, 1},
};

constexpr uint16_t MODE_REGISTERS[] = {VCSEL_PERIOD_A, VCSEL_PERIOD_B, 0x0069, 0x0078, 0x0079, 0x007A, 0x007B};
constexpr uint8_t VALUES_OF_MODE[][std::size(MODE_REGISTERS)] = {
    {0x07, 0x05, 0x38, 0x07, 0x05, 0x06, 0x06},
    {0x0B, 0x09, 0x78, 0x0B, 0x09, 0x0A, 0x0A},
    {0x0F, 0x0D, 0xB8, 0x0F, 0x0D, 0x0E, 0x0E},
};

/// The part of the timing budget that is not spent on the two ranging phases.
constexpr uint32_t TIMING_GUARD_US = 4528;
constexpr uint32_t MAX_RANGING_US = 1100000;
constexpr uint32_t TIMING_BUDGET_US = 40000;

constexpr uint32_t FARTHEST_MM = 4000;
constexpr uint32_t TIMEOUT_MS = 200;

uint64_t us_to_clocks(uint64_t time_us, uint64_t macro_period)
{
    return (time_us * 4096 + macro_period / 2) / macro_period;
}

uint64_t clocks_to_us(uint64_t macro_clocks, uint64_t macro_period)
{
    return saturate_cast<uint64_t>((static_cast<double>(macro_clocks) * static_cast<double>(macro_period) + 2048) /
                                   4096);
}

/// Applies the maker's gain correction.
uint32_t corrected_mm(uint16_t raw_mm)
{
    return (raw_mm * 2011U + 1024) / 2048;
}

} // namespace

bool QX_RangeFinder_VL53L1X::init()
{
    if (read(MODEL_ID) != EXPECTED_MODEL_ID || read(MODULE_TYPE) != EXPECTED_MODULE_TYPE) {
        return false;
    }
    std::printf("Detected VL53L1X on bus 0x%x\n", unsigned{_device->get_bus_id()});

    // An armed vehicle that is coming back from a watchdog reset cannot wait the second that the sensor's reset takes.
    if (hal.util->was_watchdog_armed()) {
        return false;
    }
    reset();
    if (!configure(type() == RangeFinder::Type::VL53LX_SHORT ? DistanceMode::SHORT : DistanceMode::LONG)) {
        return false;
    }
    start_continuous();
    return _transfers_ok;
}

void QX_RangeFinder_VL53L1X::reset()
{
    constexpr uint16_t HOLD_US = 100;
    constexpr uint16_t BOOT_MS = 1000;
    write(SOFT_RESET, 0x00);
    hal.scheduler->delay_microseconds(HOLD_US);
    write(SOFT_RESET, 0x01);
    hal.scheduler->delay(BOOT_MS);
}

bool QX_RangeFinder_VL53L1X::configure(DistanceMode mode)
{
    constexpr uint8_t SUPPLY_2V8 = 0x01;
    constexpr uint32_t OFFSET_UNITS_PER_MM = 4;

    write(PAD_SUPPLY, read(PAD_SUPPLY) | SUPPLY_2V8);
    _oscillator_frequency = read(OSCILLATOR_FREQUENCY, 2);
    _oscillator_calibration = read(OSCILLATOR_CALIBRATION, 2);
    if (_oscillator_frequency == 0) {
        return false;
    }
    for (const Setting& setting : DEFAULT_CONFIGURATION) {
        write(setting.reg, setting.value, setting.width);
    }
    const uint16_t outer_offset_mm = read(OUTER_OFFSET_MM, 2);
    if (!set_distance_mode(mode) || !set_timing_budget(TIMING_BUDGET_US)) {
        return false;
    }
    write(RANGE_OFFSET, outer_offset_mm * OFFSET_UNITS_PER_MM, 2);
    return true;
}

// The timeouts count laser periods, so they must be written anew for the mode's.
bool QX_RangeFinder_VL53L1X::set_distance_mode(DistanceMode mode)
{
    const std::optional<uint64_t> budget_us = get_timing_budget_us();
    if (!budget_us) {
        return false;
    }
    for (size_t i = 0; i < std::size(MODE_REGISTERS); i++) {
        write(MODE_REGISTERS[i], VALUES_OF_MODE[static_cast<size_t>(mode)][i]);
    }
    return *budget_us <= TIMING_GUARD_US || set_timing_budget(*budget_us);
}

uint64_t QX_RangeFinder_VL53L1X::macro_period(uint16_t vcsel_register)
{
    const uint64_t oscillator_period = (1U << 30) / _oscillator_frequency;
    const uint32_t pulse_clocks = (read(vcsel_register) + 1U) * 2;
    return oscillator_period * 2304 / 64 * pulse_clocks / 64;
}

std::optional<uint64_t> QX_RangeFinder_VL53L1X::get_timing_budget_us()
{
    const uint64_t period = macro_period(VCSEL_PERIOD_A);
    const std::optional<uint32_t> clocks = vl53::decode_timeout(read(RANGE_TIMEOUT_A, 2));
    return clocks ? std::optional(2 * clocks_to_us(*clocks, period) + TIMING_GUARD_US) : std::nullopt;
}

bool QX_RangeFinder_VL53L1X::set_timing_budget(uint64_t budget_us)
{
    constexpr uint32_t PHASE_CAL_US = 1000;
    constexpr uint32_t MODULATION_US = 1;
    if (budget_us <= TIMING_GUARD_US || budget_us - TIMING_GUARD_US > MAX_RANGING_US) {
        return false;
    }
    const uint64_t range_us = (budget_us - TIMING_GUARD_US) / 2;
    const auto write_timeout = [this](uint16_t reg, uint64_t time_us, uint64_t period) {
        write(reg, vl53::encode_timeout(us_to_clocks(time_us, period)), 2);
    };

    const uint64_t period_a = macro_period(VCSEL_PERIOD_A);
    write(PHASE_CAL_TIMEOUT, saturate_cast<uint8_t>(us_to_clocks(PHASE_CAL_US, period_a)));
    write_timeout(MODULATION_TIMEOUT_A, MODULATION_US, period_a);
    write_timeout(RANGE_TIMEOUT_A, range_us, period_a);

    const uint64_t period_b = macro_period(VCSEL_PERIOD_B);
    write_timeout(MODULATION_TIMEOUT_B, MODULATION_US, period_b);
    write_timeout(RANGE_TIMEOUT_B, range_us, period_b);
    return true;
}

void QX_RangeFinder_VL53L1X::start_continuous()
{
    constexpr uint32_t PERIOD_WITH_MARGIN_MS = PERIOD_MS + PERIOD_MS * 64 / 1000;
    constexpr uint8_t TIMED_RANGING = 0x40;
    write(MEASUREMENT_PERIOD, PERIOD_WITH_MARGIN_MS * _oscillator_calibration, 4);
    write(INTERRUPT_CLEAR, 0x01);
    write(MODE_START, TIMED_RANGING);
}

void QX_RangeFinder_VL53L1X::sample()
{
    _transfers_ok = true;
    if (!await_result()) {
        return;
    }
    const uint16_t range_status = read(RANGE_STATUS);
    const uint32_t distance_mm = corrected_mm(read(RESULT_RANGE_MM, 2));
    write(INTERRUPT_CLEAR, 0x01);
    if (!_transfers_ok || range_status != RANGE_COMPLETE) {
        return;
    }
    _calibrated = _calibrated || calibrate_manually();
    if (_calibrated && distance_mm <= FARTHEST_MM) {
        accumulate(static_cast<uint16_t>(distance_mm));
    }
}

bool QX_RangeFinder_VL53L1X::await_result()
{
    constexpr unsigned MAX_READS = 10;
    constexpr uint8_t BUSY = 0x01;
    for (unsigned reads = 0; reads < MAX_READS; reads++) {
        if ((read(GPIO_STATUS) & BUSY) == 0) {
            return _transfers_ok;
        }
        hal.scheduler->delay(1);
    }
    return false;
}

// Keeps what the first measurement calibrated, so that the later ones need not repeat it.
bool QX_RangeFinder_VL53L1X::calibrate_manually()
{
    constexpr uint8_t WITHOUT_AUTOMATIC_VHV = 0x7F;
    constexpr uint8_t BELOW_LOOP_BOUND = 0x03;
    constexpr uint8_t LOOP_BOUND = 12;

    const uint16_t vhv_init = read(VHV_INIT);
    const uint16_t vhv_loop = read(VHV_LOOP_BOUND);
    write(VHV_INIT, vhv_init & WITHOUT_AUTOMATIC_VHV);
    write(VHV_LOOP_BOUND, (vhv_loop & BELOW_LOOP_BOUND) + LOOP_BOUND);
    write(PHASE_CAL_OVERRIDE, 0x01);
    write(PHASE_CAL_VCSEL_START, read(RESULT_VCSEL_START));
    return _transfers_ok;
}

void QX_RangeFinder_VL53L1X::update()
{
    publish_mean(MM_PER_CM);
    lapse_after(TIMEOUT_MS);
}

uint16_t QX_RangeFinder_VL53L1X::read(uint16_t reg, uint8_t width)
{
    uint8_t request[sizeof(reg)] = {};
    uint8_t answer[sizeof(uint16_t)] = {};
    ByteWriter(request).u16_be(reg);
    _transfers_ok = _transfers_ok && _device->transfer(request, sizeof(request), answer, width);
    return _transfers_ok ? static_cast<uint16_t>(ByteReader(answer).unsigned_be(width)) : 0;
}

void QX_RangeFinder_VL53L1X::write(uint16_t reg, uint32_t value, uint8_t width)
{
    uint8_t request[sizeof(reg) + sizeof(value)] = {};
    ByteWriter out(request);
    out.u16_be(reg);
    out.unsigned_be(value, width);
    _transfers_ok = _transfers_ok && send(out.written());
}
