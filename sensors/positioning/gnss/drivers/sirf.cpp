#include "sensors/positioning/gnss/drivers/sirf.h"

#include "core/bytes/byte_reader.h"

QX_GPS_SIRF::QX_GPS_SIRF(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port)
    : QX_GPS_Backend(gps, state, port)
{
    gps.send_blob_start(state.instance, _initialisation_blob);
}

bool QX_GPS_SIRF::read()
{
    return read_port([this](uint8_t byte) { return _framer.feed(byte) && handle_message(_framer.payload()); });
}

bool QX_GPS_SIRF::handle_message(std::span<const uint8_t> payload)
{
    constexpr uint8_t GEODETIC_NAVIGATION = 41;
    constexpr uint16_t SOLUTION_MASK = 0x07;
    constexpr uint16_t SOLUTION_3D = 6;

    if (payload.size() != SiRF_Framer::KEPT_SIZE || payload[0] != GEODETIC_NAVIGATION) {
        return false;
    }
    ByteReader in(payload.subspan(1));
    const bool is_valid = in.u16_be() == 0;
    const bool is_3d = (in.u16_be() & SOLUTION_MASK) == SOLUTION_3D;
    _state.status = !is_valid ? NO_FIX : is_3d ? GPS_OK_FIX_3D : GPS_OK_FIX_2D;
    _state.location.lat = in.seek(22).i32_be();
    _state.location.lng = in.i32_be();
    _state.location.alt = in.seek(34).i32_be();
    _state.ground_speed = in.seek(39).u16_be() / 100.0f;
    _state.ground_course = wrap_360(in.u16_be() / 100.0f);
    _state.num_sats = in.seek(87).u8();
    fill_3d_velocity();
    return true;
}
