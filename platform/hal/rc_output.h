#pragma once

#include <cstdint>

namespace QX_HAL {

/// The pulse outputs that drive thrusters, servos and lights. Channels count from 0; bit n of a mask is channel n.
class RCOutput {
public:
    enum output_mode : uint8_t {
        MODE_PWM_NONE = 0,
        MODE_PWM_NORMAL = 1,
        MODE_PWM_ONESHOT = 2,
        MODE_PWM_ONESHOT125 = 3,
        MODE_PWM_BRUSHED = 4,
        MODE_PWM_DSHOT150 = 5,
        MODE_PWM_DSHOT300 = 6,
        MODE_PWM_DSHOT600 = 7,
        MODE_PWM_DSHOT1200 = 8,
        MODE_NEOPIXEL = 9,
        MODE_PROFILED = 10,
    };

    virtual ~RCOutput() = default;

    virtual void init() = 0;
    virtual void set_freq(uint32_t channel_mask, uint16_t freq_hz) = 0;
    virtual uint16_t get_freq(uint8_t channel) = 0;
    virtual void enable_ch(uint8_t channel) = 0;
    virtual void disable_ch(uint8_t channel) = 0;

    /// Takes effect at once, or at the next `push` after a `cork`. A width of 0 stops the pulses.
    virtual void write(uint8_t channel, uint16_t pulse_us) = 0;
    virtual void cork() = 0;
    virtual void push() = 0;

    /// The widths last written, in microseconds.
    virtual uint16_t read(uint8_t channel) = 0;
    virtual void read(uint16_t* pulses_us, uint8_t count) = 0;
    virtual uint16_t read_last_sent(uint8_t channel) { return read(channel); }
    virtual void read_last_sent(uint16_t* pulses_us, uint8_t count) { read(pulses_us, count); }

    /// Stops every output until it is written again. False when that could not be done.
    virtual bool force_safety_on() { return false; }
    virtual void force_safety_off() {}
    /// Stops the outputs for good, as the process ends. Any thread, at any stage of start-up; its wait is bounded.
    virtual void shut_down() { force_safety_on(); }

    /// True when a write to this I2C bus and address would reach the chip that makes the pulses, which no one but
    /// this driver may write: a stray register there changes a pulse or its timing, and the driver never puts it right.
    /// Ask `reaches_output_chip` rather than this.
    virtual bool is_output_chip(uint8_t /*i2c_bus*/, uint8_t /*address*/) const { return false; }

    /// Reads the output chip's registers for the bench, with the driver's own device, which is lent to no one. A read
    /// only moves the chip's register pointer, which the driver sets afresh at every write.
    virtual bool read_chip_registers(uint8_t /*first_reg*/, uint8_t* /*data*/, uint32_t /*count*/) { return false; }

    /// The GPIO pin whose line enables every output at once, or -1. Driven high, or left to the board's pull-up as an
    /// input, it silences them all. Ask `gates_outputs` rather than this.
    virtual int16_t output_enable_pin() const { return -1; }

    /// Turns a channel into an on/off output, for good, unless it carries a thruster.
    virtual bool supports_gpio() { return false; }
    virtual void write_gpio(uint8_t /*channel*/, bool /*active*/) {}

    /// The vehicle's output channels name the channels that carry a thruster, each time they take up their functions.
    /// Such a channel carries pulses: one that was made an on/off output before is given back to them, and no on/off
    /// user may take it from then on (`GPIO::drives_outputs`). Bit n is channel n. Any thread.
    virtual void set_thruster_channels(uint32_t /*channel_mask*/) {}
    virtual uint32_t thruster_channels() const { return 0; }

    // The rest serves output hardware that can do more than plain pulses.
    virtual void set_safety_pwm(uint32_t /*channel_mask*/, uint16_t /*pulse_us*/) {}
    virtual void set_failsafe_pwm(uint32_t /*channel_mask*/, uint16_t /*pulse_us*/) {}
    virtual void set_output_mode(uint32_t /*channel_mask*/, output_mode /*mode*/) {}
    virtual bool get_output_mode_banner(char* /*text*/, uint8_t /*length*/) const { return false; }
    virtual void set_default_rate(uint16_t /*rate_hz*/) {}
    virtual bool enable_coprocessor_sbus_out(uint16_t /*rate_hz*/) { return false; }
    virtual void timer_tick() {}

    virtual void set_reversible_mask(uint32_t /*mask*/) {}
    virtual void set_reversed_mask(uint32_t /*mask*/) {}
    virtual void update_channel_masks() {}
    virtual void set_esc_scaling(uint16_t /*min_us*/, uint16_t /*max_us*/) {}
    virtual bool get_esc_scaling(uint16_t& /*min_us*/, uint16_t& /*max_us*/) { return false; }
    virtual float scale_esc_to_unity(uint16_t /*pulse_us*/) { return 0.0f; }
    virtual uint16_t get_erpm(uint8_t /*channel*/) const { return 0; }
    virtual float get_erpm_error_rate(uint8_t /*channel*/) const { return 100.0f; }
    virtual void set_telem_request_mask(uint32_t /*mask*/) {}
    virtual void set_bidir_dshot_mask(uint32_t /*mask*/) {}
    virtual void set_active_escs_mask(uint32_t /*mask*/) {}
    virtual void set_dshot_rate(uint8_t /*rate*/, uint16_t /*loop_rate_hz*/) {}
    virtual void set_dshot_esc_type(uint8_t /*type*/) {}
    virtual uint8_t get_dshot_esc_type() const { return 0; }
    virtual void send_dshot_command(uint8_t /*command*/, uint8_t /*channel*/, uint32_t /*duration_ms*/,
                                    uint16_t /*repeat*/, bool /*priority*/)
    {
    }
    virtual void set_motor_poles(uint8_t /*poles*/) {}

    virtual bool serial_setup_output(uint8_t /*channel*/, uint32_t /*baud*/, uint32_t /*channel_mask*/)
    {
        return false;
    }
    virtual bool serial_write_bytes(const uint8_t* /*bytes*/, uint16_t /*length*/) { return false; }
    virtual uint16_t serial_read_bytes(uint8_t* /*buffer*/, uint16_t /*length*/) { return 0; }
    virtual void serial_end() {}

    virtual bool set_serial_led_num_LEDs(uint16_t /*channel*/, uint8_t /*count*/, output_mode /*mode*/,
                                         uint32_t /*clock_mask*/ = 0)
    {
        return false;
    }
    /// LED -1 means every LED of the string.
    virtual void set_serial_led_rgb_data(uint16_t /*channel*/, int8_t /*led*/, uint8_t /*red*/, uint8_t /*green*/,
                                         uint8_t /*blue*/)
    {
    }
    virtual void serial_led_send(uint16_t /*channel*/) {}
};

/// The door that every bench and script route to an I2C chip passes before it opens one: true when the bus and address,
/// as they are given to `I2CDeviceManager::get_device` or `set_address`, call the chip that makes the pulses. That chip
/// belongs to `hal.rcout` alone, and such a route is refused.
bool reaches_output_chip(uint8_t i2c_bus, uint8_t address);

/// True when the GPIO pin is the line that enables every output of `hal.rcout`, which belongs to that driver alone: no
/// other user may write it, toggle it or make an input of it.
bool gates_outputs(uint8_t gpio_pin);

} // namespace QX_HAL
