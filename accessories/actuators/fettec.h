#pragma once

#include "accessories/actuators/wire.h"

/// Drives up to sixteen FETtec ESCs on one wire. Each is first brought from its bootloader into its firmware and told
/// the size of the throttle frame; only when all are running does any get a throttle.
///
/// The ESCs stop at 1000, and a reversed one gets its throttle mirrored about that value.
class QX_FETtecOneWire {
public:
    QX_HAS_PARAMS(QX_FETtecOneWire);

    /// Counts of what has gone wrong on the bus.
    struct Faults {
        uint32_t unknown_id = 0;
        uint32_t unexpected_length = 0;
        uint32_t too_early = 0;
        uint32_t bad_crc = 0;
    };

    QX_FETtecOneWire();
    ~QX_FETtecOneWire();
    QX_FETtecOneWire(const QX_FETtecOneWire&) = delete;
    QX_FETtecOneWire& operator=(const QX_FETtecOneWire&) = delete;

    static QX_FETtecOneWire* get_singleton() { return _singleton; }

    /// The masks are taken once, as soon as they are valid.
    void update();

    /// False, with the reason in `failure`, unless every ESC of SERVO_FTW_MASK is running.
    bool pre_arm_check(char* failure, uint8_t failure_size) const;

    const Faults& faults() const { return _faults; }

private:
    static constexpr size_t MAX_ESCS = 16;
    static constexpr size_t MAX_REPLY_BYTES = 18;

    enum class EscState : uint8_t {
        START = 5,
        SEND_OK_REQUEST = 10,
        AWAIT_OK = 11,
        SEND_START_FIRMWARE = 20,
        AWAIT_START_FIRMWARE = 21,
        SEND_FRAME_LENGTH = 70,
        AWAIT_FRAME_LENGTH = 71,
        RUNNING = 100,
    };

    enum class MessageType : uint8_t { OK = 0x00, START_FIRMWARE = 0x03, SET_FRAME_LENGTH = 0x1A };

    struct Esc {
        uint8_t id = 0; ///< from 1, in the order of the outputs
        uint8_t output = 0;
        EscState state = EscState::START;
    };

    std::span<Esc> escs() { return std::span(_escs).first(_esc_count); }
    bool initialised() const { return _esc_count > 0; }
    uint8_t throttle_frame_bytes() const;
    unsigned count_not_running() const;

    void initialise();
    void read_replies();
    void parse_input();
    void handle_reply(std::span<const uint8_t> frame);
    void configure(Esc& esc);
    void ask(Esc& esc, MessageType type, std::span<const uint8_t> payload, EscState awaiting);
    uint16_t throttle_of(const Esc& esc) const;
    void send_throttles();
    bool transmit(std::span<const uint8_t> frame);

    static inline QX_FETtecOneWire* _singleton = nullptr;

    QX_ParamInt32 _mask;
    QX_ParamInt32 _reverse_mask_setting;

    QX_HAL::UARTDriver* _port = nullptr;
    bool _invalid_mask = false;
    uint32_t _reverse_mask = 0;
    std::array<Esc, MAX_ESCS> _escs{};
    uint8_t _esc_count = 0;
    uint32_t _last_transmit_us = 0;
    actuator_wire::ReceiveWindow<MAX_REPLY_BYTES> _input;
    Faults _faults;
};
