/*
 * Decodes two versions of a framed binary protocol into the shared GPS state. Time, dilution,
 * position and velocity come in separate messages, so the handlers of the common base only store
 * them, and evaluate() joins them once they describe one epoch. read() feeds the framer, hands
 * each good frame to the version's handle_message(), logs it raw if asked, and then evaluates.
 * Each version has its own message numbers and rules for the status; the base keeps the test for a
 * new epoch and its publication, which must go in that order.
 */
#include "sensors/positioning/gnss/drivers/sbp.h"

#include <algorithm>

#include "core/bytes/byte_writer.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "sensors/positioning/gnss/gps_time.h"
#include "sensors/positioning/gnss/log_records.h"
#include "sensors/positioning/gnss/message_table.h"

namespace {

// The same number in both versions, which lets detect_heartbeat() serve either.
constexpr uint16_t HEARTBEAT = 0xFFFF;

/// In version 2 these bits of the flags tell the kind of solution, 0 being none.
constexpr uint8_t MODE_MASK = 0x07;

uint8_t major_version(uint32_t heartbeat_flags)
{
    // Bits 16 to 23: flags of 0x00020001 give version 2.
    return uint8_t(heartbeat_flags >> 16);
}

/// The short way round the week.
uint32_t time_between(uint32_t first_ms, uint32_t second_ms)
{
    // Both times must lie within the week. For 604,799,900 and 100 the plain difference is
    // 604,799,800 ms, and the way across the week's end 200 ms, which is returned.
    const uint32_t difference_ms = std::max(first_ms, second_ms) - std::min(first_ms, second_ms);
    return std::min(difference_ms, gps_time::WEEK_MS - difference_ms);
}

/// Writes the next page of a raw message, padded with zeros, and takes its bytes off `payload`.
template <typename Record>
void log_raw_page(const SBP_Framer& frame, uint8_t page, uint8_t page_count, std::span<const uint8_t>& payload)
{
    // Zeroed first, which pads a page that the payload does not fill. The writes must follow the
    // layout of `Record`, as the bytes are cast to it whole.
    std::array<uint8_t, sizeof(Record)> bytes{};
    ByteWriter out(bytes);
    out.u64_le(QX_HAL::micros64());
    out.u16_le(frame.type());
    out.u16_le(frame.sender());
    out.u8(page);
    out.u8(page_count);
    // The size of the whole payload, not of this page's share, so that a reader can tell data from
    // padding.
    out.u8(frame.payload().size());
    out.u8(0);
    const size_t taken = std::min(payload.size(), out.remaining());
    out.bytes(payload.first(taken));
    // `payload` is the caller's, so its next call goes on where this page stopped.
    payload = payload.subspan(taken);
    log_write(std::bit_cast<Record>(bytes));
}

} // namespace

bool QX_GPS_SBP_Base::detect_heartbeat(SBP_Framer& framer, uint8_t byte, uint8_t version)
{
    // The framer belongs to the caller and keeps its state between bytes. Good frames of other
    // types are passed over until a heartbeat comes.
    if (framer.feed(byte) != SBP_Framer::Result::FRAME || framer.type() != HEARTBEAT) {
        return false;
    }
    ByteReader in(framer.payload());
    // The version must match exactly, so the two drivers do not claim each other's receivers. ok()
    // comes after the read because it tells whether that read stayed inside the payload.
    return major_version(in.u32_le()) == version && in.ok();
}

bool QX_GPS_SBP_Base::read()
{
    read_port([this](uint8_t byte) {
        const SBP_Framer::Result result = _framer.feed(byte);
        if (result == SBP_Framer::Result::FRAME) {
            handle_message(_framer.type(), _framer.payload());
            log_raw_message();
        } else if (result == SBP_Framer::Result::BAD_CRC) {
            _crc_error_count++;
            report_crc_error();
        }
        // No single message makes a fix, so the bytes' own result is unused.
        return false;
    });
    // Runs even when no byte came, which is how silence from the receiver is noticed.
    return evaluate();
}

void QX_GPS_SBP_Base::inject_data(std::span<const uint8_t> data)
{
    // Corrections go out whole or are dropped.
    if (can_inject(data.size())) {
        send(data);
        _last_injection_ms = QX_HAL::millis();
    } else {
        report_dropped_injection();
    }
}

void QX_GPS_SBP_Base::handle_heartbeat(ByteReader in)
{
    _heartbeat_flags = in.u32_le();
    _last_heartbeat_ms = QX_HAL::millis();
}

void QX_GPS_SBP_Base::take_time_of_week(ByteReader& in, Stamped& message)
{
    // The reader is taken by reference, so the caller goes on with the field after the time.
    message.time_week_ms = in.u32_le();
    check_new_itow(message.time_week_ms, _framer.payload().size());
}

void QX_GPS_SBP_Base::read_quality(ByteReader& in, Measurement& measurement)
{
    // From millimetres: 1500 becomes 1.5 m, or m/s for a velocity. Position and velocity both end
    // with these four fields in this order.
    measurement.horizontal_accuracy = in.u16_le() * 0.001f;
    measurement.vertical_accuracy = in.u16_le() * 0.001f;
    measurement.satellites = in.u8();
    measurement.flags = in.u8();
}

void QX_GPS_SBP_Base::handle_time(ByteReader in)
{
    _time.week = in.u16_le();
    take_time_of_week(in, _time);
    _time.flags = in.seek(10).u8();
}

void QX_GPS_SBP_Base::handle_dops(ByteReader in)
{
    take_time_of_week(in, _dops);
    _dops.hdop = in.seek(10).u16_le();
    _dops.vdop = in.u16_le();
    _dops.flags = in.u8(); // Absent from version 1, which does not look at it.
}

void QX_GPS_SBP_Base::handle_position(ByteReader in)
{
    take_time_of_week(in, _position);
    _position.latitude_deg = in.f64_le();
    _position.longitude_deg = in.f64_le();
    _position.height_m = in.f64_le();
    read_quality(in, _position);
}

void QX_GPS_SBP_Base::handle_velocity(ByteReader in)
{
    take_time_of_week(in, _velocity);
    // Braces evaluate from left to right, so the reads land as north, east, down. Already
    // down-positive, the vertical speed needs no change of sign.
    _velocity.ned_mps = Vector3i{in.i32_le(), in.i32_le(), in.i32_le()}.to_float() * 0.001f;
    read_quality(in, _velocity);
}

/// Only the time message tells the week, and it may lie across the week's end from the position.
uint16_t QX_GPS_SBP_Base::position_week() const
{
    constexpr int64_t HALF_WEEK_MS = gps_time::WEEK_MS / 2;

    // Signed and 64 bits wide, since the position may be the earlier one. With the time message at
    // 604,799,900 of week 2300 and the position at 100, the result is -604,799,800, below minus
    // half a week, so the position is of week 2301. The other way round gives the week before.
    const int64_t ahead_ms = int64_t{_position.time_week_ms} - _time.time_week_ms;
    if (ahead_ms > HALF_WEEK_MS) {
        return _time.week - 1;
    }
    return ahead_ms < -HALF_WEEK_MS ? _time.week + 1 : _time.week;
}

bool QX_GPS_SBP_Base::have_new_epoch() const
{
    constexpr uint32_t TIME_LIFETIME_MS = 10'000;
    constexpr uint32_t DOPS_LIFETIME_MS = 60'000;

    const uint32_t epoch_ms = _position.time_week_ms;
    // A later time of week, or an earlier one in a later week, as after the week's end. An equal
    // time is the epoch already published, so repeated calls do not give it twice.
    const bool is_newer =
        epoch_ms > _published_time_week_ms || (epoch_ms < _published_time_week_ms && position_week() > _published_week);
    // Velocity must be of the very same time as the position, whereas time and dilution may come
    // more rarely and need only be near it. Their ages are taken between the messages' own times,
    // not from when they arrived.
    return is_newer && _velocity.time_week_ms == epoch_ms &&
           time_between(_time.time_week_ms, epoch_ms) < TIME_LIFETIME_MS &&
           time_between(_dops.time_week_ms, epoch_ms) < DOPS_LIFETIME_MS;
}

void QX_GPS_SBP_Base::publish_epoch()
{
    // Remembered as well as shown: have_new_epoch() compares the next position with these two. The
    // status is left to the caller, as the versions read the position's flags differently.
    _state.time_week = _published_week = position_week();
    _state.time_week_ms = _published_time_week_ms = _position.time_week_ms;
    _state.last_gps_time_ms = QX_HAL::millis();
    _state.hdop = _dops.hdop;
    _state.num_sats = _position.satellites;
    set_position(_position.latitude_deg, _position.longitude_deg, _position.height_m);
    _state.velocity = _velocity.ned_mps;
    _state.have_vertical_velocity = true;
    _state.set_track_from_velocity();
}

void QX_GPS_SBP_Base::log_raw_message() const
{
    constexpr size_t FIRST_PAGE_SIZE = sizeof(SbpRawHeadRecord::data);
    constexpr size_t PAGE_SIZE_AFTER = sizeof(SbpRawMoreRecord::data);

    // The mask is matched bit by bit with the message number, so the heartbeat's 0xFFFF passes any
    // nonzero mask.
    if (!should_log() || (_framer.type() & uint16_t(settings().sbp_log_mask)) == 0) {
        return;
    }
    std::span<const uint8_t> payload = _framer.payload();
    // The 2 counts the first page and the one begun after the full ones: a payload one byte over
    // the first page gives 0 + 2 = 2 pages.
    const uint8_t pages =
        payload.size() <= FIRST_PAGE_SIZE ? 1 : (payload.size() - FIRST_PAGE_SIZE) / PAGE_SIZE_AFTER + 2;
    log_raw_page<SbpRawHeadRecord>(_framer, 1, pages, payload);
    for (uint8_t page = 2; page <= pages; page++) {
        log_raw_page<SbpRawMoreRecord>(_framer, page, pages, payload);
    }
}

QX_GPS_SBP::QX_GPS_SBP(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port)
    : QX_GPS_SBP_Base(gps, state, port)
{
    hal.console->printf("%s:%d: SBP Driver Initialized\n", __func__, __LINE__);
    _state.status = NO_FIX;
    _state.last_gps_time_ms = QX_HAL::millis();
    // evaluate() dereferences this without a check, so it must hold a value from the start. It
    // also gives the receiver 4 s to send its first heartbeat.
    _last_heartbeat_ms = QX_HAL::millis();
}

void QX_GPS_SBP::handle_message(uint16_t type, std::span<const uint8_t> payload)
{
    enum Type : uint16_t { IAR_STATE = 0x0019, GPS_TIME = 0x0100, POS_LLH = 0x0201, VEL_NED = 0x0205, DOPS = 0x0206 };
    // The dilution message has 14 bytes here and 15 in version 2, where the flags at its end are
    // required.
    static constexpr MessageHandler<QX_GPS_SBP, uint16_t> MESSAGES[] = {
        {HEARTBEAT, 4, &QX_GPS_SBP::handle_heartbeat}, {IAR_STATE, 4, &QX_GPS_SBP::handle_iar_state},
        {GPS_TIME, 11, &QX_GPS_SBP::handle_time},      {POS_LLH, 34, &QX_GPS_SBP::handle_rtk_position},
        {VEL_NED, 22, &QX_GPS_SBP::handle_velocity},   {DOPS, 14, &QX_GPS_SBP::handle_dops},
    };
    dispatch(*this, MESSAGES, type, payload);
}

/// Single-point positions come in the same message, and must not displace the RTK one.
void QX_GPS_SBP::handle_rtk_position(ByteReader in)
{
    // handle_position() overwrites `_position` in place, so a copy is needed to put back the last
    // RTK position.
    const Position previous = _position;
    handle_position(in);
    if (_position.flags != RTK_FIXED && _position.flags != RTK_FLOAT) {
        _position = previous;
    }
}

void QX_GPS_SBP::handle_iar_state(ByteReader in)
{
    _iar_hypotheses = in.u32_le();
}

bool QX_GPS_SBP::evaluate()
{
    constexpr uint32_t HEARTBEAT_TIMEOUT_MS = 4000;
    constexpr uint32_t FIX_TIMEOUT_MS = 500;

    const uint32_t now_ms = QX_HAL::millis();
    if (now_ms - *_last_heartbeat_ms > HEARTBEAT_TIMEOUT_MS) {
        _state.status = NO_FIX;
        hal.console->printf("%s:%d: No Heartbeats from Piksi! Driver Ready to Die!\n", __func__, __LINE__);
        return false;
    }
    if (have_new_epoch()) {
        publish_epoch();
        // handle_rtk_position() keeps only fixed and float positions, so one that is not fixed is
        // float.
        _state.status = _position.flags == RTK_FIXED ? GPS_OK_FIX_3D_RTK_FIXED : GPS_OK_FIX_3D_RTK_FLOAT;
        _state.rtk_iar_num_hypotheses = int32_t(_iar_hypotheses);
        _last_fix_ms = now_ms;
        log_write(SbpHealthRecord{QX_HAL::micros64(), _crc_error_count, _last_injection_ms, _iar_hypotheses});
        return true;
    }
    // A receiver that is alive but has no solution is news too: it keeps the front end from looking for another.
    if (now_ms - _last_fix_ms > FIX_TIMEOUT_MS) {
        _state.status = NO_FIX;
        return true;
    }
    return false;
}

// These run inside the main loop's GNSS task, so they only print: a pause for each bad frame would let a garbled line
// stall the thrusters' control.
void QX_GPS_SBP::report_crc_error()
{
    hal.console->printf("%s:%d: CRC Error Occurred!\n", __func__, __LINE__);
}

void QX_GPS_SBP::report_dropped_injection()
{
    hal.console->printf("%s:%d: PIKSI: Not enough TXSPACE\n", __func__, __LINE__);
}

void QX_GPS_SBP2::handle_message(uint16_t type, std::span<const uint8_t> payload)
{
    enum Type : uint16_t { EXT_EVENT = 0x0101, GPS_TIME = 0x0102, DOPS = 0x0208, POS_LLH = 0x020A, VEL_NED = 0x020E };
    // Positions of every kind go straight to handle_position(): evaluate() reads the kind from the
    // flags, so none has to be filtered out here.
    static constexpr MessageHandler<QX_GPS_SBP2, uint16_t> MESSAGES[] = {
        {HEARTBEAT, 4, &QX_GPS_SBP2::handle_heartbeat}, {EXT_EVENT, 11, &QX_GPS_SBP2::handle_external_event},
        {GPS_TIME, 11, &QX_GPS_SBP2::handle_time},      {DOPS, 15, &QX_GPS_SBP2::handle_dops},
        {POS_LLH, 34, &QX_GPS_SBP2::handle_position},   {VEL_NED, 22, &QX_GPS_SBP2::handle_velocity},
    };
    dispatch(*this, MESSAGES, type, payload);
}

void QX_GPS_SBP2::handle_external_event(ByteReader in)
{
    // The braces keep the reads in order: week, time of week, then the signed remainder. The flags
    // come last; a value of 3 sets both level and quality.
    SbpEventRecord record{QX_HAL::micros64(), in.u16_le(), in.u32_le(), in.i32_le()};
    const uint8_t flags = in.u8();
    record.level = flags & 1;
    record.quality = flags >> 1 & 1;
    log_write(record);
}

bool QX_GPS_SBP2::evaluate()
{
    // Eight entries, one for each value that the mask lets through, so the masked index stays
    // inside the table.
    constexpr GPS_FixStatus MODES[MODE_MASK + 1] = {
        NO_FIX,                  // invalid
        GPS_OK_FIX_3D,           // single point
        GPS_OK_FIX_3D_DGPS,      // differential
        GPS_OK_FIX_3D_RTK_FLOAT, // RTK
        GPS_OK_FIX_3D_RTK_FIXED, // RTK
        NO_FIX,                  // dead reckoning
        GPS_OK_FIX_3D_DGPS,      // SBAS
        NO_FIX,                  // reserved
    };

    // Until the first heartbeat there is no time to measure from, and heartbeat_complaint() would
    // dereference an empty optional.
    if (!_last_heartbeat_ms) {
        return false;
    }
    const char* const complaint = heartbeat_complaint();
    // Called without a complaint too, so that a fault which ends and comes back is told at once.
    complain(complaint);
    if (complaint != nullptr) {
        _state.status = NO_FIX;
        return false;
    }
    if (!have_new_epoch()) {
        return false;
    }
    // One message without a solution spoils the epoch, even if the position claims one. It is left
    // unpublished, so the state keeps its earlier position with no fix.
    for (const uint8_t flags : {_time.flags, _dops.flags, _position.flags, _velocity.flags}) {
        if ((flags & MODE_MASK) == 0) {
            _state.status = NO_FIX;
            return false;
        }
    }
    publish_epoch();
    publish_accuracies();
    _state.status = MODES[_position.flags & MODE_MASK];
    return true;
}

/// Tells the ground station when a fault begins or changes, and then now and then while it lasts: this runs at 50 Hz,
/// and a text each time would push everything else, a leak warning too, out of the status-text queue.
void QX_GPS_SBP2::complain(const char* complaint)
{
    constexpr uint32_t REPEAT_MS = 5000;

    const uint32_t now_ms = QX_HAL::millis();
    // Comparing pointers is enough, as the complaints are string literals, which also outlive the
    // call. A fault that begins at 0 ms is told then and again from 5000 ms; a different one at
    // 1200 ms is told at once.
    if (complaint != nullptr && (complaint != _last_complaint || now_ms - _last_complaint_ms >= REPEAT_MS)) {
        send_text(MAV_SEVERITY_INFO, "%s", complaint);
        _last_complaint_ms = now_ms;
    }
    _last_complaint = complaint;
}

/// Null while the heartbeats show a sound receiver.
const char* QX_GPS_SBP2::heartbeat_complaint() const
{
    constexpr uint32_t HEARTBEAT_TIMEOUT_MS = 2000;
    constexpr uint32_t ERROR_FLAGS = 0x07;

    // Age comes first, since old flags say nothing of the present, and the version next, as the
    // error bits are read by version 2's layout.
    if (QX_HAL::millis() - *_last_heartbeat_ms > HEARTBEAT_TIMEOUT_MS) {
        return "No Heartbeats from Piksi! Status to NO_FIX.\n";
    }
    if (major_version(_heartbeat_flags) != VERSION) {
        return "Received a heartbeat from non-SBPv2 device. Current driver only supports SBPv2. Status to NO_FIX.\n";
    }
    return (_heartbeat_flags & ERROR_FLAGS) != 0 ? "Piksi reported an error. Status to NO_FIX.\n" : nullptr;
}

void QX_GPS_SBP2::publish_accuracies()
{
    _state.vdop = _dops.vdop;
    // Horizontal and vertical are combined into one figure: 0.3 and 0.4 give 0.5 m/s.
    _state.speed_accuracy = norm(_velocity.horizontal_accuracy, _velocity.vertical_accuracy);
    _state.horizontal_accuracy = _position.horizontal_accuracy;
    _state.vertical_accuracy = _position.vertical_accuracy;
    // An accuracy of zero is taken as not given.
    _state.have_speed_accuracy = is_positive(_state.speed_accuracy);
    _state.have_horizontal_accuracy = is_positive(_state.horizontal_accuracy);
    _state.have_vertical_accuracy = is_positive(_state.vertical_accuracy);
}
