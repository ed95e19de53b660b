#include "accessories/telemetry/crsf/payloads.h"

#include "accessories/notify/notify.h"
#include "accessories/osd/osd.h"
#include "accessories/telemetry/readings.h"
#include "core/bytes/byte_writer.h"
#include "core/common/firmware_version.h"
#include "core/param/value.h"

#include <algorithm>
#include <cstring>

using telemetry::nearest;

namespace crsf {

namespace {

constexpr uint8_t NUM_PARAMETERS = QX_OSD::NUM_PARAM_SCREENS * QX_OSD_ParamScreen::NUM_SETTINGS;
constexpr uint8_t ROOT_FOLDER = 0;
constexpr size_t CHUNK_SIZE = 56;
constexpr size_t MAX_ENTRY_SIZE = 8 * CHUNK_SIZE;

enum EntryType : uint8_t { INT8 = 1, INT16 = 3, DECIMAL = 8, SELECTION = 9, FOLDER = 0x0B };

void write_text(ByteWriter& out, const char* text, size_t max_length = SIZE_MAX)
{
    out.text(text, std::min(std::strlen(text), max_length));
}

void write_entry_heading(ByteWriter& out, EntryType type, const char* name)
{
    out.u8(ROOT_FOLDER);
    out.u8(type);
    write_text(out, name);
    out.u8(0);
}

void write_root_folder(ByteWriter& out)
{
    constexpr uint8_t END_OF_CHILDREN = 0xFF;
    write_entry_heading(out, FOLDER, "root");
    for (uint8_t child = 1; child <= NUM_PARAMETERS; child++) {
        out.u8(child);
    }
    out.u8(END_OF_CHILDREN);
}

/// The value, its limits and a default of 0.
template <typename Integer>
void write_range(ByteWriter& out, double value, const QX_OSD_ParamSetting& setting, double scale = 1)
{
    for (const double field : {value, double(setting.minimum()), double(setting.maximum()), 0.0}) {
        out.unsigned_be(uint64_t(saturate_cast<Integer>(std::round(field * scale))), sizeof(Integer));
    }
}

/// With as many decimals as make the step a whole number, as far as a float can tell.
void write_decimal(ByteWriter& out, double value, const QX_OSD_ParamSetting& setting, float increment)
{
    constexpr double MIN_STEP = 0.001;
    constexpr double TOLERANCE = 1e-5;

    const double step = increment > MIN_STEP ? increment : MIN_STEP;
    uint8_t decimals = 0;
    double scale = 1;
    for (; std::fabs(step * scale - std::round(step * scale)) > step * scale * TOLERANCE; decimals++) {
        scale *= 10;
    }
    write_range<int32_t>(out, value, setting, scale);
    out.u8(decimals);
    out.i32_be(saturate_cast<int32_t>(std::round(step * scale)));
}

void write_selection(ByteWriter& out, double value, std::span<const char* const> names)
{
    for (size_t i = 0; i < names.size(); i++) {
        write_text(out, names[i][0] != '\0' ? names[i] : "---");
        out.u8(i + 1 < names.size() ? ';' : 0);
    }
    out.u8(uint8_t(std::min<size_t>(saturate_cast<uint8_t>(value), names.size() - 1)));
    out.u8(0);
    out.u8(uint8_t(names.size()));
    out.fill(0, 2); // the default, and an empty unit
}

void write_setting(ByteWriter& out, const QX_OSD_ParamSetting& setting)
{
    char name[QX_Param::MAX_NAME_LENGTH + 1];
    setting.copy_name_camel_case(name, sizeof name);
    const qx_var_type type = setting.parameter_type();
    const double value = ParamValue(type, *setting.parameter()).number();

    if (const QX_OSD_ParamSetting::Metadata* const named = setting.metadata()) {
        write_entry_heading(out, SELECTION, name);
        write_selection(out, value, named->value_names);
    } else if (type == VarType_Int8) {
        write_entry_heading(out, INT8, name);
        write_range<int8_t>(out, value, setting);
    } else if (type == VarType_Int16) {
        write_entry_heading(out, INT16, name);
        write_range<int16_t>(out, value, setting);
    } else {
        write_entry_heading(out, DECIMAL, name);
        write_decimal(out, value, setting, type == VarType_Float ? setting.increment() : 1);
    }
}

/// Writes nothing for a line that has no parameter.
void write_line(ByteWriter& out, uint8_t line)
{
    constexpr uint8_t PER_SCREEN = QX_OSD_ParamScreen::NUM_SETTINGS;
    if (QX::osd() == nullptr || line >= NUM_PARAMETERS) {
        return;
    }
    const telemetry::MainLoopLock for_screens;
    const QX_OSD_ParamSetting& setting = *QX::osd()->param_screens[line / PER_SCREEN].get_setting(line % PER_SCREEN);
    if (setting.parameter() != nullptr) {
        write_setting(out, setting);
    }
}

} // namespace

void write_attitude(ByteWriter& out)
{
    constexpr int16_t HALF_TURN = 31415;
    const Vector3f eulers = telemetry::attitude().eulers_rad;
    for (const float angle_rad : {eulers.y, eulers.x, eulers.z}) {
        out.i16_be(std::clamp<int16_t>(nearest<int16_t>(wrap_PI(angle_rad) * 10000), -HALF_TURN, HALF_TURN));
    }
}

void write_battery(ByteWriter& out)
{
    const telemetry::Battery battery = telemetry::battery();
    out.u16_be(nearest<uint16_t>(battery.volts * 10));
    out.i16_be(nearest<int16_t>(battery.amps * 10));
    out.u24_be(std::min<uint32_t>(saturate_cast<uint32_t>(battery.consumed_mah), 0xFFFFFF));
    out.u8(battery.remaining_pct);
}

void write_gnss(ByteWriter& out)
{
    constexpr int32_t MAX_ALTITUDE_M = 5000;
    constexpr int32_t ALTITUDE_OFFSET_M = 1000;

    const Location location = QX::gps().location(0);
    const QX_GPS::GPS_State fix = telemetry::gnss_fix();
    out.i32_be(location.lat);
    out.i32_be(location.lng);
    out.u16_be(nearest<uint16_t>(fix.ground_speed * 100000 / 3600));
    out.u16_be(nearest<uint16_t>(fix.ground_course * 100));
    out.u16_be(uint16_t(std::clamp<int32_t>(location.alt / 100, 0, MAX_ALTITUDE_M) + ALTITUDE_OFFSET_M));
    out.u8(fix.num_sats);
}

bool write_flight_mode(ByteWriter& out)
{
    constexpr size_t MAX_LENGTH = 15;
    if (QX::notify() == nullptr) {
        return false;
    }
    out.text(QX::notify()->flight_mode_text(), MAX_LENGTH);
    out.u8(0);
    return true;
}

void write_device_info(ByteWriter& out)
{
    constexpr size_t MAX_NAME_LENGTH = 41;
    constexpr uint8_t PARAMETER_VERSION = 0;

    const QX_FWVersion& firmware = QX::fwversion();
    write_text(out, firmware.fw_short_string, MAX_NAME_LENGTH);
    out.u8(0);
    for (const uint8_t byte : {firmware.major, firmware.minor, firmware.patch, firmware.fw_type, firmware.vehicle_type,
                               firmware.board_type}) {
        out.u8(byte);
    }
    out.u16_be(firmware.board_subtype);
    out.u32_be(firmware.os_sw_version);
    out.u8(NUM_PARAMETERS);
    out.u8(PARAMETER_VERSION);
}

bool write_parameter_entry(ByteWriter& out, uint8_t number, uint8_t chunk)
{
    uint8_t bytes[MAX_ENTRY_SIZE];
    ByteWriter entry(bytes);
    if (number == ROOT_FOLDER) {
        write_root_folder(entry);
    } else {
        write_line(entry, number - 1);
    }
    const size_t start = chunk * CHUNK_SIZE;
    if (!entry.ok() || start >= entry.size()) {
        return false;
    }
    const size_t left = entry.size() - start;
    out.u8(number);
    out.u8(uint8_t((left - 1) / CHUNK_SIZE));
    out.bytes(entry.written().subspan(start, std::min(left, CHUNK_SIZE)));
    return true;
}

} // namespace crsf
