#pragma once

#include "sensors/positioning/generator/drivers/fuel_cell.h"

/// The 650 W and 800 W fuel cells. They give only percentages, so what is consumed is the percent of the buffer
/// battery.
class QX_Generator_IE_650_800 final : public QX_Generator_IE_FuelCell {
public:
    explicit QX_Generator_IE_650_800(QX_Generator& frontend)
        : QX_Generator_IE_FuelCell(frontend, {.has_current = true, .has_consumed_energy = true})
    {
    }

    BattFailsafeLevel update_failsafes() const override;

private:
    bool assign_measurements(const FuelCellSentence& sentence, uint64_t elapsed_ms) override;
    bool check_for_err_code(char* text, size_t size) const override;
};
