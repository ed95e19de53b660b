#pragma once

#include "mavlink/enums/mav_distance_sensor.h"
#include "sensors/positioning/rangefinder/rangefinder.h"

/// One distance sensor. The queries may be called from any thread.
class QX_RangeFinder_Backend {
public:
    using State = RangeFinder::RangeFinder_State;
    using Status = RangeFinder::Status;

    QX_RangeFinder_Backend(State& state, const QX_RangeFinder_Params& params) : _state(state), _params(params) {}
    virtual ~QX_RangeFinder_Backend() = default;

    /// Brings the state up to date. Main thread, 20 Hz.
    virtual void update() = 0;

    /// Opens the `serial_instance`-th rangefinder port, if the sensor is on one.
    virtual void init_serial([[maybe_unused]] uint8_t serial_instance) {}

    virtual void handle_msg(const mavlink_message_t&) {}
    virtual void handle_msp(const MSP::msp_rangefinder_data_message_t&) {}

    /// The range in which a reading is good, both ends included.
    virtual int16_t max_distance_cm() const { return _params.max_distance_cm; }
    virtual int16_t min_distance_cm() const { return _params.min_distance_cm; }

    /// The water's temperature, from the sensors that measure it. Main thread.
    virtual bool get_temp([[maybe_unused]] float& temperature_degc) const { return false; }

    Status status() const { return switched_off() ? Status::NotConnected : _state.status.load(); }

    /// True while there is a reading, in range or not.
    bool has_data() const { return _state.status > Status::NoData; }

    MAV_DISTANCE_SENSOR get_mav_distance_sensor_type() const;

    uint16_t distance_cm() const { return _state.distance_cm; }
    uint16_t voltage_mv() const { return _state.voltage_mv; }
    uint8_t range_valid_count() const { return _state.range_valid_count; }
    uint32_t last_reading_ms() const { return _state.last_reading_ms; }

    RangeFinder::Type type() const { return _params.type.as<RangeFinder::Type>(); }
    Rotation orientation() const { return _params.orientation.as<Rotation>(); }
    Vector3f get_pos_offset() const { return _params.pos_offset_m; }
    int16_t ground_clearance_cm() const { return _params.ground_clearance_cm; }

    /// True once the operator has set the TYPE to 0.
    bool switched_off() const { return type() == RangeFinder::Type::NONE; }

protected:
    virtual MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const = 0;

    /// Truncates a computed distance and holds it to 0..32767, beyond which `update_status` would read it as negative.
    template <typename Number>
    static uint16_t limited_cm(Number distance_cm)
    {
        return distance_cm > 0 ? static_cast<uint16_t>(saturate_cast<int16_t>(distance_cm)) : 0;
    }

    /// What to report when the sensor sees nothing: a metre beyond MAX_CM, and at least `least_cm`.
    uint16_t out_of_range_cm(uint16_t least_cm = 0) const;

    /// Publishes a new distance with its time and status. `nothing_seen` marks what a sensor reports when it sees
    /// nothing, `out_of_range_cm`, which is out of range high whatever the limits.
    void report(uint16_t distance_cm, bool nothing_seen = false);

    /// Judges the state's distance against the limits, unless the sensor saw nothing.
    void update_status(bool nothing_seen = false);

    /// Also counts the consecutive good readings.
    void set_status(Status status);

    /// Reports no data when the last reading is older than `timeout_ms`.
    void lapse_after(uint32_t timeout_ms);

    State& _state;
    const QX_RangeFinder_Params& _params;

    /// Guards what a driver hands from another thread to `update`.
    HAL_Semaphore _semaphore;
};
