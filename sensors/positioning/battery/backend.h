#pragma once

#include "sensors/positioning/battery/battery.h"

/// One way of measuring a battery or a fuel tank. The base judges what the driver measures: resistance, remaining
/// charge, failsafe level and fitness to arm. The front end calls it holding its state semaphore.
class QX_BattMonitor_Backend {
public:
    using State = QX_BattMonitor::BattMonitor_State;

    QX_BattMonitor_Backend(State& state, QX_BattMonitor_Params& params) : _state(state), _params(params) {}
    virtual ~QX_BattMonitor_Backend() = default;

    virtual void init() {}

    /// Takes a reading into the state. Main thread, 10 Hz.
    virtual void read() = 0;

    virtual bool has_current() const = 0;
    virtual bool has_consumed_energy() const { return false; }
    virtual bool has_cell_voltages() const { return false; }
    virtual bool has_temperature() const { return false; }
    virtual std::optional<uint16_t> get_cycle_count() const { return std::nullopt; }

    /// Nothing without a plausible capacity. Above 100 when more has been charged than used.
    std::optional<uint8_t> capacity_remaining_pct() const;

    /// The level that the readings call for now. Runs the low-voltage timers.
    virtual BattFailsafeLevel update_failsafes();

    /// Takes the pack to be `percent` full, and judges its failsafe level afresh.
    virtual bool reset_remaining(float percent);

    /// Learns the internal resistance from how the voltage follows changes of current. After every `read`.
    void update_resistance_estimate();
    float voltage_resting_estimate() const;

    /// Why the vehicle should not be armed on this battery; null when it may be.
    const char* arming_failure() const;

    void Log_Write_BAT(uint8_t instance, uint64_t time_us) const;
    void Log_Write_BCL(uint8_t instance, uint64_t time_us) const;

protected:
    /// A fuel tank has no voltage, and 0 would look like a missing sensor.
    static constexpr float FUEL_VOLTAGE = 1.0f;

    /// Fuel stands in for both charge and energy.
    void set_fuel_used(float amount);

    State& _state;
    QX_BattMonitor_Params& _params;

private:
    float remaining_mah() const;
    bool voltage_below(float threshold_v) const;
    bool capacity_below(float threshold_mah) const;
    bool voltage_stayed_below(float threshold_v, uint32_t& start_ms) const;

    uint32_t _last_estimate_ms = 0;
    float _filtered_voltage = 0;
    float _filtered_current_amps = 0;
    float _max_current_amps = 0;
    float _reference_voltage = 0;      ///< The highest seen.
    float _reference_current_amps = 0; ///< At that moment.
};
