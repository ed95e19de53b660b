#include "sensors/positioning/battery/drivers/sum.h"

#include "platform/hal/system.h"

void QX_BattMonitor_Sum::read()
{
    float total_volts = 0;
    float total_amps = 0;
    uint8_t count = 0;
    _has_current = false;
    for (auto i = static_cast<uint8_t>(_instance + 1); i < _frontend.num_instances(); i++) {
        if (!_frontend.healthy(i)) {
            continue;
        }
        total_volts += _frontend.voltage(i);
        count++;
        if (float amps = 0; _frontend.current_amps(amps, i)) {
            total_amps += amps;
            _has_current = true;
        }
    }

    _state.healthy = count > 0;
    if (_state.healthy) {
        _state.voltage = total_volts / static_cast<float>(count);
        _state.last_read_us = QX_HAL::micros();
    }
    if (_has_current) {
        _state.current_amps = total_amps;
    }
}
