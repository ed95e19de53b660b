#pragma once

#include "core/bytes/byte_reader.h"
#include "sensors/positioning/gnss/backend.h"
#include "sensors/positioning/gnss/drivers/ubx.h"
#include "sensors/positioning/gnss/framing/rtcm3_parser.h"

using UBLOX_detect_state = FletcherFramer<ProbeFormat<ubx::Format>>;

/// u-blox receivers, alone or as one of a moving-baseline pair.
///
/// The configuration is kept right by polling: each tick asks for one setting, and each answer either confirms it or
/// draws a correction. The cycle goes on for as long as the driver lives, so a receiver that restarts is set up again.
class QX_GPS_UBLOX final : public QX_GPS_Backend {
public:
    QX_GPS_UBLOX(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port, QX_GPS::GPS_Role role);

    static bool _detect(UBLOX_detect_state& state, uint8_t byte) { return state.feed(byte); }

    bool read() override;
    const char* name() const override { return "u-blox"; }
    GPS_FixStatus highest_supported_status() const override { return GPS_OK_FIX_3D_RTK_FIXED; }
    bool is_configured() const override { return settings().auto_config == 0 || _unconfigured == 0; }
    void broadcast_configuration_failure_reason() const override;
    bool get_lag(float& lag_sec) const override;
    bool is_healthy() const override;
    bool get_RTCMV3(const uint8_t*& bytes, uint16_t& length) const override;
    void clear_RTCMV3() override;
    void Write_QX_Logger_Log_Startup_messages() const override;

private:
    /// What may still need checking or correcting. The bits are logged and shown to the operator.
    enum Item : uint32_t {
        NAVIGATION_RATE = 1 << 0,
        POSLLH_RATE = 1 << 1,
        STATUS_RATE = 1 << 2,
        SOLUTION_RATE = 1 << 3,
        VELNED_RATE = 1 << 4,
        DOP_RATE = 1 << 5,
        MON_HW_RATE = 1 << 6,
        MON_HW2_RATE = 1 << 7,
        RAW_RATE = 1 << 8,
        VERSION = 1 << 9,
        NAVIGATION_SETTINGS = 1 << 10,
        GNSS_SETTINGS = 1 << 11,
        SBAS_SETTINGS = 1 << 12,
        PVT_RATE = 1 << 13,
        TIME_PULSE = 1 << 14,
        TIMEGPS_RATE = 1 << 15,
        TIME_MODE = 1 << 16,
        MOVING_BASELINE = 1 << 17,
    };

    /// Not every receiver knows the items from PVT_RATE on, so they count only once one has been found wrong.
    static constexpr uint32_t COMMON_ITEMS = PVT_RATE - 1;

    /// The older series report their own number; the two newest are told from their version texts.
    enum class Generation : uint8_t {
        SERIES_5 = 1,
        SERIES_6 = 2,
        SERIES_7 = 3,
        M8 = 4,
        F9 = 128,
        M9 = 129,
        UNKNOWN = 255,
    };

    /// The receiver has this many ports, each with its own message rates.
    static constexpr uint8_t PORT_COUNT = 6;

    bool _send_message(ubx::Message message, std::span<const uint8_t> payload = {});
    bool _parse_gps();
    bool has_direct_link() const { return settings().has(GPS_Settings::DriverOption::UBLOX_DIRECT_LINK); }

    // Requests and their answers: ublox_config.cpp.
    void tick_configuration();
    void save_if_due();
    void _request_next_config();
    bool run_config_step();
    bool _request_message_rate(ubx::Message message);
    bool request_moving_baseline();
    bool request_values(std::span<const ubx::Setting> list);
    bool _configure_config_set(std::span<const ubx::Setting> list, Item item);
    void _configure_message_rate(ubx::Message message, uint8_t rate);
    void _configure_rate();
    void _configure_valset(uint32_t key, uint64_t value);
    void _save_cfg();
    void _verify_rate(ubx::Message message, uint8_t rate);
    void verify_value(uint32_t key, uint64_t value);
    void confirm(Item item) { _unconfigured &= ~item; }
    void note_correction(Item item);
    void correct_if_changed(Item item, ubx::Message message, std::span<const uint8_t> wanted);
    void handle_ack(ByteReader in);
    void handle_cfg_prt(ByteReader in);
    void handle_cfg_msg(ByteReader in);
    void handle_cfg_rate(ByteReader in);
    void handle_cfg_sbas(ByteReader in);
    void handle_cfg_nav5(ByteReader in);
    void handle_cfg_gnss(ByteReader in);
    void handle_cfg_valget(ByteReader in);
    void handle_mon_ver(ByteReader in);
    void handle_nav_svinfo(ByteReader in);

    // Fixes and measurements: ublox_messages.cpp.
    uint32_t take_itow(ByteReader& in);
    void take_position(ByteReader& in, uint32_t itow_ms);
    void take_legacy_status(ByteReader& in);
    bool is_fix_complete();
    void handle_nav_posllh(ByteReader in);
    void handle_nav_status(ByteReader in);
    void handle_nav_dop(ByteReader in);
    void handle_nav_sol(ByteReader in);
    void handle_nav_pvt(ByteReader in);
    void report_dead_reckoning(uint8_t flags);
    void handle_nav_velned(ByteReader in);
    void handle_nav_timegps(ByteReader in);
    void handle_nav_relposned(ByteReader in);
    void log_mon_hw(ByteReader in);
    void log_mon_hw2(ByteReader in);
    void log_rxm_raw(ByteReader in);
    void log_rxm_rawx(ByteReader in);

    const QX_GPS::GPS_Role _role = QX_GPS::GPS_ROLE_NORMAL;
    FletcherFramer<ubx::Format> _framer;
    std::optional<RTCM3_Parser> _rtcm_parser; ///< For a base whose corrections pass through us.
    uint8_t _unknown_count = 0;

    Generation _generation = Generation::UNKNOWN;
    uint8_t _receiver_port = UINT8_MAX; ///< The receiver's number for the port that we are on.
    bool _have_version = false;
    std::array<char, 31> _software_version{};
    std::array<char, 11> _hardware_version{};

    uint32_t _unconfigured = COMMON_ITEMS;
    uint8_t _config_step = 0;
    uint32_t _last_tick_ms = 0;
    uint16_t _tick_delay_ms = 0;
    std::span<const ubx::Setting> _active_list;
    uint32_t _active_list_correct = 0; ///< A bit for each of the list's settings.
    Item _active_list_item = MOVING_BASELINE;

    bool _needs_save = false;
    bool _is_saved = false;
    uint8_t _save_attempts = 0;
    uint32_t _last_save_ms = 0;

    EpochMatcher _epoch;
    GPS_FixStatus _next_fix = NO_FIX; ///< Becomes the status with the next position.
    bool _have_pvt = false;           ///< NAV-PVT replaces four older messages.
    bool _have_dop = false;
    uint32_t _pvt_itow_ms = 0;
    uint32_t _relposned_itow_ms = 0;
    uint32_t _last_yaw_ms = 0;
    std::optional<uint8_t> _dead_reckoning_flags; ///< Of the last NAV-PVT, while it says that it dead-reckons.
    uint32_t _last_dead_reckoning_text_ms = 0;
};
