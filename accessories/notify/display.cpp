#include "accessories/notify/display.h"

#include "accessories/notify/font.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/positioning/battery/battery.h"

#include <cstring>

namespace {

/// NTF_DISPLAY_TYPE.
enum class PanelType : int8_t { NONE = 0, SSD1306 = 1, SH1106 = 2 };

constexpr uint8_t PANEL_ADDRESS = 0x3C;
constexpr uint8_t UPDATES_PER_REDRAW = 26;
constexpr uint32_t TEXT_LIFETIME_MS = 20000;
constexpr uint8_t SCROLL_PAUSE_REDRAWS = 4;

constexpr size_t LINE_LENGTH = 18;
constexpr uint16_t CHARACTER_PITCH = 7;

/// The top pixel row of each line.
enum Row : uint16_t {
    TEXT_ROW = 6,
    MODE_ROW = 16,
    BATTERY_ROW = 26,
    GPS_ROW = 36,
    BANNER_ROW = 36,
    PREARM_ROW = 46,
    EKF_ROW = 56,
};

QX_HAL::OwnPtr<Display_Backend> probe_panel(PanelType type, uint8_t bus)
{
    switch (type) {
    case PanelType::SSD1306:
        return Display_SSD1306_I2C::probe(hal.i2c_mgr->get_device(bus, PANEL_ADDRESS));
    case PanelType::SH1106:
        return Display_SH1106_I2C::probe(hal.i2c_mgr->get_device(bus, PANEL_ADDRESS));
    default:
        return nullptr;
    }
}

} // namespace

bool Display::init()
{
    uint32_t bus_mask = hal.i2c_mgr->get_bus_mask();
    for (uint8_t bus = 0; bus_mask != 0 && !_driver; ++bus, bus_mask >>= 1) {
        if ((bus_mask & 1) != 0) {
            _driver = probe_panel(owner().params().display_type.as<PanelType>(), bus);
        }
    }
    if (!_driver) {
        return false;
    }
    update_all();
    _driver->hw_update();
    return true;
}

void Display::update()
{
    if (++_updates_since_redraw < UPDATES_PER_REDRAW) {
        return;
    }
    _updates_since_redraw = 0;
    if (!QX_Notify::flags.armed) {
        switch_to(Screen::STATUS_PAGE);
        update_all();
        _driver->hw_update();
    } else if (switch_to(Screen::ARMED_BANNER)) {
        // Drawn once: a picture takes the bus from the sensors for a good 20 ms.
        print(BANNER_ROW, ">>>>> ARMED! <<<<<");
        _driver->hw_update();
    }
}

bool Display::switch_to(Screen screen)
{
    if (std::exchange(_screen, screen) == screen) {
        return false;
    }
    _driver->clear_screen();
    return true;
}

void Display::update_all()
{
    update_text();
    print(MODE_ROW, "Mode: %s", owner().flight_mode_text());
    update_battery();
    update_gps();
    print(PREARM_ROW, QX_Notify::flags.prearm_passed ? "Prearm: passed    " : "Prearm: failed    ");
    print(EKF_ROW, QX_Notify::flags.ekf_bad ? "EKF:    fail" : "EKF:    ok  ");
}

void Display::update_text()
{
    const QX_Notify::DisplayText status = owner().display_text();
    if (QX_HAL::millis() - status.written_ms >= TEXT_LIFETIME_MS) {
        print(TEXT_ROW, "%-18s", "");
        _scroll_position = _scroll_pause = 0;
        return;
    }
    if (_scroll_pause > 0) {
        --_scroll_pause;
        return;
    }
    const size_t length = std::strlen(status.text);
    if (_scroll_position >= length) {
        _scroll_position = 0; // a shorter text has taken the place of the one that was scrolling
    }
    print(TEXT_ROW, "%-18s", &status.text[_scroll_position]);
    if (length - _scroll_position > LINE_LENGTH) {
        ++_scroll_position;
    } else {
        _scroll_position = 0;
        _scroll_pause = SCROLL_PAUSE_REDRAWS;
    }
}

void Display::update_battery()
{
    const QX_BattMonitor* battery = QX_BattMonitor::get_singleton();
    const double voltage = battery != nullptr ? static_cast<double>(battery->voltage()) : 0;
    if (uint8_t remaining_pct = 0; battery != nullptr && battery->capacity_remaining_pct(remaining_pct)) {
        print(BATTERY_ROW, "BAT:%4.2fV %2d%% ", voltage, remaining_pct);
    } else {
        print(BATTERY_ROW, "BAT:%4.2fV --%% ", voltage);
    }
}

void Display::update_gps()
{
    static constexpr const char* FIX_NAMES[] = {"NoGPS", "NoFix", "2D", "3D", "DGPS", "RTK f", "RTK F"};
    const uint8_t fix = QX_Notify::flags.gps_fix_status;
    print(GPS_ROW, "GPS:%-5s Sats:%2u", fix < std::size(FIX_NAMES) ? FIX_NAMES[fix] : "Other",
          unsigned{QX_Notify::flags.gps_satellites});
}

void Display::print(uint16_t y, const char* format, ...)
{
    char line[LINE_LENGTH + 1];
    va_list arguments;
    va_start(arguments, format);
    QX_HAL::Util::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    for (uint16_t i = 0; line[i] != '\0'; ++i) {
        draw_char(i * CHARACTER_PITCH, y, line[i]);
    }
}

void Display::draw_char(uint16_t x, uint16_t y, char character)
{
    const Glyph& glyph = font_glyph(character);
    for (size_t column = 0; column <= glyph.size(); ++column) {
        const uint8_t pixels = column < glyph.size() ? glyph[column] : 0;
        for (uint16_t row = 0; row < GLYPH_HEIGHT; ++row) {
            if ((pixels >> row & 1) != 0) {
                _driver->set_pixel(x + column, y + row);
            } else {
                _driver->clear_pixel(x + column, y + row);
            }
        }
    }
}
