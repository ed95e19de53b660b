#pragma once

#include "accessories/actuators/wire.h"

/// Sends the outputs of SERVO_VOLZ_MASK to Volz servos, whose ids are the outputs' numbers.
class QX_Volz_Protocol {
public:
    QX_HAS_PARAMS(QX_Volz_Protocol);

    QX_Volz_Protocol() { QX_Param::setup_object_defaults(this, var_info); }

    void update();

private:
    uint32_t interval_us() const;
    void send_position(uint8_t id, uint16_t pulse_us);

    QX_ParamInt32 _mask;

    bool _started = false;
    QX_HAL::UARTDriver* _port = nullptr;
    uint32_t _last_send_us = 0;
};
