/*
 * Drives the gimbal over one serial port in both directions. Each update first feeds the waiting
 * bytes through the state machine in receive, which hands a frame with matching sums to
 * handle_frame, and then sends the angles that the mode asks for. The replies to requests made in
 * init and send_mount_status are therefore taken up by a later update. These three methods test
 * _port for null, which is what lets send and receive work without a test of their own.
 */
#include "accessories/mount/drivers/alexmos.h"

#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "core/math/crc.h"
#include "core/serial_manager/serial_manager.h"
#include "platform/hal/uart_driver.h"

namespace {

constexpr uint8_t START_BYTE = '>';
constexpr size_t FRAMING_BYTES = 5;
// One mode byte, then a speed and an angle of two bytes each for three axes: 1 + 3 * 4 = 13. It
// also sizes the buffer in send, so a longer body needs a larger value here.
constexpr size_t CONTROL_BODY_BYTES = 13;

constexpr uint8_t ANGLE_MODE = 2;
constexpr int16_t TURN_SPEED = 245;
constexpr uint8_t FIRST_PROFILE = 0;

/// An angle's full scale of 32768 is two turns.
constexpr float UNITS_PER_DEGREE = 45.511112f;
constexpr int32_t FULL_SCALE_DEG = 720;
constexpr int FULL_SCALE_BITS = 15;

constexpr uint16_t FEATURE_THREE_AXIS = 0x01;
constexpr uint16_t FEATURE_BATTERY_MONITOR = 0x02;

} // namespace

void QX_Mount_Alexmos::init()
{
    _port = QX::serialmanager().find_serial(QX_SerialManager::SerialProtocol_Alexmos, 0);
    if (_port != nullptr) {
        request(Command::BOARD_INFO, 1);
        request(Command::READ_PARAMETERS, FIRST_PROFILE);
    }
}

void QX_Mount_Alexmos::update()
{
    if (_port == nullptr) {
        return;
    }
    // The count is taken once, so bytes that arrive during the loop wait for the next update and
    // cannot prolong this one.
    for (uint32_t waiting = _port->available(); waiting > 0; waiting--) {
        receive(uint8_t(_port->read()));
    }

    // Parked angles are sent as they are. In the other modes nothing is sent while the place to
    // look at is unknown.
    if (const auto parked_deg = parked_angles_deg()) {
        point_at(*parked_deg);
    } else if (update_targets({.calc_pan = false})) {
        point_at(targets_deg());
    }
}

void QX_Mount_Alexmos::send_mount_status(mavlink_channel_t chan)
{
    if (_port != nullptr) {
        request(Command::GET_ANGLES, 1);
        send_pointing(chan, _current_deg);
    }
}

void QX_Mount_Alexmos::point_at(const Vector3f& angles_deg)
{
    std::array<uint8_t, CONTROL_BODY_BYTES> body{};
    ByteWriter out(body);
    out.u8(ANGLE_MODE);
    for (unsigned axis = 0; axis < QX_Mount::AXIS_COUNT; axis++) {
        out.i16_le(TURN_SPEED);
        // 45 degrees becomes 2048. Saturating keeps a very large angle from wrapping round to the
        // opposite sign.
        out.i16_le(saturate_cast<int16_t>(angles_deg[axis] * UNITS_PER_DEGREE));
    }
    send(Command::CONTROL, body);
}

void QX_Mount_Alexmos::send(Command command, std::span<const uint8_t> body)
{
    std::array<uint8_t, CONTROL_BODY_BYTES + FRAMING_BYTES> frame{};
    ByteWriter out(frame);
    out.u8(START_BYTE);
    out.u8(uint8_t(command));
    out.u8(uint8_t(body.size()));
    // Both sums are kept to one byte. For CONTROL with its 13 bytes this one is 67 + 13 = 80.
    out.u8(uint8_t(uint8_t(command) + body.size()));
    out.bytes(body);
    out.u8(uint8_t(sum_of_bytes(body)));
    // A frame goes out whole or not at all, since a partial one would put the receiver out of
    // step.
    if (_port->txspace() >= out.size()) {
        _port->write(frame.data(), out.size());
    }
}

void QX_Mount_Alexmos::receive(uint8_t byte)
{
    Incoming& in = _incoming;
    switch (in.expect) {
    case Expect::START:
        if (byte == START_BYTE) {
            in = {.expect = Expect::COMMAND};
            _last_command_confirmed = false;
        }
        break;
    case Expect::COMMAND:
        in.command = byte;
        in.expect = Expect::SIZE;
        break;
    case Expect::SIZE:
        in.size = byte;
        in.expect = Expect::HEADER_SUM;
        break;
    case Expect::HEADER_SUM:
        if (byte != uint8_t(in.command + in.size)) {
            in.expect = Expect::START;
        } else {
            // An empty body has to skip BODY, because that state consumes a byte before it
            // compares the count with the size.
            in.expect = in.size > 0 ? Expect::BODY : Expect::BODY_SUM;
        }
        break;
    case Expect::BODY:
        // Bytes beyond the buffer are dropped but still counted and summed, so a body of 200 bytes
        // is followed to its end and its sum can still match.
        if (in.count < MAX_BODY) {
            in.body[in.count] = byte;
        }
        in.sum += byte;
        if (++in.count == in.size) {
            in.expect = Expect::BODY_SUM;
        }
        break;
    case Expect::BODY_SUM:
        if (byte == in.sum) {
            handle_frame(Command(in.command), std::span(in.body).first(in.size < MAX_BODY ? in.size : MAX_BODY));
        }
        in.expect = Expect::START;
        break;
    }
}

void QX_Mount_Alexmos::handle_frame(Command command, std::span<const uint8_t> body)
{
    switch (command) {
    case Command::GET_ANGLES:
        take_angles(body);
        break;
    case Command::BOARD_INFO:
        take_board_info(body);
        break;
    case Command::READ_PARAMETERS:
        _parameters = _incoming.body;
        break;
    case Command::WRITE_PARAMETERS:
        break;
    default:
        _last_command_confirmed = true;
        break;
    }
}

void QX_Mount_Alexmos::take_angles(std::span<const uint8_t> body)
{
    constexpr size_t BYTES_PER_AXIS = 6;
    ByteReader in(body);
    Vector3f angles_deg;
    for (unsigned axis = 0; axis < QX_Mount::AXIS_COUNT; axis++) {
        // Each axis has its angle in the first two bytes of its group. The shift rounds down to
        // whole degrees: 2048 gives 45, 100 gives 2 and -100 gives -3.
        angles_deg[axis] = float((in.seek(axis * BYTES_PER_AXIS).i16_le() * FULL_SCALE_DEG) >> FULL_SCALE_BITS);
    }
    // A body that is too short leaves the previous angles whole instead of mixing old and new
    // axes.
    if (in.ok()) {
        _current_deg = angles_deg;
    }
}

void QX_Mount_Alexmos::take_board_info(std::span<const uint8_t> body)
{
    ByteReader in(body);
    const uint8_t version_tenths = in.u8();
    const uint16_t firmware_version = in.u16_le();
    const uint16_t features = in.skip(1).u16_le();
    if (in.ok()) {
        _board = {.version = uint8_t(version_tenths / 10),
                  .firmware_version = firmware_version,
                  .three_axis = (features & FEATURE_THREE_AXIS) != 0,
                  .monitors_battery = (features & FEATURE_BATTERY_MONITOR) != 0};
    }
}
