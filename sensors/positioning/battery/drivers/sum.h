#pragma once

#include "sensors/positioning/battery/backend.h"

/// The instances numbered after this one, as one bank in parallel: their mean voltage and their total current.
class QX_BattMonitor_Sum final : public QX_BattMonitor_Backend {
public:
    QX_BattMonitor_Sum(State& state, QX_BattMonitor_Params& params, const QX_BattMonitor& frontend, uint8_t instance)
        : QX_BattMonitor_Backend(state, params), _frontend(frontend), _instance(instance)
    {
    }

    void read() override;
    bool has_current() const override { return _has_current; }
    bool has_consumed_energy() const override { return _has_current; }

private:
    const QX_BattMonitor& _frontend;
    const uint8_t _instance;
    bool _has_current = false;
};
