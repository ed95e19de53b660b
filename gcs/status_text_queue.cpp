#include "gcs/status_text_queue.h"

#include "platform/hal/system.h"

#include <algorithm>

namespace {

constexpr uint32_t PRUNE_PERIOD_MS = 1000;
constexpr uint32_t MAX_AGE_MS = 5000;

} // namespace

void StatusTextQueue::push(MAV_SEVERITY severity, const char* text, uint8_t channel_mask, uint8_t pilot_channels)
{
    if (channel_mask == 0) {
        return;
    }
    WITH_SEMAPHORE(_semaphore);
    Entry entry{.chunk = {.severity = severity}, .created_ms = QX_HAL::millis(), .channel_mask = channel_mask};

    // A receiver knows a long text's last chunk by its terminator, so one that fills its chunks ends with an empty one.
    const size_t length = std::strlen(text);
    const bool is_long = length > CHUNK_LENGTH;
    const size_t chunk_count = is_long ? length / CHUNK_LENGTH + 1 : 1;
    entry.chunk.id = is_long ? next_long_text_id() : 0;
    for (size_t i = 0; i < chunk_count; i++) {
        mavlink::set_text(entry.chunk.text, text + i * CHUNK_LENGTH);
        entry.chunk.chunk_seq = static_cast<uint8_t>(i);
        append(entry, pilot_channels);
    }
}

void StatusTextQueue::send_waiting(mavlink_channel_t chan)
{
    WITH_SEMAPHORE(_semaphore);
    for (size_t i = 0; i < _count;) {
        Entry& entry = _entries[i];
        if ((entry.channel_mask & channel_bit(chan)) != 0) {
            if (!have_payload_space(chan, mavlink_statustext_t::LENGTH) || !send_mavlink(chan, entry.chunk)) {
                return;
            }
            entry.channel_mask &= ~channel_bit(chan);
            entry.reached_a_station = true;
        }
        if (entry.channel_mask == 0) {
            remove(i);
        } else {
            i++;
        }
    }
}

void StatusTextQueue::prune()
{
    WITH_SEMAPHORE(_semaphore);
    const uint32_t now_ms = QX_HAL::millis();
    if (now_ms - _last_prune_ms < PRUNE_PERIOD_MS) {
        return;
    }
    _last_prune_ms = now_ms;
    while (_count > 0 && now_ms - _entries[0].created_ms > MAX_AGE_MS) {
        remove(0);
    }
}

// Id 0 marks a text of one chunk.
uint16_t StatusTextQueue::next_long_text_id()
{
    _last_long_text_id = _last_long_text_id % UINT16_MAX + 1;
    return _last_long_text_id;
}

// A full queue gives up the oldest of its least important chunks, so that no flood of chatter, from this vehicle or
// asked for by a station, can push out a warning before the pilot has seen it.
void StatusTextQueue::append(const Entry& entry, uint8_t pilot_channels)
{
    if (_count == _entries.size()) {
        const std::optional<size_t> victim = make_way_for(entry, pilot_channels);
        if (!victim) {
            return;
        }
        remove(*victim);
    }
    _entries[_count++] = entry;
}

// Among the chunks no more important than the new one, the oldest that has reached a station goes first. When all are
// more important, the oldest that has reached a station and that the pilot's station no longer waits for still goes
// rather than the new text: a station that stopped reading must not keep new texts from those that still read. One
// that the pilot has yet to get stays, and the new, lesser text is the one left out.
std::optional<size_t> StatusTextQueue::make_way_for(const Entry& entry, uint8_t pilot_channels) const
{
    const auto entries = std::span(_entries).first(_count);
    const auto index_of = [&](auto it) { return static_cast<size_t>(it - entries.begin()); };
    const auto no_more_important = [&](const Entry& queued) { return queued.chunk.severity >= entry.chunk.severity; };

    const auto seen = std::ranges::find_if(
        entries, [&](const Entry& queued) { return queued.reached_a_station && no_more_important(queued); });
    if (seen != entries.end()) {
        return index_of(seen);
    }
    const auto least_important = std::ranges::max_element(
        entries, [](const Entry& a, const Entry& b) { return a.chunk.severity < b.chunk.severity; });
    if (no_more_important(*least_important)) {
        return index_of(least_important);
    }
    const auto seen_by_pilot = std::ranges::find_if(entries, [&](const Entry& queued) {
        return queued.reached_a_station && (queued.channel_mask & pilot_channels) == 0;
    });
    if (seen_by_pilot != entries.end()) {
        return index_of(seen_by_pilot);
    }
    return std::nullopt;
}

void StatusTextQueue::remove(size_t index)
{
    std::copy(_entries.begin() + index + 1, _entries.begin() + _count, _entries.begin() + index);
    _count--;
}
