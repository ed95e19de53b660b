#pragma once

#include "accessories/telemetry/frsky/backend.h"

/// The older FrSky protocol, in which the vehicle streams 16-bit items on its own schedule.
class QX_Frsky_D final : public QX_Frsky_Backend {
public:
    using QX_Frsky_Backend::QX_Frsky_Backend;

private:
    enum class Item : uint8_t;

    void send() override;
    uint32_t initial_baud() const override { return 9600; }

    void send_status();
    void send_heading_and_position();
    void send_coordinate(Item ddmm, Item fraction, int32_t coordinate);
    void send_hundredths(Item whole, Item fraction, int32_t hundredths);
    void send_item(Item item, uint16_t value);

    uint32_t _last_status_ms = 0;
    uint32_t _last_position_ms = 0;
};
