#include "sensors/positioning/gnss/drivers/erb.h"

#include "platform/hal/system.h"
#include "sensors/positioning/gnss/message_table.h"

bool QX_GPS_ERB::read()
{
    return read_port([this](uint8_t byte) { return _framer.feed(byte) && handle_message(); });
}

bool QX_GPS_ERB::handle_message()
{
    enum Id : uint8_t { POSITION = 2, STATUS = 3, DOPS = 4, VELOCITY = 5, RTK = 7 };
    static constexpr MessageHandler<QX_GPS_ERB, uint8_t> MESSAGES[] = {
        {POSITION, 44, &QX_GPS_ERB::handle_position}, {STATUS, 9, &QX_GPS_ERB::handle_status},
        {DOPS, 12, &QX_GPS_ERB::handle_dops},         {VELOCITY, 28, &QX_GPS_ERB::handle_velocity},
        {RTK, 23, &QX_GPS_ERB::handle_rtk},
    };
    dispatch(*this, MESSAGES, _framer.header()[ERB_Format::SYNC_SIZE], _framer.payload());
    return _epoch.take_fix();
}

void QX_GPS_ERB::handle_position(ByteReader in)
{
    _epoch.note_position(in.u32_le());
    const double longitude_deg = in.f64_le();
    const double latitude_deg = in.f64_le();
    set_position(latitude_deg, longitude_deg, in.seek(28).f64_le());
    const float horizontal_m = in.u32_le() * 0.001f;
    set_position_accuracy(horizontal_m, in.u32_le() * 0.001f);
    _state.status = _next_fix;
}

void QX_GPS_ERB::handle_status(ByteReader in)
{
    constexpr GPS_FixStatus FIX_TYPES[] = {NO_FIX, GPS_OK_FIX_3D, GPS_OK_FIX_3D_RTK_FLOAT, GPS_OK_FIX_3D_RTK_FIXED};
    constexpr uint8_t FIX_VALID = 0x01;

    const uint32_t time_week_ms = in.u32_le();
    const uint16_t week = in.u16_le();
    const uint8_t fix_type = in.u8();
    const bool is_valid = (in.u8() & FIX_VALID) != 0;
    _state.num_sats = in.u8();

    _next_fix = is_valid && fix_type < std::size(FIX_TYPES) ? FIX_TYPES[fix_type] : NO_FIX;
    if (_next_fix == NO_FIX) {
        _state.status = NO_FIX;
        return;
    }
    set_uart_timestamp(_framer.frame_size());
    _state.last_gps_time_ms = QX_HAL::millis();
    _state.time_week_ms = time_week_ms;
    _state.time_week = week;
}

void QX_GPS_ERB::handle_dops(ByteReader in)
{
    _state.vdop = in.seek(8).u16_le();
    _state.hdop = in.u16_le();
}

void QX_GPS_ERB::handle_velocity(ByteReader in)
{
    _epoch.note_velocity(in.u32_le());
    _state.velocity = Vector3i{in.i32_le(), in.i32_le(), in.i32_le()}.to_float() * 0.01f;
    _state.have_vertical_velocity = true;
    _state.ground_speed = in.u32_le() * 0.01f;
    _state.ground_course = wrap_360(in.i32_le() / 1e5f);
    set_speed_accuracy(in.u32_le() * 0.01f);
}

void QX_GPS_ERB::handle_rtk(ByteReader in)
{
    _state.rtk_num_sats = in.u8();
    const uint16_t age_cs = in.u16_le();
    _state.rtk_age_ms = age_cs == UINT16_MAX ? UINT32_MAX : age_cs * 10U;
    _state.rtk_baseline_coords_type = BASELINE_NED;
    _state.rtk_baseline_x_mm = in.i32_le();
    _state.rtk_baseline_y_mm = in.i32_le();
    _state.rtk_baseline_z_mm = in.i32_le();
    _state.rtk_accuracy = in.u16_le();
    _state.rtk_week_number = in.u16_le();
    _state.rtk_time_week_ms = in.u32_le();
}
