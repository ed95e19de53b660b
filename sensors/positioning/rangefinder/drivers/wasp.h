#pragma once

#include "sensors/positioning/rangefinder/framing.h"
#include "sensors/positioning/rangefinder/serial_backend.h"

/// The Wasp laser. It is configured by text commands, each repeated until the sensor echoes it, and then sends lines
/// of metres. It judges its own range, so MIN_CM and MAX_CM do not apply.
class QX_RangeFinder_Wasp : public QX_RangeFinder_Backend_Serial {
public:
    QX_HAS_PARAMS(QX_RangeFinder_Wasp);

    QX_RangeFinder_Wasp(State& state, const QX_RangeFinder_Params& params);

    void update() override;

private:
    static constexpr uint32_t LOW_BAUD = 115200;
    static constexpr uint32_t HIGH_BAUD = 921600;

    /// In the order in which they are taken.
    enum class Step : uint8_t {
        BAUD,
        BYTE_ORDER_AT_NEW_BAUD,
        FORMAT,
        FREQUENCY,
        GO,
        AUTO_THRESHOLD,
        THRESHOLD,
        MOVING_AVERAGE,
        MEDIAN_FILTER,
        AVERAGING,
        AUTO_VOLTAGE,
        CONFIGURED,
    };

    uint32_t initial_baudrate(uint8_t) const override { return LOW_BAUD; }
    bool get_reading(uint16_t& distance_cm) override;
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_LASER; }

    void handle_line(const char* line, Mean& distances_m);
    void handle_reply(const char* reply);
    void send_command();
    bool high_baud() const { return _baud > 0; }

    QX_ParamInt16 _moving_average;
    QX_ParamInt16 _median_filter;
    QX_ParamInt16 _frequency_hz;
    QX_ParamInt16 _averaging;
    QX_ParamInt16 _threshold; ///< negative for automatic
    QX_ParamInt8 _baud;

    LineBuffer _line;
    Step _step = Step::FORMAT;
};
