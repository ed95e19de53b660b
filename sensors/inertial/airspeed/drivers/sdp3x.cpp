/*
 * Reads a flow-based pressure sensor over I2C. start_chip() sets it measuring and stores the scale
 * by which timer() turns raw counts into samples; both drop a reply whose checksums do not hold.
 * Samples go in uncorrected: the pressure lost in the tubes is made up when
 * get_differential_pressure() is called, since that takes the temperature and the barometer as
 * well.
 */
#include "sensors/inertial/airspeed/drivers/sdp3x.h"

#include "core/bytes/byte_reader.h"
#include "core/math/crc.h"
#include "core/math/scalar.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/uart_driver.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/baro/standard_air.h"

using namespace standard_air;

namespace {

constexpr uint8_t ADDRESSES[] = {0x21, 0x22, 0x23};
constexpr uint8_t RETRIES = 10;
constexpr uint32_t PERIOD_US = 20'000;
constexpr uint16_t COMMAND_MS = 20;
constexpr uint32_t RESTART_AFTER_MS = 200;

constexpr uint8_t STOP_MEASURING[] = {0x3F, 0xF9};
constexpr uint8_t START_MEASURING[] = {0x36, 0x15};

/// A reply is words of two bytes and a CRC each: the pressure, the temperature and the scale.
constexpr size_t WORD_SIZE = 3;
constexpr uint8_t CRC_POLYNOMIAL = 0x31;
constexpr float COUNTS_PER_DEGREE = 200;

constexpr float DEFAULT_RATIO = 2;

// Expects a length that is a multiple of three, or the last word would be read past its end; the
// callers pass 9 and 6 bytes. The CRC starts from 0xFF and runs over both data bytes of a word.
bool is_intact(std::span<const uint8_t> reply)
{
    for (size_t i = 0; i < reply.size(); i += WORD_SIZE) {
        if (crc8_dvb(crc8_dvb(0xFF, reply[i], CRC_POLYNOMIAL), reply[i + 1], CRC_POLYNOMIAL) != reply[i + 2]) {
            return false;
        }
    }
    return true;
}

char model_digit(uint16_t counts_per_pa)
{
    switch (counts_per_pa) {
    case 60:
        return '1';
    case 240:
        return '2';
    case 20:
        return '3';
    default:
        return 'X';
    }
}

/// The pressure that would give the true speed by `ratio`. The numbers are curves fitted to the maker's pitot kit.
float pressure_at_tip(float pressure_pa, float air_density, float ratio)
{
    // A negative pressure would make this power NaN, so correct_for_tubes() returns before calling
    // with one.
    const float flow_in_standard_air = 300.805f - 300.878f / (1 + 0.00344205f * std::pow(pressure_pa, 0.68698f));
    // Below about 0.02 Pa the fit turns negative (300.805 - 300.878 at zero). Without the clamp
    // the next power would be NaN.
    const float flow = std::fmax(flow_in_standard_air * 1.29f / air_density, 0.0f);
    const float pitot_loss_pa = 28557670.0f * (1 - 1 / (1 + std::pow(flow / 5027611.0f, 1.227924f)));
    const float head = (pressure_pa + pitot_loss_pa) / SEA_LEVEL_DENSITY_KGM3;
    const double speed_ms = std::sqrt(static_cast<double>(ratio * head)) + static_cast<double>(flow) * 0.0331582;
    return static_cast<float>(sq(speed_ms) / static_cast<double>(ratio));
}

} // namespace

bool QX_Airspeed_SDP3X::init()
{
    for (const uint8_t address : ADDRESSES) {
        if (probe(get_bus(), address, RETRIES, PERIOD_US)) {
            hal.console->printf("SDP3%c: Found on bus %u address 0x%02x scale=%u\n", model_digit(_counts_per_pa),
                                unsigned{get_bus()}, unsigned{address}, unsigned{_counts_per_pa});
            _settings.skip_cal.set(1);
            _settings.offset_pa.set(0);
            return true;
        }
    }
    return false;
}

bool QX_Airspeed_SDP3X::start_chip()
{
    // A chip still measuring from an earlier start is stopped first, and each command gets 20 ms
    // to take effect.
    for (const std::span command : {std::span(STOP_MEASURING), std::span(START_MEASURING)}) {
        if (!send(command)) {
            return false;
        }
        hal.scheduler->delay(COMMAND_MS);
    }
    uint8_t reply[3 * WORD_SIZE];
    if (!receive(reply) || !is_intact(reply)) {
        return false;
    }
    _counts_per_pa = ByteReader(reply).seek(2 * WORD_SIZE).u16_be();
    // timer() divides by the scale, so a chip that reports 0 is refused here.
    return _counts_per_pa != 0;
}

void QX_Airspeed_SDP3X::timer()
{
    // The scale is kept from the start, so the first two words are enough.
    uint8_t reply[2 * WORD_SIZE];
    if (!receive(reply)) {
        // After a dip in its supply the chip waits for a command.
        if (!sampled_within(RESTART_AFTER_MS)) {
            send(START_MEASURING);
        }
        return;
    }
    if (is_intact(reply)) {
        ByteReader in(reply);
        const float pressure_pa = static_cast<float>(in.i16_be()) / _counts_per_pa;
        // Seeking counts from the start of the reply, so 3 skips the pressure and its CRC. At a
        // scale of 60, -3000 counts are -50 Pa; 4000 temperature counts are 20 degrees.
        add_sample(pressure_pa, in.seek(WORD_SIZE).i16_be() / COUNTS_PER_DEGREE);
    }
}

std::optional<float> QX_Airspeed_SDP3X::get_differential_pressure()
{
    const std::optional<float> pressure_pa = QX_Airspeed_BusBackend::get_differential_pressure();
    return pressure_pa ? std::optional(correct_for_tubes(*pressure_pa)) : std::nullopt;
}

float QX_Airspeed_SDP3X::correct_for_tubes(float pressure_pa)
{
    using TubeOrder = QX_Airspeed::TubeOrder;
    const auto order = _settings.tube_order.as<TubeOrder>();
    const bool reversed = order == TubeOrder::NEGATIVE || (order == TubeOrder::EITHER && pressure_pa < 0);
    const float forward_pa = reversed ? -pressure_pa : pressure_pa;
    // Air from the wrong side reads as 0, not as a negative pressure.
    if (forward_pa <= 0) {
        return 0;
    }

    const QX_Baro* baro = QX_Baro::get_singleton();
    const float static_pressure_pa = baro != nullptr ? baro->get_pressure() : 0;
    const std::optional<float> temperature = get_temperature();
    if (!is_positive(static_pressure_pa) || !temperature) {
        return forward_pa;
    }
    const float air_density = density_kgm3(static_pressure_pa, *temperature + ZERO_CELSIUS_K);
    // The ratio is a divisor in pressure_at_tip(), so a setting of 0 or less gives way to 2.
    const float ratio = is_positive(_settings.ratio) ? _settings.ratio.get() : DEFAULT_RATIO;
    const float corrected_pa = pressure_at_tip(forward_pa, air_density, ratio);
    return reversed ? -corrected_pa : corrected_pa;
}
