/*
 * Finds servos on a serial bus, sets them up and then streams goal positions to them. update()
 * goes through these phases by two counters: four pings, four rounds of configuration once a servo
 * has answered, then goals. Replies are read on each pass, even while sending has to wait. Each
 * packet sent adds its time on the wire to _delay_us, and the next batch goes out only when that
 * time has passed.
 */
#include "accessories/actuators/robotis.h"

#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "core/math/crc.h"
#include "core/math/scalar.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "vehicle/servo/servo.h"

QX_PARAM_TABLE(QX_RobotisServo) = {
    QX_PARAM(1, "POSMIN", _position_min, 0),
    QX_PARAM(2, "POSMAX", _position_max, 4095),
    QX_PARAM_END,
};

namespace {

// A packet is the header, the id, the length of the rest, the instruction, its parameters and a CRC.
constexpr uint8_t HEADER[] = {0xFF, 0xFF, 0xFD, 0x00};
constexpr size_t ID_OFFSET = 4;
constexpr size_t LENGTH_OFFSET = 5;
constexpr size_t INSTRUCTION_OFFSET = 7;
constexpr size_t CRC_BYTES = 2;
constexpr size_t MIN_PACKET_BYTES = 10;
constexpr size_t MAX_PARAMETER_BYTES = 6;

/// Inside a packet, the header's first three bytes are followed by this, so that they are not taken for one.
constexpr size_t STUFFED_PATTERN_BYTES = 3;
constexpr uint8_t STUFFING = 0xFD;

constexpr uint8_t BROADCAST_ID = 0xFE;
constexpr uint8_t POSITION_CONTROL = 3;
constexpr uint8_t REPLY_ONLY_TO_READS = 1;

/// Broadcasts are not acknowledged, so each is sent this often.
constexpr uint8_t REPEATS = 4;
/// The servos answer a ping one after another.
constexpr uint32_t PING_REPLY_BYTE_TIMES = 1000;

constexpr uint32_t BITS_PER_BYTE = 10;
constexpr uint32_t GAP_BITS = 4;

} // namespace

void QX_RobotisServo::update()
{
    if (!_started) {
        start();
    }
    if (_port == nullptr) {
        return;
    }
    read_replies();

    const uint32_t now_us = QX_HAL::micros();
    // The delay covers everything sent in the previous batch. It is cleared below so that the
    // packets of this one can add theirs.
    if (now_us - _last_send_us < _delay_us) {
        return;
    }
    _last_send_us = now_us;
    _delay_us = 0;

    if (_pings_sent < REPEATS) {
        ping();
    } else if (_detected_mask != 0) {
        _configurations_sent < REPEATS ? configure_servos() : send_goals();
    }
}

void QX_RobotisServo::start()
{
    constexpr auto PROTOCOL = QX_SerialManager::SerialProtocol_Robotis;
    _started = true;
    _port = actuator_wire::find_port(PROTOCOL);
    if (const uint32_t baud = _port != nullptr ? QX::serialmanager().find_baudrate(PROTOCOL, 0) : 0; baud != 0) {
        // At 57600 baud a byte takes 173 microseconds and the gap 69. Without a known baud rate
        // both stay 0 and packets add no delay.
        _byte_us = BITS_PER_BYTE * 1'000'000 / baud;
        _gap_us = GAP_BITS * 1'000'000 / baud;
    }
}

void QX_RobotisServo::read_replies()
{
    _input.fill_from(*_port);
    while (_input.bytes().size() >= MIN_PACKET_BYTES) {
        const auto bytes = _input.bytes();
        // The length field counts what follows it, CRC included, so a field of 7 means a packet of
        // 14 bytes. Ten bytes are held here, so it can be read before the header is checked.
        const size_t length = INSTRUCTION_OFFSET + ByteReader(bytes).seek(LENGTH_OFFSET).u16_le();
        if (std::memcmp(bytes.data(), HEADER, sizeof HEADER) != 0) {
            _input.drop(1);
        } else if (length > MAX_REPLY_BYTES) {
            // Such a packet could never be complete in the window, and waiting for it would block
            // the reader for good.
            _input.clear();
        } else if (length <= bytes.size()) {
            handle_reply(bytes.first(length));
            _input.drop(length);
        } else {
            return;
        }
    }
}

void QX_RobotisServo::handle_reply(std::span<const uint8_t> packet)
{
    const uint8_t id = packet[ID_OFFSET];
    const uint16_t crc = crc16_8005(packet.first(packet.size() - CRC_BYTES), 0);
    // The range keeps the shift below valid. It also rejects the broadcast id, so a ping that is
    // read back does not count as a servo.
    if (crc != ByteReader(packet.last(CRC_BYTES)).u16_le() || id < 1 || id > NUM_SERVO_CHANNELS) {
        return;
    }
    if (const auto bit = uint16_t(1U << (id - 1)); (_detected_mask & bit) == 0) {
        _detected_mask |= bit;
        hal.console->printf("Robotis: new servo %u\n", unsigned{id});
    }
}

void QX_RobotisServo::ping()
{
    _pings_sent++;
    send_packet(BROADCAST_ID, Instruction::PING, {});
    // All servos may answer one ping, so the bus is left to them for 1000 byte times on top of the
    // ping's own.
    _delay_us += PING_REPLY_BYTE_TIMES * _byte_us;
}

// A servo takes a new operating mode only while its torque is off.
void QX_RobotisServo::configure_servos()
{
    _configurations_sent++;
    write_register(BROADCAST_ID, Register::TORQUE_ENABLE, 0, 1);
    write_register(BROADCAST_ID, Register::STATUS_RETURN_LEVEL, REPLY_ONLY_TO_READS, 1);
    write_register(BROADCAST_ID, Register::OPERATING_MODE, POSITION_CONTROL, 1);
    // Torque comes back on last, after the mode has been set.
    write_register(BROADCAST_ID, Register::TORQUE_ENABLE, 1, 1);
}

void QX_RobotisServo::send_goals()
{
    for (uint8_t output = 0; output < NUM_SERVO_CHANNELS; output++) {
        const SRV_Channel& channel = *SRV_Channels::srv_channel(output);
        const int32_t pulse_us = channel.get_output_pwm();
        const int32_t min_us = channel.get_output_min();
        const int32_t max_us = channel.get_output_max();
        // The last test also prevents a division by zero. A pulse of 0 sends nothing, which leaves
        // the servo with its previous goal.
        if ((_detected_mask & (1U << output)) == 0 || pulse_us == 0 || max_us <= min_us) {
            continue;
        }
        const double fraction = constrain_value(double(pulse_us - min_us) / (max_us - min_us), 0.0, 1.0);
        // With limits of 1000 and 2000 and positions from 0 to 4095, a pulse of 1200 gives 0.2 *
        // 4095 = 819. A POSMIN above POSMAX reverses the direction.
        const double goal = _position_min + fraction * (double(_position_max) - _position_min);
        write_register(output + 1, Register::GOAL_POSITION, saturate_cast<uint32_t>(goal), sizeof(uint32_t));
    }
}

void QX_RobotisServo::write_register(uint8_t id, Register address, uint32_t value, size_t width)
{
    // Two bytes of address and at most four of value fill this exactly. Goal 819 for register 116
    // becomes 74 00 33 03 00 00 in hexadecimal.
    std::array<uint8_t, MAX_PARAMETER_BYTES> parameters{};
    ByteWriter out(parameters);
    out.u16_le(uint16_t(address));
    out.unsigned_le(value, width);
    send_packet(id, Instruction::WRITE, out.written());
}

void QX_RobotisServo::send_packet(uint8_t id, Instruction instruction, std::span<const uint8_t> parameters)
{
    std::array<uint8_t, MIN_PACKET_BYTES + MAX_PARAMETER_BYTES + MAX_PARAMETER_BYTES / STUFFED_PATTERN_BYTES> packet{};
    ByteWriter out(packet);
    out.bytes(HEADER);
    out.u8(id);
    ByteWriter length(out.reserve(sizeof(uint16_t)));
    out.u8(uint8_t(instruction));
    for (const uint8_t byte : parameters) {
        out.u8(byte);
        if (std::memcmp(out.written().last(STUFFED_PATTERN_BYTES).data(), HEADER, STUFFED_PATTERN_BYTES) == 0) {
            out.u8(STUFFING);
        }
    }
    // Stuffing bytes count towards the length, so it is filled in after the parameters, yet before
    // the CRC, which covers it. A goal without stuffing has 14 bytes here and gets 14 - 7 + 2 = 9.
    length.u16_le(uint16_t(out.size() - INSTRUCTION_OFFSET + CRC_BYTES));
    out.u16_le(crc16_8005(out.written(), 0));

    actuator_wire::write_frame(*_port, out.written());
    _delay_us += _gap_us + uint32_t(out.size()) * _byte_us;
}
