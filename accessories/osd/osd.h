#pragma once

#include "accessories/osd/param_setting.h"
#include "sensors/positioning/minor/optional_component.h"

class QX_OSD;
enum mavlink_channel_t : uint8_t;
struct mavlink_message_t;

/// Where on a display screen one item stands, in characters from the top left.
struct QX_OSD_Setting {
    bool enabled = false;
    uint8_t x = 0;
    uint8_t y = 0;
};

class QX_OSD_AbstractScreen {
public:
    /// Whether the display's options have a bit of `mask`; false for a screen that belongs to no display.
    bool check_option(uint32_t mask) const;

private:
    friend class QX_OSD;

    const QX_OSD* _osd = nullptr;
};

/// A screen of readings. Its items are numbered as MSP numbers them.
class QX_OSD_Screen : public QX_OSD_AbstractScreen {
public:
    static constexpr uint8_t NUM_ITEMS = 58;

    std::array<QX_OSD_Setting, NUM_ITEMS> items{};
};

/// A screen on which the pilot edits chosen parameters.
class QX_OSD_ParamScreen : public QX_OSD_AbstractScreen {
public:
    QX_HAS_PARAMS(QX_OSD_ParamScreen);

    static constexpr uint8_t NUM_SETTINGS = 9;

    /// Counted from 0, and brought up to date; null beyond the last.
    QX_OSD_ParamSetting* get_setting(uint8_t index);

private:
    std::array<QX_OSD_ParamSetting, NUM_SETTINGS> _settings;
};

/// What the rest of the system needs of an on-screen display: its layout, its parameter screens and its state. It draws
/// nothing, and this vehicle builds none. Main thread, except where noted.
class QX_OSD : public OptionalComponent<QX_OSD> {
public:
    QX_HAS_PARAMS(QX_OSD);

    static constexpr uint8_t NUM_DISPLAY_SCREENS = 4;
    static constexpr uint8_t NUM_PARAM_SCREENS = 2;

    /// In `Settings::options`: the wind arrow points to where the wind comes from.
    static constexpr uint32_t OPTION_INVERTED_WIND = 2;

    enum class Units : uint8_t { METRIC = 0, IMPERIAL = 1 };

    struct Settings {
        Units units = Units::METRIC;
        uint8_t message_time_s = 10;
        uint32_t options = 0;
        bool shows_wind = false;
        bool shows_airspeed = false;
    };

    struct NavInfo {
        float distance_m = 0;
        int32_t bearing_cd = 0;
        float crosstrack_error_m = 0;
        uint16_t waypoint = 0;
    };

    QX_OSD();

    /// These two are filled in before the telemetry threads start, which then only read them.
    Settings settings;
    std::array<QX_OSD_Screen, NUM_DISPLAY_SCREENS> screens;

    std::array<QX_OSD_ParamScreen, NUM_PARAM_SCREENS> param_screens;

    /// The display screens are 0 to 3, the parameter screens 4 and 5.
    void set_current_screen(uint8_t index) { _current_screen = index; }
    bool is_in_menu() const { return _current_screen >= NUM_DISPLAY_SCREENS; }

    /// The display stands aside while a camera shows its own menu.
    void set_disabled(bool disabled) { _disabled = disabled; }
    bool is_disabled() const { return _disabled; }

    void set_nav_info(const NavInfo& info) { _nav_info = info; }
    const NavInfo& nav_info() const { return _nav_info; }

    bool pre_arm_check(char* failure, size_t failure_size) const;

    /// Answers OSD_PARAM_CONFIG and OSD_PARAM_SHOW_CONFIG on the channel that asked.
    void handle_msg(const mavlink_message_t& message, mavlink_channel_t channel);

private:
    QX_OSD_ParamSetting* find_setting(uint8_t screen_number, uint8_t line_number, uint8_t& result);
    void configure_setting(const mavlink_message_t& message, mavlink_channel_t channel);
    void show_setting(const mavlink_message_t& message, mavlink_channel_t channel);

    uint8_t _current_screen = 0;
    bool _disabled = false;
    NavInfo _nav_info;
};

namespace QX {

/// Null on this vehicle.
inline QX_OSD* osd()
{
    return QX_OSD::get_singleton();
}

} // namespace QX
