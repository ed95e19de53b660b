/*
 * Supplies what this model adds to the shared fuel cell driver, whose update() and pre-arm check
 * call the private overrides through the base class.
 */
#pragma once

#include "sensors/positioning/generator/drivers/fuel_cell.h"

/// The 2.4 kW fuel cell. Voltage, current and charge are those of its buffer battery.
class QX_Generator_IE_2400 final : public QX_Generator_IE_FuelCell {
public:
    explicit QX_Generator_IE_2400(QX_Generator& frontend)
        : QX_Generator_IE_FuelCell(frontend,
                                   {.has_current = true, .has_consumed_energy = true, .has_fuel_remaining = true})
    {
    }

    BattFailsafeLevel update_failsafes() const override;

private:
    bool assign_measurements(const FuelCellSentence& sentence, uint64_t elapsed_ms) override;
    bool check_for_err_code(char* text, size_t size) const override;
    void log_write() const override;

    // Kept here and not in the readings, because only log_write() uses them.
    int32_t _output_power_w = 0;
    int32_t _stack_power_w = 0;
};
