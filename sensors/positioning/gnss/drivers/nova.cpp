/*
 * Asks the receiver for position, velocity and dilution logs, and turns the logs it sends back
 * into the shared GPS state. read() first moves the command list on, then feeds the port's bytes
 * to the framer. A complete log goes to handle_log(), which keeps the header's week and time for
 * the handlers and dispatches on the log's number. The position and velocity handlers report their
 * log's time to `_epoch`, whose take_fix() decides whether there is a fix to give.
 */
#include "sensors/positioning/gnss/drivers/nova.h"

#include "platform/hal/system.h"
#include "sensors/positioning/gnss/message_table.h"

#include <cmath>

namespace {

constexpr std::string_view COMMANDS[] = {
    "\r\n\r\nunlogall\r\n",      "log bestposb ontime 0.2 0 nohold\r\n", "log bestvelb ontime 0.2 0 nohold\r\n",
    "log psrdopb onchanged\r\n", "log psrdopb ontime 0.2\r\n",           "log psrdopb\r\n",
};
constexpr uint32_t COMMAND_INTERVAL_MS = 200;

GPS_FixStatus status_of_position_type(uint32_t type)
{
    enum PositionType : uint32_t {
        SINGLE = 16,
        PSRDIFF = 17,
        WAAS = 18,
        OMNISTAR = 20,
        L1_FLOAT = 32,
        IONOFREE_FLOAT = 33,
        NARROW_FLOAT = 34,
        L1_INT = 48,
        NARROW_INT = 50,
        PPP_CONVERGING = 68,
        PPP = 69,
    };

    switch (type) {
    case SINGLE:
        return GPS_OK_FIX_3D;
    case PSRDIFF:
    case WAAS:
    case OMNISTAR:
    case PPP_CONVERGING:
    case PPP:
        return GPS_OK_FIX_3D_DGPS;
    case L1_FLOAT:
    case IONOFREE_FLOAT:
    case NARROW_FLOAT:
        return GPS_OK_FIX_3D_RTK_FLOAT;
    case L1_INT:
    case NARROW_INT:
        return GPS_OK_FIX_3D_RTK_FIXED;
    default:
        return NO_FIX;
    }
}

} // namespace

QX_GPS_NOVA::QX_GPS_NOVA(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port)
    : QX_GPS_Backend(gps, state, port)
{
    // These two go out uncounted, so read() begins again at the head of the list.
    send(COMMANDS[0]);
    send(COMMANDS[1]);
}

bool QX_GPS_NOVA::read()
{
    send_next_command();
    return read_port([this](uint8_t byte) { return _framer.feed(byte) && handle_log(); });
}

void QX_GPS_NOVA::send_next_command()
{
    const uint32_t now_ms = QX_HAL::millis();
    // The first command needs no wait; later ones go out more than 200 ms apart. A failed send
    // leaves the count alone, so the same command is tried again at the next read().
    const bool is_due = _commands_sent == 0 || now_ms - _last_command_ms > COMMAND_INTERVAL_MS;
    if (_commands_sent < std::size(COMMANDS) && is_due && send(COMMANDS[_commands_sent])) {
        _commands_sent++;
        _last_command_ms = now_ms;
    }
}

bool QX_GPS_NOVA::handle_log()
{
    enum Id : uint16_t { BESTPOS = 42, BESTVEL = 99, PSRDOP = 174 };
    // Each size reaches the last byte that its handler reads: 65 + 1, 16 + 3 * 8 and 8 + 2 * 4.
    static constexpr MessageHandler<QX_GPS_NOVA, uint16_t> LOGS[] = {
        {BESTPOS, 66, &QX_GPS_NOVA::handle_bestpos},
        {BESTVEL, 40, &QX_GPS_NOVA::handle_bestvel},
        {PSRDOP, 16, &QX_GPS_NOVA::handle_psrdop},
    };

    ByteReader header(_framer.header());
    const uint16_t id = header.seek(4).u16_le();
    // Stored before the dispatch, as the handlers are given the message without its header.
    _log_week = header.seek(14).u16_le();
    _log_time_week_ms = header.u32_le();
    check_new_itow(_log_time_week_ms, _framer.header().size() + _framer.message().size());
    dispatch(*this, LOGS, id, _framer.message());
    return _epoch.take_fix();
}

void QX_GPS_NOVA::handle_bestpos(ByteReader in)
{
    _epoch.note_position(_log_time_week_ms);
    _state.time_week = _log_week;
    _state.time_week_ms = _log_time_week_ms;
    _state.last_gps_time_ms = QX_HAL::millis();

    const bool is_solved = in.u32_le() == 0;
    const uint32_t position_type = in.u32_le();
    _state.status = is_solved ? status_of_position_type(position_type) : NO_FIX;

    const double latitude_deg = in.f64_le();
    const double longitude_deg = in.f64_le();
    // Only the height is read inside the call: arguments are evaluated in no fixed order, so
    // several reads there could swap their values.
    set_position(latitude_deg, longitude_deg, in.f64_le());

    const float latitude_deviation_m = in.seek(40).f32_le();
    const float longitude_deviation_m = in.f32_le();
    set_position_accuracy((latitude_deviation_m + longitude_deviation_m) / 2, in.f32_le());

    _state.rtk_age_ms = saturate_cast<uint32_t>(in.seek(56).f32_le() * 1000);
    _state.num_sats = in.seek(65).u8();
    _state.rtk_num_sats = _state.num_sats;
}

void QX_GPS_NOVA::handle_bestvel(ByteReader in)
{
    const auto speed_ms = float(in.seek(16).f64_le());
    const auto track_deg = float(in.f64_le());
    const auto climb_ms = float(in.f64_le());
    // A NaN would stay in the estimator's filtered speeds for good. The log is dropped as a damaged one would be, so
    // that the epoch's position is not paired with an old velocity.
    if (!std::isfinite(speed_ms + track_deg + climb_ms)) {
        return;
    }
    _epoch.note_velocity(_log_time_week_ms);
    _state.ground_speed = speed_ms;
    _state.ground_course = track_deg;
    fill_3d_velocity();
    // Up becomes down: a climb of 0.5 m/s is stored as -0.5. It is set after fill_3d_velocity(),
    // so that the measured value stands whatever that call does to the vector.
    _state.velocity.z = -climb_ms;
    _state.have_vertical_velocity = true;
}

void QX_GPS_NOVA::handle_psrdop(ByteReader in)
{
    // A dilution of 1.25 is stored as 125.
    _state.hdop = saturate_cast<uint16_t>(in.seek(8).f32_le() * 100);
    // The log has no vertical dilution; that of position and time together stands in for it.
    _state.vdop = saturate_cast<uint16_t>(in.f32_le() * 100);
}
