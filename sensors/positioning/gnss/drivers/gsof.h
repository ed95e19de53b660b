#pragma once

#include "core/bytes/byte_reader.h"
#include "sensors/positioning/gnss/backend.h"
#include "sensors/positioning/gnss/framing/gsof_framer.h"

/// Receivers that send GSOF records. Five kinds are requested, and a packet that carries all five is a fix.
class QX_GPS_GSOF final : public QX_GPS_Backend {
public:
    QX_GPS_GSOF(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port);

    bool read() override;
    const char* name() const override { return "GSOF"; }
    GPS_FixStatus highest_supported_status() const override { return GPS_OK_FIX_3D_RTK_FIXED; }

private:
    void request_next_record();
    void send_setting(std::span<const uint8_t> setting);

    bool handle_packet();
    void handle_time(ByteReader in);
    void handle_position(ByteReader in);
    void handle_velocity(ByteReader in);
    void handle_dop(ByteReader in);
    void handle_sigma(ByteReader in);

    GSOF_Framer _framer;
    uint8_t _packets_sent = 0;
    uint8_t _records_requested = 0;
    uint32_t _last_request_ms = 0;
};
