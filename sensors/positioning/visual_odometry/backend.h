#pragma once

#include "sensors/positioning/visual_odometry/visual_odometry.h"

#include <optional>

/// One kind of vision system, and the way from it to the estimators and the log. Main thread.
class QX_VisualOdom_Backend {
public:
    /// When an estimate was made, and between which of the sender's jumps.
    struct Stamp {
        uint64_t remote_time_us = 0;
        uint32_t time_ms = 0;
        uint8_t reset_counter = 0;
    };

    struct Pose {
        Vector3f position_m; ///< north, east and down, with VISO_SCALE applied
        Quaternion attitude;
        float position_error_m = 0;
        float angle_error_rad = 0;
    };

    explicit QX_VisualOdom_Backend(const QX_VisualOdom& frontend) : _frontend(frontend) {}
    virtual ~QX_VisualOdom_Backend() = default;

    virtual void handle_vision_position_estimate(const Stamp& stamp, const Pose& pose) = 0;
    virtual void handle_vision_speed_estimate(const Stamp& stamp, const Vector3f& velocity_ms) = 0;
    void handle_vision_position_delta_msg(const mavlink_message_t& message);

    virtual void align_sensor_to_vehicle() {}
    virtual void align_position_to_ahrs(bool /*align_xy*/, bool /*align_z*/) {}

    /// Asked only while it is healthy.
    virtual bool pre_arm_check(char* /*reason*/, size_t /*size*/) const { return true; }

    bool healthy() const;

protected:
    enum class Use : uint8_t { FUSE, LOG_ONLY };

    /// The range in which a pose's yaw is logged.
    enum class LoggedYaw : uint8_t { SIGNED, AS_HEADING };

    void deliver(const Stamp& stamp, const Pose& pose, Use use, LoggedYaw logged_yaw);
    void deliver(const Stamp& stamp, const Vector3f& velocity_ms, Use use);

    const QX_VisualOdom& _frontend;

private:
    /// When the counter last changed.
    uint32_t get_reset_timestamp_ms(uint8_t reset_counter);

    std::optional<uint32_t> _last_message_ms;
    uint8_t _last_reset_counter = 0;
    uint32_t _reset_time_ms = 0;
};
