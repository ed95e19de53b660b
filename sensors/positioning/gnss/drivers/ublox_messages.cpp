// The u-blox driver's navigation messages, and the measurements that it only logs.

#include "sensors/positioning/gnss/drivers/ublox.h"

#include <algorithm>

#include "gcs/status_text.h"
#include "platform/hal/system.h"
#include "sensors/positioning/gnss/log_records.h"

namespace {

enum FixType : uint8_t { FIX_2D = 2, FIX_3D = 3, FIX_WITH_DEAD_RECKONING = 4 };
enum FixFlag : uint8_t { FIX_OK = 0x01, DIFFERENTIAL = 0x02, CARRIER_FLOAT = 0x40, CARRIER_FIXED = 0x80 };

GPS_FixStatus status_of(uint8_t fix_type, uint8_t flags)
{
    // Dead reckoning counts as no fix here; handle_nav_pvt makes its own exception for it.
    if (fix_type != FIX_3D) {
        return fix_type == FIX_2D ? GPS_OK_FIX_2D : NO_FIX;
    }
    // The carrier flags go before the differential one, which may be set along with them: 0x83
    // gives RTK fixed, 0x43 RTK float and 0x03 DGPS.
    if ((flags & CARRIER_FIXED) != 0) {
        return GPS_OK_FIX_3D_RTK_FIXED;
    }
    if ((flags & CARRIER_FLOAT) != 0) {
        return GPS_OK_FIX_3D_RTK_FLOAT;
    }
    return (flags & DIFFERENTIAL) != 0 ? GPS_OK_FIX_3D_DGPS : GPS_OK_FIX_3D;
}

Vector3f take_vector(ByteReader& in)
{
    // Braces fix the order of the three reads from left to right; as arguments in parentheses they
    // could run in any order.
    return Vector3i{in.i32_le(), in.i32_le(), in.i32_le()}.to_float();
}

} // namespace

bool QX_GPS_UBLOX::is_fix_complete()
{
    constexpr uint32_t YAW_TIMEOUT_MS = 400;

    // When the yaw stops coming, this ends the wait below, so fixes go on without it.
    if (QX_HAL::millis() - _last_yaw_ms > YAW_TIMEOUT_MS) {
        _state.have_gps_yaw = false;
    }
    // A fix with yaw is complete only when NAV-RELPOSNED has the same time of week as NAV-PVT.
    const bool awaits_yaw = _state.have_gps_yaw && _relposned_itow_ms != _pvt_itow_ms;
    // take_fix is not called while the yaw is awaited, so the fix stays in the epoch for a later
    // call.
    return !awaits_yaw && _epoch.take_fix();
}

// The reader must stand at the time field, which is why handle_nav_relposned seeks to byte 4
// first.
uint32_t QX_GPS_UBLOX::take_itow(ByteReader& in)
{
    const uint32_t itow_ms = in.u32_le();
    check_new_itow(itow_ms, _framer.frame_size());
    return itow_ms;
}

/// The six fields that NAV-POSLLH and NAV-PVT have in common.
void QX_GPS_UBLOX::take_position(ByteReader& in, uint32_t itow_ms)
{
    _epoch.note_position(itow_ms);
    // Publishes the status found earlier, so _next_fix must be set before this is called.
    _state.status = _next_fix;
    _state.location.lng = in.i32_le();
    _state.location.lat = in.i32_le();
    in.skip(sizeof(int32_t)); // The height above the ellipsoid.
    // Millimetres to centimetres: 12345 becomes 1234.
    _state.location.alt = in.i32_le() / 10;
    // Read in a statement of its own, because the order in which arguments are evaluated is not
    // fixed.
    const float horizontal_m = in.u32_le() * 0.001f;
    set_position_accuracy(horizontal_m, in.u32_le() * 0.001f);
}

/// The fix type and flags of NAV-STATUS and NAV-SOL. A lost fix counts at once, a good one with its position.
void QX_GPS_UBLOX::take_legacy_status(ByteReader& in)
{
    const uint8_t fix_type = in.u8();
    const uint8_t flags = in.u8();
    // Only the differential bit is passed on; status_of would take the two highest bits for
    // carrier flags, which they are in NAV-PVT.
    _next_fix = (flags & FIX_OK) != 0 ? status_of(fix_type, flags & DIFFERENTIAL) : NO_FIX;
    if (_next_fix == NO_FIX) {
        _state.status = NO_FIX;
    }
}

void QX_GPS_UBLOX::handle_nav_posllh(ByteReader in)
{
    if (_have_pvt) {
        // Reopening the item makes the cycle ask for the rate again, and _verify_rate then
        // switches the message off.
        _unconfigured |= POSLLH_RATE;
        return;
    }
    const uint32_t itow_ms = take_itow(in);
    take_position(in, itow_ms);
}

void QX_GPS_UBLOX::handle_nav_status(ByteReader in)
{
    take_itow(in);
    if (_have_pvt) {
        _unconfigured |= STATUS_RATE;
    } else {
        take_legacy_status(in);
    }
}

void QX_GPS_UBLOX::handle_nav_dop(ByteReader in)
{
    take_itow(in);
    // From now on the values of NAV-SOL and NAV-PVT no longer stand in for the DOPs read here.
    _have_dop = true;
    _state.vdop = in.seek(10).u16_le();
    _state.hdop = in.u16_le();
}

void QX_GPS_UBLOX::handle_nav_sol(ByteReader in)
{
    const uint32_t itow_ms = take_itow(in);
    const uint16_t week = in.seek(8).u16_le();
    // Next to NAV-PVT only the week is of use, since handle_nav_pvt sets the time of week but has
    // no week number to take.
    if (_have_pvt) {
        _state.time_week = week;
        return;
    }

    take_legacy_status(in);
    if (!_have_dop) {
        _state.hdop = in.seek(44).u16_le();
    }
    _state.num_sats = in.seek(47).u8();
    // Time is taken only along with a fix, so the last GPS time grows old when the fix is lost.
    if (_next_fix >= GPS_OK_FIX_2D) {
        _state.time_week = week;
        _state.time_week_ms = itow_ms;
        _state.last_gps_time_ms = QX_HAL::millis();
    }
}

/// Said when it begins or changes and then now and then: a receiver dead-reckons for many fixes in a row, and a text
/// for each would push everything else, a leak warning too, out of the status-text queue.
void QX_GPS_UBLOX::report_dead_reckoning(uint8_t flags)
{
    constexpr uint32_t REPEAT_MS = 5000;

    const uint32_t now_ms = QX_HAL::millis();
    // The stored flags are empty before the first report and after a reset, and an empty optional
    // differs from any value, so a new episode is reported at once. With unchanged flags at 5
    // fixes a second, one text stands for about 25 fixes.
    if (_dead_reckoning_flags != flags || now_ms - _last_dead_reckoning_text_ms >= REPEAT_MS) {
        send_text(MAV_SEVERITY_INFO, "Unexpected state %d", flags);
        _last_dead_reckoning_text_ms = now_ms;
    }
    _dead_reckoning_flags = flags;
}

void QX_GPS_UBLOX::handle_nav_pvt(ByteReader in)
{
    // Stays set from here on in these handlers: the older messages then step aside and their
    // wanted rates become 0.
    _have_pvt = true;
    _pvt_itow_ms = take_itow(in);
    _state.time_week_ms = _pvt_itow_ms;
    _state.last_gps_time_ms = QX_HAL::millis();

    const uint8_t fix_type = in.seek(20).u8();
    const uint8_t flags = in.u8();
    _next_fix = status_of(fix_type, flags);
    if (fix_type == FIX_WITH_DEAD_RECKONING) {
        report_dead_reckoning(flags);
        // Overrides the NO_FIX that status_of gives for this type, and must come before
        // take_position publishes it.
        _next_fix = GPS_OK_FIX_3D;
    } else {
        _dead_reckoning_flags.reset();
    }
    // Leaves the reader at byte 24, where the position fields begin; they end where the velocity
    // starts, so the reads below need no seek.
    _state.num_sats = in.seek(23).u8();
    take_position(in, _pvt_itow_ms);

    _epoch.note_velocity(_pvt_itow_ms);
    _state.velocity = take_vector(in) * 0.001f;
    _state.have_vertical_velocity = true;
    _state.ground_speed = in.i32_le() * 0.001f;
    // The receiver sends 1e-5 degrees with a sign: -9000000 is -90, which becomes 270.
    _state.ground_course = wrap_360(in.i32_le() / 1e5f);
    set_speed_accuracy(in.u32_le() * 0.001f);
    if (!_have_dop) {
        _state.hdop = _state.vdop = in.seek(76).u16_le();
    }
}

void QX_GPS_UBLOX::handle_nav_velned(ByteReader in)
{
    if (_have_pvt) {
        _unconfigured |= VELNED_RATE;
        return;
    }
    _epoch.note_velocity(take_itow(in));
    _state.velocity = take_vector(in) * 0.01f;
    _state.have_vertical_velocity = true;
    // Uses the velocity, so it must come after that has been set.
    _state.set_track_from_velocity();
    set_speed_accuracy(in.seek(28).u32_le() * 0.01f);
}

void QX_GPS_UBLOX::handle_nav_timegps(ByteReader in)
{
    constexpr uint8_t WEEK_VALID = 0x02;

    take_itow(in);
    const uint16_t week = in.seek(8).u16_le();
    // A week not marked valid is dropped and the earlier one kept.
    if ((in.seek(11).u8() & WEEK_VALID) != 0) {
        _state.time_week = week;
    }
}

void QX_GPS_UBLOX::handle_nav_relposned(ByteReader in)
{
    // A good fix, a valid baseline with fixed ambiguities from a moving base, nothing extrapolated, a valid heading.
    constexpr uint32_t FLAGS_EXAMINED = 0x1FD;
    // Bits 0, 2, 4, 5 and 8 must be set and bits 3, 6 and 7 clear; bit 1 is not examined. So 0x137
    // passes and 0x13D does not.
    constexpr uint32_t FLAGS_REQUIRED = 0x135;

    // Noted even when the solution turns out invalid, so is_fix_complete does not hold the fix
    // back for it.
    _relposned_itow_ms = take_itow(in.seek(4));
    const float down_m = in.seek(16).i32_le() * 0.01f;
    const float length_m = in.i32_le() * 0.01f;
    const float heading_deg = in.i32_le() / 1e5f;
    const float accuracy_deg = in.seek(52).u32_le() / 1e5f;
    const bool is_valid = (in.seek(60).u32_le() & FLAGS_EXAMINED) == FLAGS_REQUIRED;

    _state.have_gps_yaw_accuracy = is_valid && calculate_moving_base_yaw(heading_deg, length_m, down_m);
    // A rejected solution leaves _last_yaw_ms alone, so the timeout in is_fix_complete keeps
    // running.
    if (_state.have_gps_yaw_accuracy) {
        _state.gps_yaw_accuracy = accuracy_deg;
        _last_yaw_ms = QX_HAL::millis();
    }
}

void QX_GPS_UBLOX::log_mon_hw(ByteReader in)
{
    constexpr size_t SHORT_FORM = 60;
    constexpr size_t LONG_FORM = 68;

    // Taken before any read, because reading shortens what remains. In the long form the jamming
    // byte lies 8 bytes further on; the other fields keep their place.
    const size_t size = in.remaining();
    if (should_log() && (size == SHORT_FORM || size == LONG_FORM)) {
        log_write(UbloxHardwareRecord{
            .time_us = QX_HAL::micros64(),
            .instance = _state.instance,
            .noise_per_ms = in.seek(16).u16_le(),
            .jamming = in.seek(size == LONG_FORM ? 53 : 45).u8(),
            .antenna_power = in.seek(21).u8(),
            .agc_count = in.seek(18).u16_le(),
            .unconfigured = _unconfigured,
        });
    }
}

void QX_GPS_UBLOX::log_mon_hw2(ByteReader in)
{
    constexpr size_t SIZE = 28;

    if (should_log() && in.remaining() == SIZE) {
        // The braces keep the reads in the order of the fields.
        log_write(UbloxSignalRecord{QX_HAL::micros64(), _state.instance, in.i8(), in.u8(), in.i8(), in.u8()});
    }
}

void QX_GPS_UBLOX::log_rxm_raw(ByteReader in)
{
    constexpr size_t HEADER_SIZE = 8;
    constexpr size_t BLOCK_SIZE = 24;

    if (!should_log()) {
        return;
    }
    const size_t blocks_present = (in.remaining() - HEADER_SIZE) / BLOCK_SIZE;
    GpsRawRecord record{QX_HAL::micros64(), in.u32_le(), in.u16_le()};
    // The count claimed is limited to the blocks that arrived: 56 bytes hold (56 - 8) / 24 = 2.
    record.satellite_count = std::min<size_t>(in.u8(), blocks_present);

    // The fields read so far take 7 bytes; the blocks start at 8.
    in.seek(HEADER_SIZE);
    for (uint8_t i = 0; i < record.satellite_count; i++) {
        record.carrier_phase = in.f64_le();
        record.pseudorange_m = in.f64_le();
        record.doppler_hz = in.f32_le();
        record.satellite = in.u8();
        record.quality = in.u8();
        record.carrier_to_noise = in.i8();
        record.loss_of_lock = in.u8();
        log_write(record);
    }
}

void QX_GPS_UBLOX::log_rxm_rawx(ByteReader in)
{
    constexpr size_t HEADER_SIZE = 16;
    constexpr size_t BLOCK_SIZE = 32;

    if (!should_log()) {
        return;
    }
    const size_t blocks_present = (in.remaining() - HEADER_SIZE) / BLOCK_SIZE;
    const GpsRawHeaderRecord header{
        .time_us = QX_HAL::micros64(),
        .time_of_week_s = in.f64_le(),
        .time_week = in.u16_le(),
        .leap_seconds = in.i8(),
        .measurement_count = uint8_t(std::min<size_t>(in.u8(), blocks_present)),
        .receiver_status = in.u8(),
    };
    log_write(header);

    for (uint8_t i = 0; i < header.measurement_count; i++) {
        // The reads below cover 31 of the 32 bytes, so each block needs its own seek.
        in.seek(HEADER_SIZE + i * BLOCK_SIZE);
        log_write(GpsRawMeasurementRecord{
            .time_us = header.time_us,
            .pseudorange_m = in.f64_le(),
            .carrier_phase = in.f64_le(),
            .doppler_hz = in.f32_le(),
            .constellation = in.u8(),
            .satellite = in.u8(),
            .frequency_slot = in.skip(1).u8(),
            .lock_time_ms = in.u16_le(),
            .carrier_to_noise = in.u8(),
            .pseudorange_deviation = in.u8(),
            .phase_deviation = in.u8(),
            .doppler_deviation = in.u8(),
            .tracking_status = in.u8(),
        });
    }
}
