#pragma once

#include "sensors/positioning/battery/backend.h"

/// A flow meter that gives a pulse for each BATTn_AMP_PERVLT millilitres. Its "current" is in litres an hour, and what
/// is consumed in millilitres.
class QX_BattMonitor_FuelFlow final : public QX_BattMonitor_Backend {
public:
    QX_BattMonitor_FuelFlow(State& state, QX_BattMonitor_Params& params);
    ~QX_BattMonitor_FuelFlow() override { detach(); }

    void read() override;
    bool has_current() const override { return true; }
    bool has_consumed_energy() const override { return true; }

private:
    struct Pulses {
        uint32_t count = 0;
        uint32_t duration_us = 0;
    };

    void follow_pin_setting();
    void detach();
    void on_pulse(uint8_t pin, bool high, uint32_t time_us);
    Pulses take_pulses();

    int8_t _pin = -1; ///< Pins below 1 mean none.

    // Written by the interrupt, read with interrupts disabled.
    Pulses _pulses;
    std::optional<uint32_t> _last_pulse_us;
};
