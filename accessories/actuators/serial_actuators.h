#pragma once

#include "accessories/actuators/fettec.h"
#include "accessories/actuators/robotis.h"
#include "accessories/actuators/sbus.h"
#include "accessories/actuators/volz.h"
#include "platform/hal/semaphore.h"

/// The writers that copy the vehicle's outputs to servos and ESCs on serial ports. Each is idle without its port, and
/// paces itself by the time that its frames take on the wire.
class SerialActuators {
public:
    /// After every write of the outputs: from the main thread, or from the timer thread when the main loop has stalled.
    void update();

    QX_Volz_Protocol volz;
    QX_SBusOut sbus;
    QX_RobotisServo robotis;
    QX_FETtecOneWire fettec;

private:
    HAL_Semaphore _updating;
};
