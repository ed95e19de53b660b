#pragma once

#include "core/filter/derivative_filter.h"
#include "core/param/param.h"
#include "platform/hal/semaphore.h"

#include <array>
#include <atomic>

class QX_Baro_Backend;
namespace MSP {
struct msp_baro_data_message_t;
}
namespace ExternalAHRS {
struct baro_data_message_t;
}

/// The pressure sensors: the barometer inside the hull, and the sensor in the water whose altitude is the vehicle's
/// depth, negative below the surface.
///
/// The readings may be asked for from any thread; an instance that does not exist reads 0 and is not healthy. The rest
/// is for the main thread unless it says otherwise.
class QX_Baro {
public:
    QX_HAS_PARAMS(QX_Baro);

    static constexpr uint8_t MAX_INSTANCES = 3;

    enum baro_type_t : uint8_t { BARO_TYPE_AIR = 0, BARO_TYPE_WATER = 1 };

    QX_Baro();
    ~QX_Baro();

    /// Null in a program that has no barometers.
    static QX_Baro* get_singleton() { return _singleton; }

    /// Finds the sensors. Stops in a configuration error if there is none.
    void init();

    /// Waits at least 1.6 s for the sensors to settle, and marks those that answer as calibrated. Only with `save` does
    /// their mean pressure become the stored reference.
    void calibrate(bool save);

    /// Takes the drivers' samples, computes the altitudes, chooses the primary and logs. 10 Hz.
    void update();
    void accumulate();

    /// Makes the present pressure of every healthy sensor its reference, without saving it. Any thread.
    void update_calibration();

    /// Whether the primary reads above the surface, so that `update_calibration` is due. BARO_ALT_OFFSET alone never
    /// makes it so, or the reference would follow the vehicle down.
    bool above_surface() const { return get_altitude() > 0 && get_altitude() - _active_offset_m > 0; }

    uint8_t num_instances() const { return _num_sensors; }
    uint8_t get_primary() const { return _primary; }
    baro_type_t get_type(uint8_t instance) const { return sensor(instance).type; }

    /// Delivering changing samples, with a finite altitude, and calibrated.
    bool healthy() const { return healthy(_primary); }
    bool healthy(uint8_t instance) const;
    /// False when there is no sensor.
    bool all_healthy() const;

    /// Pascals.
    float get_pressure() const { return get_pressure(_primary); }
    float get_pressure(uint8_t instance) const { return sensor(instance).pressure; }
    float get_ground_pressure(uint8_t instance) const { return sensor(instance).ground_pressure; }

    /// Degrees Celsius.
    float get_temperature() const { return get_temperature(_primary); }
    float get_temperature(uint8_t instance) const { return sensor(instance).temperature; }
    float get_ground_temperature() const;
    /// The best guess at the surroundings: the speed sensor's temperature, or else this sensor's, capped at 35.
    float get_external_temperature() const { return get_external_temperature(_primary); }
    float get_external_temperature(uint8_t instance) const;

    /// Metres above the reference.
    float get_altitude() const { return get_altitude(_primary); }
    float get_altitude(uint8_t instance) const { return sensor(instance).altitude; }
    /// Metres a second, upward, of the primary.
    float get_climb_rate() const { return _climb_rate_ms; }

    /// When the last sample came, in milliseconds.
    uint32_t get_last_update() const { return get_last_update(_primary); }
    uint32_t get_last_update(uint8_t instance) const { return sensor(instance).last_update_ms; }

    /// The height in metres of air between two pressures.
    float get_altitude_difference(float base_pressure_pa, float pressure_pa) const;

    /// True over equivalent airspeed, and the density of the air over that at sea level. Any thread.
    float get_EAS2TAS();
    float get_air_density_ratio();

    /// The pascals by which an air sensor reads high at this true airspeed; 0 unless its coefficients are enabled.
    float wind_pressure_error(uint8_t instance, float forward_ms, float right_ms);

    /// Sets and saves BARO_PRIMARY.
    void set_primary_baro(uint8_t instance) { _preferred_primary.set_and_save(static_cast<int8_t>(instance)); }

    /// Whether BARO_PRIMARY may name this instance from outside: while there is a depth sensor, only a depth sensor
    /// may, as the air inside the hull says nothing of depth. Any thread.
    bool may_be_primary(float instance) const;

    /// Whether a depth sensor reads well below the surface that it has seen since start-up, where a calibration would
    /// take the water above it for the surface. Any thread.
    bool depth_sensor_under_water() const;

    /// The bit of LOG_BITMASK that enables the BARO record. Nothing is logged until it is set.
    void set_log_bit(uint32_t bit) { _log_bit = bit; }
    void Write_Baro() const;

    /// BARO_EXT_BUS, on which the water-temperature sensor is found too.
    int8_t external_bus() const { return _external_bus; }

    /// Held during `update`, for a reader on another thread that needs several values of one sample.
    HAL_Semaphore& get_semaphore() { return _semaphore; }

    /// Any thread. An MSP sensor gets an instance only if it is heard before `init`, or BARO_PROBE_EXT asks for one.
    void handle_msp(const MSP::msp_baro_data_message_t& message);
    void handle_external(const ExternalAHRS::baro_data_message_t& message);

    /// For the drivers, during `init`.
    uint8_t register_sensor();
    void set_type(uint8_t instance, baro_type_t type);

private:
    friend class QX_Baro_Backend;

    static constexpr uint32_t NEVER_LOG = UINT32_MAX;

    /// How the pressure at an air sensor changes with the vehicle's motion through the air.
    struct WindCoefficients {
        QX_HAS_PARAMS(WindCoefficients);

        WindCoefficients() { QX_Param::setup_object_defaults(this, var_info); }

        QX_ParamInt8 enable;
        QX_ParamFloat forward;
        QX_ParamFloat backward;
        QX_ParamFloat right;
        QX_ParamFloat left;
    };

    /// Written by the main thread; what is atomic is read by others.
    struct Sensor {
        std::atomic<uint32_t> last_update_ms{0};
        uint32_t last_change_ms = 0;
        std::atomic<float> pressure{0};
        std::atomic<float> temperature{0};
        std::atomic<float> altitude{0};
        QX_ParamFloat ground_pressure;
        std::atomic<baro_type_t> type{BARO_TYPE_AIR};
        std::atomic<bool> healthy{false};
        std::atomic<bool> alt_ok{false};
        std::atomic<bool> calibrated{false};
        /// A water sensor has read its reference pressure, or less, since start-up: so the reference is the surface's.
        std::atomic<bool> surface_seen{false};
        QX_ParamInt32 bus_id;
        WindCoefficients wind_coeff;
    };

    struct Candidate;

    const Sensor& sensor(uint8_t instance) const { return instance < MAX_INSTANCES ? _sensors[instance] : _no_sensor; }

    bool is_full() const { return _num_drivers == MAX_INSTANCES || _num_sensors == MAX_INSTANCES; }
    bool has_driver_at(uint8_t bus, uint8_t address) const;
    void add_driver(QX_Baro_Backend* driver);
    void probe(const Candidate& candidate, uint8_t bus);
    void probe_optional_sensors();
    void add_msp_sensors();

    void approach_altitude_offset();
    void report_stored_altitude_offset() const;
    void update_altitude(uint8_t instance);
    float depth_below_reference_m(uint8_t instance) const;
    /// A water sensor that reads well below its reference: its reference is not to move to where it is.
    bool under_water(uint8_t instance) const;
    float wind_pressure_correction(uint8_t instance);
    uint8_t choose_primary() const;

    void update_until_healthy();
    void average_ground_pressures(bool save);

    static QX_Baro* _singleton;

    // A driver is stored before it is counted, so other threads may call those counted while `init` adds more.
    std::array<QX_Baro_Backend*, MAX_INSTANCES> _drivers{};
    std::atomic<uint8_t> _num_drivers{0};
    std::atomic<uint8_t> _num_sensors{0};
    std::atomic<uint8_t> _primary{0};
    std::atomic<bool> _init_done{false};
    std::atomic<uint8_t> _msp_instance_mask{0};
    uint32_t _log_bit = NEVER_LOG;

    std::array<Sensor, MAX_INSTANCES> _sensors;
    Sensor _no_sensor;

    QX_ParamFloat _altitude_offset_m;
    QX_ParamInt8 _preferred_primary;
    QX_ParamInt8 _external_bus;
    QX_ParamFloat _specific_gravity;
    QX_ParamFloat _user_ground_temperature;
    QX_ParamInt8 _outlier_range_percent;
    QX_ParamInt32 _probe_external;

    std::atomic<float> _active_offset_m{0};
    bool _stored_offset_judged = false; ///< under the semaphore
    std::atomic<float> _guessed_ground_temperature{0};
    std::atomic<float> _climb_rate_ms{0};
    DerivativeFilter _climb_rate_filter;

    HAL_Semaphore _semaphore;
    float _eas2tas = 0; ///< under _semaphore, like the next two; 0 until it is computed
    float _eas2tas_altitude_m = 0;
    uint32_t _last_announcement_ms = 0;
};

namespace QX {

inline QX_Baro& baro()
{
    return *QX_Baro::get_singleton();
}

} // namespace QX
