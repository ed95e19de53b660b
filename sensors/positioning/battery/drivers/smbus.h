#pragma once

#include <span>

#include "platform/hal/i2c_device.h"
#include "sensors/positioning/battery/backend.h"

/// A smart battery, which measures itself and answers Smart Battery Data reads. The bus thread polls it into a record
/// of its own, and hands a copy to the main thread after every pass.
class QX_BattMonitor_SMBus : public QX_BattMonitor_Backend {
public:
    using DevicePtr = QX_HAL::OwnPtr<QX_HAL::I2CDevice>;

    /// The pack on BATTn_BUS; null when that bus cannot be opened.
    static DevicePtr open(const QX_BattMonitor_Params& params);

    /// Without a device the backend stays unhealthy.
    QX_BattMonitor_SMBus(State& state, QX_BattMonitor_Params& params, DevicePtr device);

    void init() override;
    void read() final;
    bool has_current() const final { return true; }
    bool has_cell_voltages() const final { return _seen.has_cell_voltages; }
    bool has_temperature() const final { return _seen.has_temperature; }
    std::optional<uint16_t> get_cycle_count() const final { return _seen.cycle_count; }
    /// A pack keeps its own count.
    bool reset_remaining(float /*percent*/) final { return false; }

protected:
    enum Register : uint8_t {
        REG_TEMPERATURE = 0x08,
        REG_VOLTAGE = 0x09,
        REG_CURRENT = 0x0A,
        REG_REMAINING_CAPACITY = 0x0F,
        REG_FULL_CHARGE_CAPACITY = 0x10,
        REG_CYCLE_COUNT = 0x17,
        REG_SPECIFICATION_INFO = 0x1A,
        REG_SERIAL_NUMBER = 0x1C,
        REG_MANUFACTURER_NAME = 0x20,
        // Not in the standard, but shared by several makers.
        REG_CELL_BLOCK = 0x28,
        REG_WIDE_CURRENT = 0x2A,
    };

    /// All that is known of the pack.
    struct Pack {
        QX_BattMonitor::Cells cell_voltages_mv = QX_BattMonitor::no_cells();
        float voltage = 0;
        float current_amps = 0;
        float consumed_mah = 0;
        float temperature = 0;
        uint32_t temperature_time_ms = 0;
        uint32_t last_read_us = 0;
        int32_t full_charge_mah = 0; ///< 0 until it is read.
        std::optional<uint16_t> serial_number;
        std::optional<uint16_t> cycle_count;
        bool healthy = false;
        bool has_cell_voltages = false;
        bool has_temperature = false;
        bool powering_off = false;
    };

    static constexpr uint32_t TIMEOUT_US = 5'000'000;
    static constexpr size_t MAX_BLOCK_SIZE = 32;
    static constexpr uint8_t CELLS_IN_BLOCK = 4;

    // Everything from here on belongs to the bus thread.

    /// One pass over the pack.
    virtual void timer() = 0;
    virtual uint32_t period_us() const { return 100'000; }
    /// Milliamp hours in a unit of the capacity registers.
    virtual int32_t get_capacity_scaler() const { return 1; }
    virtual void read_temp();

    std::optional<uint16_t> read_word(uint8_t reg);
    /// A block of at most the buffer's size, in one transfer. Empty on failure.
    std::span<const uint8_t> read_block(uint8_t reg, std::span<uint8_t> buffer, bool with_pec = true);
    /// Takes the first `count` cells of the cell block, and gives their sum in millivolts.
    std::optional<uint32_t> read_cell_block(uint8_t count);

    void read_voltage();
    void read_current();
    void read_full_charge_capacity();
    void read_remaining_capacity();
    void read_serial_number();
    void read_cycle_count();

    void set_voltage(uint32_t millivolts);
    /// Packs count charging as positive.
    void set_current(int32_t charging_ma);
    void set_temperature(float temperature);

    /// False, and the pack unhealthy, once it has given no voltage for TIMEOUT_US.
    bool voltage_is_recent();

    const DevicePtr _device;
    Pack _pack;
    bool _pec_in_use = false;

private:
    void poll();

    uint64_t _last_voltage_us = 0;

    HAL_Semaphore _semaphore;
    Pack _handed_over; ///< Under the semaphore.
    Pack _seen;        ///< The copy that the last `read` took.
};
