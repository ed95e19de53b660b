// The u-blox driver's configuration cycle: the requests, and what it makes of their answers.

#include "sensors/positioning/gnss/drivers/ublox.h"

#include <algorithm>
#include <bit>

#include "core/bytes/byte_writer.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "sensors/positioning/gnss/drivers/ublox_keys.h"

namespace {

using ubx::Message;
using enum ubx::Message;

// Decides what run_config_step does with a step. RATE_OF needs only the receiver's port and POLL
// needs nothing; the other asking kinds first look at the settings, the role or what is known of
// the receiver. NOTHING uses up a tick without sending.
enum class Ask : uint8_t { RATE_OF, POLL, RAW_RATE_OF, GENERATION, SBAS, VERSION, TIME_MODE, MOVING_BASELINE, NOTHING };

struct ConfigStep {
    Ask ask;
    // Stays zero for the steps that build their own request or send none.
    Message message{};
};

// One step is taken per tick, and the cycle starts again after the last, even when everything is
// confirmed. At 750 ms a step, the 21 steps take 15.75 s. NAV-PVT comes first: its arrival decides
// which rates _verify_rate wants for the four older navigation messages.
constexpr ConfigStep CONFIG_CYCLE[] = {
    {Ask::RATE_OF, NAV_PVT},
    {Ask::POLL, CFG_RATE},
    {Ask::RATE_OF, NAV_SOL},
    {Ask::POLL, CFG_PRT},
    {Ask::RATE_OF, NAV_STATUS},
    {Ask::RATE_OF, NAV_POSLLH},
    {Ask::RATE_OF, NAV_VELNED},
    {Ask::RATE_OF, NAV_TIMEGPS},
    {Ask::GENERATION, NAV_SVINFO},
    {Ask::SBAS, CFG_SBAS},
    {Ask::POLL, CFG_NAV5},
    {Ask::POLL, CFG_GNSS},
    {Ask::NOTHING},
    {Ask::TIME_MODE},
    {Ask::RATE_OF, NAV_DOP},
    {Ask::RATE_OF, MON_HW},
    {Ask::RATE_OF, MON_HW2},
    {Ask::RAW_RATE_OF, RXM_RAW},
    {Ask::RAW_RATE_OF, RXM_RAWX},
    {Ask::VERSION, MON_VER},
    {Ask::MOVING_BASELINE},
};

/// In the order of the bits of QX_GPS_UBLOX::Item.
constexpr const char* ITEM_NAMES[] = {
    "navigation rate",    "posllh rate", "status rate",         "solution rate",
    "velned rate",        "dop rate",    "hw monitor rate",     "hw2 monitor rate",
    "raw rate",           "version",     "navigation settings", "GNSS settings",
    "SBAS settings",      "PVT rate",    "time pulse settings", "TIMEGPS rate",
    "Time mode settings", "RTK MB",
};

// Both _configure_rate and handle_cfg_rate use these two values. If they differed there, each
// answer would bring another correction and NAVIGATION_RATE would stay open.
constexpr uint16_t MEASUREMENTS_PER_FIX = 1;
constexpr uint16_t TIME_REFERENCE = 0;

/// A block of CFG-GNSS: how many tracking channels a constellation gets.
class ConstellationBlock {
public:
    static constexpr size_t SIZE = 8;

    // Edits the caller's bytes in place, so they must outlive the block and number at least SIZE.
    explicit ConstellationBlock(std::span<uint8_t> bytes) : _bytes(bytes) {}

    /// `wanted` has a bit for each constellation. The satellite systems share the channels that SBAS leaves.
    void apply(uint8_t wanted, uint8_t channels, bool has_small_galileo_limit)
    {
        // `wanted` has eight bits, so ids above 7 share bit 7. This also keeps the shift below in
        // range for any id that the receiver sends.
        const uint8_t id = std::min<uint8_t>(_bytes[ID], 7);
        const bool enabled = (wanted >> id & 1) != 0;
        // Only the enable bit changes; the other bits of the byte go back as they came.
        _bytes[FLAGS] = enabled ? _bytes[FLAGS] | ENABLED : _bytes[FLAGS] & ~ENABLED;
        if (!enabled) {
            set_channels(0, 0);
        } else if (id == SBAS) {
            set_channels(1, SBAS_CHANNELS);
        } else {
            // Half of what SBAS leaves is reserved, in equal parts, and the rest stays open to
            // whichever system needs it. With `wanted` 0x43 and 32 channels, the mask leaves 0x41,
            // two systems, so shares is 4 and each reserves (32 - 3) / 4 = 7.
            const int shares = 2 * std::popcount<uint8_t>(wanted & SATELLITE_SYSTEMS);
            // No shares means that only bit 7 enabled this block, as with `wanted` 0x80. The old
            // reservation is then kept, which avoids a division by zero. Fewer than three channels
            // give a reservation of 0, not a negative one.
            const uint8_t reserved = shares > 0 ? std::max(channels - SBAS_CHANNELS, 0) / shares : _bytes[RESERVED];
            set_channels(reserved, id == GALILEO && has_small_galileo_limit ? SMALL_GALILEO_CHANNELS : channels);
        }
    }

private:
    enum Offset { ID = 0, RESERVED = 1, MAXIMUM = 2, FLAGS = 4 };
    enum Constellation : uint8_t { SBAS = 1, GALILEO = 2 };
    static constexpr uint8_t ENABLED = 0x01;
    // Bits 0 and 2 to 6. SBAS, bit 1, has its own fixed channels, and bit 7 stands for more than
    // one id, so neither counts as a share.
    static constexpr uint8_t SATELLITE_SYSTEMS = 0x7D;
    static constexpr uint8_t SBAS_CHANNELS = 3;
    static constexpr uint8_t SMALL_GALILEO_CHANNELS = 8;

    void set_channels(uint8_t reserved, uint8_t maximum)
    {
        _bytes[RESERVED] = reserved;
        _bytes[MAXIMUM] = maximum;
    }

    std::span<uint8_t> _bytes;
};

/// A field of fixed width, which need not be terminated, as a text that is.
template <size_t SIZE>
void take_text(ByteReader& in, std::array<char, SIZE>& text)
{
    // The width of the field follows from the array: one byte less than it holds. Changing the
    // size of a text member therefore also moves the reader's position for the field after it.
    const std::span<const uint8_t> field = in.bytes(SIZE - 1);
    // Clearing first leaves a zero in the last byte, which the copy does not reach, and removes
    // the rest of a longer earlier text.
    text = {};
    std::copy(field.begin(), field.end(), text.begin());
}

} // namespace

// Meant to be called often; it sends at most one step per delay and sets the next delay by what is
// still open.
void QX_GPS_UBLOX::tick_configuration()
{
    constexpr uint32_t NEEDED_FOR_A_FIX = NAVIGATION_RATE | POSLLH_RATE | STATUS_RATE | VELNED_RATE;
    constexpr uint16_t URGENT_DELAY_MS = 300;
    constexpr uint16_t CONFIGURING_DELAY_MS = 750;
    constexpr uint16_t CHECKING_DELAY_MS = 2000;

    const uint32_t now_ms = QX_HAL::millis();
    // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFF00 to
    // 0x50 is 336 ms.
    if (now_ms - _last_tick_ms < _tick_delay_ms) {
        return;
    }
    _request_next_config();
    _last_tick_ms = now_ms;
    // Tested after the request, which may itself have confirmed the last open item. Asking goes on
    // at the slower pace, so a setting that later changes in the receiver is found and corrected.
    if (_unconfigured == 0) {
        _tick_delay_ms = CHECKING_DELAY_MS;
    } else {
        // The front end gives up on a receiver that takes four seconds to its first fix message.
        _tick_delay_ms = !_have_pvt && (_unconfigured & NEEDED_FOR_A_FIX) != 0 ? URGENT_DELAY_MS : CONFIGURING_DELAY_MS;
    }
}

void QX_GPS_UBLOX::_request_next_config()
{
    constexpr uint32_t ROOM_NEEDED = 14;

    // Returning here leaves _config_step alone, so a step that found no room is tried again at the
    // next tick and not lost.
    if (settings().auto_config == 0 || _port->txspace() < ROOM_NEEDED) {
        return;
    }
    // A receiver that has NAV-PVT may have no NAV-SOL to ask about.
    if (_unconfigured == SOLUTION_RATE && _have_pvt) {
        // The equality waits until nothing else is open, which gives a receiver that does have
        // NAV-SOL time to answer. Without this the item could stay open for good, and with it the
        // faster pace and the block on saving.
        confirm(SOLUTION_RATE);
    }
    if (run_config_step()) {
        _config_step = (_config_step + 1) % std::size(CONFIG_CYCLE);
    }
}

/// False when the step has to be repeated.
bool QX_GPS_UBLOX::run_config_step()
{
    // Only the key is sent; the wanted value 0 is checked in verify_value.
    static constexpr ubx::Setting TIME_MODE_OFF[] = {{ubx::TIME_MODE, 0}};

    const auto [ask, message] = CONFIG_CYCLE[_config_step];
    // For a step with nothing to ask. Its item must still be confirmed, since no answer will come
    // to close it.
    const auto skip = [this](Item item) {
        confirm(item);
        return true;
    };
    switch (ask) {
    case Ask::RATE_OF:
        return _request_message_rate(message);
    case Ask::POLL:
        return _send_message(message);
    case Ask::RAW_RATE_OF:
        // RXM-RAW and RXM-RAWX share one item, so a right answer for either closes it. With raw
        // data off, the receiver's own raw rates are left as they are.
        return settings().raw_data != 0 ? _request_message_rate(message) : skip(RAW_RATE);
    case Ask::GENERATION:
        // Polls NAV-SVINFO once per round until handle_nav_svinfo or handle_mon_ver has set the
        // generation.
        return _generation != Generation::UNKNOWN || _send_message(message);
    case Ask::SBAS:
        return settings().sbas_mode != int8_t(GPS_Settings::SbasMode::KEEP) ? _send_message(message)
                                                                            : skip(SBAS_SETTINGS);
    case Ask::VERSION:
        // While armed, the item is confirmed without an answer, but _have_version stays false, so
        // a later round asks after disarming. Once the version has arrived, this step is also what
        // closes the item.
        return !_have_version && !is_armed() ? _send_message(message) : skip(VERSION);
    case Ask::TIME_MODE:
        // Other generations pass without a confirmation; handle_mon_ver opens TIME_MODE only when
        // it recognises an F9.
        return _generation != Generation::F9 || request_values(TIME_MODE_OFF);
    case Ask::MOVING_BASELINE:
        return _generation != Generation::F9 || request_moving_baseline();
    case Ask::NOTHING:
        break;
    }
    return true;
}

bool QX_GPS_UBLOX::_request_message_rate(Message message)
{
    // The answer has a rate for each port, so we must first know which is ours.
    if (_receiver_port >= PORT_COUNT) {
        // The false result holds the cycle at this step, so CFG-PRT is asked at each tick until
        // handle_cfg_prt has stored the port.
        _send_message(CFG_PRT);
        return false;
    }
    std::array<uint8_t, 2> payload{};
    // Two bytes, class then id, ask for the rates of a message; a third byte would set one, as in
    // _configure_message_rate.
    ByteWriter(payload).u16_be(uint16_t(message));
    return _send_message(CFG_MSG, payload);
}

bool QX_GPS_UBLOX::request_moving_baseline()
{
    using List = std::span<const ubx::Setting>;
    if (_role == QX_GPS::GPS_ROLE_MB_BASE) {
        // The lists are arrays of different lengths, 21 and 18 settings, so one side must be made
        // a span to give the conditional a common type.
        return _configure_config_set(has_direct_link() ? List(ubx::BASE_DIRECT) : ubx::BASE_THROUGH_US,
                                     MOVING_BASELINE);
    }
    if (_role == QX_GPS::GPS_ROLE_MB_ROVER) {
        return _configure_config_set(has_direct_link() ? List(ubx::ROVER_DIRECT) : ubx::ROVER_THROUGH_US,
                                     MOVING_BASELINE);
    }
    return true;
}

/// Has the answers checked against `list`; `item` is confirmed when all of them agree.
bool QX_GPS_UBLOX::_configure_config_set(std::span<const ubx::Setting> list, Item item)
{
    // Kept as a view and read when answers arrive later, so the list must have static storage, as
    // those in ublox_keys.h do.
    _active_list = list;
    _active_list_item = item;
    // Agreement is counted afresh for each request, so the item is confirmed by one round of
    // answers and not by a mix of old and new ones.
    _active_list_correct = 0;
    return request_values(list);
}

bool QX_GPS_UBLOX::request_values(std::span<const ubx::Setting> list)
{
    constexpr uint32_t FROM_RAM_AT_START = 0; // The version, the layer and the position.

    // Room for the header word and the 21 keys of BASE_DIRECT, 88 bytes. No other list is longer;
    // one that is needs a larger buffer here.
    std::array<uint8_t, sizeof(uint32_t) * (1 + ubx::BASE_DIRECT.size())> payload{};
    ByteWriter out(payload);
    out.u32_le(FROM_RAM_AT_START);
    for (const ubx::Setting& setting : list) {
        out.u32_le(setting.key);
    }
    // Only the part written is sent, 8 bytes for a single key; the unused rest would read as keys
    // of zero.
    return _send_message(CFG_VALGET, out.written());
}

// The result of sending is ignored. The caller leaves the item open, so a lost request is repeated
// after the next answer.
void QX_GPS_UBLOX::_configure_message_rate(Message message, uint8_t rate)
{
    std::array<uint8_t, 3> payload{};
    ByteWriter out(payload);
    out.u16_be(uint16_t(message));
    out.u8(rate);
    _send_message(CFG_MSG, payload);
}

void QX_GPS_UBLOX::_configure_rate()
{
    std::array<uint8_t, 6> payload{};
    ByteWriter out(payload);
    out.u16_le(_gps.get_rate_ms(_state.instance));
    out.u16_le(MEASUREMENTS_PER_FIX);
    out.u16_le(TIME_REFERENCE);
    _send_message(CFG_RATE, payload);
}

void QX_GPS_UBLOX::_configure_valset(uint32_t key, uint64_t value)
{
    constexpr uint8_t MESSAGE_VERSION = 1;
    constexpr uint8_t RAM_BACKUP_AND_FLASH = 7;

    // The size tells how many bytes of the value to write, so a key whose size is unknown cannot
    // be encoded.
    if (_generation != Generation::F9 || ubx::value_size(key) == 0) {
        return;
    }
    // Four bytes of header, four of key and up to eight of value. UART2_BAUD, with a four-byte
    // value, fills 12 of them.
    std::array<uint8_t, 16> payload{};
    ByteWriter out(payload);
    out.u8(MESSAGE_VERSION);
    out.u8(RAM_BACKUP_AND_FLASH);
    out.fill(0, 2);
    out.u32_le(key);
    out.unsigned_le(value, ubx::value_size(key));
    _send_message(CFG_VALSET, out.written());
}

/// Writing its flash stalls the receiver, so this waits until the vehicle is disarmed.
void QX_GPS_UBLOX::save_if_due()
{
    using enum GPS_Settings::SaveConfig;
    constexpr uint8_t MAX_ATTEMPTS = 5;
    constexpr uint32_t RETRY_MS = 5000;

    const auto policy = settings().save_config.as<GPS_Settings::SaveConfig>();
    const bool is_wanted = policy == ALWAYS || (policy == WHEN_CHANGED && _needs_save);
    // Waiting for _unconfigured to reach 0 keeps a half-finished configuration out of the flash.
    // The acknowledgement of CFG-CFG sets _is_saved and so ends the attempts.
    if (is_wanted && _unconfigured == 0 && !_is_saved && _save_attempts < MAX_ATTEMPTS &&
        QX_HAL::millis() - _last_save_ms > RETRY_MS && !is_armed()) {
        _save_cfg();
    }
}

void QX_GPS_UBLOX::_save_cfg()
{
    constexpr uint32_t SECTIONS_TO_SAVE = 0x061F;

    std::array<uint8_t, 12> payload{};
    ByteWriter out(payload);
    out.u32_le(0); // Nothing to clear.
    out.u32_le(SECTIONS_TO_SAVE);
    out.u32_le(0); // Nothing to load.
    _send_message(CFG_CFG, payload);

    // Time and count advance whether or not the message found room, so the limit on attempts also
    // bounds the number of texts.
    _last_save_ms = QX_HAL::millis();
    _save_attempts++;
    send_text(MAV_SEVERITY_INFO, "GPS: u-blox %d saving config", receiver_number());
}

void QX_GPS_UBLOX::broadcast_configuration_failure_reason() const
{
    // Names the lowest open item: 0x06 has one trailing zero, giving "posllh rate". With nothing
    // open the count would be 32, past the end of the names.
    if (_unconfigured != 0) {
        send_text(MAV_SEVERITY_INFO, "GPS %u: u-blox %s configuration 0x%02x", receiver_number(),
                  ITEM_NAMES[std::countr_zero(_unconfigured)], unsigned(_unconfigured));
    }
}

/// The item stays open until an answer shows that the correction took; one that found no room is thus sent again.
void QX_GPS_UBLOX::note_correction(Item item)
{
    // Also reopens an item that was confirmed earlier, which brings back the faster pace and holds
    // off saving.
    _unconfigured |= item;
    _needs_save = true;
}

/// For settings that are changed by sending back their answer, edited.
void QX_GPS_UBLOX::correct_if_changed(Item item, Message message, std::span<const uint8_t> wanted)
{
    // Compares with the payload still in the framer, so this must run while that answer is being
    // handled.
    if (std::equal(wanted.begin(), wanted.end(), _framer.payload().begin())) {
        confirm(item);
    } else {
        _send_message(message, wanted);
        note_correction(item);
    }
}

void QX_GPS_UBLOX::handle_ack(ByteReader in)
{
    // An acknowledgement names only the class and id of the request. CFG-MSG and CFG-VALSET are
    // absent because it cannot tell which rate or key was set; those items wait for a new answer.
    static constexpr std::pair<Message, Item> CONFIRMED_BY_ACK[] = {
        {CFG_SBAS, SBAS_SETTINGS}, {CFG_NAV5, NAVIGATION_SETTINGS}, {CFG_TP5, TIME_PULSE},
        {CFG_GNSS, GNSS_SETTINGS}, {MON_HW, MON_HW_RATE},           {MON_HW2, MON_HW2_RATE},
    };

    const auto acknowledged = Message(in.u16_be());
    if (acknowledged == CFG_CFG) {
        _is_saved = true;
        _needs_save = false;
    }
    for (const auto& [message, item] : CONFIRMED_BY_ACK) {
        if (message == acknowledged) {
            confirm(item);
        }
    }
}

void QX_GPS_UBLOX::handle_cfg_prt(ByteReader in)
{
    _receiver_port = in.u8();
}

void QX_GPS_UBLOX::handle_cfg_msg(ByteReader in)
{
    const auto message = Message(in.u16_be());
    // The answer holds either one rate for each port or a single rate, told apart by the bytes
    // left after the message id.
    if (in.remaining() != PORT_COUNT) {
        _verify_rate(message, in.u8());
    } else if (_receiver_port < PORT_COUNT) {
        _verify_rate(message, in.skip(_receiver_port).u8());
    } else {
        // Without the port, the right rate cannot be picked. The item stays open and the cycle
        // asks again.
        _send_message(CFG_PRT);
    }
}

/// A rate is the number of fixes from one message to the next; 0 is off.
void QX_GPS_UBLOX::_verify_rate(Message message, uint8_t rate)
{
    struct Wanted {
        Message message;
        Item item;
        uint8_t rate;
    };
    // NAV-PVT carries what these four messages do, so they are switched off once it has arrived.
    // Take POSLLH confirmed at rate 1 before that: its handler reopens the item, and the next
    // answer of 1 is corrected to 0.
    const uint8_t legacy_rate = _have_pvt ? 0 : 1;
    const uint8_t raw_rate = settings().raw_data;
    const Wanted rates[] = {
        {NAV_POSLLH, POSLLH_RATE, legacy_rate},
        {NAV_STATUS, STATUS_RATE, legacy_rate},
        {NAV_SOL, SOLUTION_RATE, legacy_rate},
        {NAV_VELNED, VELNED_RATE, legacy_rate},
        {NAV_DOP, DOP_RATE, 1},
        {NAV_PVT, PVT_RATE, 1},
        {NAV_TIMEGPS, TIMEGPS_RATE, 5},
        {MON_HW, MON_HW_RATE, 5},
        {MON_HW2, MON_HW2_RATE, 5},
        {RXM_RAW, RAW_RATE, raw_rate},
        {RXM_RAWX, RAW_RATE, raw_rate},
    };

    // A message that is not in the table matches nothing and is ignored.
    for (const Wanted& wanted : rates) {
        if (wanted.message != message) {
            continue;
        }
        if (rate == wanted.rate) {
            confirm(wanted.item);
        } else {
            _configure_message_rate(message, wanted.rate);
            note_correction(wanted.item);
        }
    }
}

void QX_GPS_UBLOX::handle_cfg_rate(ByteReader in)
{
    // Each read takes the next field, so the comparisons must keep the order of the message.
    if (in.u16_le() == _gps.get_rate_ms(_state.instance) && in.u16_le() == MEASUREMENTS_PER_FIX &&
        in.u16_le() == TIME_REFERENCE) {
        confirm(NAVIGATION_RATE);
    } else {
        _configure_rate();
        note_correction(NAVIGATION_RATE);
    }
}

void QX_GPS_UBLOX::handle_cfg_sbas(ByteReader in)
{
    // Starts from the answer so that the fields we do not set go back unchanged.
    std::array<uint8_t, 8> wanted{};
    in.copy_to(wanted);
    if (const int8_t mode = settings().sbas_mode; mode != int8_t(GPS_Settings::SbasMode::KEEP)) {
        wanted[0] = mode;
    }
    correct_if_changed(SBAS_SETTINGS, CFG_SBAS, wanted);
}

void QX_GPS_UBLOX::handle_cfg_nav5(ByteReader in)
{
    enum Offset { DYNAMIC_MODEL = 2, MIN_ELEVATION = 12 };
    enum Change : uint16_t { CHANGE_DYNAMIC_MODEL = 1, CHANGE_MIN_ELEVATION = 2 };

    std::array<uint8_t, 36> wanted{};
    in.copy_to(wanted);
    uint16_t changes = 0;
    const auto require = [&](Offset offset, int8_t value, int8_t keep, Change change) {
        // The cast makes negative values comparable with the byte: -5 is stored as 251, and
        // without the cast the two would differ at each answer.
        if (value != keep && wanted[offset] != uint8_t(value)) {
            wanted[offset] = value;
            changes |= change;
        }
    };
    require(DYNAMIC_MODEL, settings().nav_filter, GPS_Settings::KEEP_NAV_FILTER, CHANGE_DYNAMIC_MODEL);
    require(MIN_ELEVATION, settings().min_elevation_deg, GPS_Settings::KEEP_MIN_ELEVATION, CHANGE_MIN_ELEVATION);
    // The mask tells the receiver which fields to apply. It is written only for a real change;
    // otherwise the copy must stay equal to the answer, or correct_if_changed would send it again.
    if (changes != 0) {
        ByteWriter(wanted).u16_le(changes);
    }
    correct_if_changed(NAVIGATION_SETTINGS, CFG_NAV5, wanted);
}

void QX_GPS_UBLOX::handle_cfg_gnss(ByteReader in)
{
    enum Offset { CHANNELS = 1, BLOCK_COUNT = 3, BLOCKS = 4 };
    constexpr size_t MAX_BLOCKS_SET = 7;

    const uint8_t constellations = receiver_settings().gnss_mode;
    if (constellations == 0) {
        confirm(GNSS_SETTINGS);
        return;
    }

    const std::span<const uint8_t> answer = in.rest();
    // Takes the smaller of the count claimed and the blocks present, so a wrong count cannot lead
    // past the answer: 60 bytes hold (60 - 4) / 8 = 7 blocks.
    const size_t count = std::min<size_t>(answer[BLOCK_COUNT], (answer.size() - BLOCKS) / ConstellationBlock::SIZE);
    // Format::fits discards payloads longer than KEPT_SIZE, so the copy has room.
    std::array<uint8_t, ubx::Format::KEPT_SIZE> buffer{};
    std::copy(answer.begin(), answer.end(), buffer.begin());
    const std::span<uint8_t> wanted(buffer.data(), BLOCKS + count * ConstellationBlock::SIZE);
    wanted[BLOCK_COUNT] = count;
    // Blocks after the seventh are sent back as they came.
    for (size_t i = 0; i < std::min(count, MAX_BLOCKS_SET); i++) {
        ConstellationBlock(wanted.subspan(BLOCKS + i * ConstellationBlock::SIZE))
            .apply(constellations, wanted[CHANNELS], _generation <= Generation::M8);
    }
    correct_if_changed(GNSS_SETTINGS, CFG_GNSS, wanted);
}

void QX_GPS_UBLOX::handle_cfg_valget(ByteReader in)
{
    constexpr size_t HEADER_SIZE = 4;

    for (in.skip(HEADER_SIZE); in.remaining() > 0;) {
        const uint32_t key = in.u32_le();
        const uint64_t value = in.unsigned_le(ubx::value_size(key));
        // Pairs follow each other without separators. After a key of unknown size, the start of
        // the next pair cannot be found, so the rest is dropped.
        if (!in.ok() || ubx::value_size(key) == 0) {
            return;
        }
        verify_value(key, value);
    }
}

void QX_GPS_UBLOX::verify_value(uint32_t key, uint64_t value)
{
    // Checked apart from the active list, which does not contain this key.
    if (key == ubx::TIME_MODE && value == 0) {
        confirm(TIME_MODE);
    } else if (key == ubx::TIME_MODE && _generation == Generation::F9) {
        _configure_valset(key, 0);
        note_correction(TIME_MODE);
    }

    for (size_t i = 0; i < _active_list.size(); i++) {
        if (_active_list[i].key != key) {
            continue;
        }
        if (_active_list[i].value != value) {
            // Each setting has one bit, so a list may have at most 32. A cleared bit keeps the
            // item from being confirmed until the value is read back right.
            _active_list_correct &= ~(1U << i);
            _configure_valset(key, _active_list[i].value);
            note_correction(_active_list_item);
            return;
        }
        _active_list_correct |= 1U << i;
        // Eighteen settings need eighteen bits, so BASE_THROUGH_US is confirmed only by the last
        // one to agree.
        if (size_t(std::popcount(_active_list_correct)) == _active_list.size()) {
            confirm(_active_list_item);
        }
    }
}

void QX_GPS_UBLOX::handle_mon_ver(ByteReader in)
{
    take_text(in, _software_version);
    take_text(in, _hardware_version);
    _have_version = true;
    send_text(MAV_SEVERITY_INFO, "u-blox %d HW: %s SW: %s", receiver_number(), _hardware_version.data(),
              _software_version.data());

    // For other hardware the generation comes from NAV-SVINFO alone.
    if (!std::string_view(_hardware_version.data()).starts_with("00190000")) {
        return;
    }
    const std::string_view software(_software_version.data());
    // The second test keeps a repeated answer from reopening TIME_MODE on a receiver already known
    // as an F9.
    if (software.starts_with("EXT CORE 1") && _generation != Generation::F9) {
        _generation = Generation::F9;
        _unconfigured |= TIME_MODE;
    } else if (software.starts_with("EXT CORE 4")) {
        _generation = Generation::M9;
    }
    confirm(SOLUTION_RATE); // These receivers have no NAV-SOL.
}

void QX_GPS_UBLOX::handle_nav_svinfo(ByteReader in)
{
    constexpr uint8_t GENERATION_MASK = 0x07;

    take_itow(in);
    // The low three bits of byte 5; the seek counts from the start of the payload.
    _generation = Generation(in.seek(5).u8() & GENERATION_MASK);
    if (_generation < Generation::SERIES_5 || _generation > Generation::M8) {
        hal.console->printf("Wrong Ublox Hardware Version%u\n", unsigned(_generation));
    } else if (_generation < Generation::SERIES_7) {
        confirm(GNSS_SETTINGS); // They have no constellations to choose from.
    }
    confirm(VERSION);
    // The generation is needed only once, so the message is switched off as soon as it has been
    // read.
    _configure_message_rate(NAV_SVINFO, 0);
}
