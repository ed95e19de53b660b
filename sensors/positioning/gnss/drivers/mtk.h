#pragma once

#include "sensors/positioning/gnss/backend.h"
#include "sensors/positioning/gnss/framing/fletcher_framer.h"

/// The older MediaTek frame: a fixed header and a big-endian payload, without a length.
struct MTK_Format {
    static constexpr std::array<uint8_t, 4> HEADER = {0xB5, 0x62, 0x01, 0x05};
    static constexpr size_t HEADER_SIZE = HEADER.size();
    static constexpr size_t SYNC_SIZE = 2;
    static constexpr size_t KEPT_SIZE = 26;

    static bool fits(std::span<const uint8_t> header) { return continues_pattern(header, HEADER); }
    static size_t payload_size(std::span<const uint8_t>) { return KEPT_SIZE; }
};

/// The newer frame, which is little-endian. Its first byte tells the variant.
struct MTK19_Format {
    static constexpr uint8_t VARIANT_16 = 0xD0;
    static constexpr uint8_t VARIANT_19 = 0xD1;
    static constexpr size_t KEPT_SIZE = 32;
    static constexpr std::array<uint8_t, 3> HEADER = {VARIANT_19, 0xDD, KEPT_SIZE};
    static constexpr size_t HEADER_SIZE = HEADER.size();
    static constexpr size_t SYNC_SIZE = 2;

    static bool fits(std::span<const uint8_t> header)
    {
        return continues_pattern(header, HEADER) || (header.size() == 1 && header[0] == VARIANT_16);
    }
    static size_t payload_size(std::span<const uint8_t>) { return KEPT_SIZE; }
};

using MTK_detect_state = FletcherFramer<MTK_Format>;
using MTK19_detect_state = FletcherFramer<MTK19_Format>;

/// MediaTek receivers with the older binary output. Each message is a whole fix.
class QX_GPS_MTK final : public QX_GPS_Backend {
public:
    QX_GPS_MTK(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port);

    static bool _detect(MTK_detect_state& state, uint8_t byte) { return state.feed(byte); }
    static void send_init_blob(uint8_t receiver, QX_GPS& gps) { gps.send_blob_start(receiver, _initialisation_blob); }

    bool read() override;
    const char* name() const override { return "MTK"; }

private:
    /// Five fixes a second, SBAS on and in use, and no freezing of the position at low speed. Sent with its terminator.
    static constexpr char _initialisation_blob[] =
        "$PMTK220,200*2C\r\n$PMTK313,1*2E\r\n$PMTK301,2*2E\r\n$PMTK397,0*23\r\n";

    bool handle_message();

    FletcherFramer<MTK_Format> _framer;
};

/// MediaTek receivers with the newer binary output. Each message is a whole fix.
class QX_GPS_MTK19 final : public QX_GPS_Backend {
public:
    QX_GPS_MTK19(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port);

    static bool _detect(MTK19_detect_state& state, uint8_t byte) { return state.feed(byte); }

    bool read() override;
    const char* name() const override { return "MTK19"; }

private:
    bool handle_message();

    FletcherFramer<MTK19_Format> _framer;
    uint8_t _fixes_since_time = 0;
};
