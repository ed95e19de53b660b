#pragma once

#include "core/bytes/byte_reader.h"
#include "sensors/positioning/gnss/backend.h"
#include "sensors/positioning/gnss/framing/nova_framer.h"

/// Receivers that send NovAtel binary logs. The logs are requested whatever GPS_AUTO_CONFIG says.
class QX_GPS_NOVA final : public QX_GPS_Backend {
public:
    QX_GPS_NOVA(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port);

    bool read() override;
    const char* name() const override { return "NOVA"; }
    GPS_FixStatus highest_supported_status() const override { return GPS_OK_FIX_3D_RTK_FIXED; }

private:
    void send_next_command();

    bool handle_log();
    void handle_bestpos(ByteReader in);
    void handle_bestvel(ByteReader in);
    void handle_psrdop(ByteReader in);

    NOVA_Framer _framer;
    EpochMatcher _epoch;
    uint16_t _log_week = 0; ///< From the header of the log in hand.
    uint32_t _log_time_week_ms = 0;
    uint8_t _commands_sent = 0;
    uint32_t _last_command_ms = 0;
};
