/*
 * Runs one exchange at a time with the gimbal: angles if they are due, then a request for data. An
 * update reads the waiting bytes, refreshes the targets and starts a new exchange once the last
 * one has ended or timed out. _expected and _received together say which reply is arriving and how
 * much of it is in.
 */
#include "accessories/mount/drivers/storm32_serial.h"

#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "core/math/crc.h"
#include "core/serial_manager/serial_manager.h"
#include "platform/hal/uart_driver.h"

namespace {

constexpr uint8_t SET_ANGLES_HEADER[] = {0xFA, 0x0E, 0x11};
constexpr size_t SET_ANGLES_BYTES = 19;
constexpr uint8_t GET_DATA = 'd';

constexpr size_t ACKNOWLEDGEMENT_BYTES = 6;
constexpr size_t DATA_ANGLES_OFFSET = 32;
constexpr size_t DATA_CRC_OFFSET = 64;
constexpr uint32_t REPLY_TIMEOUT_MS = 2000;

} // namespace

void QX_Mount_SToRM32_serial::init()
{
    _port = QX::serialmanager().find_serial(QX_SerialManager::SerialProtocol_SToRM32, 0);
    // Must be set before the default mode is asked for, since set_mode is ignored until then.
    _initialised = _port != nullptr;
    _frontend.set_mode_to_default(_instance);
}

void QX_Mount_SToRM32_serial::update()
{
    if (!_initialised) {
        return;
    }
    for (uint32_t waiting = _port->available(); waiting > 0; waiting--) {
        receive(uint8_t(_port->read()));
    }

    const bool angles_due = refresh_targets();
    // The time runs from the last angles sent, not from the last data request. Past 2000 ms angles
    // are also due, so an exchange that follows a timeout carries them.
    if (_expected == Reply::NONE || ms_since_send() > REPLY_TIMEOUT_MS) {
        start_exchange(angles_due);
    }
}

void QX_Mount_SToRM32_serial::expect(Reply reply)
{
    _expected = reply;
    _received = 0;
}

void QX_Mount_SToRM32_serial::start_exchange(bool with_angles)
{
    // Room is needed for both parts, 19 + 1 = 20 bytes, because the reply expected below depends
    // on both being sent.
    if (_port->txspace() < sizeof GET_DATA + (with_angles ? SET_ANGLES_BYTES : 0)) {
        expect(Reply::NONE);
        return;
    }
    if (with_angles) {
        send_targets();
    }
    _port->write(GET_DATA);
    expect(with_angles ? Reply::ACKNOWLEDGEMENT : Reply::DATA);
}

void QX_Mount_SToRM32_serial::send_targets()
{
    const Vector3f angles_deg = gimbal_targets_deg();
    std::array<uint8_t, SET_ANGLES_BYTES> frame{};
    ByteWriter out(frame);
    out.bytes(SET_ANGLES_HEADER);
    out.f32_le(angles_deg.y);
    out.f32_le(angles_deg.x);
    out.f32_le(angles_deg.z);
    out.fill(0, 2); // flags and type
    // The checksum leaves out the first byte and covers the next 16 of the 17 written so far.
    out.u16_le(crc16_mcrf4xx(out.written().subspan(1)));
    _port->write(frame.data(), frame.size());
    _last_send_ms = QX_HAL::millis();
}

void QX_Mount_SToRM32_serial::receive(uint8_t byte)
{
    if (_expected == Reply::NONE) {
        return;
    }
    // The index stays below DATA_BYTES, because expect sets it back to 0 when a reply is complete.
    _reply[_received++] = byte;
    if (_expected == Reply::ACKNOWLEDGEMENT && _received == ACKNOWLEDGEMENT_BYTES) {
        expect(Reply::DATA);
    } else if (_received == DATA_BYTES) {
        take_data();
        expect(Reply::NONE);
    }
}

void QX_Mount_SToRM32_serial::take_data()
{
    ByteReader in(_reply);
    // On a mismatch the last good angles stay, and the exchange still ends.
    if (in.seek(DATA_CRC_OFFSET).u16_le() != crc16_mcrf4xx(std::span(_reply).first(DATA_CRC_OFFSET))) {
        return;
    }
    _current_cd.y = in.seek(DATA_ANGLES_OFFSET).i16_le();
    _current_cd.x = in.i16_le();
    _current_cd.z = in.i16_le();
}
