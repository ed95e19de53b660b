#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "core/location/location.h"
#include "core/math/vector3.h"
#include "platform/hal/own_ptr.h"
#include "platform/hal/semaphore.h"
#include "sensors/positioning/gnss/fix_status.h"
#include "sensors/positioning/gnss/framing/rtcm_reassembler.h"
#include "sensors/positioning/gnss/settings.h"

class GPS_Probes;
class QX_GPS_Backend;
class QX_SerialManager;
enum mavlink_channel_t : uint8_t;
struct mavlink_message_t;

namespace ExternalAHRS {
struct gps_data_message_t;
}
namespace MSP {
struct msp_gps_data_message_t;
}
namespace QX_HAL {
class UARTDriver;
}

/// The front end of the satellite receivers, and of the underwater positioning systems that pose as one.
///
/// Instances 0 and 1 are the receivers, which the operator knows as GPS 1 and GPS 2; instance 2 is their blend. A query
/// without an instance asks the primary one, and an instance that does not exist reads as NO_GPS.
///
/// The parameter group's prefix is "GPS".
///
/// Queries may come from any thread: each returns a copy taken under the semaphore. Hold get_semaphore() across several
/// to have them describe one fix, and take no other lock meanwhile.
class QX_GPS {
public:
    QX_HAS_PARAMS(QX_GPS);

    static constexpr uint8_t MAX_RECEIVERS = GPS_Settings::MAX_RECEIVERS;
    static constexpr uint8_t BLENDED_INSTANCE = MAX_RECEIVERS;
    static constexpr uint8_t MAX_INSTANCES = MAX_RECEIVERS + 1;
    static constexpr uint16_t UNKNOWN_DOP = UINT16_MAX;
    static constexpr uint16_t MAX_RATE_MS = 200; ///< The estimators need at least five fixes a second.

    /// The values of GPS_TYPE and GPS_TYPE2.
    enum GPS_Type : int8_t {
        GPS_TYPE_NONE = 0,
        GPS_TYPE_AUTO = 1, ///< Any binary protocol that can be probed; not NMEA.
        GPS_TYPE_UBLOX = 2,
        GPS_TYPE_MTK = 3,
        GPS_TYPE_MTK19 = 4,
        GPS_TYPE_NMEA = 5,
        GPS_TYPE_SIRF = 6,
        GPS_TYPE_PASSIVE = 7,
        GPS_TYPE_SBP = 8,
        GPS_TYPE_NODRIVER = 9,
        GPS_TYPE_SBF = 10,
        GPS_TYPE_GSOF = 11,
        GPS_TYPE_ERB = 13,
        GPS_TYPE_MAV = 14,
        GPS_TYPE_NOVA = 15,
        GPS_TYPE_NMEA_JCMD = 16,
        GPS_TYPE_UBLOX_MB_BASE = 17,
        GPS_TYPE_UBLOX_MB_ROVER = 18,
        GPS_TYPE_MSP = 19,
        GPS_TYPE_NMEA_PHD = 20,
        GPS_TYPE_EXTERNAL_AHRS = 21,
    };

    /// A receiver's part in a moving-baseline pair, in which the rover measures yaw from the base's corrections.
    enum GPS_Role : uint8_t { GPS_ROLE_NORMAL = 0, GPS_ROLE_MB_BASE = 1, GPS_ROLE_MB_ROVER = 2 };

    /// One instance's latest fix. Its driver fills it; everything else reads it.
    struct GPS_State {
        uint8_t instance = 0;
        GPS_FixStatus status = NO_GPS;
        uint32_t time_week_ms = 0;
        uint16_t time_week = 0;
        Location location;       ///< The altitude is above mean sea level.
        float ground_speed = 0;  ///< m/s.
        float ground_course = 0; ///< Degrees, 0 to 360.
        float gps_yaw = 0;       ///< Degrees: the vehicle's heading, from two antennas.
        uint32_t gps_yaw_time_ms = 0;
        bool gps_yaw_configured = false;
        uint16_t hdop = 0; ///< Hundredths, or UNKNOWN_DOP.
        uint16_t vdop = 0; ///< Hundredths, or UNKNOWN_DOP.
        uint8_t num_sats = 0;
        Vector3f velocity;             ///< North, east, down, m/s.
        float speed_accuracy = 0;      ///< m/s.
        float horizontal_accuracy = 0; ///< m.
        float vertical_accuracy = 0;   ///< m.
        float gps_yaw_accuracy = 0;    ///< Degrees.
        bool have_vertical_velocity = false;
        bool have_speed_accuracy = false;
        bool have_horizontal_accuracy = false;
        bool have_vertical_accuracy = false;
        bool have_gps_yaw = false;
        bool have_gps_yaw_accuracy = false;
        uint32_t last_gps_time_ms = 0;    ///< System time at which the week and the time of week were taken.
        uint32_t uart_timestamp_ms = 0;   ///< When the fix really arrived; 0 if unknown. The front end consumes it.
        uint32_t lagged_sample_count = 0; ///< Consecutive fixes that came later than the receiver's lag explains.
        uint32_t rtk_time_week_ms = 0;
        uint16_t rtk_week_number = 0;
        uint32_t rtk_age_ms = 0;
        uint8_t rtk_num_sats = 0;
        uint8_t rtk_baseline_coords_type = 0; ///< 0: earth-centred axes; 1: north, east, down.
        int32_t rtk_baseline_x_mm = 0;
        int32_t rtk_baseline_y_mm = 0;
        int32_t rtk_baseline_z_mm = 0;
        uint32_t rtk_accuracy = 0; ///< On the receiver's own scale.
        int32_t rtk_iar_num_hypotheses = 0;

        /// Derives the ground speed and course from the velocity.
        void set_track_from_velocity();
    };

    QX_GPS();
    ~QX_GPS();

    /// Null in a program that has no GNSS front end.
    static QX_GPS* get_singleton() { return _singleton; }

    static constexpr uint8_t other_receiver(uint8_t receiver) { return receiver == 0 ? 1 : 0; }

    /// The bit of LOG_BITMASK that enables the receivers' records. Without this call they are not written.
    void set_log_gps_bit(uint32_t mask) { _log_mask = mask; }

    /// Binds the ports. Once, after the serial manager's own start.
    void init(const QX_SerialManager& serial_manager);

    /// Detects and reads the receivers and chooses the primary instance. Main thread, 50 Hz.
    void update();

    /// Takes corrections (GPS_RTCM_DATA, GPS_INJECT_DATA) and fixes (GPS_INPUT, HIL_GPS). Main thread.
    void handle_msg(const mavlink_message_t& message);

    /// Fixes from the "MSP" thread and from the external AHRS's thread.
    void handle_msp(const MSP::msp_gps_data_message_t& message);
    void handle_external(const ExternalAHRS::gps_data_message_t& record);

    /// While locked, a receiver's port is left to another user. Main thread.
    void lock_port(uint8_t receiver, bool lock);

    /// The pilot's switches: report no fix, or no yaw, whatever the receivers say.
    void set_force_disable_gps(bool disable) { _force_disable_gps = disable; }
    void set_force_disable_yaw(bool disable) { _force_disable_yaw = disable; }
    bool is_force_disabled() const { return _force_disable_gps; }

    HAL_Semaphore& get_semaphore() const { return _semaphore; }

    /// The instances in use, counting the blend while it is the output.
    uint8_t num_sensors() const;
    uint8_t primary_sensor() const { return locked(_primary_instance); }
    GPS_Type get_type(uint8_t instance) const;

    /// At most NO_FIX while the pilot has disabled GNSS.
    GPS_FixStatus status(uint8_t instance) const;
    GPS_FixStatus status() const { return status(primary_sensor()); }

    /// The whole record; its status is the receiver's own, whatever the pilot's switch says.
    GPS_State get_state(uint8_t instance) const { return locked(state(instance)); }

    Location location(uint8_t instance) const { return locked(state(instance).location); }
    Location location() const { return location(primary_sensor()); }

    /// North, east, down, m/s.
    Vector3f velocity(uint8_t instance) const { return locked(state(instance).velocity); }
    Vector3f velocity() const { return velocity(primary_sensor()); }
    bool have_vertical_velocity(uint8_t instance) const { return locked(state(instance).have_vertical_velocity); }
    bool have_vertical_velocity() const { return have_vertical_velocity(primary_sensor()); }

    /// m/s.
    float ground_speed(uint8_t instance) const { return locked(state(instance).ground_speed); }
    float ground_speed() const { return ground_speed(primary_sensor()); }

    /// Degrees, 0 to 360.
    float ground_course(uint8_t instance) const { return locked(state(instance).ground_course); }
    float ground_course() const { return ground_course(primary_sensor()); }

    uint8_t num_sats(uint8_t instance) const { return locked(state(instance).num_sats); }
    uint8_t num_sats() const { return num_sats(primary_sensor()); }

    /// Hundredths, or UNKNOWN_DOP.
    uint16_t get_hdop(uint8_t instance) const { return locked(state(instance).hdop); }
    uint16_t get_hdop() const { return get_hdop(primary_sensor()); }
    uint16_t get_vdop(uint8_t instance) const { return locked(state(instance).vdop); }
    uint16_t get_vdop() const { return get_vdop(primary_sensor()); }

    uint16_t time_week(uint8_t instance) const { return locked(state(instance).time_week); }
    uint16_t time_week() const { return time_week(primary_sensor()); }
    uint32_t time_week_ms(uint8_t instance) const { return locked(state(instance).time_week_ms); }
    uint32_t time_week_ms() const { return time_week_ms(primary_sensor()); }

    /// UNIX time now, carried on from the last fix; 0 until a fix has told the week.
    uint64_t time_epoch_usec(uint8_t instance) const;
    uint64_t time_epoch_usec() const { return time_epoch_usec(primary_sensor()); }

    /// System time of the last message with at least a 2D fix, and of the last message of any kind.
    uint32_t last_fix_time_ms(uint8_t instance) const { return locked(timing(instance).last_fix_time_ms); }
    uint32_t last_fix_time_ms() const { return last_fix_time_ms(primary_sensor()); }
    uint32_t last_message_time_ms(uint8_t instance) const { return locked(timing(instance).last_message_time_ms); }
    uint32_t last_message_time_ms() const { return last_message_time_ms(primary_sensor()); }

    /// False, with the output untouched, when the receiver does not report the accuracy.
    bool speed_accuracy(uint8_t instance, float& accuracy_mps) const;
    bool speed_accuracy(float& accuracy_mps) const { return speed_accuracy(primary_sensor(), accuracy_mps); }
    bool horizontal_accuracy(uint8_t instance, float& accuracy_m) const;
    bool horizontal_accuracy(float& accuracy_m) const { return horizontal_accuracy(primary_sensor(), accuracy_m); }
    bool vertical_accuracy(uint8_t instance, float& accuracy_m) const;
    bool vertical_accuracy(float& accuracy_m) const { return vertical_accuracy(primary_sensor(), accuracy_m); }

    /// The heading from two antennas and the system time at which it held. A moving-baseline base answers with its
    /// rover's. False, with the outputs untouched, when there is none.
    bool gps_yaw_deg(uint8_t instance, float& yaw_deg, float& accuracy_deg, uint32_t& time_ms) const;

    /// Body frame, m.
    Vector3f get_antenna_offset(uint8_t instance) const;

    /// How old a fix is when it arrives. False while that is only a guess, which `lag_sec` then holds.
    bool get_lag(uint8_t instance, float& lag_sec) const;

    /// The interval between fixes that the receiver is asked for: 200 at most.
    uint16_t get_rate_ms(uint8_t instance) const;

    /// True when the fixes come promptly and regularly and the driver sees no fault.
    bool is_healthy(uint8_t instance) const;
    bool is_healthy() const { return is_healthy(primary_sensor()); }

    /// False when the two receivers are 50 m or more apart.
    bool all_consistent(float& distance_m) const;

    /// False after blending has failed too often.
    bool blend_health_check() const;

    /// False, with the reason in `buffer`, when a moving-baseline rover has long given no yaw.
    bool backends_healthy(char* buffer, uint16_t length) const;

    /// True, with its index, when a receiver that should be there is missing or still being configured.
    bool first_unconfigured_gps(uint8_t& receiver) const;
    void broadcast_first_configuration_failure_reason() const;

    /// Lets every driver get ready, and is true when all are. Main thread.
    bool prepare_for_arming();

    /// "Present" and "enabled" both mean that GPS_RAW_DATA asks for raw measurements; "failed", that a receiver is not
    /// logging them.
    bool logging_present() const { return logging_enabled(); }
    bool logging_enabled() const { return _settings.raw_data != 0; }
    bool logging_failed() const;

    /// Receiver 0 is reported in GPS_RAW_INT and GPS_RTK, receiver 1 in GPS2_RAW and GPS2_RTK. Each sends nothing when
    /// it has nothing to report.
    void send_mavlink_gps_raw(mavlink_channel_t channel) const;
    void send_mavlink_gps2_raw(mavlink_channel_t channel) const;
    void send_mavlink_gps_rtk(mavlink_channel_t channel, uint8_t receiver) const;

    /// Names the receivers at the start of a log.
    void Write_QX_Logger_Log_Startup_messages() const;
    bool should_log() const;

    const GPS_Settings& settings() const { return _settings; }

    /// For drivers: has `blob`, which must outlive the transfer, trickled to the receiver in place of any other.
    void send_blob_start(uint8_t receiver, std::span<const char> blob);

    /// For drivers: the rate at which the receiver was found; nothing for one that is fed by messages.
    std::optional<uint32_t> detected_baud(uint8_t receiver) const;

private:
    static constexpr uint32_t NEVER_LOG = UINT32_MAX;
    static constexpr uint16_t TIMEOUT_MS = 4000;
    static constexpr uint8_t BLEND_UNHEALTHY_COUNT = 50;

    struct GPS_Timing {
        uint32_t last_fix_time_ms = 0;
        uint32_t last_message_time_ms = 0;
        uint16_t delta_time_ms = 0;
        uint8_t delayed_count = 0; ///< Consecutive intervals that were too long.
        float average_delta_ms = 0;
    };

    struct Receiver {
        QX_HAL::UARTDriver* port = nullptr;
        bool port_locked = false;
        QX_HAL::OwnPtr<QX_GPS_Backend> driver;
        QX_HAL::OwnPtr<GPS_Probes> probes;
        uint32_t last_baud_change_ms = 0;
        uint8_t baud_index = 0;
        bool auto_detected_baud = false;
        std::span<const char> blob; ///< What is still to be sent.
    };

    template <typename T>
    T locked(const T& value) const
    {
        WITH_SEMAPHORE(_semaphore);
        return value;
    }

    const GPS_State& state(uint8_t instance) const;
    const GPS_Timing& timing(uint8_t instance) const;
    QX_GPS_Backend* driver(uint8_t instance) const;
    bool is_base_of_rover(uint8_t instance) const;
    const GPS_State* yaw_source(uint8_t instance) const;

    /// Runs a driver's `call` on a receiver's state, and takes back a fix that no receiver could have measured.
    template <typename Call>
    void screened(uint8_t receiver, Call call);

    void update_instance(uint8_t receiver);
    void note_message(uint8_t receiver, uint32_t now_ms);
    void time_out(uint8_t receiver, uint32_t now_ms);
    void update_intervals(uint8_t receiver);
    void update_clock(uint8_t receiver) const;
    void mark_absent(uint8_t receiver);

    void detect_instance(uint8_t receiver);
    QX_GPS_Backend* create_message_fed_driver(uint8_t receiver);
    QX_GPS_Backend* detect_on_port(uint8_t receiver);
    QX_GPS_Backend* create_unprobed_driver(uint8_t receiver);
    bool step_baud_rate(uint8_t receiver);
    bool send_blob_update(uint8_t receiver);

    void handle_gps_rtcm_fragment(uint8_t flags, std::span<const uint8_t> data);
    void forward_base_corrections(uint8_t base);

    void update_primary();
    bool try_blending();
    uint8_t configured_primary() const;
    bool is_due_for_switch(uint8_t candidate) const;
    void set_primary(uint8_t instance);

    bool calc_blend_weights();
    void calc_blended_state();
    void blend_quality();
    void blend_motion(uint8_t reference);
    void blend_times(uint8_t reference);

    template <typename Message>
    Message raw_message(uint8_t receiver) const;
    void write_log(uint8_t instance) const;

    static QX_GPS* _singleton;

    GPS_Settings _settings;
    uint32_t _log_mask = NEVER_LOG;
    std::atomic<bool> _force_disable_gps{false};
    std::atomic<bool> _force_disable_yaw{false};

    mutable HAL_Semaphore _semaphore; ///< Guards all that follows, and the drivers.
    std::array<GPS_State, MAX_INSTANCES> _state{};
    std::array<GPS_Timing, MAX_INSTANCES> _timing{};
    std::array<Receiver, MAX_RECEIVERS> _receivers;
    uint8_t _num_instances = 0; ///< One more than the highest receiver that has ever had a driver.
    uint8_t _primary_instance = 0;
    uint32_t _last_switch_ms = 0;
    RTCM_Reassembler _corrections;

    std::array<float, MAX_RECEIVERS> _blend_weights{};
    Vector3f _blended_antenna_offset_m;
    float _blended_lag_s = 0;
    bool _output_is_blended = false;
    uint8_t _blend_health_counter = 0; ///< Rises with each failure to blend, and falls slowly with success.
};

namespace QX {
QX_GPS& gps();
}
