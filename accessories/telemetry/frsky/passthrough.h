#pragma once

#include "accessories/telemetry/frsky/mavlite_handler.h"
#include "accessories/telemetry/frsky/sport.h"
#include "accessories/telemetry/rc_telemetry.h"

/// Answers SPort polls with words that carry the vehicle's whole state and its status texts, and exchanges parameters
/// and commands with the radio over MAVlite. In external mode it has no port: another link collects the words.
///
/// The "FrSky" thread, or the collecting link's, builds the words; the I/O thread assembles the uplink's messages; the
/// main thread acts on them.
class QX_Frsky_SPort_Passthrough final : public QX_Frsky_SPort, public QX_RCTelemetry {
public:
    /// The scheduler's entries.
    enum Word : uint8_t {
        TEXT,
        ATTITUDE,
        FIRST_COORDINATE,
        SECOND_COORDINATE,
        VELOCITY,
        VEHICLE_STATUS,
        GNSS_STATUS,
        HOME,
        BATTERY_2,
        BATTERY_1,
        PARAMETERS,
        RPM,
        PUSHED,
        MAVLITE,
        TERRAIN,
    };

    QX_Frsky_SPort_Passthrough(QX_HAL::UARTDriver* port, bool external_mode);
    ~QX_Frsky_SPort_Passthrough() override;

    static QX_Frsky_SPort_Passthrough* get_singleton() { return _singleton; }

    bool init() override;
    void queue_text_message(MAV_SEVERITY severity, const char* text) override { queue_message(severity, text); }

    /// With room for 15, one packet of every entry that has one; otherwise those most overdue. External mode only.
    bool get_telem_data(sport_packet_t* packets, uint8_t& count, uint8_t max) override;

    /// Takes an uplink packet that another link has received; false for any other kind of frame.
    bool set_telem_data(uint8_t frame, uint16_t appid, uint32_t data) override;

    /// Acts on the oldest message from the radio, if one waits. Main thread.
    void handle_received_message();

    /// False, sending none of it, when the message does not fit in the transmit queue. Main thread.
    bool send_message(const QX_Frsky_MAVlite_Message& message);

private:
    static constexpr uint32_t MAX_QUEUED_PACKETS = 210;
    static constexpr uint32_t MAX_QUEUED_MESSAGES = 4;

    /// The values that the parameter word carries by turns.
    enum class Parameter : uint8_t { FIRST = 0, FRAME_TYPE = 1, CAPACITY_1 = 4, CAPACITY_2 = 5, FEATURES = 6 };

    /// With their parity bits.
    struct SensorIds {
        uint8_t uplink = 0x0D;
        uint8_t downlink = 0x1B;
        uint8_t downlink1 = 0x34;
        uint8_t downlink2 = 0x67;
    };

    /// Four characters of the current text.
    struct TextChunk {
        uint32_t word = 0;
        uint8_t repeats = 0;
        uint8_t next_character = 0; ///< 0 when this chunk is the text's last
    };

    bool init_serial_port() override;
    void send() override;
    void answer_poll(uint8_t sensor);

    void setup_wfq_scheduler() override;
    bool is_packet_ready(uint8_t index, bool no_text) override;
    void adjust_packet_weight(bool no_text) override;
    void process_packet(uint8_t index) override;

    void emit(const std::optional<sport_packet_t>& packet);
    void emit_word(uint16_t appid, uint32_t word);
    void emit_first_coordinate();
    bool get_next_msg_chunk();
    void build_chunk(const Text& text);
    uint32_t next_parameter_word();

    void queue_uplink_packet(const sport_packet_t& packet);
    void process_rx_queue();
    void process_tx_queue();

    static inline std::atomic<QX_Frsky_SPort_Passthrough*> _singleton{nullptr};

    const bool _external_mode = false;
    std::optional<sport_packet_t> _external_packet; ///< waits to be collected
    bool _downlink_packet_offered = false;

    SensorIds _ids;
    QX_Frsky_SPortParser _parser;
    uint8_t _last_byte = 0;

    TextChunk _chunk;
    std::optional<uint32_t> _second_coordinate_word; ///< of the same fix as the first
    Parameter _next_parameter = Parameter::FIRST;

    ObjectBuffer_TS<sport_packet_t> _rx_queue{MAX_QUEUED_PACKETS};
    QX_Frsky_MAVlite_SPortToMAVlite _decoder;
    ObjectBuffer<QX_Frsky_MAVlite_Message> _received{MAX_QUEUED_MESSAGES}; ///< from the I/O to the main thread
    QX_Frsky_MAVliteMsgHandler _handler;
    ObjectBuffer_TS<sport_packet_t> _tx_queue{MAX_QUEUED_PACKETS};
};

namespace QX {

/// Null unless the passthrough protocol is running.
inline QX_Frsky_SPort_Passthrough* frsky_passthrough_telem()
{
    return QX_Frsky_SPort_Passthrough::get_singleton();
}

} // namespace QX
