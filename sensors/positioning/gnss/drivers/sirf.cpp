#include "sensors/positioning/gnss/drivers/sirf.h"

#include "core/bytes/byte_reader.h"

#include <algorithm>

namespace {

/// Bits 0-2 of the geodetic navigation message's navigation type: how the receiver came by its solution.
enum class Solution : uint8_t {
    NONE = 0,
    ONE_SATELLITE = 1,    ///< the Kalman filter held up by one satellite
    TWO_SATELLITES = 2,   ///< and by two
    THREE_SATELLITES = 3, ///< and by three, with the altitude held
    FOUR_OR_MORE = 4,     ///< the Kalman filter's solution from four satellites or more
    POINT_2D = 5,         ///< a least-squares solution with the altitude held
    POINT_3D = 6,         ///< a least-squares solution in three dimensions
    DEAD_RECKONING = 7,
};

// The written rule, 3D for 6 alone and else 2D, made the usual four-satellite solution 2D and no solution a fix.
GPS_FixStatus status_of(Solution solution)
{
    switch (solution) {
    case Solution::FOUR_OR_MORE:
    case Solution::POINT_3D:
        return GPS_OK_FIX_3D;
    // Three satellites place the vehicle on the earth only with the altitude held.
    case Solution::THREE_SATELLITES:
    case Solution::POINT_2D:
        return GPS_OK_FIX_2D;
    // One or two satellites cannot place the vehicle: the filter carries its last position on, unmeasured.
    case Solution::ONE_SATELLITE:
    case Solution::TWO_SATELLITES:
    // Dead reckoning carries the last fix on the last velocity, which under water and without satellites drifts
    // unbounded: the estimators must not take it for a measurement.
    case Solution::DEAD_RECKONING:
    case Solution::NONE:
        return NO_FIX;
    }
    return NO_FIX;
}

} // namespace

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
    // The message names the satellites of its solution in a list of 32 bits, one for each GPS satellite: it cannot
    // have used more, and a greater count is held to that many.
    constexpr uint8_t MOST_SATELLITES = 32;

    if (payload.size() != SiRF_Framer::KEPT_SIZE || payload[0] != GEODETIC_NAVIGATION) {
        return false;
    }
    ByteReader in(payload.subspan(1));
    const bool is_valid = in.u16_be() == 0;
    const auto solution = Solution(in.u16_be() & SOLUTION_MASK);
    _state.status = is_valid ? status_of(solution) : NO_FIX;
    _state.location.lat = in.seek(22).i32_be();
    _state.location.lng = in.i32_be();
    _state.location.alt = in.seek(34).i32_be();
    _state.ground_speed = in.seek(39).u16_be() / 100.0f;
    _state.ground_course = wrap_360(in.u16_be() / 100.0f);
    _state.num_sats = std::min(in.seek(87).u8(), MOST_SATELLITES);
    fill_3d_velocity();
    return true;
}
