#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>

#include "mavlink/enums/mav_battery_charge_state.h"
#include "platform/hal/functor.h"
#include "platform/hal/own_ptr.h"
#include "platform/hal/semaphore.h"
#include "sensors/positioning/battery/failsafe_level.h"
#include "sensors/positioning/battery/params.h"

class QX_BattMonitor_Backend;

/// Measures up to nine batteries or fuel tanks, and tells the vehicle when one runs low.
///
/// The queries may be called from any thread. They answer as of the last `read`, and give false or 0 for an instance
/// that has no backend.
class QX_BattMonitor {
public:
    QX_HAS_PARAMS(QX_BattMonitor);

    static constexpr uint8_t MAX_INSTANCES = 9;
    static constexpr uint8_t MAX_CELLS = 14;
    static constexpr uint16_t INVALID_CELL = 0xFFFF;

    using Type = QX_BattMonitor_Params::Type;
    /// Millivolts, or INVALID_CELL.
    using Cells = std::array<uint16_t, MAX_CELLS>;
    /// Takes the level's name and the action that the operator chose for it.
    using FailsafeHandler = Functor<void, const char*, int8_t>;

    static constexpr Cells no_cells()
    {
        Cells cells{};
        cells.fill(INVALID_CELL);
        return cells;
    }

    struct BattMonitor_State {
        Cells cell_voltages_mv = no_cells();
        float voltage = 0;
        float current_amps = 0; ///< Positive while discharging.
        float consumed_mah = 0;
        float consumed_wh = 0;
        uint32_t last_read_us = 0;
        uint32_t low_voltage_start_ms = 0;      ///< 0 while not below the threshold.
        uint32_t critical_voltage_start_ms = 0; ///< 0 while not below the threshold.
        float temperature = 0;                  ///< Degrees Celsius.
        uint32_t temperature_time_ms = 0;
        float voltage_resting_estimate = 0; ///< What the pack would show without its load.
        float resistance_ohm = 0;
        BattFailsafeLevel failsafe = BattFailsafeLevel::NONE;
        bool healthy = false;
        bool powering_off = false;
        bool power_off_notified = false;
    };

    /// `action_priorities` lists the vehicle's actions, the most drastic first, and ends with -1. It may be null.
    QX_BattMonitor(uint32_t log_bit, FailsafeHandler failsafe_handler, const int8_t* action_priorities);
    ~QX_BattMonitor();

    /// Null in a program that has no battery monitor.
    static QX_BattMonitor* get_singleton() { return _singleton; }

    /// Creates the backends. A changed BATTn_MONITOR takes effect after a restart.
    void init();

    /// Reads and logs every instance and, while armed, runs the failsafe. Main thread, 10 Hz.
    void read();

    /// One more than the highest instance that has a backend; those below it may have none.
    uint8_t num_instances() const { return _num_instances; }
    bool has_backend(uint8_t instance) const;
    /// BATTn_MONITOR.
    Type get_type(uint8_t instance = 0) const;
    /// BATTn_CAPACITY.
    int32_t pack_capacity_mah(uint8_t instance = 0) const;

    bool healthy(uint8_t instance = 0) const;
    /// True when every instance that is in use is healthy.
    bool all_healthy() const;
    /// True once any instance has raised its failsafe level.
    bool has_failsafed() const { return _has_failsafed; }
    /// This vehicle does not limit its power.
    bool overpower_detected(uint8_t /*instance*/ = 0) const { return false; }

    float voltage(uint8_t instance = 0) const;
    /// The voltage with the sag under load added back; never below `voltage`.
    float voltage_resting_estimate(uint8_t instance = 0) const;
    /// The pack's internal resistance, ohms.
    float get_resistance(uint8_t instance = 0) const;

    /// These leave their output alone, and give false, where the backend does not measure it.
    [[nodiscard]] bool current_amps(float& amps, uint8_t instance = 0) const;
    [[nodiscard]] bool consumed_mah(float& mah, uint8_t instance = 0) const;
    [[nodiscard]] bool consumed_wh(float& wh, uint8_t instance = 0) const;
    [[nodiscard]] bool capacity_remaining_pct(uint8_t& percent, uint8_t instance = 0) const;
    [[nodiscard]] bool get_cycle_count(uint8_t instance, uint16_t& cycles) const;

    /// Gives the last temperature known, in degrees Celsius, and whether it is current.
    [[nodiscard]] bool get_temperature(float& temperature, uint8_t instance = 0) const;
    bool has_cell_voltages(uint8_t instance = 0) const;
    Cells get_cell_voltages(uint8_t instance = 0) const;
    MAV_BATTERY_CHARGE_STATE get_mavlink_charge_state(uint8_t instance = 0) const;

    /// False, with the first unfit battery's reason in `buffer`, when the vehicle should not be armed.
    bool arming_checks(size_t length, char* buffer) const;

    /// Declares the batteries in `mask` to be `percent` full, as after a change of pack, which may lower their failsafe
    /// levels. True when all of them accept. Any thread.
    bool reset_remaining_mask(uint16_t mask, float percent);

private:
    /// What the queries see of one instance.
    struct Report {
        BattMonitor_State state;
        float resting_voltage = 0;
        std::optional<uint8_t> remaining_pct;
        std::optional<uint16_t> cycle_count;
        bool has_backend = false;
        bool has_current = false;
        bool has_consumed_energy = false;
        bool has_cell_voltages = false;
        bool has_temperature = false;
    };

    static constexpr int8_t NO_ACTION_TAKEN = INT8_MAX;

    QX_BattMonitor_Backend* create_backend(uint8_t instance);
    void read_instance(uint8_t instance, bool log);
    void check_failsafe(uint8_t instance);
    int8_t priority_of(int8_t action) const;
    void check_powering_off(uint8_t instance);
    void publish(uint8_t instance);
    Report report(uint8_t instance) const;

    static inline QX_BattMonitor* _singleton = nullptr;

    const uint32_t _log_bit;
    const FailsafeHandler _failsafe_handler;
    const int8_t* const _action_priorities;
    std::array<QX_BattMonitor_Params, MAX_INSTANCES> _params;
    std::atomic<uint8_t> _num_instances{0};
    std::atomic<bool> _has_failsafed{false};

    /// Guards the working state below, which a script may reset while the main thread reads the backends.
    mutable HAL_Semaphore _state_semaphore;
    std::array<BattMonitor_State, MAX_INSTANCES> _states;
    std::array<QX_HAL::OwnPtr<QX_BattMonitor_Backend>, MAX_INSTANCES> _backends;
    int8_t _highest_priority_taken = NO_ACTION_TAKEN;
    bool _initialised = false;

    /// Held only to copy a report, so a query is safe under any other lock.
    mutable HAL_Semaphore _report_semaphore;
    std::array<Report, MAX_INSTANCES> _reports;
};

namespace QX {

inline QX_BattMonitor& battery()
{
    return *QX_BattMonitor::get_singleton();
}

} // namespace QX
