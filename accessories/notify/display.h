#pragma once

#include "accessories/notify/device.h"
#include "accessories/notify/drivers/oled_panels.h"

/// Six lines of vehicle state on a small OLED panel, or a banner while the vehicle is armed.
class Display final : public NotifyDevice {
public:
    bool init() override;
    void update() override;

private:
    enum class Screen : uint8_t { NONE, ARMED_BANNER, STATUS_PAGE };

    /// True when that is a change, and the screen has been cleared for it.
    bool switch_to(Screen screen);
    void update_all();
    void update_text();
    void update_battery();
    void update_gps();
    [[gnu::format(printf, 3, 4)]] void print(uint16_t y, const char* format, ...);
    void draw_char(uint16_t x, uint16_t y, char character);

    QX_HAL::OwnPtr<Display_Backend> _driver;
    Screen _screen = Screen::NONE;
    uint8_t _updates_since_redraw = 0;
    uint8_t _scroll_position = 0;
    uint8_t _scroll_pause = 0; ///< in redraws
};
