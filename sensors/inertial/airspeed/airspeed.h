#pragma once

#include <array>
#include <atomic>
#include <optional>

#include "core/param/param.h"
#include "platform/hal/own_ptr.h"

class QX_Airspeed_Backend;

namespace MSP {
struct msp_airspeed_data_message_t;
}

/// The speed of the medium past the hull, from up to two sensors: a through-hull speed log, or a pitot tube.
///
/// The queries may be called from any thread, and give false or 0 for an index beyond the two sensors.
class QX_Airspeed {
public:
    QX_HAS_PARAMS(QX_Airspeed);

    static constexpr uint8_t MAX_SENSORS = 2;

    /// ARSPD_TYPE.
    enum class Type : int8_t {
        NONE = 0,
        MS4525 = 1,
        ANALOG = 2,
        MS5525 = 3,
        MS5525_AT_0X76 = 4,
        MS5525_AT_0X77 = 5,
        SDP3X = 6,
        DLVR_5IN = 7,
        DLVR_10IN = 9,
        DLVR_20IN = 10,
        DLVR_30IN = 11,
        DLVR_60IN = 12,
        NMEA = 13,
        MSP = 14,
        ASP5033 = 15,
    };

    /// ARSPD_TUBE_ORDER: which sign of pressure means forward motion.
    enum class TubeOrder : int8_t { POSITIVE = 0, NEGATIVE = 1, EITHER = 2 };

    /// One sensor's settings.
    struct Settings {
        QX_ParamInt8 type;
        QX_ParamInt8 use;
        QX_ParamFloat offset_pa;
        QX_ParamFloat ratio; ///< Speed squared over pressure.
        QX_ParamInt8 pin;
        QX_ParamInt8 autocal;
        QX_ParamInt8 tube_order;
        QX_ParamInt8 skip_cal;
        QX_ParamFloat psi_range;
        QX_ParamInt8 bus;
    };

    QX_Airspeed();
    ~QX_Airspeed();

    static QX_Airspeed* get_singleton() { return _singleton; }

    /// Finds and starts the sensors.
    void init();

    /// Reads the sensors, chooses the primary and checks each against the ground speed. Main thread, 10 Hz.
    void update(bool log);

    /// Starts measuring the zero offsets, which takes the next two seconds of updates. Main thread.
    void calibrate(bool in_startup);

    /// Takes a pressure that arrived over MSP. Any thread.
    void handle_msp(const MSP::msp_airspeed_data_message_t& message);

    /// The pilot's switch that keeps every sensor from the estimators.
    void force_disable_use(bool disable) { _use_disabled = disable; }

    /// One more than the highest sensor that started.
    uint8_t get_num_sensors() const { return _num_sensors; }
    uint8_t get_primary() const { return _primary; }

    /// True when the sensor's type is not 0.
    bool enabled(uint8_t i) const;
    /// True when the sensor delivers, and has a zero offset or needs none.
    bool healthy(uint8_t i) const;
    /// True when the estimators may use the sensor.
    bool use(uint8_t i) const;
    /// True when the estimators may use the sensor, and it is healthy.
    bool usable(uint8_t i) const { return use(i) && healthy(i); }
    /// Filtered, m/s.
    float get_airspeed(uint8_t i) const;
    /// Unfiltered, m/s.
    float get_raw_airspeed(uint8_t i) const;
    /// Pa, less the offset, and positive for forward motion.
    float get_differential_pressure(uint8_t i) const;
    /// Degrees Celsius.
    bool get_temperature(uint8_t i, float& temperature) const;
    uint32_t last_update_ms(uint8_t i) const;

    /// The same for the primary sensor.
    bool enabled() const { return enabled(_primary); }
    bool healthy() const { return healthy(_primary); }
    bool use() const { return use(_primary); }
    bool usable() const { return usable(_primary); }
    float get_airspeed() const { return get_airspeed(_primary); }
    float get_raw_airspeed() const { return get_raw_airspeed(_primary); }
    float get_differential_pressure() const { return get_differential_pressure(_primary); }
    bool get_temperature(float& temperature) const { return get_temperature(_primary, temperature); }

private:
    struct Calibration {
        uint32_t start_ms = 0;
        float sum_pa = 0;
        uint16_t samples = 0;
        uint16_t reads = 0;
        bool running = false;
    };

    /// How well the sensor has lately agreed with the ground speed.
    struct Agreement {
        uint32_t last_check_ms = 0;
        uint32_t last_warning_ms = 0;
        float health_probability = 1;
        int8_t suspended_use = 0; ///< Positive while ARSPD_USE is taken away: the value to give back.
    };

    /// The main thread writes it; other threads read the atomic members.
    struct Sensor {
        Settings settings;
        QX_HAL::OwnPtr<QX_Airspeed_Backend> backend; ///< Other threads look only below `_num_sensors`.
        std::atomic<float> raw_speed_ms{0};
        std::atomic<float> speed_ms{0};
        std::atomic<float> last_pressure_pa{0};
        std::atomic<uint32_t> last_update_ms{0};
        std::atomic<bool> needs_no_offset{false};
        std::atomic<bool> healthy{false};
        float filtered_pressure_pa = 0;
        float corrected_pressure_pa = 0;
        Calibration calibration;
        Agreement agreement;
    };

    void convert_old_parameters();
    QX_Airspeed_Backend* backend(uint8_t i) const;
    void read(uint8_t i);
    void read_pressure(uint8_t i);
    void update_calibration(uint8_t i, std::optional<float> raw_pressure_pa);
    void select_primary();
    void check_for_failure(uint8_t i);
    void judge(uint8_t i, float difference_ms);
    void warn_of_difference(uint8_t i, float difference_ms);
    void restore_use(uint8_t i);
    void write_log(uint8_t i) const;

    static inline QX_Airspeed* _singleton = nullptr;

    std::array<Sensor, MAX_SENSORS> _sensors;
    QX_ParamInt8 _preferred_primary;
    QX_ParamInt32 _options;
    QX_ParamFloat _wind_max_ms;
    QX_ParamFloat _wind_warn_ms;
    std::atomic<uint8_t> _num_sensors{0};
    std::atomic<uint8_t> _primary{0};
    std::atomic<bool> _use_disabled{false};
};

namespace QX {

/// Null in a program that has no airspeed front end.
inline QX_Airspeed* airspeed()
{
    return QX_Airspeed::get_singleton();
}

} // namespace QX
