// Pins, ports, buses, lights, sounds and telemetry.

#include "accessories/notify/drivers/scripting_led.h"
#include "accessories/notify/notify.h"
#include "accessories/notify/serial_led.h"
#include "accessories/telemetry/frsky/sport.h"
#include "core/serial_manager/serial_manager.h"
#include "platform/hal/analog_in.h"
#include "platform/hal/gpio.h"
#include "platform/hal/hal.h"
#include "platform/hal/i2c_device.h"
#include "platform/hal/uart_driver.h"
#include "scripting/bindings/hand_written.h"
#include "scripting/bindings/method.h"
#include "vehicle/actuators/button.h"
#include "vehicle/actuators/relay.h"

namespace bindings {
namespace {

using QX_HAL::AnalogIn;
using QX_HAL::AnalogSource;
using QX_HAL::GPIO;
using QX_HAL::I2CDevice;
using QX_HAL::UARTDriver;

// Makes a getter out of a pointer to a member of the HAL's driver table, so that `gpio` and
// `analog` can be described like the singletons that have a `get_singleton`. The member is read at
// each call, not when the tables below are built.
template <auto DRIVER>
auto* platform_driver()
{
    return hal.*DRIVER;
}

// Limits both a level to write and a pin mode; each is 0 or 1.
constexpr Range BIT{0, 1};

// Returns a boolean because Lua counts the number 0 as true: with the raw level, `if gpio:read(5)
// then` would pass for a low pin too.
bool read_pin(GPIO& gpio, uint8_t pin)
{
    return gpio.read(pin) != 0;
}

/// Runs a pin's binding unless the pin switches a thruster's pulse output. Written once, such a pin stays on or off
/// whatever the motors ask, until the vehicle restarts; relays are refused it for the same reason. The line that
/// enables all the outputs is such a pin too, and as an input it would silence them, so its mode is not a script's
/// either.
template <lua_CFunction BINDING, int ARGUMENT_COUNT>
int on_free_pin(lua_State* L)
{
    // Position 1 is the `gpio` handle that the colon call passes, so the pin comes second.
    constexpr int PIN = 2;
    // The count includes the handle: `gpio:write(5, 1)` arrives as three arguments,
    // `gpio:toggle(5)` as two.
    binding_argcheck(L, ARGUMENT_COUNT);
    // Tested before BINDING runs, so a refused call has changed nothing. The argument stays on the
    // stack, and BINDING reads it again for itself.
    if (QX_Relay::drives_thruster(check<uint8_t>(L, PIN))) {
        argument_error(L, PIN, "pin drives a thruster");
    }
    return BINDING(L);
}

using Pins = Singleton<"gpio", &platform_driver<&QX_HAL::Drivers::gpio>>;
// `read` needs no guard, as it leaves the pin as it is. A new row that changes a pin's level or
// mode has to go through on_free_pin as the other three do.
constexpr luaL_Reg GPIO_METHODS[] = {
    {"read", method<Pins, read_pin>},
    {"write", on_free_pin<method<Pins, &GPIO::write, ANY, BIT>, 3>},
    {"toggle", on_free_pin<method<Pins, &GPIO::toggle>, 2>},
    {"pinMode", on_free_pin<method<Pins, overload<uint8_t, uint8_t>(&GPIO::pinMode), ANY, BIT>, 3>},
};

// The source starts without a pin; a script picks one afterwards with `set_pin`.
AnalogSource* new_analog_source(AnalogIn& converter)
{
    constexpr int16_t NO_PIN = -1;
    return converter.channel(NO_PIN);
}

using Analog = Singleton<"analog", &platform_driver<&QX_HAL::Drivers::analogin>>;
constexpr luaL_Reg ANALOG_METHODS[] = {
    {"channel", method<Analog, new_analog_source>},
};

using Source = Userdata<AnalogSource*>;
constexpr luaL_Reg ANALOG_SOURCE_METHODS[] = {
    {"set_pin", method<Source, &AnalogSource::set_pin>},
    {"voltage_average", method<Source, &AnalogSource::voltage_average>},
    {"voltage_latest", method<Source, &AnalogSource::voltage_latest>},
    {"voltage_average_ratiometric", method<Source, &AnalogSource::voltage_average_ratiometric>},
};

bool write_register(I2CDevice& device, uint8_t reg, uint8_t value)
{
    return device.write_register(reg, value);
}

// Reads a single byte, although scripts know it as `read_registers`. `value` is the output and the
// result is that of the bus transfer.
bool read_register(I2CDevice& device, uint8_t reg, uint8_t& value)
{
    return device.read_registers(reg, &value, 1);
}

using Chip = Userdata<I2CDevice*, Lock::OWN>;

/// A device moved to another address is checked as one opened there would be: before the call, as an error raised
/// while the bus is held would leave it held.
int set_chip_address(lua_State* L)
{
    constexpr int ADDRESS = 2;
    const I2CDevice& device = Chip::check_call(L, 2);
    // The bus goes along with the address, since the same address on another bus is another chip.
    // The device keeps its bus, so the new address is all that has to come from the script.
    refuse_output_chip(L, device.bus_num(), check<uint8_t>(L, ADDRESS), ADDRESS);
    // Nothing was popped above, so the ordinary binding finds the device and the address where the
    // script put them.
    return method<Chip, &I2CDevice::set_address>(L);
}

constexpr luaL_Reg I2C_DEVICE_METHODS[] = {
    {"set_retries", method<Chip, &I2CDevice::set_retries, Range{0, 20}>},
    {"set_address", set_chip_address},
    {"write_register", method<Chip, write_register>},
    {"read_registers", method<Chip, read_register>},
};

// The protocol is fixed here, so a script can reach the ports set up for scripting and cannot ask
// for one that serves another protocol.
UARTDriver* find_scripting_port(QX_SerialManager& manager, uint8_t instance)
{
    return manager.find_serial(QX_SerialManager::SerialProtocol_Scripting, instance);
}

using Serial = Singleton<"serial", &QX_SerialManager::get_singleton>;
constexpr luaL_Reg SERIAL_METHODS[] = {
    {"find_serial", method<Serial, find_scripting_port>},
};

// Starts at 1, so a rate of 0 is refused.
constexpr Range BAUD_RATE{1, UINT32_MAX};
// Relies on the order of the enumerators: whatever lies between these two is accepted as well.
constexpr Range FLOW_CONTROL{UARTDriver::FLOW_CONTROL_DISABLE, UARTDriver::FLOW_CONTROL_AUTO};

using Port = Userdata<UARTDriver*>;
// `begin`, `read` and `write` are overloaded, so each row names the parameter list it means. The
// bare address would be ambiguous and would not compile.
constexpr luaL_Reg UART_METHODS[] = {
    {"begin", method<Port, overload<uint32_t>(&UARTDriver::begin), BAUD_RATE>},
    {"read", method<Port, overload<>(&UARTDriver::read)>},
    {"write", method<Port, overload<uint8_t>(&UARTDriver::write)>},
    {"available", method<Port, &UARTDriver::available>},
    {"set_flow_control", method<Port, &UARTDriver::set_flow_control, FLOW_CONTROL>},
};

// A Range includes both its ends, hence the `- 1`: relays count from 0.
constexpr Range RELAY_INDEX{0, QX_Relay::NUM_RELAYS - 1};

// The state is a template argument, so `on` and `off` are two functions that take nothing but the
// relay's index.
template <bool ON>
void switch_relay(QX_Relay& relays, uint8_t index)
{
    relays.set(index, ON);
}

using Relays = Singleton<"relay", &QX::relay>;
constexpr luaL_Reg RELAY_METHODS[] = {
    {"on", method<Relays, &switch_relay<true>, RELAY_INDEX>},
    {"off", method<Relays, &switch_relay<false>, RELAY_INDEX>},
    {"toggle", method<Relays, &QX_Relay::toggle, RELAY_INDEX>},
    {"enabled", method<Relays, &QX_Relay::enabled, RELAY_INDEX>},
};

using Buttons = Singleton<"button", &QX::button>;
// Buttons count from 1, unlike relays, so NUM_BUTTONS itself is a valid number here.
constexpr luaL_Reg BUTTON_METHODS[] = {
    {"get_button_state", method<Buttons, &QX_Button::get_button_state, Range{1, QX_Button::NUM_BUTTONS}>},
};

using Notify = Singleton<"notify", &QX::notify>;
constexpr luaL_Reg NOTIFY_METHODS[] = {
    {"play_tune", method<Notify, &QX_Notify::play_tune>},
    {"handle_rgb", method<Notify, &QX_Notify::handle_rgb>},
};

using Led = Singleton<"LED", &ScriptingLED::get_singleton>;
constexpr luaL_Reg LED_METHODS[] = {
    {"get_rgb", method<Led, &ScriptingLED::get_rgb>},
};

constexpr Range STRING_OUTPUT{1, QX_SerialLED::NUM_OUTPUTS};
constexpr Range STRING_LENGTH{0, 128};
// Begins at ALL_LEDS so that this special value passes as an index. The top is 128 - 1 = 127, the
// last LED of the longest string allowed, whatever length the addressed string was given.
constexpr Range LED_INDEX{QX_SerialLED::ALL_LEDS, STRING_LENGTH.max - 1};

using LedStrings = Singleton<"serialLED", &QX_SerialLED::get_singleton>;
constexpr luaL_Reg SERIAL_LED_METHODS[] = {
    {"set_num_neopixel", method<LedStrings, &QX_SerialLED::set_num_neopixel, STRING_OUTPUT, STRING_LENGTH>},
    {"set_num_profiled", method<LedStrings, &QX_SerialLED::set_num_profiled, STRING_OUTPUT, STRING_LENGTH>},
    {"set_RGB", method<LedStrings, &QX_SerialLED::set_RGB, STRING_OUTPUT, LED_INDEX>},
    {"send", method<LedStrings, &QX_SerialLED::send, STRING_OUTPUT>},
};

using SPort = Singleton<"frsky_sport", &QX_Frsky_SPort::get_singleton>;
// Limits are matched to arguments by position, so the three ANY are there to bring NEGATABLE to
// the fourth.
constexpr luaL_Reg SPORT_METHODS[] = {
    {"prep_number", method<SPort, &QX_Frsky_SPort::prep_number>},
    {"sport_telemetry_push", method<SPort, &QX_Frsky_SPort::sport_telemetry_push, ANY, ANY, ANY, NEGATABLE>},
};

// A method table takes effect through its row here; one that is left out still compiles, but
// scripts do not get the type.
constexpr BoundType TYPES[] = {
    SPort::type(SPORT_METHODS),     Pins::type(GPIO_METHODS),
    Analog::type(ANALOG_METHODS),   Source::type(ANALOG_SOURCE_METHODS),
    Chip::type(I2C_DEVICE_METHODS), Serial::type(SERIAL_METHODS),
    Port::type(UART_METHODS),       Relays::type(RELAY_METHODS),
    Buttons::type(BUTTON_METHODS),  Notify::type(NOTIFY_METHODS),
    Led::type(LED_METHODS),         LedStrings::type(SERIAL_LED_METHODS),
};

} // namespace

// A constexpr at namespace scope has internal linkage unless an `extern` declaration precedes it.
// The one in registry.h does, and lets registry.cpp link to this span.
constexpr std::span<const BoundType> PERIPHERAL_TYPES = TYPES;

} // namespace bindings
