#pragma once

#include "accessories/adsb/backend.h"
#include "gcs/channel.h"

/// A transceiver on a MAVLink channel, which is told who the vehicle is and where.
class QX_ADSB_uAvionix_MAVLink final : public QX_ADSB_Backend {
public:
    using QX_ADSB_Backend::QX_ADSB_Backend;

    void update() override;

private:
    bool send_configuration(mavlink_channel_t channel) const;
    bool send_dynamic(mavlink_channel_t channel) const;

    uint32_t _last_configuration_ms = 0;
    uint32_t _last_dynamic_ms = 0;
};
