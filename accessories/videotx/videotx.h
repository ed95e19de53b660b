#pragma once

#include "core/param/param.h"

#include <atomic>
#include <optional>

/// What the operator wants of the video transmitter (the "configured" VTX_ parameters) and what the transmitter last
/// reported. A protocol driver brings the two together. Every member is atomic, for the drivers' threads.
class QX_VideoTX {
public:
    QX_HAS_PARAMS(QX_VideoTX);

    /// The bits of VTX_OPTIONS.
    enum Option : uint8_t {
        PIT_MODE = 1 << 0,
        LEAVE_PIT_MODE_ON_ARMING = 1 << 1,
        PIT_MODE_WHILE_DISARMED = 1 << 2,
        UNLOCKED = 1 << 3,
        ZERO_BEFORE_REQUEST = 1 << 4, ///< some transmitters need the line pulled low first
    };

    /// A place in the table of frequencies. None can be made that lies outside it.
    class Channel {
    public:
        static constexpr uint8_t NUM_BANDS = 6;
        static constexpr uint8_t PER_BAND = 8;

        static std::optional<Channel> from_index(int index);
        static std::optional<Channel> from_band(int band, int number);
        static std::optional<Channel> from_frequency(int frequency_mhz);

        /// Band times 8 plus number, as the transmitters take it.
        uint8_t index() const { return _index; }
        uint8_t band() const { return _index / PER_BAND; }
        uint8_t number() const { return _index % PER_BAND; }
        uint16_t frequency_mhz() const;

        bool operator==(const Channel&) const = default;

    private:
        uint8_t _index = 0;
    };

    QX_VideoTX();
    ~QX_VideoTX() { _singleton = nullptr; }

    static QX_VideoTX* get_singleton() { return _singleton; }

    /// Assumes that the transmitter is as configured until it says otherwise. False after the first call.
    bool init();

    /// Follows the armed state with pit mode, as the options ask. Main thread, 2 Hz.
    void update();

    bool is_configured_enabled() const { return _configured.enabled != 0; }
    /// Nothing while VTX_BAND or VTX_CHANNEL is out of range.
    std::optional<Channel> get_configured_channel() const;
    uint16_t get_configured_frequency_mhz() const { return uint16_t(_configured.frequency_mhz); }
    int16_t get_configured_power_mw() const { return _configured.power_mw; }
    uint8_t get_configured_power_dbm() const;
    /// 0 to 3, for 25, 200, 500 and 800 mW.
    uint8_t get_configured_power_level() const;
    uint8_t get_configured_options() const { return uint8_t(_configured.options); }
    bool has_option(Option option) const { return (get_configured_options() & option) != 0; }

    /// These save what differs.
    void set_configured_power_mw(int16_t power_mw) { _configured.power_mw.set_and_save_ifchanged(power_mw); }
    void set_configured_channel(Channel channel);
    void set_configured_frequency_mhz(uint16_t frequency_mhz);

    /// VTX_FREQ follows band and channel.
    void update_configured_frequency();
    /// Band and channel follow VTX_FREQ, unless that is not in the table: then it follows them.
    void update_configured_channel_and_band();
    /// Whichever of the two fits the parameter that the operator has changed.
    void reconcile_tuning();

    /// What the transmitter has reported.
    void set_enabled(bool enabled);
    void set_channel(Channel channel) { _channel = channel; }
    void set_frequency_mhz(uint16_t frequency_mhz) { _frequency_mhz = frequency_mhz; }
    void set_power_dbm(uint8_t power_dbm);
    void set_power_level(uint8_t level);
    void set_options(uint8_t options) { _options = options; }
    bool is_enabled() const { return _enabled; }
    int16_t get_power_mw() const { return _power_mw; }
    uint8_t get_options() const { return _options; }

    /// Once, when the transmitter has first reported: the parameters that were never set take its values.
    bool set_defaults();

    /// Where the transmitter is not as configured. The last two are false until `set_defaults` has run.
    bool has_tuning_changed() const;
    bool has_power_changed() const { return _power_mw != _configured.power_mw; }
    bool update_options() const;
    bool have_params_changed() const;

    void announce_vtx_settings() const;

private:
    struct Parameters {
        QX_ParamInt8 enabled;
        QX_ParamInt16 power_mw;
        QX_ParamInt8 channel;
        QX_ParamInt8 band;
        QX_ParamInt16 frequency_mhz;
        QX_ParamInt8 options;
        QX_ParamInt16 max_power_mw;
    };

    bool has_channel_changed() const;

    static inline QX_VideoTX* _singleton = nullptr;

    Parameters _configured;

    std::atomic<Channel> _channel;
    std::atomic<uint16_t> _frequency_mhz{0};
    std::atomic<int16_t> _power_mw{0};
    std::atomic<uint8_t> _options{0};
    std::atomic<bool> _enabled{false};
    std::atomic<bool> _initialised{false};
    std::atomic<bool> _defaults_applied{false};
};

namespace QX {

inline QX_VideoTX& vtx()
{
    return *QX_VideoTX::get_singleton();
}

} // namespace QX
