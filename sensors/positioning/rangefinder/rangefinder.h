#pragma once

#include "core/math/vector3.h"
#include "platform/hal/own_ptr.h"
#include "platform/hal/semaphore.h"
#include "sensors/positioning/rangefinder/params.h"

#include <array>
#include <atomic>

class QX_RangeFinder_Backend;
struct mavlink_message_t;

namespace MSP {
struct msp_rangefinder_data_message_t;
}

/// The front end of all distance sensors, the echo sounder first among them.
///
/// Drivers are chosen once, by `init`, and polled on the main thread. The queries may be called from any thread. To ask
/// a single sensor, include sensors/positioning/rangefinder/backend.h.
class RangeFinder {
public:
    QX_HAS_PARAMS(RangeFinder);

    static constexpr uint8_t MAX_INSTANCES = 10;

    /// The values of RNGFNDn_TYPE.
    enum class Type : int8_t {
        NONE = 0,
        ANALOG = 1,
        MAXSONAR_I2C = 2,
        LIDAR_LITE = 3, ///< asks the sensor for its hardware version
        LIGHTWARE_I2C = 7,
        LIGHTWARE_SERIAL = 8,
        MAVLINK = 10,
        ULANDING = 11,
        LEDDAR_ONE = 12,
        MAXSONAR_SERIAL = 13,
        TERARANGER_I2C = 14,
        LIDAR_LITE_V2 = 15,
        VL53LX_LONG = 16,
        NMEA = 17,
        WASP = 18,
        BENEWAKE_TF02 = 19,
        BENEWAKE_TFMINI = 20,
        LIDAR_LITE_V3HP = 21,
        PWM = 22,
        SONREL = 23,
        BENEWAKE_TFMINI_PLUS = 25,
        LANBAO = 26,
        BENEWAKE_TF03 = 27,
        VL53LX_SHORT = 28,
        LEDDAR_VU8 = 29,
        HC_SR04 = 30,
        GYUS42V2 = 31,
        MSP = 32,
    };

    /// Logged, and seen by scripts.
    enum class Status : uint8_t { NotConnected = 0, NoData = 1, OutOfRangeLow = 2, OutOfRangeHigh = 3, Good = 4 };

    /// What one sensor last said. Written on the main thread; atomic because scripts and telemetry read it.
    struct RangeFinder_State {
        std::atomic<uint16_t> distance_cm{0};
        std::atomic<uint16_t> voltage_mv{0}; ///< analogue sensors only
        std::atomic<Status> status{Status::NotConnected};
        std::atomic<uint8_t> range_valid_count{0}; ///< consecutive good readings, up to 10
        std::atomic<uint32_t> last_reading_ms{0};
        const QX_Param::GroupInfo* var_info = nullptr; ///< the driver's own parameters, if it has any
    };

    RangeFinder();
    ~RangeFinder();

    /// Finds the configured sensors, which can take seconds; those without an orientation of their own get
    /// `default_orientation`. Only the first call does anything.
    void init(Rotation default_orientation);

    /// Polls every driver. 20 Hz.
    void update();

    /// Takes a DISTANCE_SENSOR message. Main thread.
    void handle_msg(const mavlink_message_t& message);

    /// Takes an MSP rangefinder message. Any thread.
    void handle_msp(const MSP::msp_rangefinder_data_message_t& message);

    /// False, with the reason, when a configured sensor has no driver.
    bool prearm_healthy(char* reason, size_t size) const;

    /// Selects the LOG_BITMASK bit under which RFND is written. Without one, nothing is logged.
    void set_log_bit(uint32_t mask) { _log_bit = mask; }

    /// One more than the highest instance that has a driver.
    uint8_t num_sensors() const { return _num_instances; }

    /// Null when the instance has no driver or has been switched off.
    QX_RangeFinder_Backend* get_backend(uint8_t instance) const;

    /// The first sensor facing that way that has a good reading, else the first facing that way, else null.
    QX_RangeFinder_Backend* find_instance(Rotation orientation) const;

    /// These answer for `find_instance(orientation)`; without one they give zero, false or NotConnected.
    bool has_orientation(Rotation orientation) const { return find_instance(orientation) != nullptr; }
    Status status_orient(Rotation orientation) const;
    bool has_data_orient(Rotation orientation) const;
    uint16_t distance_cm_orient(Rotation orientation) const;
    int16_t max_distance_cm_orient(Rotation orientation) const;
    int16_t min_distance_cm_orient(Rotation orientation) const;
    int16_t ground_clearance_cm_orient(Rotation orientation) const;
    uint8_t range_valid_count_orient(Rotation orientation) const;
    Vector3f get_pos_offset_orient(Rotation orientation) const;

    static RangeFinder* get_singleton() { return _singleton; }

private:
    static constexpr uint32_t NO_LOG_BIT = UINT32_MAX;

    void convert_params();
    void detect_instance(uint8_t instance, uint8_t& serial_instance);
    void add_backend(uint8_t instance, QX_HAL::OwnPtr<QX_RangeFinder_Backend> driver);
    void Log_RFND() const;

    static RangeFinder* _singleton;
    static const QX_Param::GroupInfo* backend_var_info[MAX_INSTANCES];

    std::array<QX_RangeFinder_Params, MAX_INSTANCES> _params;
    std::array<RangeFinder_State, MAX_INSTANCES> _state;
    /// Owned. Atomic because the I/O thread walks the parameter tree, and so reads them, while detection runs.
    std::array<std::atomic<QX_RangeFinder_Backend*>, MAX_INSTANCES> _drivers{};
    std::atomic<uint8_t> _num_instances{0};
    bool _init_done = false;
    HAL_Semaphore _detect_semaphore;
    float _estimated_terrain_height_m = 0; ///< for the PWM driver's power saving; nothing estimates it under water
    uint32_t _log_bit = NO_LOG_BIT;
};

namespace QX {
/// Null when the vehicle has none.
RangeFinder* rangefinder();
} // namespace QX
