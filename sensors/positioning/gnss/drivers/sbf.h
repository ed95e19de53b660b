#pragma once

#include "core/bytes/byte_reader.h"
#include "sensors/positioning/gnss/backend.h"
#include "sensors/positioning/gnss/framing/sbf_framer.h"

/// Septentrio receivers: SBF blocks in, text commands out. With GPS_RAW_DATA the receiver logs to its own disk, which
/// arming then requires to be mounted and in use.
class QX_GPS_SBF final : public QX_GPS_Backend {
public:
    QX_GPS_SBF(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port);

    bool read() override;
    const char* name() const override { return "SBF"; }
    GPS_FixStatus highest_supported_status() const override { return GPS_OK_FIX_3D_RTK_FIXED; }
    bool supports_mavlink_gps_rtk_message() const override { return true; }
    bool get_lag(float& lag_sec) const override;
    bool is_configured() const override;
    void broadcast_configuration_failure_reason() const override;
    bool is_healthy() const override;
    bool get_error_codes(uint32_t& codes) const override;
    bool logging_healthy() const override;
    bool prepare_for_arming() override;

private:
    /// The numbers are shown to the operator.
    enum class Step : uint8_t { BAUD_RATE = 0, OUTPUT_STREAM = 1, GENERAL = 2, SBAS = 3, CONFIGURED = 4 };

    bool parse(uint8_t byte);
    void configure();
    void build_command();
    void handle_reply(std::string_view reply);
    void advance_script();
    std::span<const char* const> fixed_commands() const;
    void unmount_disk_after_dive();

    bool handle_block();
    void handle_dop(ByteReader in);
    void handle_pvt(ByteReader in);
    void take_pvt_velocity(ByteReader in);
    void handle_status(ByteReader in);
    void handle_base_vector(ByteReader in);
    void handle_velocity_covariance(ByteReader in);
    void clear_baseline();

    SBF_Framer _framer;

    Step _step = Step::BAUD_RATE;
    uint8_t _commands_done = 0;       ///< Within the step.
    std::array<char, 128> _command{}; ///< Awaiting its echo; empty for none.
    bool _prompt_seen = false;
    uint32_t _last_command_ms = 0;

    uint32_t _rx_state = 0;
    uint32_t _rx_error = 0;
    bool _has_been_armed = false;
    uint32_t _last_unmount_ms = 0;
};
