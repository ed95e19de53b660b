/*
 * Forwards each camera message to the backend by reference, after `active()` has ruled out a null
 * pointer.
 */
#include "sensors/positioning/minor/optical_flow.h"

void OpticalFlow::handle_msg(const mavlink_message_t& message)
{
    if (active()) {
        _backend->handle_msg(message);
    }
}

void OpticalFlow::handle_msp(const MSP::msp_opflow_data_message_t& message)
{
    if (active()) {
        _backend->handle_msp(message);
    }
}
