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

// A full queue gives up one chunk, so that no flood of chatter, from this vehicle or asked for by a station, can push
// out a warning before the pilot has seen it, and no station that stopped reading can keep new texts from the pilot.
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

// The chunk that goes, or none for the new one. The candidates are the chunks that the pilot's channels no longer owe,
// or all of them when those channels are owed every one; among the candidates the least severe goes, and of equals
// the oldest. The new chunk is the youngest, so it goes only when it is less severe than every queued candidate.
// It counts among the chunks, so that a text for another station never pushes out one that the pilot is owed.
std::optional<size_t> StatusTextQueue::make_way_for(const Entry& entry, uint8_t pilot_channels) const
{
    const auto entries = std::span(_entries).first(_count);
    const auto owed_to_pilot = [&](const Entry& chunk) { return (chunk.channel_mask & pilot_channels) != 0; };
    const bool pilot_owed_all = owed_to_pilot(entry) && std::ranges::all_of(entries, owed_to_pilot);
    const auto may_go = [&](const Entry& chunk) { return pilot_owed_all || !owed_to_pilot(chunk); };
    // EMERGENCY is 0: the number grows as the severity falls.
    const auto less_severe = [](const Entry& a, const Entry& b) { return a.chunk.severity > b.chunk.severity; };

    std::optional<size_t> victim;
    for (size_t i = 0; i < entries.size(); i++) {
        if (may_go(entries[i]) && (!victim || less_severe(entries[i], entries[*victim]))) {
            victim = i;
        }
    }
    const bool new_goes = may_go(entry) && (!victim || less_severe(entry, entries[*victim]));
    return new_goes ? std::nullopt : victim;
}

void StatusTextQueue::remove(size_t index)
{
    std::copy(_entries.begin() + index + 1, _entries.begin() + _count, _entries.begin() + index);
    _count--;
}
