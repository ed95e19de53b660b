#pragma once

#include "core/bytes/byte_reader.h"
#include "sensors/positioning/gnss/backend.h"
#include "sensors/positioning/gnss/framing/fletcher_framer.h"

/// "ER", the message id and a little-endian length.
struct ERB_Format {
    static constexpr std::array<uint8_t, 2> SYNC = {'E', 'R'};
    static constexpr size_t SYNC_SIZE = SYNC.size();
    static constexpr size_t HEADER_SIZE = 5;
    static constexpr size_t KEPT_SIZE = 44;

    static bool fits(std::span<const uint8_t> header) { return continues_pattern(header, SYNC); }
    static size_t payload_size(std::span<const uint8_t> header) { return ByteReader(header).seek(3).u16_le(); }
};

using ERB_detect_state = FletcherFramer<ProbeFormat<ERB_Format>>;

/// Receivers that send the ERB protocol. They need no configuration.
class QX_GPS_ERB final : public QX_GPS_Backend {
public:
    using QX_GPS_Backend::QX_GPS_Backend;

    static bool _detect(ERB_detect_state& state, uint8_t byte) { return state.feed(byte); }

    bool read() override;
    const char* name() const override { return "ERB"; }
    GPS_FixStatus highest_supported_status() const override { return GPS_OK_FIX_3D_RTK_FIXED; }
    bool supports_mavlink_gps_rtk_message() const override { return true; }

private:
    bool handle_message();
    void handle_position(ByteReader in);
    void handle_status(ByteReader in);
    void handle_dops(ByteReader in);
    void handle_velocity(ByteReader in);
    void handle_rtk(ByteReader in);

    FletcherFramer<ERB_Format> _framer;
    EpochMatcher _epoch;
    GPS_FixStatus _next_fix = NO_FIX; ///< Becomes the status with the next position.
};
