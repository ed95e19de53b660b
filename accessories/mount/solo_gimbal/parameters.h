#pragma once

#include "core/math/vector3.h"
#include "gcs/channel.h"

/// The gimbal's parameters that the vehicle needs. The three of a vector are consecutive.
enum gmb_param_t : uint8_t {
    GMB_OFF_ACC_X,
    GMB_OFF_ACC_Y,
    GMB_OFF_ACC_Z,
    GMB_GN_ACC_X,
    GMB_GN_ACC_Y,
    GMB_GN_ACC_Z,
    GMB_OFF_GYRO_X,
    GMB_OFF_GYRO_Y,
    GMB_OFF_GYRO_Z,
    GMB_OFF_JNT_X,
    GMB_OFF_JNT_Y,
    GMB_OFF_JNT_Z,
    GMB_K_RATE,
    GMB_POS_HOLD,
    GMB_MAX_TORQUE,
    GMB_SND_TORQUE,
    GMB_SYSID,
    GMB_FLASH,
    GMB_PARAM_COUNT,
};

/// A copy of the parameters that the gimbal keeps in its own store. Reads and sets are repeated until the gimbal
/// answers, or until it is clear that it has no such parameter. Main thread.
class SoloGimbal_Parameters {
public:
    /// Forgets everything but the channel.
    void reset();
    void set_channel(mavlink_channel_t chan) { _chan = chan; }

    /// Repeats what has gone unanswered. Once for each report.
    void update();
    /// Ignores every sender but the gimbal.
    void handle_param_value(const mavlink_message_t& message);

    /// True once every parameter has been read, set or given up.
    bool initialized() const { return !any_in(State::NOT_YET_READ); }
    /// Reads them all again.
    void fetch_params();

    void set_param(gmb_param_t param, float value);
    /// False, giving `fallback`, until the gimbal has reported the parameter.
    bool get_param(gmb_param_t param, float& value, float fallback = 0) const;

    Vector3f get_accel_bias() const { return get_vector(GMB_OFF_ACC_X, 0); }
    Vector3f get_accel_gain() const { return get_vector(GMB_GN_ACC_X, 1); }
    Vector3f get_gyro_bias() const { return get_vector(GMB_OFF_GYRO_X, 0); }
    Vector3f get_joint_bias() const { return get_vector(GMB_OFF_JNT_X, 0); }
    /// Demanded rate for each radian of error, 1/s.
    float get_K_rate() const;
    void set_accel_bias(const Vector3f& bias_mss) { set_vector(GMB_OFF_ACC_X, bias_mss); }
    void set_accel_gain(const Vector3f& gain) { set_vector(GMB_GN_ACC_X, gain); }

    /// Has the gimbal write its store to flash, once it has confirmed every set.
    void flash() { _flash_step = FlashStep::AWAITING_SETS; }
    bool flashing() const { return _flash_step != FlashStep::IDLE; }

private:
    enum class State : uint8_t { NOT_YET_READ, FETCH_AGAIN, ATTEMPTING_TO_SET, CONSISTENT, NONEXISTENT };
    enum class FlashStep : uint8_t { IDLE, AWAITING_SETS, AWAITING_ACKNOWLEDGEMENT };

    struct Entry {
        float value = 0;
        State state = State::NOT_YET_READ;
        uint8_t fetch_attempts = 0; ///< counted until it is seen
        bool seen = false;
    };

    bool any_in(State state) const;
    Vector3f get_vector(gmb_param_t first, float fallback) const;
    void set_vector(gmb_param_t first, const Vector3f& value);

    void request_unread();
    void repeat_one_set();
    void give_up_on_unseen();
    bool send_set(gmb_param_t param);
    void take_value(gmb_param_t param, float value);

    std::array<Entry, GMB_PARAM_COUNT> _entries{};
    uint32_t _last_request_ms = 0;
    uint32_t _last_set_ms = 0;
    FlashStep _flash_step = FlashStep::IDLE;
    mavlink_channel_t _chan = MAVLINK_COMM_0;
};
