#pragma once

#include "accessories/telemetry/msp/framing.h"

class QX_MSP;

/// The payloads of the replies. One that lacks the component it reports on writes nothing and gives an error.
namespace MSP {

MSPCommandResult msp_process_out_api_version(sbuf_s* reply);
MSPCommandResult msp_process_out_fc_variant(sbuf_s* reply, const char* variant);
MSPCommandResult msp_process_out_fc_version(sbuf_s* reply);
MSPCommandResult msp_process_out_board_info(sbuf_s* reply);
MSPCommandResult msp_process_out_build_info(sbuf_s* reply);
MSPCommandResult msp_process_out_uid(sbuf_s* reply);
MSPCommandResult msp_process_out_status(sbuf_s* reply, uint32_t flight_mode_bits);
MSPCommandResult msp_process_out_comp_gps(sbuf_s* reply);
MSPCommandResult msp_process_out_attitude(sbuf_s* reply);
MSPCommandResult msp_process_out_altitude(sbuf_s* reply);
MSPCommandResult msp_process_out_analog(sbuf_s* reply);
MSPCommandResult msp_process_out_battery_state(sbuf_s* reply, const QX_MSP& manager);
MSPCommandResult msp_process_out_rtc(sbuf_s* reply);

/// These need an on-screen display.
MSPCommandResult msp_process_out_raw_gps(sbuf_s* reply);
MSPCommandResult msp_process_out_osd_config(sbuf_s* reply, const QX_MSP& manager, uint64_t hidden_items);
/// The craft's name is the only free text that goggles show, so it carries the latest status text, or else the mode.
MSPCommandResult msp_process_out_name(sbuf_s* reply, const QX_MSP& manager);

} // namespace MSP
