#pragma once

#include "mavlink/message.h"

#include <atomic>

namespace mavlink {

/// Link id, 48-bit timestamp, and the first six bytes of the hash.
using Signature = std::array<uint8_t, SIGNATURE_LENGTH>;

/// The newest timestamp of every signing sender, by which replayed frames are known. Receiving thread only.
class SigningStreams {
public:
    /// Records the timestamp if it is fresh: later than the stream's last or, for a new stream, at most a minute old.
    bool admit(uint8_t sysid, uint8_t compid, uint8_t link_id, uint64_t timestamp, uint64_t own_timestamp);

private:
    struct Stream {
        uint8_t sysid = 0;
        uint8_t compid = 0;
        uint8_t link_id = 0;
        uint64_t timestamp = 0;
    };

    std::array<Stream, 16> _streams{};
    size_t _count = 0;
};

/// The time by which links sign, in 10 microsecond ticks from 2015-01-01 UTC: the latest time that it was given,
/// counted on by a monotonic clock. Any thread.
class SigningClock {
public:
    /// `monotonic_us` counts microseconds and never goes back.
    explicit SigningClock(uint64_t (*monotonic_us)()) : _monotonic_us(monotonic_us) {}

    uint64_t now() const { return monotonic_ticks() + _offset.load(std::memory_order_relaxed); }
    /// Counts on from `timestamp`, whether that is ahead or behind.
    void set(uint64_t timestamp) { _offset.store(timestamp - monotonic_ticks(), std::memory_order_relaxed); }
    /// Never lowers it.
    void raise(uint64_t at_least);

private:
    static constexpr uint64_t MICROSECONDS_PER_TICK = 10;

    uint64_t monotonic_ticks() const { return _monotonic_us() / MICROSECONDS_PER_TICK; }

    uint64_t (*_monotonic_us)();
    std::atomic<uint64_t> _offset{0}; ///< added to the monotonic ticks, modulo 2^64
};

/// One link's signing record. Timestamps count 10 microseconds from 2015-01-01 UTC.
struct Signing {
    std::array<uint8_t, 32> secret_key{};
    uint8_t link_id = 0;
    /// The lowest that the next frame may carry. Atomic: any thread may send while the main thread receives.
    std::atomic<uint64_t> timestamp{0};
    SigningStreams* streams = nullptr; ///< shared by all links; without it no signed frame is accepted
    /// Shared by all links, and moved on by the frames that they verify. Without it the timestamp moves one tick a
    /// frame.
    SigningClock* clock = nullptr;

    /// Decides on frames without a signature; when null they are all refused.
    bool (*accept_unsigned)(const Signing& signing, uint32_t msgid) = nullptr;

    /// Signs a frame, given from its start byte through its checksum, with the later of the clock and the timestamp.
    Signature sign(std::span<const uint8_t> frame);

    /// True when the signature fits the frame and has not been seen before.
    bool verify(std::span<const uint8_t> frame, const Signature& signature, uint8_t sysid, uint8_t compid);

    /// Never lowers the timestamp.
    void raise_timestamp(uint64_t at_least);

    /// What the next frame would carry, by which new streams are judged.
    uint64_t current_timestamp() const;

private:
    uint64_t take_timestamp();
};

} // namespace mavlink
