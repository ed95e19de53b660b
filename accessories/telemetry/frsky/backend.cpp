/*
 * Serves one port from a thread of its own: the loop opens the port at the protocol's baud rate,
 * then calls the virtual `send` after each delay of a millisecond and never returns.
 */
#include "accessories/telemetry/frsky/backend.h"

#include "accessories/telemetry/readings.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/uart_driver.h"

bool QX_Frsky_Backend::init_serial_port()
{
    return hal.scheduler->thread_create(Functor<void>::bind<&QX_Frsky_Backend::loop>(this), "FrSky", 1024,
                                        QX_HAL::Scheduler::PRIORITY_RCIN, 1);
}

void QX_Frsky_Backend::loop()
{
    _port->begin(initial_baud(), 0, 0);
    _port->set_flow_control(QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    for (;;) {
        hal.scheduler->delay(1);
        send();
    }
}

uint16_t QX_Frsky_Backend::gnss_status_number()
{
    const QX_GPS::GPS_State fix = telemetry::gnss_fix();
    // Twelve satellites with a fix status of 3 give 123.
    return uint16_t(fix.num_sats * 10 + fix.status);
}
