#pragma once

#include "sensors/positioning/gnss/backend.h"

struct mavlink_gps_input_t;
struct mavlink_hil_gps_t;

/// A receiver whose fixes reach us in messages that another library receives, and so has no port.
class QX_GPS_MessageFed : public QX_GPS_Backend {
public:
    QX_GPS_MessageFed(QX_GPS& gps, QX_GPS::GPS_State& state) : QX_GPS_Backend(gps, state, nullptr) {}

    bool read() override { return std::exchange(_new_data, false); }

protected:
    static constexpr float SENSOR_MESSAGE_LAG_S = 0.11f;

    bool _new_data = false;
};

/// GPS_INPUT and HIL_GPS, from any sender. This is how underwater positioning systems report.
class QX_GPS_MAV final : public QX_GPS_MessageFed {
public:
    using QX_GPS_MessageFed::QX_GPS_MessageFed;

    const char* name() const override { return "MAV"; }
    void handle_msg(const mavlink_message_t& message) override;

private:
    void take(const mavlink_gps_input_t& input);
    void take(const mavlink_hil_gps_t& input);
    void estimate_arrival(const mavlink_gps_input_t& input);

    uint32_t _first_week = 0; ///< Of the first 3D fix; 0 before it.
    JitterCorrection _arrival_jitter{2000, 100};
};

/// The MSP2 GNSS sensor message.
class QX_GPS_MSP final : public QX_GPS_MessageFed {
public:
    using QX_GPS_MessageFed::QX_GPS_MessageFed;

    const char* name() const override { return "MSP"; }
    void handle_msp(const MSP::msp_gps_data_message_t& message) override;
    bool get_lag(float& lag_sec) const override;
};

/// The receiver inside an external navigation unit.
class QX_GPS_ExternalAHRS final : public QX_GPS_MessageFed {
public:
    using QX_GPS_MessageFed::QX_GPS_MessageFed;

    const char* name() const override { return "ExternalAHRS"; }
    void handle_external(const ExternalAHRS::gps_data_message_t& record) override;
    bool get_lag(float& lag_sec) const override;
};
