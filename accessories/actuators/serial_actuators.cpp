/*
 * Runs the serial writers in turn; a call that overlaps another returns.
 */
#include "accessories/actuators/serial_actuators.h"

void SerialActuators::update()
{
    if (!_updating.take_nonblocking()) {
        return;
    }
    volz.update();
    sbus.update();
    robotis.update();
    fettec.update();
    _updating.give();
}
