#pragma once

#include "core/bytes/byte_reader.h"
#include "sensors/positioning/gnss/backend.h"
#include "sensors/positioning/gnss/framing/sbp_framer.h"

using SBP_detect_state = SBP_Framer;
using SBP2_detect_state = SBP_Framer;

/// What the two versions of SBP share: the framing, the raw log, and the layout of an epoch's messages. Neither needs
/// any configuration.
class QX_GPS_SBP_Base : public QX_GPS_Backend {
public:
    using QX_GPS_Backend::QX_GPS_Backend;

    bool read() final;
    GPS_FixStatus highest_supported_status() const final { return GPS_OK_FIX_3D_RTK_FIXED; }
    void inject_data(std::span<const uint8_t> data) final;

protected:
    /// Every navigation message has these; what the flags mean depends on the message and the version.
    struct Stamped {
        uint32_t time_week_ms = 0;
        uint8_t flags = 0;
    };
    struct Time : Stamped {
        uint16_t week = 0;
    };
    struct Dops : Stamped {
        uint16_t hdop = 0;
        uint16_t vdop = 0;
    };
    struct Measurement : Stamped {
        float horizontal_accuracy = 0; ///< m or m/s.
        float vertical_accuracy = 0;
        uint8_t satellites = 0;
    };
    struct Position : Measurement {
        double latitude_deg = 0;
        double longitude_deg = 0;
        double height_m = 0;
    };
    struct Velocity : Measurement {
        Vector3f ned_mps;
    };

    /// True when the byte ends a heartbeat of that major version.
    static bool detect_heartbeat(SBP_Framer& framer, uint8_t byte, uint8_t version);

    virtual void handle_message(uint16_t type, std::span<const uint8_t> payload) = 0;

    /// Decides, once all waiting bytes have been read, whether there is news for the front end.
    virtual bool evaluate() = 0;
    virtual void report_crc_error() {}
    virtual void report_dropped_injection() {}

    void handle_heartbeat(ByteReader in);
    void handle_time(ByteReader in);
    void handle_dops(ByteReader in);
    void handle_position(ByteReader in);
    void handle_velocity(ByteReader in);

    /// True when the stored messages describe one epoch that has not been published.
    bool have_new_epoch() const;

    /// Copies what both versions report into the state.
    void publish_epoch();

    Time _time;
    Dops _dops;
    Position _position;
    Velocity _velocity;
    std::optional<uint32_t> _last_heartbeat_ms;
    uint32_t _heartbeat_flags = 0;
    uint32_t _last_injection_ms = 0;
    uint32_t _crc_error_count = 0;

private:
    static void read_quality(ByteReader& in, Measurement& measurement);
    void take_time_of_week(ByteReader& in, Stamped& message);
    uint16_t position_week() const;
    void log_raw_message() const;

    SBP_Framer _framer;
    uint16_t _published_week = 0;
    uint32_t _published_time_week_ms = 0;
};

/// Version 1, which announces itself as major version 0. Only its RTK positions are published.
class QX_GPS_SBP final : public QX_GPS_SBP_Base {
public:
    QX_GPS_SBP(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port);

    static bool _detect(SBP_detect_state& state, uint8_t byte) { return detect_heartbeat(state, byte, 0); }

    const char* name() const override { return "SBP"; }
    bool supports_mavlink_gps_rtk_message() const override { return true; }

private:
    enum PositionFlags : uint8_t { RTK_FIXED = 1, RTK_FLOAT = 2 };

    void handle_message(uint16_t type, std::span<const uint8_t> payload) override;
    bool evaluate() override;
    void report_crc_error() override;
    void report_dropped_injection() override;
    void handle_rtk_position(ByteReader in);
    void handle_iar_state(ByteReader in);

    uint32_t _iar_hypotheses = 0;
    uint32_t _last_fix_ms = 0;
};

class QX_GPS_SBP2 final : public QX_GPS_SBP_Base {
public:
    using QX_GPS_SBP_Base::QX_GPS_SBP_Base;

    static bool _detect(SBP2_detect_state& state, uint8_t byte) { return detect_heartbeat(state, byte, VERSION); }

    const char* name() const override { return "SBP2"; }

private:
    static constexpr uint8_t VERSION = 2;

    void handle_message(uint16_t type, std::span<const uint8_t> payload) override;
    bool evaluate() override;
    void handle_external_event(ByteReader in);
    const char* heartbeat_complaint() const;
    void complain(const char* complaint);
    void publish_accuracies();

    const char* _last_complaint = nullptr; ///< Null while the receiver is sound.
    uint32_t _last_complaint_ms = 0;
};
