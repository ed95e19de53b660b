/*
 * Compares what the VTX_ parameters ask for with what the transmitter last reported, and keeps
 * band, channel and frequency in agreement. `init` fills the reported side from the parameters, a
 * driver overwrites it through the setters, and `set_defaults` then passes reported values to
 * parameters that were never set. From then on `have_params_changed` can answer true, and
 * `reconcile_tuning` settles which tuning parameter follows which. The reported values are atomics
 * that are read one by one, not as one snapshot.
 */
#include "accessories/videotx/videotx.h"

#include "accessories/telemetry/crsf/crsf.h"
#include "core/math/scalar.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"

using Channel = QX_VideoTX::Channel;

QX_PARAM_TABLE(QX_VideoTX) = {
    QX_PARAM(1, "ENABLE", _configured.enabled, 0).enable_switch(),
    QX_PARAM(2, "POWER", _configured.power_mw, 0),
    QX_PARAM(3, "CHANNEL", _configured.channel, 0),
    QX_PARAM(4, "BAND", _configured.band, 0),
    QX_PARAM(5, "FREQ", _configured.frequency_mhz, 0),
    QX_PARAM(6, "OPTIONS", _configured.options, 0),
    QX_PARAM(7, "MAX_POWER", _configured.max_power_mw, 800),
    QX_PARAM_END,
};

namespace {

struct Band {
    const char* name = nullptr;
    uint16_t frequencies_mhz[Channel::PER_BAND] = {};
};

// Rows and columns are the band and number of a `Channel`, whose index is what transmitters take,
// so reordering them would tune to other frequencies. 5880 stands in both F and R.
constexpr Band BANDS[Channel::NUM_BANDS] = {
    {"A", {5865, 5845, 5825, 5805, 5785, 5765, 5745, 5725}}, {"B", {5733, 5752, 5771, 5790, 5809, 5828, 5847, 5866}},
    {"E", {5705, 5685, 5665, 5645, 5885, 5905, 5925, 5945}}, {"F", {5740, 5760, 5780, 5800, 5820, 5840, 5860, 5880}},
    {"R", {5658, 5695, 5732, 5769, 5806, 5843, 5880, 5917}}, {"L", {5621, 5584, 5547, 5510, 5473, 5436, 5399, 5362}},
};

/// The powers that transmitters offer, whose round figures the formula would miss.
struct NominalPower {
    uint8_t dbm = 0;
    int16_t mw = 0;
};
constexpr NominalPower NOMINAL_POWERS[] = {{14, 25}, {20, 100}, {23, 200}, {26, 400}, {27, 500}, {29, 800}};

constexpr int16_t LEVEL_POWER_MW[] = {25, 200, 500, 800};
// The last index of LEVEL_POWER_MW. Both level functions bound their index by it, so it changes
// with the table.
constexpr uint8_t HIGHEST_LEVEL = 3;

// The cast brings a reported value to the parameter's own type; the highest frequency in the
// table, 5945, fits the signed 16 bits of VTX_FREQ.
template <typename Parameter, typename Value>
void adopt_unless_configured(Parameter& parameter, Value value)
{
    if (!parameter.configured()) {
        parameter.set_and_save(static_cast<decltype(parameter.get())>(value));
    }
}

} // namespace

std::optional<Channel> Channel::from_index(int index)
{
    // Checked as an int, before the narrowing below: 256 would otherwise wrap round to index 0.
    if (index < 0 || index >= NUM_BANDS * PER_BAND) {
        return std::nullopt;
    }
    Channel channel;
    channel._index = uint8_t(index);
    return channel;
}

std::optional<Channel> Channel::from_band(int band, int number)
{
    // The number needs its own check, as band 0 with number 8 would pass for band 1, number 0. A
    // band out of range is caught by `from_index`: band -1 with number 7 gives -1.
    return number >= 0 && number < PER_BAND ? from_index(band * PER_BAND + number) : std::nullopt;
}

std::optional<Channel> Channel::from_frequency(int frequency_mhz)
{
    // Ends when `from_index` runs out of the table. The first match wins, so 5880 is F8 and not
    // R7.
    for (int index = 0; const std::optional<Channel> channel = from_index(index); index++) {
        if (channel->frequency_mhz() == frequency_mhz) {
            return channel;
        }
    }
    return std::nullopt;
}

uint16_t Channel::frequency_mhz() const
{
    return BANDS[band()].frequencies_mhz[number()];
}

QX_VideoTX::QX_VideoTX()
{
    if (_singleton != nullptr) {
        QX_HAL::panic("Too many VTXs");
    }
    _singleton = this;
    QX_Param::setup_object_defaults(this, var_info);
}

bool QX_VideoTX::init()
{
    // The exchange lets a single caller through, even if two threads arrive together.
    if (_initialised.exchange(true)) {
        return false;
    }
    // A band or channel out of range starts from the default `Channel`, A1 at 5865 MHz.
    _channel = get_configured_channel().value_or(Channel());
    _frequency_mhz = get_configured_frequency_mhz();
    _power_mw = get_configured_power_mw();
    _options = get_configured_options();
    _enabled = is_configured_enabled();
    return true;
}

void QX_VideoTX::update()
{
    if (QX_CRSF_Telem* const crsf = QX::crsf_telem()) {
        crsf->update();
    }
    const bool armed = hal.util->get_soft_armed();
    // Either option clears pit mode while armed, but only PIT_MODE_WHILE_DISARMED brings it back.
    // Where an option applies, the bit is rewritten on each call, over whatever the operator has
    // set.
    if (armed && (has_option(LEAVE_PIT_MODE_ON_ARMING) || has_option(PIT_MODE_WHILE_DISARMED))) {
        _configured.options.set(int8_t(get_configured_options() & ~PIT_MODE));
    } else if (!armed && has_option(PIT_MODE_WHILE_DISARMED)) {
        _configured.options.set(int8_t(get_configured_options() | PIT_MODE));
    }
}

std::optional<Channel> QX_VideoTX::get_configured_channel() const
{
    return Channel::from_band(_configured.band, _configured.channel);
}

uint8_t QX_VideoTX::get_configured_power_dbm() const
{
    // The nominal powers all round to their own figures.
    const int16_t power_mw = _configured.power_mw;
    // The logarithm has no value for zero or less, and 1 mW is 0 dBm anyway. 300 mW gives 24.8,
    // rounded to 25.
    return power_mw <= 1 ? 0 : uint8_t(std::lround(10 * std::log10(float(power_mw))));
}

uint8_t QX_VideoTX::get_configured_power_level() const
{
    // Finds the lowest level that reaches the configured power: 300 passes 25 and 200 and stops at
    // level 2, 500 mW. Zero or less gives level 0, and more than 800 stays at level 3.
    uint8_t level = 0;
    while (level < HIGHEST_LEVEL && _configured.power_mw > LEVEL_POWER_MW[level]) {
        level++;
    }
    return level;
}

void QX_VideoTX::set_power_dbm(uint8_t power_dbm)
{
    for (const NominalPower& nominal : NOMINAL_POWERS) {
        if (nominal.dbm == power_dbm) {
            _power_mw = nominal.mw;
            return;
        }
    }
    // Other figures are computed: 25 dBm gives 316 mW. The cast saturates because a byte of dBm
    // can far exceed an int16_t; 60 dBm is already a million milliwatts.
    _power_mw = saturate_cast<int16_t>(std::round(std::pow(10.0f, power_dbm / 10.0f)));
}

void QX_VideoTX::set_power_level(uint8_t level)
{
    // An unknown level counts as the lowest, 25 mW.
    _power_mw = LEVEL_POWER_MW[level <= HIGHEST_LEVEL ? level : 0];
}

void QX_VideoTX::set_enabled(bool enabled)
{
    _enabled = enabled;
    adopt_unless_configured(_configured.enabled, enabled);
}

void QX_VideoTX::set_configured_channel(Channel channel)
{
    _configured.band.set_and_save_ifchanged(int8_t(channel.band()));
    _configured.channel.set_and_save_ifchanged(int8_t(channel.number()));
}

void QX_VideoTX::set_configured_frequency_mhz(uint16_t frequency_mhz)
{
    _configured.frequency_mhz.set_and_save_ifchanged(int16_t(frequency_mhz));
}

void QX_VideoTX::update_configured_frequency()
{
    if (const std::optional<Channel> channel = get_configured_channel()) {
        set_configured_frequency_mhz(channel->frequency_mhz());
    }
}

void QX_VideoTX::update_configured_channel_and_band()
{
    if (const std::optional<Channel> channel = Channel::from_frequency(_configured.frequency_mhz)) {
        set_configured_channel(*channel);
    } else {
        update_configured_frequency();
    }
}

void QX_VideoTX::reconcile_tuning()
{
    // Band and channel are asked first, so they win if the frequency was changed as well. The
    // second branch is reached with the channel unchanged or out of range, which leaves VTX_FREQ
    // as the one that moved.
    if (has_channel_changed()) {
        update_configured_frequency();
    } else if (has_tuning_changed()) {
        update_configured_channel_and_band();
    }
}

bool QX_VideoTX::set_defaults()
{
    if (_defaults_applied) {
        return false;
    }
    // Zero stands for a frequency that was not reported, so it comes from the channel. Otherwise
    // the frequency decides: 5800 makes the channel F4, and one outside the table leaves the
    // channel alone. This comes before the adoption below, which copies both.
    if (_frequency_mhz == 0) {
        _frequency_mhz = _channel.load().frequency_mhz();
    } else if (_frequency_mhz != _channel.load().frequency_mhz()) {
        _channel = Channel::from_frequency(_frequency_mhz).value_or(_channel);
    }
    adopt_unless_configured(_configured.options, _options.load());
    adopt_unless_configured(_configured.channel, _channel.load().number());
    adopt_unless_configured(_configured.band, _channel.load().band());
    adopt_unless_configured(_configured.power_mw, _power_mw.load());
    adopt_unless_configured(_configured.frequency_mhz, _frequency_mhz.load());

    const std::optional<Channel> channel = get_configured_channel();
    // A mix of saved and adopted values may disagree, such as a saved 5769 beside an adopted F4.
    // The frequency then decides, giving R4, if the table has it.
    if (!channel || channel->frequency_mhz() != _configured.frequency_mhz) {
        update_configured_channel_and_band();
    }
    // Raised once the parameters agree: earlier, a driver's thread could see `have_params_changed`
    // answer true on half-adopted values.
    _defaults_applied = true;
    announce_vtx_settings();
    return true;
}

bool QX_VideoTX::has_channel_changed() const
{
    const std::optional<Channel> channel = get_configured_channel();
    return channel && *channel != _channel.load();
}

bool QX_VideoTX::has_tuning_changed() const
{
    // With equal frequencies, a change of band or channel alone still counts.
    if (get_configured_frequency_mhz() == _frequency_mhz) {
        return has_channel_changed();
    }
    // When neither way of tuning names a channel, there is nothing to ask of the transmitter.
    return get_configured_channel() || Channel::from_frequency(_configured.frequency_mhz);
}

bool QX_VideoTX::update_options() const
{
    const uint8_t wanted = get_configured_options();
    const uint8_t differing = wanted ^ _options;
    // Pit mode counts in both directions, but UNLOCKED only when it is wanted and not reported;
    // clearing it asks for nothing. The other option bits are not compared.
    return _defaults_applied && ((differing & PIT_MODE) != 0 || (differing & wanted & UNLOCKED) != 0);
}

bool QX_VideoTX::have_params_changed() const
{
    return is_configured_enabled() && _defaults_applied &&
           (has_power_changed() || has_tuning_changed() || update_options());
}

void QX_VideoTX::announce_vtx_settings() const
{
    // Falls back on the last reported channel when the parameters name none. Numbers are shown
    // from 1, so band 3, number 3 reads F4.
    const Channel channel = get_configured_channel().value_or(_channel);
    send_text(MAV_SEVERITY_INFO, "VTX: %s%d %dMHz, PWR: %dmW", BANDS[channel.band()].name, channel.number() + 1,
              _configured.frequency_mhz.get(), has_option(PIT_MODE) ? 0 : get_configured_power_mw());
}
