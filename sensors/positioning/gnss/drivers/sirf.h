#pragma once

#include "sensors/positioning/gnss/backend.h"
#include "sensors/positioning/gnss/framing/sirf_framer.h"

struct SIRF_detect_state {
    SiRF_Framer framer{UINT8_MAX};
};

/// SiRF binary, of which only the geodetic navigation message is asked for and read.
class QX_GPS_SIRF final : public QX_GPS_Backend {
public:
    QX_GPS_SIRF(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port);

    static bool _detect(SIRF_detect_state& state, uint8_t byte) { return state.framer.feed(byte); }

    bool read() override;
    const char* name() const override { return "SIRF"; }

private:
    /// Two set-message-rate commands: every message off, then the geodetic navigation message on.
    static constexpr std::string_view _initialisation_blob{
        "\xA0\xA2\x00\x08\xA6\x02\x00\x00\x00\x00\x00\x00\x00\xA8\xB0\xB3"
        "\xA0\xA2\x00\x08\xA6\x00\x29\x01\x00\x00\x00\x00\x00\xD0\xB0\xB3",
        32};

    bool handle_message(std::span<const uint8_t> payload);

    SiRF_Framer _framer{UINT16_MAX};
};
