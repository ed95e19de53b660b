/*
 * Owns the set of radio channels and answers questions about them for the rest of the vehicle. One
 * instance exists at a time, reached through rc(); init must number the channels before their
 * switches are acted on. After that, read_input takes in receiver frames and ground station
 * overrides alike and updates the channels from them. Some lookups take an index from 0, others a
 * channel number from 1.
 */
#include "vehicle/rc/rc.h"

#include "platform/hal/hal.h"
#include "platform/hal/rc_input.h"
#include "platform/hal/system.h"

#include <algorithm>
#include <bitset>

namespace {

RC_Channels* singleton = nullptr;

} // namespace

// Group names count from 1 and _channels from 0: _channels[6] is "7_", which matches the
// RC7_OPTION that init_aux_function would report for it.
QX_PARAM_TABLE(RC_Channels_Dovra) = {
    QX_PARAM_GROUP(1, "1_", _channels[0]),
    QX_PARAM_GROUP(2, "2_", _channels[1]),
    QX_PARAM_GROUP(3, "3_", _channels[2]),
    QX_PARAM_GROUP(4, "4_", _channels[3]),
    QX_PARAM_GROUP(5, "5_", _channels[4]),
    QX_PARAM_GROUP(6, "6_", _channels[5]),
    QX_PARAM_GROUP(7, "7_", _channels[6]),
    QX_PARAM_GROUP(8, "8_", _channels[7]),
    QX_PARAM_GROUP(9, "9_", _channels[8]),
    QX_PARAM_GROUP(10, "10_", _channels[9]),
    QX_PARAM_GROUP(11, "11_", _channels[10]),
    QX_PARAM_GROUP(12, "12_", _channels[11]),
    QX_PARAM_GROUP(13, "13_", _channels[12]),
    QX_PARAM_GROUP(14, "14_", _channels[13]),
    QX_PARAM_GROUP(15, "15_", _channels[14]),
    QX_PARAM_GROUP(16, "16_", _channels[15]),
    QX_PARAM(32, "_OVERRIDE_TIME", _override_time_s, 3.0),
    QX_PARAM(33, "_OPTIONS", _options, 32),
    QX_PARAM(34, "_PROTOCOLS", _protocols, 1),
    QX_PARAM_END,
};

RC_Channels_Dovra::RC_Channels_Dovra()
{
    for (uint8_t index = 0; index < PILOT_CHANNELS; index++) {
        _channels[index].hold_calibration_while_armed();
    }
    QX_Param::setup_object_defaults(this, var_info);
}

RC_Channels::RC_Channels()
{
    if (singleton != nullptr) {
        QX_HAL::panic("RC_Channels must be singleton");
    }
    singleton = this;
}

// Clearing the pointer lets another instance be built later without the panic.
RC_Channels::~RC_Channels()
{
    singleton = nullptr;
}

RC_Channels* RC_Channels::get_singleton()
{
    return singleton;
}

// Needs a live RC_Channels, as the pointer is not checked; get_singleton returns null instead.
RC_Channels& rc()
{
    return *singleton;
}

void RC_Channels::init()
{
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        channel(i)->_index = i;
    }
    // A separate loop, because init_aux can run functions that reach other channels, such as
    // clearing all overrides, and its warning needs _index.
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        channel(i)->init_aux();
    }
    flight_mode_channel().reset_mode_switch();
}

bool RC_Channels::read_input()
{
    if (hal.rcin->new_input()) {
        // Set by receiver frames alone, whereas _last_update_ms also advances when only overrides
        // have arrived.
        _has_had_receiver_input = true;
    } else if (!_has_new_overrides) {
        return false;
    }
    _has_new_overrides = false;
    _last_update_ms = QX_HAL::millis();

    bool updated = false;
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        // The |= calls update on each channel even after one has returned true; a short-circuiting
        // || would skip the rest.
        updated |= channel(i)->update();
    }
    return updated;
}

void RC_Channels::set_override(uint8_t index, uint16_t pulse_us, uint32_t timestamp_ms)
{
    // An index that has no channel is ignored.
    if (RC_Channel* const input = rc().channel(index)) {
        input->set_override(pulse_us, timestamp_ms);
    }
}

void RC_Channels::clear_overrides()
{
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        rc().channel(i)->clear_override();
    }
}

uint16_t RC_Channels::get_override_mask()
{
    uint16_t mask = 0;
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        // Bit i stands for index i: overrides on indexes 0 and 2 give 0b101, or 5.
        mask |= channel(i)->has_override() << i;
    }
    return mask;
}

void RC_Channels::set_gcs_overrides_enabled(bool enabled)
{
    _gcs_overrides_enabled = enabled;
    // Without this, overrides accepted earlier would stay in force after the switch-off.
    if (!enabled) {
        clear_overrides();
    }
}

uint8_t RC_Channels::get_radio_in(uint16_t* pulses_us, uint8_t count)
{
    for (uint8_t i = 0; i < count; i++) {
        // The array must have room for count values. Slots past the last channel are filled with
        // 0, yet the return value counts only the real channels.
        pulses_us[i] = i < NUM_RC_CHANNELS ? channel(i)->get_radio_in() : 0;
    }
    return std::min(count, NUM_RC_CHANNELS);
}

// Takes a number from 1. On failure pulse_us is left untouched.
bool RC_Channels::get_pwm(uint8_t number, uint16_t& pulse_us)
{
    const RC_Channel* const input = channel(number - 1);
    if (input == nullptr || input->get_radio_in() < 0) {
        return false;
    }
    pulse_us = input->get_radio_in();
    return true;
}

RC_Channel::AuxSwitchPos RC_Channels::get_channel_pos(uint8_t number)
{
    const RC_Channel* const input = channel(number - 1);
    // A missing channel reads as LOW, the position that on_when_high treats as off.
    return input != nullptr ? input->get_aux_switch_pos() : RC_Channel::AuxSwitchPos::LOW;
}

// With duplicates, the lowest index wins.
RC_Channel* RC_Channels::find_channel_for_option(RC_Channel::AuxFunction function)
{
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        if (channel(i)->option() == function) {
            return channel(i);
        }
    }
    return nullptr;
}

bool RC_Channels::duplicate_options_exist()
{
    std::bitset<256> seen;
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        const auto option = static_cast<size_t>(channel(i)->option());
        // Option 0 may be shared by many channels, so it is not counted. Options from 256 up would
        // index past the bitset and are left out of the check.
        if (option == 0 || option >= seen.size()) {
            continue;
        }
        if (seen[option]) {
            return true;
        }
        seen[option] = true;
    }
    return false;
}

bool RC_Channels::flight_mode_channel_conflicts_with_rc_option()
{
    return flight_mode_channel().option() != RC_Channel::AuxFunction::DO_NOTHING;
}

void RC_Channels::read_mode_switch()
{
    // Without valid input the mode switch is not read, so stale pulses cannot change the mode.
    if (has_valid_input()) {
        flight_mode_channel().read_mode_switch();
    }
}

uint8_t RC_Channels::get_valid_channel_count()
{
    return std::min(hal.rcin->num_channels(), NUM_RC_CHANNELS);
}

int16_t RC_Channels::get_receiver_rssi()
{
    return hal.rcin->get_rssi();
}

bool RC_Channels::receiver_bind(int type)
{
    return hal.rcin->rc_bind(type);
}
