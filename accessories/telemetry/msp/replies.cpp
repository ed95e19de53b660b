#include "accessories/telemetry/msp/replies.h"

#include "accessories/notify/flags.h"
#include "accessories/osd/osd.h"
#include "accessories/telemetry/msp/msp.h"
#include "accessories/telemetry/readings.h"
#include "core/common/firmware_version.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/gcs.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/positioning/battery/battery.h"
#include "sensors/positioning/minor/rssi.h"

#include <algorithm>
#include <cctype>

using telemetry::nearest;

namespace MSP {

namespace {

/// The characters that the name item shows.
constexpr int NAME_WIDTH = 11;
using ModeText = std::array<char, 15>;

void write_text(sbuf_s* reply, const char* text)
{
    sbuf_write_data(reply, text, std::strlen(text));
}

void write_zeros(sbuf_s* reply, size_t count)
{
    for (; count > 0; count--) {
        sbuf_write_u8(reply, 0);
    }
}

MSPCommandResult answer_with(sbuf_s* reply, std::initializer_list<uint8_t> bytes)
{
    sbuf_write_data(reply, bytes.begin(), bytes.size());
    return MSP_RESULT_ACK;
}

void write_volts_and_charge(sbuf_s* reply, const telemetry::Battery& battery)
{
    sbuf_write_u8(reply, nearest<uint8_t>(battery.volts * 10));
    sbuf_write_u16(reply, saturate_cast<uint16_t>(battery.consumed_mah));
}

uint16_t signal_strength(QX_RSSI& rssi)
{
    if (!rssi.enabled()) {
        return 0;
    }
    const telemetry::MainLoopLock for_rssi;
    return saturate_cast<uint16_t>(rssi.read_receiver_rssi() * 1023);
}

/// Where the window on a long text starts: it rests at each end, and slides between them.
int scroll_offset(int length, uint32_t elapsed_ms)
{
    constexpr uint32_t STEP_MS = 200;
    constexpr int REST_STEPS = 5;
    if (length <= NAME_WIDTH) {
        return 0;
    }
    const int last_offset = length - NAME_WIDTH;
    const int one_way = last_offset + REST_STEPS;
    const auto step = int(elapsed_ms / STEP_MS % uint32_t(2 * one_way));
    return std::clamp(step < one_way ? step - REST_STEPS : 2 * one_way - step, 0, last_offset);
}

void write_status_text(sbuf_s* reply, const char* text, uint32_t elapsed_ms)
{
    const auto length = int(std::strlen(text));
    const char* const window = text + scroll_offset(length, elapsed_ms);
    for (int i = 0; i < std::min(length, NAME_WIDTH); i++) {
        const auto character = uint8_t(window[i]);
        sbuf_write_u8(reply, std::isspace(character) ? ' ' : uint8_t(std::toupper(character)));
    }
}

ModeText centred_mode(const char* mode)
{
    const char* const input = gcs().simple_input_active() ? " [S]" : gcs().supersimple_input_active() ? " [SS]" : "";
    const auto length = int(std::strlen(mode) + std::strlen(input));
    const auto margin = size_t(std::max(NAME_WIDTH - length + 1, 0) / 2);
    ModeText text{};
    std::fill_n(text.begin(), margin, ' ');
    QX_HAL::Util::snprintf(text.data() + margin, text.size() - margin, "%s%s", mode, input);
    return text;
}

Vector3f wind_ms(const QX_OSD& osd)
{
    WITH_SEMAPHORE(QX::ahrs().get_semaphore());
    const Vector3f wind = QX::ahrs().wind_estimate();
    return osd.screens[0].check_option(QX_OSD::OPTION_INVERTED_WIND) ? -wind : wind;
}

ModeText mode_and_wind(const char* mode, const QX_OSD& osd)
{
    constexpr float FEET_PER_METRE = 3.28084f;
    /// The last bytes of the UTF-8 arrows, clockwise from straight ahead.
    constexpr uint8_t ARROWS[] = {0x91, 0x97, 0x92, 0x98, 0x93, 0x99, 0x90, 0x96};

    const bool metric = osd.settings.units == QX_OSD::Units::METRIC;
    const char* const unit = metric ? "m/s" : "f/s";
    const Vector3f wind = wind_ms(osd);
    ModeText text{};
    if (wind.length() > 1) {
        const auto direction_cd = saturate_cast<int32_t>(rad_to_cd(std::atan2(wind.y, wind.x)));
        const int32_t relative_cd = wrap_360_cd(direction_cd - telemetry::attitude().yaw_cd);
        QX_HAL::Util::snprintf(text.data(), text.size(), "%s %d%s%c%c%c", mode,
                               nearest<int>(wind.length() * (metric ? 1 : FEET_PER_METRE)), unit, 0xE2, 0x86,
                               ARROWS[(relative_cd + 2250) / 4500 % 8]);
    } else {
        QX_HAL::Util::snprintf(text.data(), text.size(), "%s ---%s", mode, unit);
    }
    return text;
}

uint16_t item_position(const QX_OSD_Setting& item)
{
    constexpr uint16_t VISIBLE = 2048;
    constexpr uint16_t COLUMNS = 32;
    return item.enabled ? uint16_t(item.x + COLUMNS * item.y + VISIBLE) : 0;
}

} // namespace

// Peers choose their features by these versions and dates, so they are not this firmware's own.

MSPCommandResult msp_process_out_api_version(sbuf_s* reply)
{
    return answer_with(reply, {0, 1, 42});
}

MSPCommandResult msp_process_out_fc_version(sbuf_s* reply)
{
    return answer_with(reply, {4, 2, 0});
}

MSPCommandResult msp_process_out_build_info(sbuf_s* reply)
{
    char hash[8] = {};
    std::memcpy(hash, QX::fwversion().fw_hash_str, strnlen(QX::fwversion().fw_hash_str, sizeof hash));
    write_text(reply, "Jan 01 1980");
    write_text(reply, "00:00:00");
    sbuf_write_data(reply, hash, sizeof hash);
    return MSP_RESULT_ACK;
}

MSPCommandResult msp_process_out_fc_variant(sbuf_s* reply, const char* variant)
{
    write_text(reply, variant);
    return MSP_RESULT_ACK;
}

MSPCommandResult msp_process_out_board_info(sbuf_s* reply)
{
    const char* const firmware = QX::fwversion().fw_string;
    write_text(reply, "QWIX");
    write_zeros(reply, 4);
    sbuf_write_u8(reply, uint8_t(std::strlen(firmware)));
    write_text(reply, firmware);
    return MSP_RESULT_ACK;
}

MSPCommandResult msp_process_out_uid(sbuf_s* reply)
{
    uint8_t id[12] = {};
    uint8_t length = sizeof id;
    hal.util->get_system_id_unformatted(id, length);
    sbuf_write_data(reply, id, sizeof id);
    return MSP_RESULT_ACK;
}

MSPCommandResult msp_process_out_status(sbuf_s* reply, uint32_t flight_mode_bits)
{
    write_zeros(reply, 6);
    sbuf_write_u32(reply, flight_mode_bits);
    write_zeros(reply, 6);
    sbuf_write_u8(reply, 1); // the number of arming flags in the next word
    sbuf_write_u32(reply, QX_Notify::flags.armed ? 0 : 1);
    sbuf_write_u8(reply, 0);
    return MSP_RESULT_ACK;
}

MSPCommandResult msp_process_out_comp_gps(sbuf_s* reply)
{
    constexpr double MIN_DISTANCE_FOR_DIRECTION_M = 2;
    const telemetry::Position position = telemetry::position();
    const double distance_m =
        position.location && position.home_is_set ? position.location->get_distance(position.home) : 0;
    const int32_t direction_cd =
        distance_m >= MIN_DISTANCE_FOR_DIRECTION_M ? position.location->get_bearing_to(position.home) : 0;
    sbuf_write_u16(reply, saturate_cast<uint16_t>(distance_m));
    sbuf_write_u16(reply, uint16_t(direction_cd / 100));
    sbuf_write_u8(reply, 1);
    return MSP_RESULT_ACK;
}

MSPCommandResult msp_process_out_attitude(sbuf_s* reply)
{
    const telemetry::Attitude attitude = telemetry::attitude();
    sbuf_write_u16(reply, uint16_t(attitude.roll_cd / 10));
    sbuf_write_u16(reply, uint16_t(attitude.pitch_cd / 10));
    sbuf_write_u16(reply, uint16_t(attitude.yaw_cd / 100));
    return MSP_RESULT_ACK;
}

MSPCommandResult msp_process_out_altitude(sbuf_s* reply)
{
    sbuf_write_u32(reply, uint32_t(nearest<int32_t>(telemetry::altitude_above_home_m() * 100)));
    sbuf_write_u16(reply, uint16_t(nearest<int16_t>(telemetry::climb_rate_ms() * 100)));
    return MSP_RESULT_ACK;
}

MSPCommandResult msp_process_out_analog(sbuf_s* reply)
{
    if (QX::rssi() == nullptr) {
        return MSP_RESULT_ERROR;
    }
    const telemetry::Battery battery = telemetry::battery();
    write_volts_and_charge(reply, battery);
    sbuf_write_u16(reply, signal_strength(*QX::rssi()));
    sbuf_write_u16(reply, uint16_t(nearest<int16_t>(battery.amps * 100)));
    sbuf_write_u16(reply, nearest<uint16_t>(battery.volts * 100));
    return MSP_RESULT_ACK;
}

MSPCommandResult msp_process_out_battery_state(sbuf_s* reply, const QX_MSP& manager)
{
    constexpr float MAX_CELL_VOLTS = 4.35f;
    constexpr uint8_t STATE_OK = 0;
    constexpr uint8_t STATE_CRITICAL = 2;

    const telemetry::Battery battery = telemetry::battery();
    const int8_t cells = manager.cell_count();
    sbuf_write_u8(reply, cells > 0 ? uint8_t(cells) : saturate_cast<uint8_t>(battery.volts / MAX_CELL_VOLTS + 1));
    sbuf_write_u16(reply, saturate_cast<uint16_t>(QX::battery().pack_capacity_mah()));
    write_volts_and_charge(reply, battery);
    sbuf_write_u16(reply, uint16_t(nearest<int16_t>(battery.amps * 100)));
    sbuf_write_u8(reply, QX_Notify::flags.battery_failsafe ? STATE_CRITICAL : STATE_OK);
    sbuf_write_u16(reply, std::min<uint16_t>(nearest<uint16_t>(battery.volts * 100), INT16_MAX));
    return MSP_RESULT_ACK;
}

MSPCommandResult msp_process_out_rtc(sbuf_s* reply)
{
    const CalendarTime utc = telemetry::utc().value_or(CalendarTime{.year = 1900, .month = 1});
    sbuf_write_u16(reply, utc.year);
    for (const uint8_t field : {utc.month, utc.day, utc.hour, utc.minute, utc.second}) {
        sbuf_write_u8(reply, field);
    }
    sbuf_write_u16(reply, utc.millisecond);
    return MSP_RESULT_ACK;
}

MSPCommandResult msp_process_out_raw_gps(sbuf_s* reply)
{
    constexpr uint8_t FIX_3D = 2;
    if (QX::osd() == nullptr) {
        return MSP_RESULT_ERROR;
    }
    QX_GPS::GPS_State fix = telemetry::gnss_fix();
    const bool has_fix = fix.status >= GPS_OK_FIX_3D;
    if (!has_fix) {
        fix = {.num_sats = fix.num_sats};
    }
    const float speed_ms =
        QX::osd()->settings.shows_airspeed ? telemetry::airspeed_estimate_ms().value_or(0) : fix.ground_speed;
    sbuf_write_u8(reply, has_fix ? FIX_3D : 0);
    sbuf_write_u8(reply, fix.num_sats);
    sbuf_write_u32(reply, uint32_t(fix.location.lat));
    sbuf_write_u32(reply, uint32_t(fix.location.lng));
    sbuf_write_u16(reply, uint16_t(saturate_cast<int16_t>(fix.location.alt / 100)));
    sbuf_write_u16(reply, nearest<uint16_t>(speed_ms * 100));
    sbuf_write_u16(reply, nearest<uint16_t>(fix.ground_course * 100));
    return MSP_RESULT_ACK;
}

MSPCommandResult msp_process_out_osd_config(sbuf_s* reply, const QX_MSP& manager, uint64_t hidden_items)
{
    constexpr uint8_t NUM_STATISTICS = 24;
    constexpr uint8_t NUM_TIMERS = 2;
    constexpr uint8_t NUM_WARNINGS = 16;
    if (QX::osd() == nullptr) {
        return MSP_RESULT_ERROR;
    }
    sbuf_write_u8(reply, 1); // there is a display
    sbuf_write_u8(reply, 0);
    sbuf_write_u8(reply, QX::osd()->settings.units == QX_OSD::Units::METRIC);
    write_zeros(reply, 4); // no signal-strength or capacity alarm
    sbuf_write_u8(reply, QX_OSD_Screen::NUM_ITEMS);
    sbuf_write_u16(reply, 0); // no altitude alarm

    const std::span<const QX_OSD_Setting> items = manager.osd_items();
    for (size_t i = 0; i < QX_OSD_Screen::NUM_ITEMS; i++) {
        const bool is_shown = i < items.size() && (hidden_items >> i & 1) == 0;
        sbuf_write_u16(reply, is_shown ? item_position(items[i]) : 0);
    }
    for (const uint8_t unused_count : {NUM_STATISTICS, NUM_TIMERS}) {
        sbuf_write_u8(reply, unused_count);
        write_zeros(reply, unused_count * sizeof(uint16_t));
    }
    sbuf_write_u16(reply, uint16_t(manager.warnings()));
    sbuf_write_u8(reply, NUM_WARNINGS);
    sbuf_write_u32(reply, manager.warnings());
    return answer_with(reply, {1, 1, 0}); // one profile, which is in use
}

MSPCommandResult msp_process_out_name(sbuf_s* reply, const QX_MSP& manager)
{
    const QX_OSD* const osd = QX::osd();
    const QX_Notify* const notify = QX::notify();
    if (osd == nullptr || notify == nullptr) {
        return osd == nullptr ? MSP_RESULT_ERROR : MSP_RESULT_ACK;
    }
    const QX_Notify::DisplayText status = notify->display_text();
    const uint32_t elapsed_ms = QX_HAL::millis() - status.written_ms;
    if (elapsed_ms < osd->settings.message_time_s * 1000U && !manager.has_mode_just_changed()) {
        write_status_text(reply, status.text, elapsed_ms);
    } else {
        const char* const mode = notify->flight_mode_text();
        const ModeText text = osd->settings.shows_wind ? mode_and_wind(mode, *osd) : centred_mode(mode);
        sbuf_write_data(reply, text.data(), text.size());
    }
    return MSP_RESULT_ACK;
}

} // namespace MSP
