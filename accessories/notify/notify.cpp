/*
 * Builds the list of LED, display and sound devices from the parameters, then hands every update,
 * message, tune and colour to each device in that list. init() must run before update(), since it
 * clears the shared flags and fills the list. Each pass takes the waiting events once into
 * _pass_events, and the devices read them from there through has_event() and beep_count(). Texts
 * go another way: send_text() stores a copy under a semaphore and display_text() returns one.
 */
#include "accessories/notify/notify.h"

#include "accessories/notify/display.h"
#include "accessories/notify/drivers/i2c_leds.h"
#include "accessories/notify/drivers/scripting_led.h"
#include "accessories/notify/drivers/serial_leds.h"
#include "accessories/notify/drivers/wendral_led.h"
#include "accessories/notify/tone_alarm.h"
#include "platform/hal/hal.h"
#include "platform/hal/i2c_device.h"
#include "platform/hal/system.h"

#include <cstring>
#include <new>
#include <span>

namespace {

/// The bits of NTF_LED_TYPES.
enum LedType : uint8_t {
    LED_BOARD = 0,
    LED_TOSHIBA_BUS_0 = 1,
    LED_TOSHIBA_BUS_1 = 2,
    LED_PCA9685 = 3,
    LED_NCP5623_EXTERNAL = 6,
    LED_NCP5623_INTERNAL = 7,
    LED_NEOPIXEL = 8,
    LED_PROFILED = 9,
    LED_SCRIPTING = 10,
    LED_TYPE_COUNT,
};

QX_Notify* singleton = nullptr;

} // namespace

// The default LED_TYPES of 199 is 1 + 2 + 4 + 64 + 128, so it sets bits 0, 1, 2, 6 and 7 of
// LedType.
QX_PARAM_TABLE(QX_Notify) = {
    QX_PARAM(0, "LED_BRIGHT", _params.led_brightness, 3),   QX_PARAM(1, "BUZZ_TYPES", _params.buzzer_types, 1),
    QX_PARAM(2, "LED_OVERRIDE", _params.led_override, 0),   QX_PARAM(3, "DISPLAY_TYPE", _params.display_type, 0),
    QX_PARAM(5, "BUZZ_PIN", _params.buzzer_pin, 0),         QX_PARAM(6, "LED_TYPES", _params.led_types, 199),
    QX_PARAM(7, "BUZZ_ON_LVL", _params.buzzer_on_level, 1), QX_PARAM(8, "BUZZ_VOLUME", _params.buzzer_volume_pct, 100),
    QX_PARAM(9, "LED_LEN", _params.led_string_length, 1),   QX_PARAM_END,
};

QX_Notify* QX::notify()
{
    return singleton;
}

QX_Notify::QX_Notify()
{
    QX_Param::setup_object_defaults(this, var_info);
    if (singleton != nullptr) {
        QX_HAL::panic("QX_Notify must be singleton");
    }
    singleton = this;
}

void QX_Notify::init()
{
    // The members are atomics, which cannot be copied as a group, so the flags are reset by
    // constructing them again in place.
    new (&flags) NotifyFlags; // the threads that write flags start later
    events.take();
    // The list is static and outlives a second init(), which then only clears flags and events.
    if (_num_devices == 0) {
        add_backends();
    }
}

template <typename Device, typename... Arguments>
void QX_Notify::add_device(Arguments... arguments)
{
    if (_num_devices == MAX_DEVICES) {
        return;
    }
    // Until release() the pointer owns the device, so one whose init() fails takes no slot.
    QX_HAL::OwnPtr<NotifyDevice> device(new Device(arguments...));
    if (!device) {
        return;
    }
    device->set_owner(*this);
    if (device->init()) {
        // The slot is filled before the count rises. handle_rgb() and play_tune() may run on other
        // threads, and would otherwise meet an empty slot.
        _devices[_num_devices] = device.release();
        ++_num_devices;
    }
}

void QX_Notify::add_backends()
{
    // The order decides who gets a slot. LEDs come first, by rising bit, so six working LEDs leave
    // none for the display and the tone player.
    for (uint8_t type = 0; type < LED_TYPE_COUNT; ++type) {
        if (_params.led_types.bit(type)) {
            add_led(type);
        }
    }
    add_device<Display>();
    add_device<QX_ToneAlarm>();
}

void QX_Notify::add_led(uint8_t type_bit)
{
    // Adds one device for each set bit: a mask of 0b0110 tries buses 1 and 2, and an empty mask
    // tries none.
    const auto add_ncp5623_on = [this](uint32_t bus_mask) {
        for (uint8_t bus = 0; bus_mask != 0; ++bus, bus_mask >>= 1) {
            if ((bus_mask & 1) != 0) {
                add_device<NCP5623>(bus);
            }
        }
    };
    // Bits 4 and 5 have no case and add nothing.
    switch (type_bit) {
    case LED_BOARD:
        return add_device<WendralLED>();
    case LED_TOSHIBA_BUS_0:
        return add_device<ToshibaLED_I2C>(uint8_t{0});
    case LED_TOSHIBA_BUS_1:
        return add_device<ToshibaLED_I2C>(uint8_t{1});
    case LED_PCA9685:
        return add_device<PCA9685LED_I2C>();
    case LED_NCP5623_EXTERNAL:
        return add_ncp5623_on(hal.i2c_mgr->get_bus_mask_external());
    case LED_NCP5623_INTERNAL:
        return add_ncp5623_on(hal.i2c_mgr->get_bus_mask_internal());
    case LED_NEOPIXEL:
        return add_device<NeoPixel>();
    case LED_PROFILED:
        return add_device<ProfiLED>();
    case LED_SCRIPTING:
        return add_device<ScriptingLED>();
    }
}

void QX_Notify::update()
{
    // Taken before the loop, so that every device sees the same events. One raised during the pass
    // waits for the next.
    _pass_events = events.take();
    for (NotifyDevice* device : std::span(_devices, _num_devices)) {
        device->update();
    }
}

void QX_Notify::handle_led_control(const mavlink_message_t& message)
{
    for (NotifyDevice* device : std::span(_devices, _num_devices)) {
        device->handle_led_control(message);
    }
}

void QX_Notify::handle_play_tune(const mavlink_message_t& message)
{
    for (NotifyDevice* device : std::span(_devices, _num_devices)) {
        device->handle_play_tune(message);
    }
}

void QX_Notify::handle_rgb(uint8_t red, uint8_t green, uint8_t blue, uint8_t rate_hz)
{
    for (NotifyDevice* device : std::span(_devices, _num_devices)) {
        device->rgb_control(red, green, blue, rate_hz);
    }
}

void QX_Notify::play_tune(const char* tune)
{
    for (NotifyDevice* device : std::span(_devices, _num_devices)) {
        device->play_tune(tune);
    }
}

void QX_Notify::send_text(const char* text)
{
    // The array starts as zeros and at most 50 of its 51 bytes are written, so the text stays
    // terminated. It is prepared before the lock, which then covers one assignment only.
    DisplayText latest{.written_ms = QX_HAL::millis()};
    std::memcpy(latest.text, text, strnlen(text, sizeof latest.text - 1));
    WITH_SEMAPHORE(_text_semaphore);
    _display_text = latest;
}

QX_Notify::DisplayText QX_Notify::display_text() const
{
    WITH_SEMAPHORE(_text_semaphore);
    return _display_text;
}
