#pragma once

#include "accessories/mount/mount.h"

#include <optional>

struct mavlink_mount_configure_t;
struct mavlink_mount_control_t;

/// A kind of mount. This base works out the angles that each mode asks for; a subclass moves its hardware to them.
class QX_Mount_Backend {
public:
    QX_Mount_Backend(QX_Mount& frontend, QX_Mount::mount_state& state, uint8_t instance)
        : _frontend(frontend), _state(state), _instance(instance)
    {
    }
    virtual ~QX_Mount_Backend() = default;
    QX_Mount_Backend(const QX_Mount_Backend&) = delete;
    QX_Mount_Backend& operator=(const QX_Mount_Backend&) = delete;

    virtual void init() {}
    /// 50 Hz.
    virtual void update() = 0;
    virtual void update_fast() {}
    virtual bool has_pan_control() const { return false; }
    virtual void set_mode(MAV_MOUNT_MODE mode) { _state.mode = mode; }
    virtual void send_mount_status(mavlink_channel_t chan) = 0;
    virtual void handle_gimbal_report(mavlink_channel_t /*chan*/, const mavlink_message_t& /*message*/) {}
    virtual void handle_param_value(const mavlink_message_t& /*message*/) {}
    virtual void send_gimbal_report(mavlink_channel_t /*chan*/) {}

    /// The stabilise settings change in memory only.
    void configure(MAV_MOUNT_MODE mode, int8_t stabilise_roll, int8_t stabilise_tilt, int8_t stabilise_pan);
    /// Takes centidegrees; for GPS_POINT, 1e-7 degrees and centimetres above home.
    void control(int32_t pitch_or_lat, int32_t roll_or_lon, int32_t yaw_or_alt, MAV_MOUNT_MODE mode);
    void handle_mount_configure(const mavlink_mount_configure_t& request);
    void handle_mount_control(const mavlink_mount_control_t& request);

    void set_angle_targets(float roll_deg, float tilt_deg, float pan_deg);
    void set_roi_target(const Location& target);
    void set_target_sysid(uint8_t sysid);

protected:
    /// Which axes turn toward a place. The others go to 0.
    struct Aiming {
        bool calc_tilt = true;
        bool calc_pan = true;
        bool relative_pan = true; ///< from the vehicle's heading instead of from north
    };

    /// The fixed angles of RETRACT and NEUTRAL; nothing in the other modes.
    std::optional<Vector3f> parked_angles_deg() const;

    /// Brings the targets up to date. False, leaving them, when parked or when the place to look at is unknown.
    bool update_targets(const Aiming& aiming);

    /// MOUNT_STATUS.
    static void send_pointing(mavlink_channel_t chan, const Vector3f& angles_deg);
    static void send_pointing_cd(mavlink_channel_t chan, const Vector3i& angles_cd);

    Vector3f targets_deg() const { return _targets_rad * degrees(1.0f); }

    QX_Mount& _frontend;
    QX_Mount::mount_state& _state;
    const uint8_t _instance;
    Vector3f _targets_rad; ///< earth frame

private:
    void update_targets_from_rc();
    void store_roi(const Location& target);
    bool calc_angle_to_roi_target(Vector3f& angles_rad, const Aiming& aiming) const;
    bool calc_angle_to_sysid_target(Vector3f& angles_rad, const Aiming& aiming) const;
    static bool calc_angle_to_location(const Location& target, Vector3f& angles_rad, const Aiming& aiming);
};
