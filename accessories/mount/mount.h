#pragma once

#include "core/location/location.h"
#include "core/param/param.h"
#include "gcs/channel.h"
#include "mavlink/enums/mav_mount_mode.h"
#include "mavlink/enums/mav_result.h"

class QX_Mount_Backend;
struct mavlink_command_long_t;

/// Points the camera: by the pilot's input, at given angles, or at a place. Main thread.
///
/// There is at most one mount, instance 0. Operations without an instance act on it, those with any other instance are
/// ignored, and without a backend nothing happens at all.
class QX_Mount {
public:
    QX_HAS_PARAMS(QX_Mount);

    /// The values of MNT_TYPE.
    enum class Type : int8_t { NONE = 0, SERVO = 1, SOLO_GIMBAL = 2, ALEXMOS = 3, STORM32 = 4, STORM32_SERIAL = 5 };

    /// The order of the angles in every vector: x, y and z.
    enum Axis : uint8_t { ROLL, TILT, PAN, AXIS_COUNT };

    struct AxisSettings {
        QX_ParamInt8 stabilise;
        QX_ParamInt8 rc_channel; ///< counted from 1; 0 for none
        QX_ParamInt16 min_cd;
        QX_ParamInt16 max_cd;
    };

    /// What the front end shares with its backend.
    struct mount_state {
        QX_ParamInt8 type;
        QX_ParamInt8 default_mode;
        AxisSettings axes[AXIS_COUNT];
        QX_ParamVector3f retract_deg;
        QX_ParamVector3f neutral_deg;
        QX_ParamFloat roll_lead_s;
        QX_ParamFloat tilt_lead_s;

        MAV_MOUNT_MODE mode = MAV_MOUNT_MODE_RETRACT;
        Location roi_target;
        bool roi_target_set = false;
        uint8_t target_sysid = 0; ///< the system to follow; 0 for none
        Location target_sysid_location;
        bool target_sysid_location_set = false;
    };

    QX_Mount();
    ~QX_Mount();
    QX_Mount(const QX_Mount&) = delete;
    QX_Mount& operator=(const QX_Mount&) = delete;

    static QX_Mount* get_singleton() { return _singleton; }

    /// Creates the backend that MNT_TYPE names. Once the serial ports and the outputs are set up.
    void init();
    /// 50 Hz.
    void update();
    /// Every pass of the main loop, after the inertial sensor's update.
    void update_fast();

    static constexpr uint8_t get_primary_instance() { return PRIMARY; }

    /// False when the vehicle must turn to bring a target into view.
    bool has_pan_control(uint8_t instance = PRIMARY) const;

    MAV_MOUNT_MODE get_mode(uint8_t instance = PRIMARY) const;
    void set_mode(uint8_t instance, MAV_MOUNT_MODE mode);
    void set_mode(MAV_MOUNT_MODE mode) { set_mode(PRIMARY, mode); }
    void set_mode_to_default(uint8_t instance = PRIMARY);

    /// Each of these also selects the mode that uses its target. Angles are in the earth frame.
    void set_angle_targets(uint8_t instance, float roll_deg, float tilt_deg, float pan_deg);
    void set_angle_targets(float roll_deg, float tilt_deg, float pan_deg)
    {
        set_angle_targets(PRIMARY, roll_deg, tilt_deg, pan_deg);
    }
    void set_roi_target(uint8_t instance, const Location& target);
    void set_roi_target(const Location& target) { set_roi_target(PRIMARY, target); }
    void set_target_sysid(uint8_t instance, uint8_t sysid);
    void set_target_sysid(uint8_t sysid) { set_target_sysid(PRIMARY, sysid); }

    /// MOUNT_CONFIGURE, MOUNT_CONTROL, GLOBAL_POSITION_INT and GIMBAL_REPORT; others are ignored.
    void handle_message(mavlink_channel_t chan, const mavlink_message_t& message);
    void handle_param_value(const mavlink_message_t& message);
    /// DO_MOUNT_CONFIGURE, and DO_MOUNT_CONTROL, which takes the units of MOUNT_CONTROL.
    MAV_RESULT handle_command_long(const mavlink_command_long_t& command);

    void send_mount_status(mavlink_channel_t chan);
    void send_gimbal_report(mavlink_channel_t chan);

    /// 0 when the pilot's input is an angle; otherwise it is a rate, and this scales it.
    int8_t joystick_speed() const { return _joystick_speed; }

private:
    static constexpr uint8_t PRIMARY = 0;

    QX_Mount_Backend* backend(uint8_t instance) const { return instance == PRIMARY ? _backend : nullptr; }
    QX_Mount_Backend* create_backend();
    void handle_global_position_int(const mavlink_message_t& message);

    static inline QX_Mount* _singleton = nullptr;

    QX_ParamInt8 _joystick_speed;
    mount_state _state;
    QX_Mount_Backend* _backend = nullptr; ///< owned
};

namespace QX {
/// Null in a program that has no mount.
inline QX_Mount* mount()
{
    return QX_Mount::get_singleton();
}
} // namespace QX
