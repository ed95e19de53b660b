#include "gcs/signing_keeper.h"

#include "core/storage/storage.h"
#include "gcs/gcs.h"
#include "gcs/gcs_mavlink.h"
#include "gcs/routing.h"
#include "gcs/wire.h"
#include "mavlink/messages/setup_signing.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"

#include <algorithm>
#include <optional>

namespace {

constexpr uint64_t TICKS_PER_SECOND = 100'000;
constexpr uint64_t EPOCH_UNIX_S = 1420070400; ///< 2015-01-01, from which timestamps count
constexpr uint64_t SAVE_PERIOD_TICKS = 30 * TICKS_PER_SECOND;

// A save is looked for with every heartbeat, at 1 Hz, and after every signed frame heard; the margin covers a few
// late heartbeats, in a loop that runs behind.
constexpr uint64_t SAVE_MARGIN_TICKS = 5 * TICKS_PER_SECOND;

// The written lead of a minute, with one on the station's own SETUP_SIGNING time, carries the vehicle's time further
// ahead of a true clock at each restart, until the station's signatures are refused as stale. A restart needs only to
// land beyond what was signed since the last save: at most a save period and the margin of the clock's course.
constexpr uint64_t RESTART_LEAD_TICKS = SAVE_PERIOD_TICKS + SAVE_MARGIN_TICKS;

uint64_t monotonic_us()
{
    return QX_HAL::micros64();
}

/// As it is stored.
struct KeyRecord {
    static constexpr uint32_t MAGIC = 0x3852fcd1;

    bool switches_signing_off() const { return timestamp == 0 && secret_key == decltype(secret_key){}; }

    uint32_t magic = MAGIC;
    uint32_t padding = 0;
    uint64_t timestamp = 0;
    std::array<uint8_t, 32> secret_key{};
};
static_assert(sizeof(KeyRecord) == 48);

constexpr StorageAccess SIGNING_STORAGE(StorageManager::StorageArea_Keys);

std::optional<KeyRecord> read_key_record()
{
    KeyRecord record;
    const bool valid = SIGNING_STORAGE.read_block(&record, 0, sizeof record) && record.magic == KeyRecord::MAGIC;
    return valid ? std::optional(record) : std::nullopt;
}

bool write_key_record(const KeyRecord& record)
{
    return SIGNING_STORAGE.write_block(0, &record, sizeof record);
}

// Channel 0 is the way back in when the key is lost, and a radio cannot sign.
bool accept_unsigned_callback(const mavlink::Signing& signing, uint32_t msgid)
{
    return signing.link_id == MAVLINK_COMM_0 || is_radio_report(msgid);
}

template <typename Visit>
void for_each_record_in_use(Visit visit)
{
    for (uint8_t number = 0; number < MAVLINK_COMM_NUM_BUFFERS; number++) {
        if (mavlink::Signing* const signing = mavlink_wire(static_cast<mavlink_channel_t>(number)).signing) {
            visit(*signing);
        }
    }
}

} // namespace

SigningKeeper::SigningKeeper() : _clock(monotonic_us) {}

void SigningKeeper::load_signing_key(mavlink_channel_t chan)
{
    WITH_SEMAPHORE(_semaphore);
    const std::optional<KeyRecord> stored = read_key_record();
    if (!stored) {
        return;
    }
    if (!_clock_started) {
        _clock.raise(stored->timestamp);
        _saved_timestamp = _started_timestamp = stored->timestamp;
        _clock_started = true;
    }
    MavlinkWire& wire = mavlink_wire(chan);
    WITH_SEMAPHORE(wire.lock);
    mavlink::Signing& signing = _records[chan];
    signing.secret_key = stored->secret_key;
    signing.link_id = chan;
    signing.timestamp = stored->timestamp + (_loading_given_key ? 0 : RESTART_LEAD_TICKS);
    signing.streams = &_signing_streams;
    signing.clock = &_clock;
    signing.accept_unsigned = accept_unsigned_callback;
    wire.signing = stored->switches_signing_off() ? nullptr : &signing;
}

void SigningKeeper::handle_setup_signing(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    // A key from anyone else would shut the pilot's own station out of every signed channel.
    if (message.sysid != link.sysid_my_gcs()) {
        return;
    }
    if (hal.util->get_soft_armed()) {
        link.send_text(MAV_SEVERITY_WARNING, "ERROR: Won't setup signing when armed");
        return;
    }
    const auto setup = mavlink::decode<mavlink_setup_signing_t>(message);

    WITH_SEMAPHORE(_semaphore);
    if (!write_key_record({.timestamp = setup.initial_timestamp, .secret_key = setup.secret_key})) {
        link.send_text(MAV_SEVERITY_WARNING, "ERROR: Failed to save signing key");
        return;
    }
    // The station's time is taken as it gives it: nothing has been signed with this key before.
    _clock.set(setup.initial_timestamp);
    _saved_timestamp = _started_timestamp = setup.initial_timestamp;
    _clock_started = true;
    _loading_given_key = true;
    for (const GCS_MAVLINK* const each : gcs().links()) {
        each->load_signing_key();
    }
    _loading_given_key = false;
}

// What is stored is the clock, not the latest timestamp signed: that may still be the restart's lead ahead of it,
// and a restart adds the lead again. The channels' timestamps less the lead are a floor for it, so that the next
// restart still lands beyond them.
void SigningKeeper::save_signing_timestamp(bool force)
{
    WITH_SEMAPHORE(_semaphore);
    bool in_use = false;
    uint64_t newest = _clock.now();
    for_each_record_in_use([&](const mavlink::Signing& signing) {
        in_use = true;
        const uint64_t next = signing.timestamp.load();
        newest = std::max(newest, next - std::min(next, RESTART_LEAD_TICKS));
    });
    const uint64_t interval = std::min(SAVE_PERIOD_TICKS, _saved_timestamp - _started_timestamp);
    if (!in_use || newest <= _saved_timestamp || (!force && newest - _saved_timestamp < interval)) {
        return;
    }
    if (std::optional<KeyRecord> stored = read_key_record(); stored && newest > stored->timestamp) {
        stored->timestamp = newest;
        if (write_key_record(*stored)) {
            _saved_timestamp = newest;
        }
    }
}

void SigningKeeper::update_signing_timestamp(uint64_t utc_us)
{
    uint64_t seconds = utc_us / 1'000'000;
    if (seconds > EPOCH_UNIX_S) {
        seconds -= EPOCH_UNIX_S;
    }
    _clock.raise(seconds * TICKS_PER_SECOND);
    save_signing_timestamp(true);
}
