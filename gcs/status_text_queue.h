#pragma once

#include "gcs/channel.h"
#include "mavlink/messages/statustext.h"
#include "platform/hal/semaphore.h"

#include <optional>

/// Holds status texts, cut into STATUSTEXT chunks, until each of their channels has had room for them. Any thread. Its
/// semaphore is taken before a channel's send lock.
class StatusTextQueue {
public:
    static constexpr size_t MAX_TEXT_LENGTH = 256;
    static constexpr size_t CHUNK_LENGTH = 50;

    /// When the queue is full, one chunk makes way: the least severe, and the oldest of those, among the chunks that
    /// the pilot's station, on `pilot_channels`, is not owed. A chunk that it is owed makes way only when every chunk,
    /// the new one among them, is owed to it. The new chunk may be the one that is left out.
    void push(MAV_SEVERITY severity, const char* text, uint8_t channel_mask, uint8_t pilot_channels);
    /// Sends a channel's chunks in order, for as long as it has room.
    void send_waiting(mavlink_channel_t chan);
    /// Drops what has waited so long that it would now mislead.
    void prune();

private:
    struct Entry {
        mavlink_statustext_t chunk;
        uint32_t created_ms = 0;
        uint8_t channel_mask = 0; ///< the channels that have yet to send it
    };

    uint16_t next_long_text_id();
    void append(const Entry& entry, uint8_t pilot_channels);
    std::optional<size_t> make_way_for(const Entry& entry, uint8_t pilot_channels) const;
    void remove(size_t index);

    HAL_Semaphore _semaphore;
    std::array<Entry, 30> _entries{}; ///< oldest first
    size_t _count = 0;
    uint16_t _last_long_text_id = 0;
    uint32_t _last_prune_ms = 0;
};
