/*
 * Owns up to nine battery backends and drives them in a fixed cycle: read, estimate, publish and
 * log, then judge the failsafe while armed and look for packs that are powering off. Backends work
 * on the states under one semaphore; the outcome is copied into a report under a second one, and
 * queries for measured values answer from that copy without waiting for a read in progress. Setup
 * has to come before the first read, since the instance count stays 0 until then. Where both
 * semaphores are held, the state one is taken first.
 */
#include "sensors/positioning/battery/battery.h"

#include "accessories/notify/flags.h"
#include "gcs/routing.h"
#include "gcs/status_text.h"
#include "logging/logger.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/messages/command_long.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/positioning/battery/drivers/analog.h"
#include "sensors/positioning/battery/drivers/fuel_flow.h"
#include "sensors/positioning/battery/drivers/fuel_level_pwm.h"
#include "sensors/positioning/battery/drivers/generator.h"
#include "sensors/positioning/battery/drivers/smbus_generic.h"
#include "sensors/positioning/battery/drivers/smbus_neodesign.h"
#include "sensors/positioning/battery/drivers/smbus_solo.h"
#include "sensors/positioning/battery/drivers/smbus_sui.h"
#include "sensors/positioning/battery/drivers/sum.h"

namespace {

constexpr int8_t END_OF_ACTIONS = -1;
constexpr int8_t INTERNAL_BUS = 0;
constexpr int8_t EXTERNAL_BUS = 1;

// The default bus goes into the parameters before they are handed to open, so the order of the two
// calls matters.
QX_HAL::OwnPtr<QX_HAL::I2CDevice> open_pack(QX_BattMonitor_Params& params, int8_t default_bus)
{
    params.i2c_bus.set_default(default_bus);
    return QX_BattMonitor_SMBus::open(params);
}

// Backs the queries that return a bool: the caller's variable changes only when the value is
// known.
template <typename T>
bool give_if(bool known, T value, T& out)
{
    if (known) {
        out = value;
    }
    return known;
}

} // namespace

// The prefixes count from one and the first has no number: _params[0] is "_" and _params[1] is
// "2_". There must be one group for each of the MAX_INSTANCES.
QX_PARAM_TABLE(QX_BattMonitor) = {
    QX_PARAM_GROUP(23, "_", _params[0]),  QX_PARAM_GROUP(24, "2_", _params[1]),
    QX_PARAM_GROUP(25, "3_", _params[2]), QX_PARAM_GROUP(26, "4_", _params[3]),
    QX_PARAM_GROUP(27, "5_", _params[4]), QX_PARAM_GROUP(28, "6_", _params[5]),
    QX_PARAM_GROUP(29, "7_", _params[6]), QX_PARAM_GROUP(30, "8_", _params[7]),
    QX_PARAM_GROUP(31, "9_", _params[8]), QX_PARAM_END,
};

// Only the pointer to the priorities is kept, so the list must outlive this object. A second
// monitor may be built only after the first is destroyed.
QX_BattMonitor::QX_BattMonitor(uint32_t log_bit, FailsafeHandler failsafe_handler, const int8_t* action_priorities)
    : _log_bit(log_bit), _failsafe_handler(failsafe_handler), _action_priorities(action_priorities)
{
    if (_singleton != nullptr) {
        QX_HAL::panic("QX_BattMonitor must be singleton");
    }
    _singleton = this;
}

QX_BattMonitor::~QX_BattMonitor()
{
    _singleton = nullptr;
}

void QX_BattMonitor::init()
{
    WITH_SEMAPHORE(_state_semaphore);
    // A repeated call does nothing, which keeps existing backends and their learned state.
    if (std::exchange(_initialised, true)) {
        return;
    }
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        _backends[i].reset(create_backend(i));
        if (_backends[i]) {
            _backends[i]->init();
            // Publishing at once lets queries see the backend before the first read. The count is
            // raised afterwards, so a thread that sees the new count also finds the report.
            publish(i);
            // Gaps are allowed: backends at 0 and 3 give a count of 4, so loops up to the count
            // must test for a null backend.
            _num_instances = static_cast<uint8_t>(i + 1);
        }
    }
}

// The caller takes ownership of the result. The backend keeps references to this instance's state
// and parameters, which live in arrays of the monitor and never move.
QX_BattMonitor_Backend* QX_BattMonitor::create_backend(uint8_t instance)
{
    BattMonitor_State& state = _states[instance];
    QX_BattMonitor_Params& params = _params[instance];
    switch (params.type()) {
    case Type::ANALOG_VOLTAGE:
    case Type::ANALOG_VOLTAGE_AND_CURRENT:
        return new QX_BattMonitor_Analog(state, params);
    case Type::SUM:
        return new QX_BattMonitor_Sum(state, params, *this, instance);
    case Type::FUEL_FLOW:
        return new QX_BattMonitor_FuelFlow(state, params);
    case Type::FUEL_LEVEL_PWM:
        return new QX_BattMonitor_FuelLevel_PWM(state, params);
    case Type::GENERATOR_ELECTRICAL:
        return new QX_BattMonitor_Generator_Elec(state, params);
    case Type::GENERATOR_FUEL_LEVEL:
        return new QX_BattMonitor_Generator_FuelLevel(state, params);
    case Type::SMBUS_GENERIC:
        return new QX_BattMonitor_SMBus_Generic(state, params, open_pack(params, EXTERNAL_BUS));
    case Type::SMBUS_MAXELL:
        return new QX_BattMonitor_SMBus_Maxell(state, params, open_pack(params, EXTERNAL_BUS));
    case Type::SMBUS_ROTOYE:
        // Unlike the other SMBus types, this one opens without setting a default bus here.
        return new QX_BattMonitor_SMBus_Rotoye(state, params, QX_BattMonitor_SMBus::open(params));
    case Type::SMBUS_SOLO:
        return new QX_BattMonitor_SMBus_Solo(state, params, open_pack(params, INTERNAL_BUS));
    case Type::SMBUS_NEODESIGN:
        return new QX_BattMonitor_SMBus_NeoDesign(state, params, open_pack(params, INTERNAL_BUS));
    case Type::SMBUS_SUI3:
        return new QX_BattMonitor_SMBus_SUI(state, params, open_pack(params, INTERNAL_BUS), 3);
    case Type::SMBUS_SUI6:
        return new QX_BattMonitor_SMBus_SUI(state, params, open_pack(params, INTERNAL_BUS), 6);
    // A stored number that matches no type also ends up at the null below.
    case Type::NONE:
        break;
    }
    return nullptr;
}

void QX_BattMonitor::read()
{
    const bool log = should_log(_log_bit);
    // Done before the state semaphore is taken, so other threads are not held up by this write.
    if (log && QX::logger() != nullptr) {
        QX::logger()->Write_Power();
    }

    WITH_SEMAPHORE(_state_semaphore);
    // All instances are read before any is judged, so the checks below work on readings from the
    // same cycle.
    for (uint8_t i = 0; i < _num_instances; i++) {
        read_instance(i, log);
    }
    // Asked once, so that every battery is still judged and announced after one of them has disarmed the vehicle.
    if (hal.util->get_soft_armed()) {
        for (uint8_t i = 0; i < _num_instances; i++) {
            check_failsafe(i);
        }
    }
    // Runs whether armed or not, as a pack may be switched off on the ground.
    for (uint8_t i = 0; i < _num_instances; i++) {
        check_powering_off(i);
    }
}

void QX_BattMonitor::read_instance(uint8_t instance, bool log)
{
    QX_BattMonitor_Backend* backend = _backends[instance].get();
    // Setting the type to NONE stops the reading at once, though the backend stays and its last
    // report remains visible.
    if (backend == nullptr || get_type(instance) == Type::NONE) {
        return;
    }
    backend->read();
    backend->update_resistance_estimate();
    // Comes after the resistance update, so the report carries the resting voltage that belongs to
    // this reading.
    publish(instance);
    if (log) {
        // Both records get the same time, so they can be matched in the log.
        const uint64_t now_us = QX_HAL::micros64();
        backend->Log_Write_BAT(instance, now_us);
        backend->Log_Write_BCL(instance, now_us);
    }
}

void QX_BattMonitor::check_failsafe(uint8_t instance)
{
    if (!_backends[instance]) {
        return;
    }
    BattMonitor_State& state = _states[instance];
    const BattFailsafeLevel level = _backends[instance]->update_failsafes();
    // The level only climbs here: each battery announces low once and critical once, and a
    // recovered voltage changes nothing. Only reset_remaining brings it down. The comparison
    // relies on the levels being numbered from mild to severe.
    if (level <= state.failsafe) {
        return;
    }

    const bool critical = level == BattFailsafeLevel::CRITICAL;
    const char* level_name = critical ? "critical" : "low";
    send_text(MAV_SEVERITY_WARNING, "Battery %d is %s %.2fV used %.0f mAh", instance + 1, level_name,
              static_cast<double>(state.voltage), static_cast<double>(state.consumed_mah));
    _has_failsafed = true;
    QX_Notify::flags.battery_failsafe = true;
    state.failsafe = level;
    // The report from this cycle was copied before the level rose; without a second copy, queries
    // would show the old level until the next read.
    publish(instance);

    // A milder action must not undo a more drastic one.
    const int8_t action = critical ? _params[instance].critical_action : _params[instance].low_action;
    const int8_t priority = priority_of(action);
    // A smaller number is more drastic. After an action at place 1, one at place 2 is held back,
    // while another at place 1 calls the handler again. The warning and the level above do not
    // depend on this.
    if (priority <= _highest_priority_taken) {
        _highest_priority_taken = priority;
        if (_failsafe_handler) {
            // Called with the state semaphore held, so a slow handler delays the other threads
            // that need it.
            _failsafe_handler(level_name, action);
        }
    }
}

/// The action's place in the vehicle's list: 0 ranks highest, and one that is not listed comes last.
int8_t QX_BattMonitor::priority_of(int8_t action) const
{
    // For a list of 4, 2, -1, action 2 is at place 1 and an unlisted 7 at place 2. Without a list
    // every action gets 0, so none is held back.
    int8_t place = 0;
    while (_action_priorities != nullptr && _action_priorities[place] != END_OF_ACTIONS &&
           _action_priorities[place] != action) {
        place++;
    }
    return place;
}

void QX_BattMonitor::check_powering_off(uint8_t instance)
{
    BattMonitor_State& state = _states[instance];
    // The second flag makes this a single announcement for each battery, although the check runs
    // every cycle.
    if (!state.powering_off || state.power_off_notified) {
        return;
    }
    QX_Notify::flags.powering_off = true;
    // Batteries are numbered from one in messages, so instance 0 is sent as 1.
    mavlink_routing().send_to_components(
        mavlink_command_long_t{.command = MAV_CMD_POWER_OFF_INITIATED, .param1 = static_cast<float>(instance + 1)});
    send_text(MAV_SEVERITY_WARNING, "Vehicle %d battery %d is powering off", mavlink_system.sysid, instance + 1);
    state.power_off_notified = true;
}

bool QX_BattMonitor::arming_checks(size_t length, char* buffer) const
{
    WITH_SEMAPHORE(_state_semaphore);
    // Stops at the first unfit battery, and a gap without a backend counts as fit. With no
    // instances at all the check passes.
    for (uint8_t i = 0; i < _num_instances; i++) {
        if (const char* reason = _backends[i] ? _backends[i]->arming_failure() : nullptr) {
            QX_HAL::Util::snprintf(buffer, length, "Battery %d %s", i + 1, reason);
            return false;
        }
    }
    return true;
}

bool QX_BattMonitor::reset_remaining_mask(uint16_t mask, float percent)
{
    WITH_SEMAPHORE(_state_semaphore);
    bool all_reset = true;
    bool any_in_failsafe = false;
    for (uint8_t i = 0; i < _num_instances; i++) {
        // Bit i stands for instance i: a mask of 5 picks instances 0 and 2. Bits at or above the
        // count are ignored, while a bit for a gap makes the result false.
        if ((mask >> i) & 1) {
            if (_backends[i] && _backends[i]->reset_remaining(percent)) {
                publish(i);
            } else {
                all_reset = false;
            }
        }
        // Looks at every instance, not only those in the mask, because the flag and the priority
        // below are shared by all.
        any_in_failsafe |= _states[i].failsafe != BattFailsafeLevel::NONE;
    }
    // Forgetting the action taken lets a later failsafe call the handler afresh. While any battery
    // is still in failsafe, a milder action must stay held back.
    if (!any_in_failsafe) {
        _highest_priority_taken = NO_ACTION_TAKEN;
        QX_Notify::flags.battery_failsafe = false;
    }
    return all_reset;
}

// The caller must hold the state semaphore and make sure that the backend exists, since it is
// dereferenced without a test.
void QX_BattMonitor::publish(uint8_t instance)
{
    const QX_BattMonitor_Backend& backend = *_backends[instance];
    const Report report{
        .state = _states[instance],
        .resting_voltage = backend.voltage_resting_estimate(),
        .remaining_pct = backend.capacity_remaining_pct(),
        .cycle_count = backend.get_cycle_count(),
        .has_backend = true,
        .has_current = backend.has_current(),
        .has_consumed_energy = backend.has_consumed_energy(),
        .has_cell_voltages = backend.has_cell_voltages(),
        .has_temperature = backend.has_temperature(),
    };
    // Taken only once the report is complete, so no backend method runs under it.
    WITH_SEMAPHORE(_report_semaphore);
    _reports[instance] = report;
}

QX_BattMonitor::Report QX_BattMonitor::report(uint8_t instance) const
{
    WITH_SEMAPHORE(_report_semaphore);
    // An instance out of range gets a default report: zeros, invalid cells and every flag false.
    return instance < MAX_INSTANCES ? _reports[instance] : Report{};
}

bool QX_BattMonitor::has_backend(uint8_t instance) const
{
    return report(instance).has_backend;
}

QX_BattMonitor::Type QX_BattMonitor::get_type(uint8_t instance) const
{
    // Read from the parameter, not the report, so a changed setting shows here before a restart
    // gives it a backend.
    return instance < MAX_INSTANCES ? _params[instance].type() : Type::NONE;
}

int32_t QX_BattMonitor::pack_capacity_mah(uint8_t instance) const
{
    return instance < MAX_INSTANCES ? _params[instance].capacity_mah.get() : 0;
}

bool QX_BattMonitor::healthy(uint8_t instance) const
{
    return report(instance).state.healthy;
}

bool QX_BattMonitor::all_healthy() const
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        // An instance below the count with a type set but no backend has a default report and so
        // counts as unhealthy.
        if (get_type(i) != Type::NONE && !healthy(i)) {
            return false;
        }
    }
    return true;
}

float QX_BattMonitor::voltage(uint8_t instance) const
{
    return report(instance).state.voltage;
}

float QX_BattMonitor::voltage_resting_estimate(uint8_t instance) const
{
    return report(instance).resting_voltage;
}

float QX_BattMonitor::get_resistance(uint8_t instance) const
{
    return report(instance).state.resistance_ohm;
}

bool QX_BattMonitor::current_amps(float& amps, uint8_t instance) const
{
    // One copy serves both the flag and the value, so they come from the same reading.
    const Report latest = report(instance);
    return give_if(latest.has_current, latest.state.current_amps, amps);
}

bool QX_BattMonitor::consumed_mah(float& mah, uint8_t instance) const
{
    const Report latest = report(instance);
    return give_if(latest.has_current, latest.state.consumed_mah, mah);
}

bool QX_BattMonitor::consumed_wh(float& wh, uint8_t instance) const
{
    const Report latest = report(instance);
    return give_if(latest.has_consumed_energy, latest.state.consumed_wh, wh);
}

bool QX_BattMonitor::capacity_remaining_pct(uint8_t& percent, uint8_t instance) const
{
    const std::optional<uint8_t> remaining = report(instance).remaining_pct;
    // The 0 only fills the argument and never reaches the caller.
    return give_if(remaining.has_value(), remaining.value_or(0), percent);
}

bool QX_BattMonitor::get_cycle_count(uint8_t instance, uint16_t& cycles) const
{
    const std::optional<uint16_t> count = report(instance).cycle_count;
    return give_if(count.has_value(), count.value_or(0), cycles);
}

bool QX_BattMonitor::get_temperature(float& temperature, uint8_t instance) const
{
    const Report latest = report(instance);
    // The value is written for any backend, even when the result is false, so give_if has to stay
    // on the left of the test.
    return give_if(latest.has_backend, latest.state.temperature, temperature) && latest.has_temperature;
}

bool QX_BattMonitor::has_cell_voltages(uint8_t instance) const
{
    return report(instance).has_cell_voltages;
}

QX_BattMonitor::Cells QX_BattMonitor::get_cell_voltages(uint8_t instance) const
{
    return report(instance < MAX_INSTANCES ? instance : 0).state.cell_voltages_mv;
}

MAV_BATTERY_CHARGE_STATE QX_BattMonitor::get_mavlink_charge_state(uint8_t instance) const
{
    // Indexed by the failsafe level, so the entries must follow its numbering: none, low,
    // critical.
    constexpr MAV_BATTERY_CHARGE_STATE BY_LEVEL[] = {MAV_BATTERY_CHARGE_STATE_OK, MAV_BATTERY_CHARGE_STATE_LOW,
                                                     MAV_BATTERY_CHARGE_STATE_CRITICAL};
    if (instance >= _num_instances) {
        return MAV_BATTERY_CHARGE_STATE_UNDEFINED;
    }
    return BY_LEVEL[static_cast<size_t>(report(instance).state.failsafe)];
}
