/*
 * Reads a generator's 70-byte status packets, estimates the engine's warmth from the reported
 * speed, and drives a servo output that commands stop, idle or run. Each update() first acts on
 * the status it already holds and then takes at most one packet, so the output is first set on the
 * update after the first packet. stop(), idle() and run() only record a wish in _desired;
 * next_run_state() brings _commanded to it by way of idle. A status is kept when it grows old, so
 * its age is checked separately.
 */
#include "sensors/positioning/generator/drivers/richenpower.h"

#include <algorithm>
#include <bit>

#include "core/bytes/byte_reader.h"
#include "core/math/scalar.h"
#include "gcs/channel.h"
#include "gcs/status_text.h"
#include "mavlink/enums/mav_generator_status_flag.h"
#include "mavlink/messages/generator_status.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"
#include "sensors/positioning/generator/log_records.h"
#include "vehicle/servo/servo.h"
#include "vehicle/vehicle.h"

namespace {

constexpr uint16_t PORT_BUFFER_SIZE = 256;
constexpr uint32_t TIMEOUT_MS = 2000;
constexpr uint32_t IDLE_BEFORE_STOP_MS = 1000;

constexpr float HEAT_TO_RUN = 232303.67f;
constexpr float MAX_HEAT = 900000;
constexpr float COOLING_PER_S = 0.005f;

enum Offset : size_t { AT_VERSION = 2, AT_VOLTAGE = 20, AT_MODE = 27, AT_CHECKSUM = 66 };
constexpr int CHECKSUMMED_WORDS = 5;

/// By bit number.
constexpr struct {
    const char* name;
    uint32_t status_flag;
} ERRORS[] = {
    {"MaintenanceRequired", 0},
    {"StartDisabled", MAV_GENERATOR_STATUS_FLAG_START_INHIBITED},
    {"Overload", MAV_GENERATOR_STATUS_FLAG_OVERCURRENT_FAULT},
    {"LowVoltageOutput", MAV_GENERATOR_STATUS_FLAG_REDUCED_POWER},
    {"LowBatteryVoltage", MAV_GENERATOR_STATUS_FLAG_BATTERY_UNDERVOLT_FAULT},
};

} // namespace

void QX_Generator_RichenPower::init()
{
    if (_port != nullptr) {
        _port->begin(baud_rate(), PORT_BUFFER_SIZE, PORT_BUFFER_SIZE);
    }
    // Starts the heat clock here, so that the first interval does not count the time before
    // init().
    _last_heat_update_ms = QX_HAL::millis();
}

void QX_Generator_RichenPower::update()
{
    if (_port == nullptr) {
        return;
    }
    if (_status) {
        stop_after_crash();
        update_run_state();
    }
    const bool fresh = read_port();
    if (!status_is_recent()) {
        // This comes before update_heat(), so that the last speed heard does not go on warming the
        // estimate once packets stop. The protocol is announced anew when they return.
        _readings.rpm = 0;
        _protocol_announced = false;
    }
    update_heat();
    update_frontend();
    if (fresh) {
        write_log();
    }
}

/// True when a packet came.
bool QX_Generator_RichenPower::read_port()
{
    _buffer.fill_from(*_port);
    const std::span<const uint8_t> packet = _buffer.bytes();
    if (packet.size() < PACKET_SIZE) {
        return false;
    }
    if (!is_intact(packet)) {
        // Nothing is consumed as a packet here; the buffer looks for another start, and the next
        // update tries again.
        _buffer.resynchronise();
        return false;
    }
    take_packet(packet);
    _buffer.consume(PACKET_SIZE);
    return true;
}

bool QX_Generator_RichenPower::is_intact(std::span<const uint8_t> packet)
{
    ByteReader in(packet);
    in.seek(AT_VERSION);
    uint16_t sum = 0;
    for (int i = 0; i < CHECKSUMMED_WORDS; i++) {
        // The sum covers bytes 2 to 11: the version, the running time and the time until
        // maintenance. The cast keeps it to 16 bits, wrapping on overflow.
        sum = static_cast<uint16_t>(sum + in.u16_be());
    }
    // The reader moves on with each call, so the order of these tests matters: the checksum at 66,
    // then the two magic bytes in reverse at 68 and 69.
    return packet[1] == SECOND_MAGIC && in.seek(AT_CHECKSUM).u16_be() == sum && in.u8() == SECOND_MAGIC &&
           in.u8() == FIRST_MAGIC;
}

void QX_Generator_RichenPower::take_packet(std::span<const uint8_t> packet)
{
    ByteReader in(packet);
    const unsigned version = in.seek(AT_VERSION).u16_be();
    if (!std::exchange(_protocol_announced, true)) {
        // Version 123 is shown as 1.2.3.
        send_text(MAV_SEVERITY_INFO, "RichenPower: protocol %u.%u.%u", version / 100, version % 100 / 10, version % 10);
    }

    // Minutes and seconds come before the hours in the packet. Separate statements fix the order
    // of the reads, which a single sum would leave open. 2 h, 3 min and 4 s give 7384 s.
    const uint32_t minutes = in.u8();
    const uint32_t seconds = in.u8();
    const uint32_t hours = in.u16_be();
    Status& status = _status.emplace(Status{.time_ms = QX_HAL::millis64()});
    status.runtime_s = hours * 3600 + minutes * 60 + seconds;
    status.until_maintenance_s = in.u32_be();
    status.errors = in.u16_be();
    _readings.rpm = in.u16_be();
    // Sent in hundredths: 4825 is 48.25 V. The current follows directly and is scaled alike.
    _readings.voltage = static_cast<float>(in.seek(AT_VOLTAGE).u16_be()) / 100;
    _readings.current_amps = static_cast<float>(in.u16_be()) / 100;
    // The byte is not checked, so the mode can be a value without a name; is_generating() is then
    // false.
    status.mode = Mode{in.seek(AT_MODE).u8()};

    // Only the first of a run of idle packets sets the time, and any other mode clears it, so it
    // marks the start of unbroken idling.
    if (status.mode != Mode::IDLE) {
        _idle_since_ms.reset();
    } else if (!_idle_since_ms) {
        _idle_since_ms = status.time_ms;
    }
}

bool QX_Generator_RichenPower::status_is_recent() const
{
    return _status && QX_HAL::millis64() - _status->time_ms <= TIMEOUT_MS;
}

bool QX_Generator_RichenPower::healthy() const
{
    return status_is_recent() && _status->errors == 0;
}

// Needs a status: the callers test _status before they come here.
bool QX_Generator_RichenPower::is_generating() const
{
    return _status->mode == Mode::RUN || _status->mode == Mode::CHARGE || _status->mode == Mode::CHARGE_AND_BALANCE;
}

// Heat gains the speed times the seconds passed and loses 0.5 % a second, so it settles near 200
// times the speed. At a steady 4500 rpm from cold it nears 900000 and passes HEAT_TO_RUN after
// about 60 s. The unsigned difference stays right when the millisecond counter wraps.
void QX_Generator_RichenPower::update_heat()
{
    const uint32_t now_ms = QX_HAL::millis();
    const float dt_s = static_cast<float>(now_ms - _last_heat_update_ms) * 0.001f;
    _last_heat_update_ms = now_ms;
    _heat = std::min(_heat + dt_s * static_cast<float>(_readings.rpm), MAX_HEAT);
    _heat -= dt_s * _heat * COOLING_PER_S;
}

// Only the wish is stored, so true means that it was noted and not that the generator has obeyed.
bool QX_Generator_RichenPower::request(RunState state)
{
    _desired = state;
    return true;
}

/// Once for each crash, so that the pilot can start it again.
void QX_Generator_RichenPower::stop_after_crash()
{
    const bool crashed = QX::vehicle() != nullptr && QX::vehicle()->is_crashed();
    if (crashed && !_crash_handled) {
        send_text(MAV_SEVERITY_INFO, "Crash; stopping generator");
        _desired = RunState::STOP;
    }
    // Following the crash flag both ways means that a later crash is handled again, while a run()
    // given during this one is not overridden.
    _crash_handled = crashed;
}

void QX_Generator_RichenPower::update_run_state()
{
    // An armed vehicle's power supply is left as it is.
    if (_desired != _commanded && !hal.util->get_soft_armed()) {
        _commanded = next_run_state();
    }
    // The output is written on every pass, armed or not, and repeats the last command when that
    // may not change.
    SRV_Channels::set_output_pwm(SRV_Channel::k_generator_control, static_cast<uint16_t>(_commanded));
}

// A stop asked for while running gives 1500 first, and 1200 only when the generator has reported
// idle for more than 1000 ms. A run likewise gives 1500 until the engine is warm.
QX_Generator_RichenPower::RunState QX_Generator_RichenPower::next_run_state() const
{
    const bool warm = _heat > HEAT_TO_RUN;
    const bool has_idled = _idle_since_ms && QX_HAL::millis64() - *_idle_since_ms > IDLE_BEFORE_STOP_MS;
    const bool ready = (_desired == RunState::RUN && warm) || (_desired == RunState::STOP && has_idled);
    return ready ? _desired : RunState::IDLE;
}

bool QX_Generator_RichenPower::pre_arm_check(char* failure, size_t size) const
{
    // A vehicle may dive on its battery, with the generator left ashore.
    if (!_status) {
        return true;
    }
    if (!status_is_recent()) {
        return refuse(failure, size, "no messages in %ums",
                      static_cast<unsigned>(QX_HAL::millis64() - _status->time_ms));
    }
    if (_status->until_maintenance_s == 0) {
        // The check goes on from here, and a later refusal writes over this text.
        QX_HAL::Util::snprintf(failure, size, "requires maintenance"); // advice only
    }
    if (!SRV_Channels::function_assigned(SRV_Channel::k_generator_control)) {
        return refuse(failure, size, "need a servo output channel");
    }
    if (_status->errors != 0) {
        // Names only the highest error: for 0b101 the width is 3, so bit 2, "Overload". Errors are
        // not 0 here, so the subtraction cannot wrap.
        const auto bit = static_cast<unsigned>(std::bit_width(_status->errors) - 1);
        return bit < std::size(ERRORS) ? refuse(failure, size, "error: %s", ERRORS[bit].name)
                                       : refuse(failure, size, "unknown error: 1U<<%u", bit);
    }
    // The wish is tested before the command, so the warming message appears only when a run was
    // asked for.
    if (_desired != RunState::RUN) {
        return refuse(failure, size, "requested state is not RUN");
    }
    if (_commanded != RunState::RUN) {
        return refuse(failure, size, "Generator warming up (%.0f%%)", static_cast<double>(_heat * 100 / HEAT_TO_RUN));
    }
    // The command alone is not enough: the generator has to report a generating mode itself.
    return is_generating() || refuse(failure, size, "not running");
}

// Needs a status, like is_generating(). A speed of 0 is tested first, so a generator that has gone
// silent is reported as off whatever its last mode was.
uint64_t QX_Generator_RichenPower::status_flags() const
{
    uint64_t flags = 0;
    if (_readings.rpm == 0 || _status->mode == Mode::OFF) {
        flags = MAV_GENERATOR_STATUS_FLAG_OFF;
    } else if (_status->mode == Mode::IDLE) {
        flags = _desired == RunState::RUN ? MAV_GENERATOR_STATUS_FLAG_WARMING_UP : MAV_GENERATOR_STATUS_FLAG_IDLE;
    } else if (_status->mode == Mode::RUN) {
        flags = MAV_GENERATOR_STATUS_FLAG_GENERATING;
    } else if (is_generating()) {
        flags = MAV_GENERATOR_STATUS_FLAG_GENERATING | MAV_GENERATOR_STATUS_FLAG_CHARGING;
    }
    // Errors are added to the flag of the mode. Bit 0 has no flag of its own, and bits above the
    // table add nothing.
    for (size_t bit = 0; bit < std::size(ERRORS); bit++) {
        if ((_status->errors >> bit) & 1) {
            flags |= ERRORS[bit].status_flag;
        }
    }
    return flags;
}

void QX_Generator_RichenPower::send_generator_status(mavlink_channel_t channel) const
{
    // After the first packet the message goes out even when the status is old, with its last
    // values but a speed of 0.
    if (!_status) {
        return;
    }
    constexpr int16_t UNKNOWN_TEMPERATURE = INT16_MAX;
    const mavlink_generator_status_t message{
        .status = status_flags(),
        .generator_speed = _readings.rpm,
        .battery_current = NAN,
        .load_current = _readings.current_amps,
        .power_generated = NAN,
        .bus_voltage = _readings.voltage,
        .rectifier_temperature = UNKNOWN_TEMPERATURE,
        .bat_current_setpoint = NAN,
        .generator_temperature = UNKNOWN_TEMPERATURE,
        .runtime = _status->runtime_s,
        .time_until_maintenance = static_cast<int32_t>(_status->until_maintenance_s),
    };
    send_mavlink(channel, message);
}

// Called only right after a packet was taken, which is why _status is read without a test and each
// packet is logged at most once.
void QX_Generator_RichenPower::write_log() const
{
    if (should_log(ANY_LOG_BIT)) {
        log_write_named(RICHENPOWER_FORMAT, QX_HAL::micros64(), _status->runtime_s, _status->until_maintenance_s,
                        _status->errors, _readings.rpm, _readings.voltage, _readings.current_amps, _status->mode);
    }
}
