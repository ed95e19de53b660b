#pragma once

#include "accessories/mount/backend.h"
#include "accessories/mount/solo_gimbal/controller.h"

/// The SoloGimbal, which does not stabilise itself: the vehicle closes its attitude loop over MAVLink.
class QX_Mount_SoloGimbal final : public QX_Mount_Backend {
public:
    QX_Mount_SoloGimbal(QX_Mount& frontend, QX_Mount::mount_state& state, uint8_t instance);

    void update() override;
    void update_fast() override { _gimbal.update_fast(); }
    /// Reports the angles that the controller is steering to, once it is running.
    void send_mount_status(mavlink_channel_t chan) override;
    void handle_gimbal_report(mavlink_channel_t chan, const mavlink_message_t& message) override;
    void handle_param_value(const mavlink_message_t& message) override;

private:
    SoloGimbal _gimbal;
    bool _parameters_fetched_for_log = false;
};
