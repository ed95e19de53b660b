/*
 * Carries demands addressed to a function, such as a thruster, to the outputs that have that
 * function. update_aux_servo_function() builds a mask of channels for each function, and most
 * setters reach their channels by walking that mask. Some setters write to the output at once;
 * others only store a pulse or a scaled value for a later output_ch_all(). Timed overrides are
 * kept per channel and run down by count_down_overrides(). Everything works on one object, and
 * many of the static methods use it without a test, so it must be constructed first.
 */
#include "vehicle/servo/servo.h"

#include "accessories/actuators/serial_actuators.h"
#include "core/math/scalar.h"
#include "core/scheduler/scheduler.h"
#include "platform/hal/hal.h"
#include "platform/hal/rc_output.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "vehicle/frame_types.h"
#include "vehicle/rc/rc.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace {

SRV_Channels* singleton = nullptr;

// A value check is handed only the value, so each output needs its own function with the index
// built in. While no SRV_Channels exists there is no channel to ask, and the value is let through.
template <size_t INDEX, bool (SRV_Channel::*ACCEPTS)(float) const>
bool channel_accepts(float value)
{
    const SRV_Channel* const channel = SRV_Channels::srv_channel(INDEX);
    return channel == nullptr || (channel->*ACCEPTS)(value);
}

struct ChannelChecks {
    QX_Param::ValueCheck min, max, function;
};

// Expands to one entry per index, in order, so that entry i holds the checks for channel i.
template <size_t... INDEX>
constexpr std::array<ChannelChecks, sizeof...(INDEX)> channel_checks(std::index_sequence<INDEX...> /*indexes*/)
{
    return {ChannelChecks{channel_accepts<INDEX, &SRV_Channel::accepts_min>,
                          channel_accepts<INDEX, &SRV_Channel::accepts_max>,
                          channel_accepts<INDEX, &SRV_Channel::accepts_function>}...};
}

constexpr auto CHANNEL_CHECKS = channel_checks(std::make_index_sequence<NUM_SERVO_CHANNELS>());

} // namespace

QX_PARAM_TABLE(SRV_Channels) = {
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
    QX_PARAM(17, "_AUTO_TRIM", _auto_trim, 0).frames(OTHER_FRAME_TYPES),
    QX_PARAM(18, "_RATE", _default_rate_hz, 50),
    QX_PARAM_GROUP(19, "_VOLZ_", _serial->volz),
    QX_PARAM_GROUP(20, "_SBUS_", _serial->sbus),
    QX_PARAM_GROUP(22, "_ROB_", _serial->robotis),
    QX_PARAM(23, "_DSHOT_RATE", _dshot_rate, 0),
    QX_PARAM(24, "_DSHOT_ESC", _dshot_esc_type, 0),
    QX_PARAM_GROUP(25, "_FTW_", _serial->fettec),
    QX_PARAM_END,
};

// The serial actuators are created first because the parameter table reaches through _serial. The
// singleton is set before the checks are attached, since they find their channel through it.
SRV_Channels::SRV_Channels() : _serial(new SerialActuators)
{
    if (singleton != nullptr) {
        QX_HAL::panic("SRV_Channels must be singleton");
    }
    singleton = this;
    QX_Param::setup_object_defaults(this, var_info);
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        SRV_Channel& channel = _channels[i];
        // The index must equal the place in the array: the masks are built from the index, and
        // for_each_channel_with() turns a bit back into a place.
        channel._index = i;
        QX_Param::set_value_check(channel._min, CHANNEL_CHECKS[i].min);
        QX_Param::set_value_check(channel._max, CHANNEL_CHECKS[i].max);
        QX_Param::set_value_check(channel._function, CHANNEL_CHECKS[i].function);
    }
}

SRV_Channels::~SRV_Channels()
{
    // Done while the object still exists, so that no check stays attached to memory about to be
    // released.
    QX_Param::drop_value_checks(this, sizeof(*this));
    delete _serial;
    singleton = nullptr;
}

SRV_Channels* SRV_Channels::get_singleton()
{
    return singleton;
}

void SRV_Channels::init()
{
    hal.rcout->set_dshot_rate(singleton->_dshot_rate, QX::scheduler().get_loop_rate_hz());
}

void SRV_Channels::upgrade_parameters()
{
    for (SRV_Channel& channel : singleton->_channels) {
        channel._function.convert_parameter_width(VarType_Int8);
    }
}

// Rebuilds every mask from nothing, so a channel whose function has changed drops out of its old
// mask. It must run again after any later change of function, or the setters go on reaching the
// old outputs.
void SRV_Channels::update_aux_servo_function()
{
    for (FunctionState& state : singleton->_functions) {
        state.channel_mask = 0;
    }
    uint32_t thrusters = 0;
    for (SRV_Channel& channel : singleton->_channels) {
        const Function function = channel.get_function();
        channel.take_up_function();
        // A number beyond the known functions would index past the end of _functions, so such a
        // channel joins no mask.
        if (function >= SRV_Channel::k_function_count) {
            continue;
        }
        // Only a channel with no kind yet gets the default, which leaves an earlier choice of
        // angle or range in place.
        if (channel._kind == SRV_Channel::OutputKind::UNSET) {
            channel.apply_default_kind();
        }
        singleton->_functions[function].channel_mask |= 1U << channel._index;
        if (SRV_Channel::is_motor(function)) {
            thrusters |= 1U << channel._index;
        }
    }
    // The driver gives a thruster's output back to the pulses, whatever was done to its pin while it had another
    // function, and keeps every on/off user off it from now on.
    hal.rcout->set_thruster_channels(thrusters);
    // From here on get_output_channel_mask() trusts the stored masks and no longer builds them
    // itself.
    singleton->_initialised = true;
}

void SRV_Channels::enable_aux_servos()
{
    hal.rcout->set_default_rate(singleton->_default_rate_hz);
    update_aux_servo_function();
    for (SRV_Channel& channel : singleton->_channels) {
        const Function function = channel.get_function();
        if (function < SRV_Channel::k_function_count) {
            hal.rcout->enable_ch(channel._index);
        }
        // These three functions stand for a fixed level, so their pulse is set here from the
        // channel's own calibration.
        if (function == SRV_Channel::k_min) {
            channel.set_output_pwm(channel.get_output_min());
        } else if (function == SRV_Channel::k_trim) {
            channel.set_output_pwm(channel.get_trim());
        } else if (function == SRV_Channel::k_max) {
            channel.set_output_pwm(channel.get_output_max());
        }
    }
    hal.rcout->update_channel_masks();
}

void SRV_Channels::take_up_thruster_changes()
{
    // The comparison is between what the function says now and what the channel last noted, so the
    // masks are rebuilt when an output has become a thruster or stopped being one, and a pass
    // without such a change costs only the scan.
    const auto changed = [](const SRV_Channel& channel) {
        return SRV_Channel::is_motor(channel.get_function()) != channel._driven_by_motors;
    };
    if (std::ranges::any_of(singleton->_channels, changed)) {
        update_aux_servo_function();
    }
}

void SRV_Channels::cork()
{
    hal.rcout->cork();
}

void SRV_Channels::push()
{
    hal.rcout->push();
    singleton->_serial->update();
}

void SRV_Channels::output_ch_all()
{
    for (SRV_Channel& channel : singleton->_channels) {
        channel.output_ch();
    }
}

// Writes zeros straight to the driver and leaves the pulses stored in the channels, and any
// overrides, as they were.
void SRV_Channels::zero_rc_outputs()
{
    cork();
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        hal.rcout->write(i, 0);
    }
    push();
}

// An unknown function, or a call before the object exists, gives an empty mask, which turns the
// setters built on for_each_channel_with() into no-ops. The first valid request builds the masks
// if nothing has done so yet.
uint16_t SRV_Channels::get_output_channel_mask(Function function)
{
    if (singleton == nullptr || function >= SRV_Channel::k_function_count) {
        return 0;
    }
    if (!singleton->_initialised) {
        update_aux_servo_function();
    }
    return singleton->_functions[function].channel_mask;
}

template <typename Action>
void SRV_Channels::for_each_channel_with(Function function, Action action)
{
    // Each round handles the lowest set bit and then clears it: a mask of 18 visits channel 1,
    // leaves 16, visits channel 4 and ends.
    for (unsigned mask = get_output_channel_mask(function); mask != 0; mask &= mask - 1) {
        action(singleton->_channels[std::countr_zero(mask)]);
    }
}

// Unlike set_output_scaled(), this passes the pulse on to the output at once. Thrusters take their
// own route, set_motor_pwm().
void SRV_Channels::set_output_pwm(Function function, uint16_t pulse_us)
{
    const bool motor = SRV_Channel::is_motor(function);
    for_each_channel_with(function, [&](SRV_Channel& channel) {
        if (motor) {
            channel.set_motor_pwm(pulse_us);
        } else {
            channel.set_output_pwm(pulse_us);
        }
        channel.output_ch();
    });
}

void SRV_Channels::set_bounded_output_pwm(Function function, uint16_t pulse_us)
{
    for_each_channel_with(function, [&](SRV_Channel& channel) {
        channel.set_bounded_output_pwm(pulse_us);
        channel.output_ch();
    });
}

// The value is held once for the function and shared by all its channels. Clearing _have_pwm marks
// a pulse stored earlier as no longer current, so the pulse has to be worked out from the new
// value.
void SRV_Channels::set_output_scaled(Function function, int16_t value)
{
    if (singleton != nullptr && function < SRV_Channel::k_function_count) {
        singleton->_functions[function].scaled = value;
        for_each_channel_with(function, [](SRV_Channel& channel) { channel._have_pwm = false; });
    }
}

int16_t SRV_Channels::get_output_scaled(Function function)
{
    return singleton != nullptr && function < SRV_Channel::k_function_count ? singleton->_functions[function].scaled
                                                                            : int16_t{0};
}

// set_output_scaled() stores a value without working out a pulse, so the pulse is computed here
// before it is read back. Where several outputs share the function, the lowest-numbered one
// answers for them all.
SRV_Channel* SRV_Channels::first_channel_computed(Function function)
{
    SRV_Channel* const channel = get_channel_for(function);
    if (channel != nullptr) {
        channel->calc_pwm(get_output_scaled(function));
    }
    return channel;
}

// When no output has the function, this returns false and leaves pulse_us untouched.
bool SRV_Channels::get_output_pwm(Function function, uint16_t& pulse_us)
{
    const SRV_Channel* const channel = first_channel_computed(function);
    if (channel != nullptr) {
        pulse_us = channel->get_output_pwm();
    }
    return channel != nullptr;
}

// A result of 0 can also mean that no output has the function.
float SRV_Channels::get_output_norm(Function function)
{
    const SRV_Channel* const channel = first_channel_computed(function);
    return channel != nullptr ? channel->get_output_norm() : 0;
}

void SRV_Channels::set_output_norm(Function function, float value)
{
    for_each_channel_with(function, [&](SRV_Channel& channel) { channel.set_output_norm(value); });
}

void SRV_Channels::set_output_limit(Function function, SRV_Channel::Limit limit)
{
    for_each_channel_with(function, [&](SRV_Channel& channel) {
        const uint16_t pulse_us = channel.get_limit_pwm(limit);
        channel.set_output_pwm(pulse_us);
        // The input of the same number is given the same pulse, so that input and output agree on
        // a passthrough channel. Only the raw pulse changes; the input's scaled value does not.
        if (function == SRV_Channel::k_passthrough) {
            rc().channel(channel._index)->set_radio_in(static_cast<int16_t>(pulse_us));
        }
    });
}

// Maps the range from low to high onto each channel's own travel, holding values outside it to the
// nearest end. With MIN 1100 and MAX 1900, 25 out of 0 to 100 gives 1300 us, or 1700 us on a
// reversed channel. An empty or inverted range does nothing, which also avoids dividing by zero.
void SRV_Channels::move_servo(Function function, int16_t value, int16_t low, int16_t high)
{
    if (high <= low) {
        return;
    }
    const float fraction = constrain_value(float(value - low) / float(high - low), 0.0f, 1.0f);
    for_each_channel_with(function, [&](SRV_Channel& channel) {
        const float travel_us = (channel.get_reversed() ? 1 - fraction : fraction) * (channel._max - channel._min);
        channel.set_output_pwm(saturate_cast<uint16_t>(channel._min + travel_us));
    });
}

// Reaches only the outputs that have the function at the time of the call, so functions must be
// assigned first.
void SRV_Channels::set_angle(Function function, uint16_t limit)
{
    for_each_channel_with(function, [&](SRV_Channel& channel) { channel.set_angle(limit); });
}

void SRV_Channels::set_range(Function function, uint16_t high)
{
    for_each_channel_with(function, [&](SRV_Channel& channel) { channel.set_range(high); });
}

void SRV_Channels::set_output_pwm_chan(uint8_t index, uint16_t pulse_us)
{
    if (SRV_Channel* const channel = srv_channel(index)) {
        channel->set_bounded_output_pwm(pulse_us);
    }
}

void SRV_Channels::set_output_pwm_chan_timeout(uint8_t index, uint16_t pulse_us, uint32_t timeout_ms)
{
    if (SRV_Channel* const channel = srv_channel(index)) {
        const uint32_t period_us = QX::scheduler().get_loop_period_us();
        // Rounds up to whole loop passes so that a short timeout is not lost: with a 2500 us loop,
        // 1 ms becomes 1 pass and 101 ms becomes 41. The product is formed in 64 bits because a
        // timeout beyond about 71 minutes would overflow 32. The count stops at 65535 passes,
        // about 164 s at that loop period.
        channel->_override_counter = saturate_cast<uint16_t>((timeout_ms * uint64_t{1000} + period_us - 1) / period_us);
        channel->_override_us = pulse_us;
        channel->_override_active = true;
    }
}

// Meant to run once per loop, the unit in which the counters are kept. An override outlasts the
// call that brings its counter to 0 and ends on the next one, so a counter of 40 ends on the 41st
// call.
void SRV_Channels::count_down_overrides()
{
    for (SRV_Channel& channel : singleton->_channels) {
        if (channel._override_counter > 0) {
            channel._override_counter--;
        } else {
            channel._override_active = false;
        }
    }
}

// The counters can be left alone: they only run down, and a new override sets counter, pulse and
// flag afresh.
void SRV_Channels::release_overrides()
{
    for (SRV_Channel& channel : singleton->_channels) {
        channel._override_active = false;
    }
}

void SRV_Channels::release_thruster_overrides()
{
    for (SRV_Channel& channel : singleton->_channels) {
        if (SRV_Channel::is_motor(channel.get_function())) {
            channel._override_active = false;
        }
    }
}

// Gives the lowest-numbered output with the function. When there is none, index keeps its old
// value.
bool SRV_Channels::find_channel(Function function, uint8_t& index)
{
    const uint16_t mask = get_output_channel_mask(function);
    if (mask != 0) {
        index = std::countr_zero(mask);
    }
    return mask != 0;
}

SRV_Channel* SRV_Channels::get_channel_for(Function function, int8_t default_index)
{
    // The result is not needed here, because the search below decides: the function may already be
    // on a different output, and then that one is returned.
    if (default_index >= 0) {
        set_aux_channel_default(function, default_index);
    }
    uint8_t index = 0;
    return find_channel(function, index) ? srv_channel(index) : nullptr;
}

SRV_Channel* SRV_Channels::srv_channel(uint8_t index)
{
    return singleton != nullptr && index < NUM_SERVO_CHANNELS ? &singleton->_channels[index] : nullptr;
}

bool SRV_Channels::set_aux_channel_default(Function function, uint8_t index)
{
    SRV_Channel* const channel = srv_channel(index);
    // Success means that the function is on some output, not necessarily on the one asked for.
    if (function_assigned(function) || (channel != nullptr && channel->get_function() == function)) {
        return true;
    }
    if (channel == nullptr) {
        return false;
    }
    if (channel->get_function() != SRV_Channel::k_none) {
        hal.console->printf("Channel %u already assigned function %u\n", index + 1U, unsigned(channel->get_function()));
        return false;
    }
    channel->_function.set(function);
    // The kind belonged to the old function. Clearing it makes the rebuild on the next line apply
    // the default for the new one.
    channel->_kind = SRV_Channel::OutputKind::UNSET;
    update_aux_servo_function();
    return true;
}

// Counts thrusters from 0. Their function numbers lie in two separate blocks, so the ninth must
// jump to the second: motor 7 gives k_motor8 and motor 8 gives k_motor9.
SRV_Channels::Function SRV_Channels::get_motor_function(uint8_t motor)
{
    constexpr uint8_t FIRST_BLOCK = SRV_Channel::k_motor8 - SRV_Channel::k_motor1 + 1;
    return Function(motor < FIRST_BLOCK ? SRV_Channel::k_motor1 + motor : SRV_Channel::k_motor9 + motor - FIRST_BLOCK);
}

// Both masks only gather bits, so an output once marked digital stays so through later calls. Its
// MIN, MAX and TRIM are replaced by the digital range, with the trim in the middle for a
// reversible output and at the bottom for any other.
void SRV_Channels::set_digital_outputs(uint16_t digital_mask, uint16_t reversible_mask)
{
    singleton->_digital_mask |= digital_mask;
    singleton->_reversible_mask |= reversible_mask;
    for (SRV_Channel& channel : singleton->_channels) {
        const unsigned bit = 1U << channel._index;
        if ((singleton->_digital_mask & bit) != 0) {
            channel._min.set(DIGITAL_MIN);
            channel._max.set(DIGITAL_MAX);
            channel._trim.set((singleton->_reversible_mask & bit) != 0 ? DIGITAL_MIDDLE : DIGITAL_MIN);
        }
    }
}

bool SRV_Channels::have_digital_outputs(uint16_t mask)
{
    // Every output asked about must be digital. Without the first test an empty mask would count
    // as a match.
    return mask != 0 && (singleton->_digital_mask & mask) == mask;
}

void SRV_Channels::set_emergency_stop(bool on)
{
    singleton->_emergency_stop = on;
}

bool SRV_Channels::get_emergency_stop()
{
    return singleton->_emergency_stop;
}
