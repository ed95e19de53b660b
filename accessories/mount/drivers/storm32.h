#pragma once

#include "accessories/mount/drivers/storm32_base.h"

/// A SToRM32 gimbal that is a component on one of the MAVLink channels.
class QX_Mount_SToRM32 final : public QX_Mount_SToRM32_Base {
public:
    using QX_Mount_SToRM32_Base::QX_Mount_SToRM32_Base;

    void update() override;
    /// Reports the commanded angles.
    void send_mount_status(mavlink_channel_t chan) override { send_pointing(chan, targets_deg()); }

private:
    void find_gimbal();
    void send_targets();

    uint8_t _sysid = 0;
    uint8_t _compid = 0;
    mavlink_channel_t _chan = MAVLINK_COMM_0;
};
