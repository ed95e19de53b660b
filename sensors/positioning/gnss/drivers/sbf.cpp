/*
 * Sets up the receiver with text commands and decodes the binary blocks it sends into the shared
 * GPS state. read() drains the port first, so that an echo or prompt just received is acted on by
 * the configuration step that follows. Commands go one at a time: `_command` holds the one in
 * flight, a matching echo empties it and advances `_step` and `_commands_done`, and the next
 * prompt lets the following one out. Status blocks refresh `_rx_state` and `_rx_error`, from which
 * the health, logging, arming and disk-unmount decisions are made. Only a position block makes
 * read() report new data.
 */
#include "sensors/positioning/gnss/drivers/sbf.h"

#include <algorithm>
#include <cmath>

#include "core/internal_error/internal_error.h"
#include "gcs/status_text.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/positioning/gnss/message_table.h"

namespace {

// Sent in this order, each after the echo of the one before. The disk log uses Stream2 because
// build_command() gives Stream1 to this port.
constexpr const char* GENERAL_COMMANDS[] = {
    "srd,Moderate,UAV",
    "sem,PVT,5",
    "spm,Rover,all",
    "sso,Stream2,Dsk1,postprocess+event+comment+ReceiverStatus,msec100",
};
constexpr const char* SBAS_ON_COMMANDS[] = {
    "snt,+GEOL1+GEOL5",
    "sst,+SBAS",
    "ssbc,auto,Operational,MixedSystems,auto",
};
constexpr const char* SBAS_OFF_COMMANDS[] = {"sst, -SBAS"};

/// Makes the receiver take commands on this port, whatever it was set to expect.
constexpr std::string_view WAKE_UP = "\nSSSSSSSSSS\n";
// Counted from construction, the last wake-up or the last accepted command, whichever is latest;
// sending a command does not restart it.
constexpr uint32_t WAKE_UP_INTERVAL_MS = 2000;
constexpr uint32_t UNMOUNT_INTERVAL_MS = 1000;

// Bits of RxState.
constexpr uint32_t DISK_LOGGING = 0x080;
// With the bits around it, 0x280 means mounted and logging, and 0x300 mounted but full.
constexpr uint32_t DISK_FULL = 0x100;
constexpr uint32_t DISK_MOUNTED = 0x200;

/// The bits of RxError that make the fixes doubtful.
constexpr uint32_t SERIOUS_ERRORS = 0xF40;

/// The value of GPS_RAW_DATA that closes the receiver's log after each dive.
constexpr int8_t UNMOUNT_WHEN_DISARMED = 2;

/// A field that the receiver cannot fill holds this, or all ones if it is an integer.
constexpr double DO_NOT_USE = -2e10;
// Far below any latitude in radians or speed in m/s, yet far above DO_NOT_USE, so one comparison
// tells them apart. It is false for a NaN too.
constexpr double LOWEST_USABLE = -200000;

// The two flag bits outrank the solution number: 0x04 gives RTK fixed, but 0x84 only 2D and 0x44
// no fix. A number past the table, such as 9, keeps the previous status.
GPS_FixStatus status_of_mode(uint8_t mode, GPS_FixStatus previous)
{
    constexpr uint8_t SOLUTION_MASK = 0x0F;
    constexpr uint8_t STILL_SURVEYING = 0x40;
    constexpr uint8_t ONLY_2D = 0x80;
    constexpr GPS_FixStatus SOLUTIONS[] = {
        NO_FIX,                  // none
        GPS_OK_FIX_3D,           // stand-alone
        GPS_OK_FIX_3D_DGPS,      // differential
        GPS_OK_FIX_3D,           // fixed location
        GPS_OK_FIX_3D_RTK_FIXED, // RTK
        GPS_OK_FIX_3D_RTK_FLOAT, // RTK
        GPS_OK_FIX_3D_DGPS,      // SBAS
        GPS_OK_FIX_3D_RTK_FIXED, // moving base
        GPS_OK_FIX_3D_RTK_FLOAT, // moving base
    };

    if ((mode & STILL_SURVEYING) != 0) {
        return NO_FIX;
    }
    if ((mode & ONLY_2D) != 0) {
        return GPS_OK_FIX_2D;
    }
    const size_t solution = mode & SOLUTION_MASK;
    return solution < std::size(SOLUTIONS) ? SOLUTIONS[solution] : previous;
}

} // namespace

QX_GPS_SBF::QX_GPS_SBF(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port)
    : QX_GPS_Backend(gps, state, port), _last_command_ms(QX_HAL::millis())
{
    _state.rtk_baseline_coords_type = BASELINE_NED;
    if (settings().has(GPS_Settings::DriverOption::SBF_YAW)) {
        _state.gps_yaw_configured = true;
    }
}

bool QX_GPS_SBF::read()
{
    const bool new_fix = read_port([this](uint8_t byte) { return parse(byte); });
    // Unmounting waits until the script is done, so its command does not mix with those awaiting
    // an echo.
    if (!is_configured()) {
        configure();
    } else if (settings().auto_config != 0 && settings().raw_data == UNMOUNT_WHEN_DISARMED) {
        unmount_disk_after_dive();
    }
    return new_fix;
}

bool QX_GPS_SBF::parse(uint8_t byte)
{
    switch (_framer.feed(byte)) {
    case SBF_Framer::Event::BLOCK:
        return handle_block();
    case SBF_Framer::Event::REPLY:
        handle_reply(_framer.reply());
        break;
    case SBF_Framer::Event::PROMPT:
        _prompt_seen = true;
        break;
    case SBF_Framer::Event::NONE:
        break;
    }
    return false;
}

/// Each command goes out at a prompt, and again at every later one until its echo has come back.
void QX_GPS_SBF::configure()
{
    const uint32_t now_ms = QX_HAL::millis();
    // Without an accepted command for over 2 s the wake-up is sent again. `_command` is kept, so
    // the script resumes where it stood.
    if (now_ms - _last_command_ms > WAKE_UP_INTERVAL_MS) {
        send(WAKE_UP);
        _last_command_ms = now_ms;
        return;
    }
    if (!_prompt_seen) {
        return;
    }
    // A command still awaiting its echo is not rebuilt; the same text is repeated.
    if (_command[0] == '\0') {
        build_command();
    }
    // build_command() may have found nothing left to send and ended the script. The prompt is used
    // up only by a send that succeeds, so a failed one is retried at the next call.
    if (_step != Step::CONFIGURED && send(_command.data())) {
        _prompt_seen = false;
    }
}

void QX_GPS_SBF::build_command()
{
    constexpr int BAUD = 230400;
    constexpr int STREAM = 1;

    const int com_port = receiver_settings().com_port;
    if (_step == Step::BAUD_RATE) {
        const bool flow_control = _port->get_flow_control() != QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE;
        QX_HAL::Util::snprintf(_command.data(), _command.size(), "scs,COM%d,baud%d,bits8,No,bit1,%s\n", com_port, BAUD,
                               flow_control ? "RTS|CTS" : "none");
    } else if (_step == Step::OUTPUT_STREAM) {
        QX_HAL::Util::snprintf(
            _command.data(), _command.size(),
            "sso,Stream%d,COM%d,PVTGeodetic+DOP+ReceiverStatus+VelCovGeodetic+BaseVectorGeod,msec100\n", STREAM,
            com_port);
    } else if (_commands_done < fixed_commands().size()) {
        QX_HAL::Util::snprintf(_command.data(), _command.size(), "%s\n", fixed_commands()[_commands_done]);
    } else {
        // Reached when the SBAS setting is neither ON nor OFF: that step then has no commands, and
        // configuration ends here rather than by an echo.
        _step = Step::CONFIGURED;
    }
}

/// The current step's commands, if it is one whose texts never vary.
std::span<const char* const> QX_GPS_SBF::fixed_commands() const
{
    const auto sbas = settings().sbas_mode.as<GPS_Settings::SbasMode>();
    if (_step == Step::GENERAL) {
        return GENERAL_COMMANDS;
    }
    if (_step == Step::SBAS && sbas == GPS_Settings::SbasMode::ON) {
        return SBAS_ON_COMMANDS;
    }
    if (_step == Step::SBAS && sbas == GPS_Settings::SbasMode::OFF) {
        return SBAS_OFF_COMMANDS;
    }
    // Also the answer for the baud rate and stream steps, whose texts build_command() formats.
    // advance_script() relies on the size of 0 to leave them after one echo.
    return {};
}

/// The receiver accepts a command by repeating it after ": ".
void QX_GPS_SBF::handle_reply(std::string_view reply)
{
    constexpr size_t PREFIX_SIZE = 2;
    constexpr size_t UNCOMPARED_SIZE = 5;

    // At least one character is left to compare, so a reply cannot match while `_command` is
    // empty. That keeps late echoes from advancing the script.
    if (reply.size() <= UNCOMPARED_SIZE || reply[0] != ':') {
        return;
    }
    // Skips the ": " in front and leaves the last three characters uncompared: from ": sem,PVT,5",
    // 11 characters long, the 6 of "sem,PV" are checked against the start of the command.
    const std::string_view echo(reply.data() + PREFIX_SIZE, reply.size() - UNCOMPARED_SIZE);
    if (std::string_view(_command.data()).starts_with(echo)) {
        _command = {};
        _last_command_ms = QX_HAL::millis();
        advance_script();
    }
}

void QX_GPS_SBF::advance_script()
{
    if (_step == Step::CONFIGURED) {
        // No command awaits an echo once the script has ended, so coming here means that the state
        // is inconsistent.
        QX_INTERNAL_ERROR(flow_of_ctrl);
    } else if (++_commands_done >= fixed_commands().size()) {
        _commands_done = 0;
        _step = Step(uint8_t(_step) + 1);
    }
}

void QX_GPS_SBF::unmount_disk_after_dive()
{
    const uint32_t now_ms = QX_HAL::millis();
    if (is_armed()) {
        // Needs an arming first, so a disk mounted before the dive stays mounted. The command
        // repeats at intervals of over 1 s until a status block shows the disk unmounted.
        _has_been_armed = true;
    } else if (_has_been_armed && (_rx_state & DISK_MOUNTED) != 0 && now_ms - _last_unmount_ms > UNMOUNT_INTERVAL_MS) {
        send_text(MAV_SEVERITY_DEBUG, "SBF unmounting disk");
        send("emd, DSK1, Unmount\n");
        _last_unmount_ms = now_ms;
    }
}

bool QX_GPS_SBF::get_lag(float& lag_sec) const
{
    lag_sec = 0.08f;
    return true;
}

bool QX_GPS_SBF::is_configured() const
{
    return settings().auto_config == 0 || _step == Step::CONFIGURED;
}

void QX_GPS_SBF::broadcast_configuration_failure_reason() const
{
    if (!is_configured()) {
        // For example, "(2/1/4/3)" is the GENERAL step with one command accepted; the last two
        // numbers are the fixed lengths of the general and SBAS-on lists.
        send_text(MAV_SEVERITY_INFO, "GPS %u: SBF is not fully configured (%u/%u/%u/%u)", receiver_number(),
                  unsigned(_step), _commands_done, unsigned(std::size(GENERAL_COMMANDS)),
                  unsigned(std::size(SBAS_ON_COMMANDS)));
    }
}

bool QX_GPS_SBF::is_healthy() const
{
    return (_rx_error & SERIOUS_ERRORS) == 0;
}

bool QX_GPS_SBF::get_error_codes(uint32_t& codes) const
{
    // The whole word, including bits that is_healthy() ignores.
    codes = _rx_error;
    return true;
}

bool QX_GPS_SBF::logging_healthy() const
{
    const bool is_logging = (_rx_state & DISK_MOUNTED) != 0 && (_rx_state & DISK_LOGGING) != 0;
    // A log that this driver closed after a dive is not a fault, though the receiver has stopped
    // logging.
    const bool stopped_by_us = settings().raw_data == UNMOUNT_WHEN_DISARMED && _has_been_armed && !is_armed();
    return is_logging || stopped_by_us;
}

bool QX_GPS_SBF::prepare_for_arming()
{
    if (settings().raw_data == 0) {
        return true;
    }
    if ((_rx_state & DISK_MOUNTED) == 0) {
        send_text(MAV_SEVERITY_INFO, "GPS %d: SBF disk is not mounted", receiver_number());
        send_text(MAV_SEVERITY_INFO, "GPS %d: Attempting to mount disk", receiver_number());
        send("emd, DSK1, Mount\n");
        // Otherwise unmount_disk_after_dive() would undo the mount while the vehicle is still
        // disarmed. Arming is refused this time even if the mount works, since only a later status
        // block can show it.
        _has_been_armed = false;
        return false;
    }
    if ((_rx_state & DISK_FULL) != 0) {
        send_text(MAV_SEVERITY_INFO, "GPS %d: SBF disk is full", receiver_number());
        return false;
    }
    if ((_rx_state & DISK_LOGGING) == 0) {
        send_text(MAV_SEVERITY_INFO, "GPS %d: SBF is not currently logging", receiver_number());
        return false;
    }
    return true;
}

bool QX_GPS_SBF::handle_block()
{
    enum Block : uint16_t {
        DOP = 4001,
        PVT_GEODETIC = 4007,
        RECEIVER_STATUS = 4014,
        BASE_VECTOR_GEOD = 4028,
        VEL_COV_GEODETIC = 5908,
    };
    // The sizes cover what each handler reads unconditionally. The base vector's 7 bytes reach
    // just its vector count, so that a block without vectors still gets through and clears the old
    // baseline.
    static constexpr MessageHandler<QX_GPS_SBF, uint16_t> BLOCKS[] = {
        {DOP, 16, &QX_GPS_SBF::handle_dop},
        {PVT_GEODETIC, 72, &QX_GPS_SBF::handle_pvt},
        {RECEIVER_STATUS, 20, &QX_GPS_SBF::handle_status},
        {BASE_VECTOR_GEOD, 7, &QX_GPS_SBF::handle_base_vector},
        {VEL_COV_GEODETIC, 20, &QX_GPS_SBF::handle_velocity_covariance},
    };

    if (dispatch(*this, BLOCKS, _framer.block_number(), _framer.body()) != Dispatch::HANDLED) {
        return false;
    }
    check_new_itow(ByteReader(_framer.body()).u32_le(), _framer.block_size());
    return _framer.block_number() == PVT_GEODETIC;
}

void QX_GPS_SBF::handle_dop(ByteReader in)
{
    _state.hdop = in.seek(12).u16_le();
    _state.vdop = in.u16_le();
}

void QX_GPS_SBF::handle_pvt(ByteReader in)
{
    const uint32_t time_week_ms = in.u32_le();
    // An unknown week leaves the stored time of week alone as well, so the two stay a pair.
    if (const uint16_t week = in.u16_le(); week != UINT16_MAX) {
        _state.time_week = week;
        _state.time_week_ms = time_week_ms;
    }
    _state.last_gps_time_ms = QX_HAL::millis();
    _state.status = status_of_mode(in.u8(), _state.status);

    const double latitude_rad = in.seek(8).f64_le();
    const double longitude_rad = in.f64_le();
    const double height_m = in.f64_le();
    const float undulation_m = in.f32_le();
    if (latitude_rad > LOWEST_USABLE) {
        // Taking off the geoid's undulation turns height above the ellipsoid into height above
        // mean sea level: 50 m with an undulation of 30 m gives 20 m.
        set_position(degrees(latitude_rad), degrees(longitude_rad), height_m - undulation_m);
    }
    if (const uint8_t satellites = in.seek(66).u8(); satellites != UINT8_MAX) {
        _state.num_sats = satellites;
    }
    take_pvt_velocity(in);
}

void QX_GPS_SBF::take_pvt_velocity(ByteReader in)
{
    constexpr float ACCURACY_SCALE_M = 0.005f; // Given in centimetres, at twice the standard deviation.

    const float north_ms = in.seek(36).f32_le();
    const float east_ms = in.f32_le();
    const float up_ms = in.f32_le();
    // Any component may hold the do-not-use value, and a NaN would stay in the estimator's filtered speeds for good.
    const auto usable = [](float speed_ms) { return speed_ms > LOWEST_USABLE && std::isfinite(speed_ms); };
    // One bad component rejects all three, so that new and old speeds are not mixed in one vector.
    if (!usable(north_ms) || !usable(east_ms) || !usable(up_ms)) {
        return;
    }
    _state.velocity = {north_ms, east_ms, -up_ms};
    _state.have_vertical_velocity = true;
    _state.set_track_from_velocity();
    // From hundredths of a second: 150 becomes 1500 ms.
    _state.rtk_age_ms = in.seek(70).u16_le() * 10U;

    // The block's first revisions end before the accuracies.
    const float horizontal_m = in.seek(82).u16_le() * ACCURACY_SCALE_M;
    const float vertical_m = in.u16_le() * ACCURACY_SCALE_M;
    // Tested after both reads, since running past the end shows only here. A raw 300 gives 1.5 m.
    if (in.ok()) {
        set_position_accuracy(horizontal_m, vertical_m);
    }
}

void QX_GPS_SBF::handle_status(ByteReader in)
{
    _rx_state = in.seek(12).u32_le();
    // The exchange keeps the old word for comparison while storing the new one. Only a change in
    // the serious bits is told, not each status block that repeats them.
    const unsigned old_errors = std::exchange(_rx_error, in.u32_le()) & SERIOUS_ERRORS;
    const unsigned new_errors = _rx_error & SERIOUS_ERRORS;
    if (new_errors != old_errors) {
        send_text(MAV_SEVERITY_INFO, "GPS %u: SBF error changed (0x%08x/0x%08x)", receiver_number(), old_errors,
                  new_errors);
    }
}

void QX_GPS_SBF::handle_base_vector(ByteReader in)
{
    const uint8_t vector_count = in.seek(6).u8();
    const uint8_t satellites = in.seek(8).u8();
    const double east_m = in.seek(12).f64_le();
    const double north_m = in.f64_le();
    const double up_m = in.f64_le();
    const uint16_t azimuth_cd = in.seek(48).u16_le();
    const uint16_t age_cs = in.seek(54).u16_le();

    // Past the count, the reads may have run off a short block; ok() vouches for all of them, and
    // nothing read is used before it.
    const bool have_vector = vector_count > 0 && in.ok();
    _state.rtk_num_sats = have_vector ? satellites : 0;
    _state.rtk_age_ms = have_vector && age_cs != UINT16_MAX ? age_cs * 10U : 0;
    if (!have_vector || east_m == DO_NOT_USE || north_m == DO_NOT_USE || up_m == DO_NOT_USE ||
        azimuth_cd == UINT16_MAX) {
        clear_baseline();
        return;
    }

    // The block gives east first, while the baseline is north, east, down. A base 1.5 m north and
    // 0.2 m up gives x = 1500 and z = -200.
    _state.rtk_baseline_x_mm = saturate_cast<int32_t>(north_m * 1000);
    _state.rtk_baseline_y_mm = saturate_cast<int32_t>(east_m * 1000);
    _state.rtk_baseline_z_mm = saturate_cast<int32_t>(up_m * -1000);
    if (settings().has(GPS_Settings::DriverOption::SBF_YAW)) {
        // The azimuth is that of the base as the rover sees it.
        calculate_moving_base_yaw(180 + azimuth_cd / 100.0f, float(norm(north_m, east_m, up_m)), float(-up_m));
    }
}

void QX_GPS_SBF::clear_baseline()
{
    _state.rtk_baseline_x_mm = 0;
    _state.rtk_baseline_y_mm = 0;
    _state.rtk_baseline_z_mm = 0;
    // A yaw from a baseline that is gone must not be taken for a current one.
    _state.have_gps_yaw = false;
}

void QX_GPS_SBF::handle_velocity_covariance(ByteReader in)
{
    // The braces fix the reads from left to right. The largest of the three variances stands for
    // the whole velocity: 0.04 gives 0.2 m/s. When all three hold the do-not-use value the maximum
    // is negative, and no accuracy is claimed.
    const float variance = std::max({in.seek(8).f32_le(), in.f32_le(), in.f32_le()});
    if (is_positive(variance)) {
        set_speed_accuracy(std::sqrt(variance));
    } else {
        _state.have_speed_accuracy = false;
    }
}
