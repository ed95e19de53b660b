// The logger's writers for records that several subsystems need.

#include "core/math/scalar.h"
#include "logging/backend.h"
#include "logging/logger.h"
#include "logging/value_packing.h"
#include "mavlink/messages/command_int.h"
#include "platform/hal/hal.h"
#include "platform/hal/rc_output.h"
#include "platform/hal/system.h"
#include "sensors/inertial/compass/compass.h"
#include "vehicle/rc/rc.h"

namespace {

// Values beyond the 16-bit range are clamped, not wrapped: 40000 is stored as 32767 rather than
// -25536.
CompassRecord::Axes whole_milligauss(const Vector3f& field)
{
    return {saturate_cast<int16_t>(field.x), saturate_cast<int16_t>(field.y), saturate_cast<int16_t>(field.z)};
}

} // namespace

void QX_Logger::Write_Message(const char* text)
{
    log_write_critical(make_message_record(text));
}

void QX_Logger::Write_MessageF(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    log_write_critical(format_message_record(format, arguments));
    va_end(arguments);
}

void QX_Logger::Write_Mode(uint8_t mode, ModeReason reason)
{
    // Critical, so a mode change after disarming can still pass a backend's gate when the log is
    // kept open between dives.
    log_write_critical(ModeRecord{QX_HAL::micros64(), mode, mode, static_cast<uint8_t>(reason)});
}

void QX_Logger::Write_RCIN()
{
    // Two entries more than the main record holds, for the channels that go into the extra one.
    // Zeroed first, so an entry that get_radio_in() leaves alone counts as unused.
    uint16_t pulses_us[RC_RECORD_CHANNELS + 2] = {};
    rc().get_radio_in(pulses_us, std::size(pulses_us));
    const uint16_t override_mask = rc().get_override_mask();

    RcInputRecord record{.time_us = QX_HAL::micros64()};
    for (uint8_t i = 0; i < RC_RECORD_CHANNELS; ++i) {
        record.pulse_us[i] = pulses_us[i];
    }
    log_write(record);

    const RcInputExtraRecord extra{record.time_us, pulses_us[14], pulses_us[15], override_mask};
    // Stays set once an extra channel or an override has been seen, so that the return to zero is
    // logged too: when the mask goes from 4 to 0, a record with 0 still follows.
    _rc_extra_in_use |= extra.channel15_us != 0 || extra.channel16_us != 0 || override_mask != 0;
    if (_rc_extra_in_use) {
        log_write(extra);
    }
}

void QX_Logger::Write_RCOUT()
{
    RcOutputRecord record{.time_us = QX_HAL::micros64()};
    for (uint8_t i = 0; i < RC_RECORD_CHANNELS; ++i) {
        record.pulse_us[i] = hal.rcout->read(i);
    }
    log_write(record);
}

void QX_Logger::Write_Compass()
{
    const Compass* compass = QX::compass();
    // One timestamp for the whole round, so that the records of several compasses can be matched.
    // Without a compass object the loop does not run.
    const uint64_t time_us = QX_HAL::micros64();
    for (uint8_t instance = 0; compass != nullptr && instance < compass->get_count(); ++instance) {
        Write_Compass_instance(time_us, instance);
    }
}

// Needs a compass object and an instance below its count, as Write_Compass() ensures. Beside
// time_us, last_update_us shows how old the reading was when it was logged.
void QX_Logger::Write_Compass_instance(uint64_t time_us, uint8_t instance)
{
    const Compass& compass = *QX::compass();
    log_write(CompassRecord{
        .time_us = time_us,
        .instance = instance,
        .field = whole_milligauss(compass.get_field(instance)),
        .offsets = whole_milligauss(compass.get_offsets(instance)),
        .motor_offsets = whole_milligauss(compass.get_motor_offsets(instance)),
        .healthy = compass.healthy(instance),
        .last_update_us = compass.last_update_usec(instance),
    });
}

// The result is part of the record, so the call belongs after the command has been handled.
void QX_Logger::Write_Command(const mavlink_command_int_t& command, uint8_t result, bool was_command_long)
{
    log_write(MavlinkCommandRecord{
        .time_us = QX_HAL::micros64(),
        .target_system = command.target_system,
        .target_component = command.target_component,
        .frame = command.frame,
        .command = command.command,
        .current = command.current,
        .autocontinue = command.autocontinue,
        .param1 = command.param1,
        .param2 = command.param2,
        .param3 = command.param3,
        .param4 = command.param4,
        .x = command.x,
        .y = command.y,
        .z = command.z,
        .result = result,
        .was_command_long = was_command_long,
    });
}

void QX_Logger::Write_Mission_Cmd(uint16_t total, const mavlink_mission_item_int_t& item)
{
    // Each backend stamps the item itself, so the same item can carry slightly different times in
    // two logs. A refusal by one backend does not keep the item from the others.
    for (QX_Logger_Backend* backend : backends()) {
        backend->Write_Mission_Cmd(total, item);
    }
}

void QX_Logger::Write_RallyPoint(uint8_t total, uint8_t sequence, const LogRallyPoint& point)
{
    for (QX_Logger_Backend* backend : backends()) {
        backend->Write_RallyPoint(total, sequence, point);
    }
}

void QX_Logger::Write_EntireMission()
{
    // The start writer belongs to the backend, so each one is asked separately.
    for (QX_Logger_Backend* backend : backends()) {
        backend->Write_EntireMission();
    }
}

void QX_Logger::Write_Rally()
{
    for (QX_Logger_Backend* backend : backends()) {
        backend->Write_Rally();
    }
}
