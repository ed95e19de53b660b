#pragma once

#include "accessories/telemetry/rc_telemetry.h"

#include <span>

class ByteWriter;

/// Builds the telemetry frames of a CRSF receiver link. The receiver's decoder (QX_RCProtocol_CRSF) drives it: it
/// passes on what the receiver has said, runs the scheduler at each slot and sends the frame that it then takes. All of
/// that happens on the decoder's thread. This vehicle has no such decoder, so here the frames are never asked for.
class QX_CRSF_Telem final : public QX_RCTelemetry {
public:
    enum class FrameType : uint8_t {
        GNSS = 0x02,
        BATTERY = 0x08,
        HEARTBEAT = 0x0B,
        ATTITUDE = 0x1E,
        FLIGHT_MODE = 0x21,
        PING = 0x28,
        DEVICE_INFO = 0x29,
        PARAMETER_ENTRY = 0x2B,
        PARAMETER_READ = 0x2C,
        COMMAND = 0x32,
        CUSTOM_LEGACY = 0x7F,
        CUSTOM = 0x80,
    };

    /// The scheduler's entries.
    enum Slot : uint8_t {
        HEARTBEAT,
        PARAMETERS,
        ATTITUDE,
        VTX_COMMAND,
        BATTERY,
        GNSS,
        FLIGHT_MODE,
        PASSTHROUGH,
        STATUS_TEXT
    };

    struct Frame {
        FrameType type{};
        uint8_t size = 0;
        std::array<uint8_t, 60> bytes{};

        std::span<const uint8_t> payload() const { return std::span(bytes).first(size); }
    };

    /// What the receiver's answer to the ping tells of it.
    struct Receiver {
        uint8_t major = 0;
        uint8_t minor = 0;
        bool reports_rf_mode = false;
        bool is_always_fast = false;
    };

    /// False, building no table, unless a port is set to RC input or CRSF.
    bool init() override;

    /// Dropped unless RC_OPTIONS asks for the custom telemetry.
    void queue_message(MAV_SEVERITY severity, const char* text) override;

    /// The periodic task has nothing to do: the slots are the decoder's.
    void update() {}

    void set_telemetry_enabled(bool enabled) { _telemetry_enabled = enabled; }
    void set_receiver(const Receiver& receiver) { _receiver = receiver; }

    /// Requests from the radio. Each replaces one that has not been served.
    void request_device_info(uint8_t requester) { _request = {FrameType::DEVICE_INFO, requester}; }
    void request_parameter(uint8_t requester, uint8_t number, uint8_t chunk)
    {
        _request = {FrameType::PARAMETER_READ, requester, number, chunk};
    }

    /// The frame that the last step of the scheduler built, once.
    std::optional<Frame> take_frame();

private:
    enum RfMode : uint8_t { SLOW = 1, FAST = 2, ALWAYS_FAST = 3, NO_RECEIVER = 4 };

    struct Request {
        FrameType type{};
        uint8_t peer = 0;
        uint8_t parameter = 0;
        uint8_t chunk = 0;
    };

    /// Not every transmitter knows both ways of giving the tuning and the power, so each goes out in both.
    enum class VtxCommand : uint8_t { CHANNEL = 1, FREQUENCY = 2, POWER_LEVEL = 3, PIT_MODE = 4, POWER_DBM = 8 };

    void setup_wfq_scheduler() override;
    bool is_packet_ready(uint8_t index, bool no_text) override;
    void adjust_packet_weight(bool no_text) override;
    void process_packet(uint8_t index) override;

    void ping_receiver();
    void start_custom_telemetry();
    void set_parameter_burst(bool on);
    uint8_t find_rf_mode() const;
    bool is_link_fast() const { return _rf_mode == FAST || _rf_mode == ALWAYS_FAST; }
    void process_rf_mode_changes();
    void apply_rf_mode_weights();

    /// Each writes a payload and gives the frame's type, or nothing when it has no frame.
    std::optional<FrameType> build_frame(Slot slot, ByteWriter& out);
    std::optional<FrameType> serve_request(ByteWriter& out);
    std::optional<FrameType> write_passthrough(ByteWriter& out) const;
    std::optional<FrameType> write_status_text(ByteWriter& out);
    std::optional<FrameType> write_vtx_command(ByteWriter& out);
    std::optional<VtxCommand> next_vtx_command();
    FrameType custom_frame_type() const;

    std::optional<Frame> _frame;
    bool _telemetry_enabled = false;

    std::optional<Receiver> _receiver; ///< nothing while the ping goes on
    uint8_t _ping_attempts = 0;
    std::optional<Request> _request;
    uint32_t _last_request_ms = 0;
    bool _in_parameter_burst = false;
    bool _custom_telemetry_started = false;

    uint8_t _rf_mode = NO_RECEIVER;
    uint16_t _reported_rate_hz = 0;
    uint32_t _last_rf_report_ms = 0;
    bool _port_checked = false;

    std::optional<VtxCommand> _follow_up_command;
};

namespace QX {

/// Made at the first call while disarmed, and null before that. Any thread.
QX_CRSF_Telem* crsf_telem();

} // namespace QX
