#include "sensors/positioning/gnss/drivers/mtk.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/system.h"

namespace {

enum FixType : uint8_t { FIX_2D = 2, FIX_3D = 3, FIX_2D_SBAS = 6, FIX_3D_SBAS = 7 };

int32_t from_microdegrees(int32_t angle)
{
    return saturate_cast<int32_t>(int64_t{angle} * 10);
}

GPS_FixStatus status_of(uint8_t fix_type, bool knows_sbas)
{
    if (fix_type == FIX_3D || (knows_sbas && fix_type == FIX_3D_SBAS)) {
        return GPS_OK_FIX_3D;
    }
    return fix_type == FIX_2D || (knows_sbas && fix_type == FIX_2D_SBAS) ? GPS_OK_FIX_2D : NO_FIX;
}

} // namespace

QX_GPS_MTK::QX_GPS_MTK(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port)
    : QX_GPS_Backend(gps, state, port)
{
    send_init_blob(state.instance, gps);
}

bool QX_GPS_MTK::read()
{
    return read_port([this](uint8_t byte) { return _framer.feed(byte) && handle_message(); });
}

bool QX_GPS_MTK::handle_message()
{
    constexpr uint32_t NO_DATE = 0;

    ByteReader in(_framer.payload());
    _state.location.lat = from_microdegrees(in.i32_be());
    _state.location.lng = from_microdegrees(in.i32_be());
    _state.location.alt = in.i32_be();
    _state.ground_speed = in.i32_be() / 100.0f;
    _state.ground_course = wrap_360(in.i32_be() / 1e6f);
    _state.num_sats = in.u8();
    _state.status = status_of(in.u8(), false);
    if (_state.status > NO_FIX) {
        make_gps_time(NO_DATE, in.u32_be() * 10);
    }
    fill_3d_velocity();
    return true;
}

QX_GPS_MTK19::QX_GPS_MTK19(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port)
    : QX_GPS_Backend(gps, state, port)
{
    QX_GPS_MTK::send_init_blob(state.instance, gps);
}

bool QX_GPS_MTK19::read()
{
    return read_port([this](uint8_t byte) { return _framer.feed(byte) && handle_message(); });
}

bool QX_GPS_MTK19::handle_message()
{
    constexpr uint8_t FIXES_PER_TIME_UPDATE = 50;

    ByteReader in(_framer.payload());
    const bool in_microdegrees = _framer.header()[0] == MTK19_Format::VARIANT_16;
    const auto take_angle = [&] { return in_microdegrees ? from_microdegrees(in.i32_le()) : in.i32_le(); };
    _state.location.lat = take_angle();
    _state.location.lng = take_angle();
    _state.location.alt = in.i32_le();
    _state.ground_speed = in.i32_le() / 100.0f;
    _state.ground_course = wrap_360(in.i32_le() / 100.0f);
    _state.num_sats = in.u8();
    _state.status = status_of(in.u8(), true);
    const uint32_t date = in.u32_le();
    const uint32_t time = in.u32_le();
    _state.hdop = in.u16_le();

    if (_state.status > NO_FIX) {
        if (_fixes_since_time == 0) {
            make_gps_time(date, time);
            _state.last_gps_time_ms = QX_HAL::millis();
        }
        _fixes_since_time = (_fixes_since_time + 1) % FIXES_PER_TIME_UPDATE;
    }
    fill_3d_velocity();
    return true;
}
