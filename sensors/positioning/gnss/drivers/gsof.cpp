#include "sensors/positioning/gnss/drivers/gsof.h"

#include "core/bytes/byte_writer.h"
#include "core/math/crc.h"
#include "platform/hal/system.h"
#include "sensors/positioning/gnss/message_table.h"

#include <cmath>

namespace {

constexpr uint8_t GENERAL_OUTPUT = 0x40;
constexpr uint8_t APPLICATION_FILE = 0x64;

enum Record : uint8_t { POSITION_TIME = 1, POSITION = 2, VELOCITY = 8, DOP = 9, POSITION_SIGMA = 12 };
constexpr std::array<uint8_t, 5> WANTED_RECORDS = {POSITION_TIME, POSITION, VELOCITY, DOP, POSITION_SIGMA};

/// We may be wired to either of these ports of the receiver.
constexpr uint8_t RECEIVER_PORTS[] = {0, 3};
constexpr uint32_t REQUEST_INTERVAL_MS = 110;

constexpr std::array<uint8_t, 6> baud_format(uint8_t port)
{
    return {0x02, 0x04, port, 0x07, 0x00, 0x00};
}

constexpr std::array<uint8_t, 8> output_request(uint8_t port, uint8_t record)
{
    return {0x07, 0x06, 0x0A, port, 0x01, 0x00, record, 0x00};
}

GPS_FixStatus status_of(uint8_t flags_1, uint8_t flags_2)
{
    constexpr uint8_t NEW_POSITION = 0x01;
    constexpr uint8_t DIFFERENTIAL = 0x01;
    constexpr uint8_t PHASE = 0x02;
    constexpr uint8_t FIXED_INTEGER = 0x04;

    if ((flags_1 & NEW_POSITION) == 0) {
        return NO_FIX;
    }
    if ((flags_2 & DIFFERENTIAL) == 0) {
        return GPS_OK_FIX_3D;
    }
    if ((flags_2 & PHASE) == 0) {
        return GPS_OK_FIX_3D_DGPS;
    }
    return (flags_2 & FIXED_INTEGER) != 0 ? GPS_OK_FIX_3D_RTK_FIXED : GPS_OK_FIX_3D_RTK_FLOAT;
}

} // namespace

QX_GPS_GSOF::QX_GPS_GSOF(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port)
    : QX_GPS_Backend(gps, state, port), _last_request_ms(QX_HAL::millis())
{
    for (const uint8_t receiver_port : RECEIVER_PORTS) {
        send_setting(baud_format(receiver_port));
    }
}

bool QX_GPS_GSOF::read()
{
    request_next_record();
    return read_port(
        [this](uint8_t byte) { return _framer.feed(byte) && _framer.type() == GENERAL_OUTPUT && handle_packet(); });
}

void QX_GPS_GSOF::request_next_record()
{
    const uint32_t now_ms = QX_HAL::millis();
    if (_records_requested == WANTED_RECORDS.size() || now_ms - _last_request_ms <= REQUEST_INTERVAL_MS) {
        return;
    }
    for (const uint8_t receiver_port : RECEIVER_PORTS) {
        send_setting(output_request(receiver_port, WANTED_RECORDS[_records_requested]));
    }
    _records_requested++;
    _last_request_ms = now_ms;
}

/// Wraps one setting in an application file of a single page, which the receiver applies at once.
void QX_GPS_GSOF::send_setting(std::span<const uint8_t> setting)
{
    constexpr uint8_t FILE_HEADER[] = {0x00, 0x00, 0x03, 0x00, 0x01, 0x00};
    constexpr uint8_t STATUS = 0;

    std::array<uint8_t, 21> packet{};
    ByteWriter out(packet);
    out.u8(GSOF_Framer::STX);
    out.u8(STATUS);
    out.u8(APPLICATION_FILE);
    out.u8(sizeof(_packets_sent) + sizeof(FILE_HEADER) + setting.size());
    out.u8(_packets_sent++);
    out.bytes(FILE_HEADER);
    out.bytes(setting);
    out.u8(uint8_t(sum_of_bytes(out.written().subspan(1))));
    out.u8(GSOF_Framer::ETX);
    send(out.written());
}

bool QX_GPS_GSOF::handle_packet()
{
    constexpr size_t PAGE_HEADER_SIZE = 3;
    static constexpr MessageHandler<QX_GPS_GSOF, uint8_t> RECORDS[] = {
        {POSITION_TIME, 9, &QX_GPS_GSOF::handle_time},    {POSITION, 24, &QX_GPS_GSOF::handle_position},
        {VELOCITY, 13, &QX_GPS_GSOF::handle_velocity},    {DOP, 8, &QX_GPS_GSOF::handle_dop},
        {POSITION_SIGMA, 20, &QX_GPS_GSOF::handle_sigma},
    };

    size_t handled = 0;
    ByteReader in(_framer.data());
    for (in.skip(PAGE_HEADER_SIZE); in.remaining() > 0;) {
        const uint8_t type = in.u8();
        const std::span<const uint8_t> record = in.bytes(in.u8());
        if (in.ok() && dispatch(*this, RECORDS, type, record) == Dispatch::HANDLED) {
            handled++;
        }
    }
    if (handled != WANTED_RECORDS.size()) {
        _state.status = NO_FIX;
        return false;
    }
    return true;
}

void QX_GPS_GSOF::handle_time(ByteReader in)
{
    _state.time_week_ms = in.u32_be();
    _state.time_week = in.u16_be();
    _state.num_sats = in.u8();
    const uint8_t flags_1 = in.u8();
    _state.status = status_of(flags_1, in.u8());
}

void QX_GPS_GSOF::handle_position(ByteReader in)
{
    const double latitude_deg = degrees(in.f64_be());
    const double longitude_deg = degrees(in.f64_be());
    set_position(latitude_deg, longitude_deg, in.f64_be());
    _state.last_gps_time_ms = QX_HAL::millis();
}

void QX_GPS_GSOF::handle_velocity(ByteReader in)
{
    constexpr uint8_t VELOCITY_VALID = 0x01;

    const bool valid = (in.u8() & VELOCITY_VALID) != 0;
    const float speed_ms = in.f32_be();
    const float heading_rad = in.f32_be();
    const float climb_ms = in.f32_be();
    // A NaN would stay in the estimator's filtered speeds for good.
    if (!valid || !std::isfinite(speed_ms + heading_rad + climb_ms)) {
        return;
    }
    _state.ground_speed = speed_ms;
    _state.ground_course = degrees(heading_rad);
    fill_3d_velocity();
    _state.velocity.z = -climb_ms;
    _state.have_vertical_velocity = true;
}

void QX_GPS_GSOF::handle_dop(ByteReader in)
{
    _state.hdop = saturate_cast<uint16_t>(in.seek(4).f32_be() * 100);
}

void QX_GPS_GSOF::handle_sigma(ByteReader in)
{
    const float east_m = in.seek(4).f32_be();
    const float north_m = in.f32_be();
    set_position_accuracy((east_m + north_m) / 2, in.seek(16).f32_be());
}
