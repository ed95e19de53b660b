#pragma once

#include "core/math/matrix3.h"
#include "core/math/rotation.h"
#include "core/math/typesafe_index.h"
#include "core/math/vector3.h"
#include "core/param/param.h"
#include "gcs/channel.h"
#include "mavlink/enums/mav_result.h"
#include "sensors/inertial/common/mounting.h"
#include "sensors/inertial/compass/per_motor.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

class CompassCalibrator;
class CompassContext;
class CompassLearn;
class QX_Compass_Backend;
struct Ellipsoid;
struct mavlink_command_long_t;

namespace ExternalAHRS {
struct mag_data_message_t;
}

namespace MSP {
struct msp_compass_data_message_t;
}

/// The magnetometers. Callers name a compass by its priority slot, which stays with the device across restarts; a slot
/// without a compass reads as unhealthy with a zero field, and ignores writes. Fields and offsets are in milligauss,
/// in the body frame. Everything here is for the main thread unless it says otherwise.
class Compass {
public:
    QX_HAS_PARAMS(Compass);

    static constexpr uint8_t MAX_INSTANCES = 3;
    static constexpr uint32_t NO_LOG_BIT = UINT32_MAX;

    /// COMPASS_LEARN.
    enum class LearnType : int8_t {
        NONE = 0,
        EKF = 2,      ///< The vehicle saves the estimator's offsets when it disarms.
        INFLIGHT = 3, ///< Learned here while armed; meanwhile no compass is used for yaw.
    };

    /// COMPASS_MOTCT.
    enum class MotorCompensation : int8_t { NONE = 0, THROTTLE = 1, CURRENT = 2 };

    /// The bits of COMPASS_TYPEMASK, each of which shuts a driver out.
    enum class DriverType : uint8_t {
        HMC5843 = 0,
        BMM150 = 3,
        LIS3MDL = 5,
        AK09916 = 6,
        IST8310 = 7,
        ICM20948 = 8,
        MMC3416 = 9,
        QMC5883L = 12,
        IST8308 = 15,
        RM3100 = 16,
        MSP = 17,
        EXTERNAL_AHRS = 18,
        MMC5XX3 = 19,
    };

    /// A calibration is stored in a record, whose index need not be its compass's slot.
    using Priority = typesafe_index<struct TAG_Priority>;
    using StateIndex = typesafe_index<struct TAG_StateIndex>;

    /// The first object becomes the singleton. By default it looks at the vehicle's own estimators and sensors.
    Compass();
    explicit Compass(CompassContext& context);

    /// Finds the compasses and gives each its slot. Does nothing when COMPASS_ENABLE is 0.
    void init();

    /// Publishes the samples that have arrived, learns and logs; 10 Hz. Returns the primary's health.
    bool read();

    /// COMPASS_ENABLE.
    bool available() const { return _enabled != 0; }

    /// Slots up to the last one whose compass was found.
    uint8_t get_count() const { return _num_slots_used; }

    /// The primary slot: the first that COMPASS_USE allows.
    uint8_t get_first_usable() const { return _first_usable_slot; }

    /// A sample arrived within the last half second.
    bool healthy(uint8_t slot) const { return _get_state(slot).healthy; }
    bool healthy() const { return healthy(_first_usable_slot); }

    /// With all corrections applied.
    const Vector3f& get_field(uint8_t slot) const { return _get_state(slot).field; }
    const Vector3f& get_field() const { return get_field(_first_usable_slot); }

    /// With the offsets and the soft-iron matrix undone; false when that matrix is singular.
    bool get_uncorrected_field(uint8_t slot, Vector3f& field) const;

    /// When the field was last published.
    uint32_t last_update_usec(uint8_t slot) const { return _get_state(slot).last_update_usec; }
    uint32_t last_update_usec() const { return last_update_usec(_first_usable_slot); }

    /// When a sample last arrived or was published.
    uint32_t last_update_ms(uint8_t slot) const { return _get_state(slot).last_update_ms; }

    Vector3f get_offsets(uint8_t slot) const { return _get_state(slot).offsets; }
    Vector3f get_offsets() const { return get_offsets(_first_usable_slot); }

    /// What is added for each unit of throttle or each ampere, and what was added to the last sample.
    Vector3f get_motor_compensation(uint8_t slot) const { return _get_state(slot).motor_comp; }
    Vector3f get_motor_offsets(uint8_t slot) const;

    /// The calibration has matched the field's strength to the world model.
    bool have_scale_factor(uint8_t slot) const { return _get_state(slot).has_scale_factor(); }

    /// The parameters allow this slot to give the heading.
    bool use_for_yaw(uint8_t slot) const;

    /// The primary is allowed to, and healthy.
    bool use_for_yaw() const { return healthy() && use_for_yaw(_first_usable_slot); }

    /// How many slots are allowed to give the heading, filled or not; 0 without any compass.
    uint8_t get_num_enabled() const;

    /// Tilt-compensated true heading in radians, -pi to pi, for the attitude `body_to_earth`.
    float calculate_heading(const Matrix3f& body_to_earth, uint8_t slot) const;
    float calculate_heading(const Matrix3f& body_to_earth) const
    {
        return calculate_heading(body_to_earth, _first_usable_slot);
    }

    /// Every compass in use roughly agrees with the primary.
    bool consistent() const;

    /// Every compass in use is present and calibrated; if not, writes the reason. Reads the storage.
    bool configured(char* reason, uint8_t size);

    /// Radians, east positive.
    float get_declination() const { return _declination_rad; }
    bool auto_declination_enabled() const { return _auto_declination != 0; }

    LearnType get_learn_type() const { return _learn_type.as<LearnType>(); }
    void set_learn_type(LearnType type, bool save);
    int16_t get_offsets_max() const { return _offsets_max; }
    int8_t get_filter_range() const { return _filter_range_percent; }
    MotorCompensation get_motor_compensation_type() const { return _motor_comp_type.as<MotorCompensation>(); }

    /// The bit of LOG_BITMASK that asks for MAG records.
    void set_log_bit(uint32_t bit) { _log_mask_bit = bit; }

    /// 0 to 1, for the compensation by throttle.
    void set_throttle(float throttle) { _throttle.store(throttle, std::memory_order_relaxed); }

    /// Internal compasses follow it. The matrix is for Rotation::CUSTOM; it is copied, so call again when it changes.
    void set_board_orientation(Rotation orientation, const Matrix3f* custom_matrix = nullptr);

    /// Whether offsets from outside may be set: only while disarmed, lest the heading that a dive holds swing, and only
    /// within COMPASS_OFFS_MAX on each axis. Any thread.
    bool may_take_offsets(const Vector3f& offsets) const;

    /// In memory only.
    void set_offsets(uint8_t slot, const Vector3f& offsets);

    /// Saving the offsets also records which device the calibration belongs to. False, with nothing changed, when no
    /// compass is in the slot.
    bool set_and_save_offsets(uint8_t slot, const Vector3f& offsets);
    void save_offsets(uint8_t slot);
    void set_and_save_diagonals(uint8_t slot, const Vector3f& diagonals);
    void set_and_save_offdiagonals(uint8_t slot, const Vector3f& offdiagonals);
    void set_and_save_scale_factor(uint8_t slot, float scale_factor);
    void set_and_save_orientation(uint8_t slot, Rotation orientation);

    /// Declares the stored calibrations to belong to the compasses that are present.
    void force_save_calibration();

    /// MAV_CMD_DO_START_MAG_CAL, MAV_CMD_DO_ACCEPT_MAG_CAL or MAV_CMD_DO_CANCEL_MAG_CAL.
    MAV_RESULT handle_mag_cal_command(const mavlink_command_long_t& command);

    /// Sets the offsets from a known true heading and the world model. Mask 0 means every slot, and latitude and
    /// longitude both 0 the vehicle's own position.
    MAV_RESULT mag_cal_fixed_yaw(float yaw_deg, uint8_t mask, float latitude_deg, float longitude_deg);

    /// Watches the calibrations, saves and reboots if they were started so; 100 Hz.
    void cal_update();

    bool is_calibrating() const;

    /// A calibration has been started since start-up.
    bool compass_cal_requires_reboot() const { return _cal_requires_reboot; }

    /// One message for each running or finished calibration. False when the link had no room: call again later.
    bool send_mag_cal_progress(mavlink_channel_t link);
    bool send_mag_cal_report(mavlink_channel_t link);

    /// Any thread, at any time. An MSP compass must have sent a message before `init` to get a driver.
    void handle_msp(const MSP::msp_compass_data_message_t& message);
    void handle_external(const ExternalAHRS::mag_data_message_t& message);

    /// For a driver that has found its chip: true with its record's index. False, with a number from 3, when there is
    /// no slot for it.
    bool register_compass(int32_t dev_id, uint8_t& instance);

    /// The record of the compass in this slot, or the spare one.
    StateIndex _get_state_id(Priority priority) const;

private:
    friend class QX_Compass_Backend;
    friend class CompassLearn;

    static constexpr uint8_t MAX_EXTRA_COMPASSES = 5;
    /// COMPASS_DEV_ID's index in the group table; those of the next two records follow it.
    static constexpr uint32_t FIRST_DEV_ID_INDEX = 15;
    static constexpr uint8_t MAX_MSP_INSTANCES = 8;
    static constexpr StateIndex SPARE_RECORD{MAX_INSTANCES};

    /// COMPASS_EXTERNAL.
    enum class Placement : int8_t { INTERNAL = 0, EXTERNAL = 1, FORCED_EXTERNAL = 2 };

    /// COMPASS_AUTO_ROT. Higher values count as CORRECT.
    enum class OrientationCheck : int8_t { NONE = 0, REPORT = 1, CORRECT = 2 };

    /// The bits of COMPASS_OPTIONS.
    enum class Option : uint8_t { CALIBRATION_NEEDS_FIX = 0 };

    struct mag_state {
        struct Stored;

        Stored stored() const;

        /// Takes over another record's calibration, saving what differs.
        void copy_from(const Stored& other);

        bool is_external() const { return external != 0; }
        bool has_scale_factor() const;
        Ellipsoid iron() const;
        /// Of an external compass; a stored value that names no orientation turns nothing.
        Rotation rotation() const { return listed_rotation_or_none(orientation.get()); }

        QX_ParamInt8 external;
        QX_ParamInt8 orientation; ///< Of an external compass.
        QX_ParamVector3f offsets;
        QX_ParamVector3f diagonals;
        QX_ParamVector3f offdiagonals;
        QX_ParamFloat scale_factor;
        QX_ParamInt32 dev_id; ///< The device that the calibration belongs to.
        QX_ParamVector3f motor_comp;

        // Fixed before the driver's first sample.
        bool registered = false;
        Priority priority{};
        int32_t detected_id = 0;
        int32_t expected_id = 0; ///< `dev_id` as it was stored.
        Rotation sensor_rotation = Rotation::NONE;

        // Main thread only.
        bool healthy = false;
        Vector3f field{};
        uint32_t last_update_usec = 0;

        // Written on the sample thread.
        std::atomic<uint32_t> last_update_ms{0};
        std::array<std::atomic<float>, 3> motor_offsets{};
    };

    struct I2cCandidate;

    /// What a start command asks for.
    struct CalibrationRequest {
        bool retry = false;
        bool autosave = false;
        float delay_s = 0.0f;
        bool autoreboot = false;
    };

    const mag_state& _get_state(uint8_t slot) const { return _state[_get_state_id(Priority(slot))]; }

    /// Null where `_get_state` gives the spare record.
    mag_state* find_state(uint8_t slot);

    /// The records without the spare one.
    std::span<mag_state> records() { return std::span(_state.elements).first(MAX_INSTANCES); }
    std::span<const mag_state> records() const { return std::span(_state.elements).first(MAX_INSTANCES); }
    std::span<QX_Compass_Backend* const> backends() const;
    bool driver_enabled(DriverType type) const { return !_driver_mask.bit(type); }
    bool priority_changed(uint8_t slot) const { return _priority_ids[Priority(slot)] != _stored_priority_ids[slot]; }

    void build_external_custom_rotation();
    void update_declination();
    void update_motor_inputs();
    void update_health();
    void update_learning();
    void write_log() const;
    bool is_calibrated(uint8_t slot);
    int32_t stored_dev_id(uint8_t record_index) const;
    void _reset_compass_id();

    void forget_implausible_calibrations();
    void convert_primary_selector();
    void settle_priority_list();
    void _reorder_compass_params();
    void _detect_backends();
    void _probe_external_i2c_compasses();
    bool may_probe(DriverType type) const;
    void probe_i2c(const I2cCandidate& candidate, uint8_t bus, uint8_t address);
    bool i2c_address_taken(uint8_t bus, uint8_t address) const;
    void add_backend(QX_Compass_Backend* backend);
    bool has_priority(int32_t dev_id) const;
    std::optional<Priority> assign_priority(int32_t dev_id);
    mag_state* choose_record(int32_t dev_id);
    void list_extra_compass(int32_t dev_id, uint8_t& instance);

    CompassCalibrator* calibrator(uint8_t slot) const { return _calibrators[slot].load(std::memory_order_acquire); }
    bool disarmed_for_calibration() const;
    bool start_command(uint8_t mask, const CalibrationRequest& request);
    bool start_all_calibrations(const CalibrationRequest& request);
    bool _start_calibration_mask(uint8_t mask, const CalibrationRequest& request);
    bool _start_calibration(uint8_t slot, bool retry, float delay_s);
    void start_calibrator(uint8_t slot, bool retry, float delay_s);
    bool may_correct_orientation() const
    {
        return _orientation_check.as<OrientationCheck>() >= OrientationCheck::CORRECT;
    }
    bool start_calibration_thread();
    void _cancel_calibration(uint8_t slot);
    void _cancel_calibration_mask(uint8_t mask);
    bool _accept_calibration(uint8_t slot);
    bool _accept_calibration_mask(uint8_t mask);
    void inform_calibrator(CompassCalibrator& calibrator) const;
    uint8_t calibration_mask() const;
    bool send_progress(mavlink_channel_t link, uint8_t slot) const;
    bool send_report(mavlink_channel_t link, uint8_t slot) const;
    bool send_in_turn(mavlink_channel_t link, uint8_t& last_slot,
                      bool (Compass::*send)(mavlink_channel_t, uint8_t) const) const;
    /// The offsets that make `slot` read `expected_field`, when it is healthy and they are within their bound.
    std::optional<Vector3f> offsets_for_known_field(uint8_t slot, const Vector3f& expected_field);
    [[noreturn]] void _update_calibration_trampoline();

    CompassContext& _context;

    QX_ParamInt8 _enabled;
    QX_ParamInt8 _learn_type;
    QX_ParamFloat _declination_rad;
    QX_ParamInt8 _auto_declination;
    QX_ParamInt8 _motor_comp_type;
    QX_ParamInt8 _orientation_check;
    QX_ParamFloat _custom_roll_deg;
    QX_ParamFloat _custom_pitch_deg;
    QX_ParamFloat _custom_yaw_deg;
    QX_ParamInt16 _offsets_max;
    QX_ParamInt16 _options;
    QX_ParamFloat _calibration_tolerance;
    QX_ParamInt32 _driver_mask;
    QX_ParamInt8 _filter_range_percent;
    std::array<QX_ParamInt8, MAX_INSTANCES> _use;
    std::array<QX_ParamInt32, MAX_INSTANCES> _stored_priority_ids;
    std::array<QX_ParamInt32, MAX_EXTRA_COMPASSES> _extra_ids;
    Compass_PerMotor _per_motor_comp;

    RestrictIDTypeArray<mag_state, MAX_INSTANCES + 1, StateIndex> _state;
    RestrictIDTypeArray<int32_t, MAX_INSTANCES, Priority> _priority_ids; ///< In force since start-up.
    uint8_t _num_slots_used = 0;
    uint8_t _num_extra_compasses = 0;
    uint8_t _first_usable_slot = 0;
    uint32_t _log_mask_bit = NO_LOG_BIT;
    bool _declination_set = false;
    bool _external_custom_built = false;
    CompassLearn* _learner = nullptr;

    /// Other threads may walk the list while it grows: the count is raised after the entry is written.
    std::array<QX_Compass_Backend*, MAX_INSTANCES> _backend_list{};
    std::atomic<uint8_t> _num_backends{0};
    std::atomic<uint8_t> _msp_instances{0};
    std::atomic<bool> _init_done{false};

    // Written by the main thread and read by the sample threads.
    SharedMounting _board;
    SharedMounting _external_custom; ///< From COMPASS_CUS_*, for every external compass that asks for it.
    std::atomic<float> _throttle{0.0f};
    std::atomic<float> _battery_current_a{0.0f};
    std::array<std::atomic<CompassCalibrator*>, MAX_INSTANCES> _calibrators{};

    /// For each link, the slot whose message went last, so that a tight link still serves them all.
    std::array<uint8_t, MAVLINK_COMM_NUM_BUFFERS> _progress_next{};
    std::array<uint8_t, MAVLINK_COMM_NUM_BUFFERS> _report_next{};
    std::array<bool, MAX_INSTANCES> _cal_saved{};
    bool _cal_autosave = false;
    bool _cal_autoreboot = false;
    bool _cal_requires_reboot = false;
    bool _cal_has_run = false;
    bool _cal_thread_started = false;
};

namespace QX {

/// Null before the vehicle is constructed.
Compass* compass();

} // namespace QX
