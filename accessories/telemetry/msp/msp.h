#pragma once

#include "core/param/param.h"

#include <array>
#include <span>

class QX_MSP_Telem_Backend;
struct QX_OSD_Setting;

/// Serves video goggles, on-screen displays and sensor modules that speak MSP, on up to three ports, from the "MSP"
/// thread. The parameter group's prefix is "MSP".
class QX_MSP {
public:
    QX_HAS_PARAMS(QX_MSP);

    /// The bits of MSP_OPTIONS.
    enum msp_option_e : uint8_t { OPTION_PUSH_TELEMETRY = 1 };

    QX_MSP();
    ~QX_MSP() { _singleton = nullptr; }

    static QX_MSP* get_singleton() { return _singleton; }

    /// Creates the backends, and the thread if there are any. Once.
    void init();

    bool check_option(msp_option_e option) const { return (_options & option) != 0; }

    // The rest is for the backends.

    /// MSP_OSD_NCELLS: 0 leaves the count to be estimated.
    int8_t cell_count() const { return _cell_count; }

    /// The layout of the display's first screen; empty without a display.
    std::span<const QX_OSD_Setting> osd_items() const { return _osd_items; }

    void enable_warnings(uint32_t mask) { _warnings |= mask; }
    uint32_t warnings() const { return _warnings; }

    /// Items that need the pilot's attention change with this.
    bool is_blink_on() const { return _blink_on; }
    bool has_mode_just_changed() const { return _mode_just_changed; }

private:
    static constexpr uint8_t MAX_BACKENDS = 3;

    template <typename Backend>
    void add_backends();
    [[noreturn]] void loop();
    void update_display_state();

    static inline QX_MSP* _singleton = nullptr;

    QX_ParamInt8 _options;
    QX_ParamInt8 _cell_count;

    std::array<QX_MSP_Telem_Backend*, MAX_BACKENDS> _backends{}; ///< never deleted: the thread does not end
    uint8_t _num_backends = 0;
    std::span<const QX_OSD_Setting> _osd_items;
    uint32_t _warnings = 0;

    bool _blink_on = false;
    uint8_t _last_mode = UINT8_MAX;
    uint32_t _mode_change_ms = 0;
    bool _mode_just_changed = false;
};

namespace QX {

inline QX_MSP* msp()
{
    return QX_MSP::get_singleton();
}

} // namespace QX
