/*
 * Runs a u-blox link from the port's bytes to published fixes and keeps the receiver's
 * configuration polled along the way. Each read first advances the configuration and any due save,
 * then feeds the waiting bytes to the UBX framer and, on a moving-baseline base without a direct
 * link, to an RTCM parser as well. A complete UBX frame is dispatched by message to its handler,
 * and only navigation messages can finish a fix. Outgoing messages are framed and summed here too.
 */
#include "sensors/positioning/gnss/drivers/ublox.h"

#include "core/bytes/byte_writer.h"
#include "logging/log_record.h"
#include "sensors/positioning/gnss/message_table.h"

QX_GPS_UBLOX::QX_GPS_UBLOX(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port, QX_GPS::GPS_Role role)
    : QX_GPS_Backend(gps, state, port), _role(role)
{
    gps.send_blob_start(state.instance, {});
    _request_next_config();

    if (role == QX_GPS::GPS_ROLE_MB_BASE && !has_direct_link()) {
        _rtcm_parser.emplace();
        _unconfigured |= MOVING_BASELINE;
    }
    if (role == QX_GPS::GPS_ROLE_MB_ROVER) {
        _unconfigured |= MOVING_BASELINE;
        _state.gps_yaw_configured = true;
    }
}

bool QX_GPS_UBLOX::read()
{
    tick_configuration();
    save_if_due();

    bool new_fix = false;
    // The count is taken once, so bytes that arrive during the loop wait for the next call and a
    // busy line cannot hold us here.
    for (uint32_t left = _port->available(); left > 0; left--) {
        const auto byte = uint8_t(_port->read());
        // Both parsers see the same bytes, and whichever completes a frame resets the other, which
        // may have taken part of that frame for a start of its own.
        if (_rtcm_parser && _rtcm_parser->read(byte)) {
            // The parser holds one frame, so the front end has to pass it on before we read further.
            _framer.reset();
            break;
        }
        if (_framer.feed(byte)) {
            if (_rtcm_parser) {
                _rtcm_parser->reset();
            }
            new_fix |= _parse_gps();
        }
    }
    return new_fix;
}

bool QX_GPS_UBLOX::_parse_gps()
{
    using enum ubx::Message;
    using Self = QX_GPS_UBLOX;
    static constexpr MessageHandler<Self, ubx::Message> MESSAGES[] = {
        {NAV_POSLLH, 28, &Self::handle_nav_posllh},
        {NAV_STATUS, 6, &Self::handle_nav_status},
        {NAV_DOP, 14, &Self::handle_nav_dop},
        {NAV_SOL, 48, &Self::handle_nav_sol},
        {NAV_PVT, 78, &Self::handle_nav_pvt},
        {NAV_VELNED, 32, &Self::handle_nav_velned},
        {NAV_TIMEGPS, 12, &Self::handle_nav_timegps},
        {NAV_SVINFO, 6, &Self::handle_nav_svinfo},
        {NAV_RELPOSNED, 64, &Self::handle_nav_relposned},
        {RXM_RAW, 8, &Self::log_rxm_raw},
        {RXM_RAWX, 16, &Self::log_rxm_rawx},
        {ACK_ACK, 2, &Self::handle_ack},
        {CFG_PRT, 1, &Self::handle_cfg_prt},
        {CFG_MSG, 3, &Self::handle_cfg_msg},
        {CFG_RATE, 6, &Self::handle_cfg_rate},
        {CFG_SBAS, 8, &Self::handle_cfg_sbas},
        {CFG_NAV5, 36, &Self::handle_cfg_nav5},
        {CFG_GNSS, 4, &Self::handle_cfg_gnss},
        {CFG_VALGET, 4, &Self::handle_cfg_valget},
        {MON_VER, 40, &Self::handle_mon_ver},
        {MON_HW, 60, &Self::log_mon_hw},
        {MON_HW2, 28, &Self::log_mon_hw2},
    };

    // Class and id are read as one number, class first: bytes 01 07 give 0x0107, NAV-PVT.
    const auto message = ubx::Message(ByteReader(_framer.header()).skip(ubx::Format::SYNC_SIZE).u16_be());
    const ubx::Class kind = ubx::class_of(message);
    const bool is_unwanted = kind == ubx::Class::RXM && settings().raw_data == 0;
    const Dispatch result = is_unwanted ? Dispatch::UNKNOWN : dispatch(*this, MESSAGES, message, _framer.payload());

    // Now and then a message that we have no use for is switched off, so that in time the line is rid of them all.
    if (result == Dispatch::UNKNOWN && kind != ubx::Class::ACK && ++_unknown_count == 0) {
        // The eight-bit count wraps to zero on every 256th such message, which keeps these
        // commands rare.
        _configure_message_rate(message, 0);
    }
    // The completeness test comes last because it is not const: it must run only after a
    // navigation message has been handled.
    return result == Dispatch::HANDLED && kind == ubx::Class::NAV && is_fix_complete();
}

bool QX_GPS_UBLOX::_send_message(ubx::Message message, std::span<const uint8_t> payload)
{
    // The payload may hold at most KEPT_SIZE bytes; an empty one makes a poll.
    std::array<uint8_t, ubx::Format::KEPT_SIZE + ubx::FRAME_OVERHEAD> frame{};
    ByteWriter out(frame);
    out.bytes(ubx::Format::SYNC);
    out.u16_be(uint16_t(message));
    out.u16_le(payload.size());
    out.bytes(payload);

    FletcherSum sum;
    // The sum covers class, id, length and payload but not the sync bytes: 0A 04 00 00 gives 0E
    // 34.
    for (const uint8_t byte : out.written().subspan(ubx::Format::SYNC_SIZE)) {
        sum.add(byte);
    }
    out.u8(sum.a);
    out.u8(sum.b);
    return send(out.written());
}

// The lag is filled in even when the result is false, which marks it as provisional.
bool QX_GPS_UBLOX::get_lag(float& lag_sec) const
{
    constexpr float OLD_SERIES_LAG_S = 0.22f;
    constexpr float NEW_SERIES_LAG_S = 0.12f;
    constexpr float MOVING_BASELINE_LAG_S = 0.16f;

    switch (_generation) {
    case Generation::F9:
    case Generation::M9:
        lag_sec = _role == QX_GPS::GPS_ROLE_NORMAL ? NEW_SERIES_LAG_S : MOVING_BASELINE_LAG_S;
        return true;
    case Generation::SERIES_7:
    case Generation::M8:
        lag_sec = NEW_SERIES_LAG_S;
        return true;
    default:
        // An unknown generation is worth waiting for only while we are asking for it.
        lag_sec = OLD_SERIES_LAG_S;
        return _generation != Generation::UNKNOWN || settings().auto_config != 1;
    }
}

bool QX_GPS_UBLOX::is_healthy() const
{
    if (_role == QX_GPS::GPS_ROLE_NORMAL) {
        return true;
    }
    // The option is read afresh here, but the parser is made only at construction: a base built
    // with a direct link turns unhealthy if the option is later cleared.
    return _generation == Generation::F9 && (_role == QX_GPS::GPS_ROLE_MB_ROVER || _rtcm_parser || has_direct_link());
}

bool QX_GPS_UBLOX::get_RTCMV3(const uint8_t*& bytes, uint16_t& length) const
{
    // Without a parser the length is zero and the caller's pointer stays untouched.
    length = _rtcm_parser ? _rtcm_parser->get_len(bytes) : 0;
    return length > 0;
}

void QX_GPS_UBLOX::clear_RTCMV3()
{
    if (_rtcm_parser) {
        _rtcm_parser->clear_packet();
    }
}

void QX_GPS_UBLOX::Write_QX_Logger_Log_Startup_messages() const
{
    QX_GPS_Backend::Write_QX_Logger_Log_Startup_messages();
    if (_have_version) {
        log_message("u-blox %d HW: %s SW: %s", receiver_number(), _hardware_version.data(), _software_version.data());
    }
}
