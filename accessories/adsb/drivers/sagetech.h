#pragma once

#include "accessories/adsb/backend.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace QX_HAL {
class UARTDriver;
}

/// Finds the frames of the Sagetech host protocol in a stream of bytes.
class SagetechFramer {
public:
    static constexpr size_t HEADER_SIZE = 5;  ///< start, address, type, id and length
    static constexpr size_t TRAILER_SIZE = 3; ///< two check bytes and the end

    /// True when the byte completes a sound frame, which can be read until the next call.
    bool feed(uint8_t byte);

    uint8_t type() const { return _frame[2]; }
    std::span<const uint8_t> payload() const { return std::span(_frame).subspan(HEADER_SIZE, _frame[HEADER_SIZE - 1]); }

private:
    std::array<uint8_t, HEADER_SIZE + UINT8_MAX + TRAILER_SIZE> _frame{};
    size_t _length = 0;
};

/// A transponder on a serial port, which is given the callsign, the operating settings and the position. It must have
/// been set up with its maker's tool: no installation message is sent, and what it reports is framed but not decoded.
class QX_ADSB_Sagetech final : public QX_ADSB_Backend {
public:
    using QX_ADSB_Backend::QX_ADSB_Backend;

    /// False without a port.
    bool init() override;
    void update() override;

private:
    enum class MessageType : uint8_t { PREFLIGHT = 2, OPERATING = 3, GPS = 4 };

    /// What the last operating message said.
    struct Operating {
        uint32_t time_ms = 0;
        int32_t altitude_cm = 0;
        uint16_t squawk = 0;
        uint8_t rf_select = 0;
    };

    bool is_operating_message_due(uint32_t now_ms) const;
    void send_preflight();
    void send_operating();
    void send_gps();
    void send_frame(MessageType type, std::span<const uint8_t> payload);

    QX_HAL::UARTDriver* _port = nullptr;
    SagetechFramer _framer;
    uint8_t _next_message_id = 0;
    std::optional<uint32_t> _last_preflight_ms;
    std::optional<Operating> _operating;
    uint32_t _last_gps_ms = 0;
};
