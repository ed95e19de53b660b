#include "accessories/telemetry/telemetry.h"

#include "accessories/telemetry/crsf/crsf.h"
#include "accessories/telemetry/frsky/frsky.h"
#include "accessories/telemetry/frsky/passthrough.h"
#include "accessories/telemetry/spektrum.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"

namespace telemetry {

void start_radio_protocols()
{
    QX_Frsky_Telem::start(false);
}

void serve_radio_requests()
{
    // In the delay callback the main thread is in the middle of something, which a command must not disturb.
    QX_Frsky_SPort_Passthrough* const passthrough = QX::frsky_passthrough_telem();
    if (passthrough != nullptr && !hal.scheduler->in_delay_callback()) {
        passthrough->handle_received_message();
    }
}

void queue_status_text(MAV_SEVERITY severity, const char* text)
{
    if (QX_Frsky_Telem* const frsky = QX::frsky_telem()) {
        frsky->queue_message(severity, text);
    }
    if (QX_Spektrum_Telem* const spektrum = QX::spektrum_telem()) {
        spektrum->queue_message(severity, text);
    }
    if (QX_CRSF_Telem* const crsf = QX::crsf_telem()) {
        crsf->queue_message(severity, text);
    }
}

} // namespace telemetry
