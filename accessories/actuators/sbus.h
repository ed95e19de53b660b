#pragma once

#include "accessories/actuators/wire.h"

/// Sends all sixteen outputs as an SBUS stream.
class QX_SBusOut {
public:
    QX_HAS_PARAMS(QX_SBusOut);

    QX_SBusOut() { QX_Param::setup_object_defaults(this, var_info); }

    /// The first call fixes the frame rate.
    void update();

private:
    void start();
    void send_frame();

    QX_ParamInt16 _rate_hz;

    bool _started = false;
    QX_HAL::UARTDriver* _port = nullptr;
    uint32_t _period_us = 0;
    uint32_t _last_send_us = 0;
};
