#pragma once

#include "accessories/actuators/wire.h"

/// Drives Robotis servos over protocol 2.0. Those that answer a ping at start-up follow the output whose number is
/// their id.
class QX_RobotisServo {
public:
    QX_HAS_PARAMS(QX_RobotisServo);

    QX_RobotisServo() { QX_Param::setup_object_defaults(this, var_info); }

    void update();

private:
    static constexpr size_t MAX_REPLY_BYTES = 64;

    enum class Instruction : uint8_t { PING = 0x01, WRITE = 0x03 };
    enum class Register : uint16_t {
        OPERATING_MODE = 11,
        TORQUE_ENABLE = 64,
        STATUS_RETURN_LEVEL = 68,
        GOAL_POSITION = 116,
    };

    void start();
    void read_replies();
    void handle_reply(std::span<const uint8_t> packet);
    void ping();
    void configure_servos();
    void send_goals();
    void write_register(uint8_t id, Register address, uint32_t value, size_t width);
    void send_packet(uint8_t id, Instruction instruction, std::span<const uint8_t> parameters);

    QX_ParamInt32 _position_min;
    QX_ParamInt32 _position_max;

    bool _started = false;
    QX_HAL::UARTDriver* _port = nullptr;
    uint32_t _byte_us = 0;
    uint32_t _gap_us = 0;
    uint32_t _last_send_us = 0;
    uint32_t _delay_us = 0; ///< how long the bus is busy with what was last sent

    uint8_t _pings_sent = 0;
    uint8_t _configurations_sent = 0;
    uint16_t _detected_mask = 0; ///< bit 0 is id 1
    actuator_wire::ReceiveWindow<MAX_REPLY_BYTES> _input;
};
