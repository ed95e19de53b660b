#pragma once

#include "accessories/notify/state.h"
#include "core/param/param.h"
#include "platform/hal/semaphore.h"

class NotifyDevice;
struct mavlink_message_t;

/// Where the system leaves its state and events, and the owner of the devices that turn them into light, text and
/// sound.
class QX_Notify {
public:
    static constexpr uint8_t MAX_DEVICES = 6;

    struct Params {
        QX_ParamInt8 led_brightness;
        QX_ParamInt8 buzzer_types;
        QX_ParamInt8 led_override;
        QX_ParamInt8 display_type;
        QX_ParamInt8 buzzer_pin;
        QX_ParamInt32 led_types;
        QX_ParamInt8 buzzer_on_level;
        QX_ParamInt8 buzzer_volume_pct;
        QX_ParamInt8 led_string_length;
    };

    /// The latest status text.
    struct DisplayText {
        char text[51] = {};
        uint32_t written_ms = 0;
    };

    QX_HAS_PARAMS(QX_Notify);

    static inline NotifyFlags flags;
    static inline NotifyEvents events;

    QX_Notify();
    QX_Notify(const QX_Notify&) = delete;
    QX_Notify& operator=(const QX_Notify&) = delete;

    /// Clears the flags and events, and creates the devices if there are none yet. Main thread.
    void init();

    /// One pass of every device, which uses up the events raised before it. Main thread, 50 Hz.
    void update();

    /// LED_CONTROL and PLAY_TUNE. Main thread.
    static void handle_led_control(const mavlink_message_t& message);
    static void handle_play_tune(const mavlink_message_t& message);

    /// For scripts: the colour that NTF_LED_OVERRIDE 1 shows, and a tune in the music macro language. Any thread.
    static void handle_rgb(uint8_t red, uint8_t green, uint8_t blue, uint8_t rate_hz = 0);
    static void play_tune(const char* tune);

    /// Keeps the first 50 characters for the display. Any thread.
    void send_text(const char* text);
    DisplayText display_text() const;
    const char* flight_mode_text() const { return _flight_mode_text; }

    /// For the devices: the events of the pass that is running.
    bool has_event(NotifyEvent event) const { return (_pass_events & NotifyEvents::mask(event)) != 0; }
    uint8_t beep_count() const { return NotifyEvents::beep_count(_pass_events); }

    const Params& params() const { return _params; }
    static uint8_t num_devices() { return _num_devices; }

private:
    void add_backends();
    void add_led(uint8_t type_bit);
    template <typename Device, typename... Arguments>
    void add_device(Arguments... arguments);

    static inline NotifyDevice* _devices[MAX_DEVICES] = {};
    static inline std::atomic<uint8_t> _num_devices{0};

    Params _params;
    uint32_t _pass_events = 0;
    char _flight_mode_text[5] = {};

    mutable HAL_Semaphore _text_semaphore;
    DisplayText _display_text; ///< under the semaphore
};

namespace QX {
/// Null before the manager is constructed.
QX_Notify* notify();
} // namespace QX
