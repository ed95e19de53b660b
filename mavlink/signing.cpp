/*
 * Signs outgoing frames and verifies incoming ones with a secret key. To sign, a link takes a
 * timestamp, moves its next one past it and hashes the frame with both key and stamp. To verify,
 * it computes the hash again, lets SigningStreams refuse replays, and raises its own timestamp and
 * the clock to the signer's time. Relaxed atomics are enough, as each one stands only for its own
 * value.
 */
#include "mavlink/signing.h"

#include "mavlink/sha256.h"

#include <algorithm>

namespace mavlink {
namespace {

constexpr size_t TIMESTAMP_OFFSET = 1;
constexpr size_t TIMESTAMP_LENGTH = 6;
constexpr size_t HASH_OFFSET = TIMESTAMP_OFFSET + TIMESTAMP_LENGTH;
constexpr size_t HASH_LENGTH = SIGNATURE_LENGTH - HASH_OFFSET;
constexpr uint64_t ONE_MINUTE = 6'000'000;

// The link id and timestamp are hashed too, so neither can be changed without spoiling the
// signature.
Sha256::Digest hash(std::span<const uint8_t> key, std::span<const uint8_t> frame, const Signature& signature)
{
    Sha256 sha;
    sha.update(key);
    sha.update(frame);
    sha.update({signature.data(), HASH_OFFSET});
    return sha.finish();
}

} // namespace

bool SigningStreams::admit(uint8_t sysid, uint8_t compid, uint8_t link_id, uint64_t timestamp, uint64_t own_timestamp)
{
    for (Stream& stream : std::span(_streams).first(_count)) {
        if (stream.sysid == sysid && stream.compid == compid && stream.link_id == link_id) {
            if (timestamp <= stream.timestamp) {
                return false;
            }
            stream.timestamp = timestamp;
            return true;
        }
    }
    // Adding on the left avoids an underflow when own_timestamp is less than a minute. Slots are
    // never freed, so a full table refuses every new stream.
    if (_count == _streams.size() || timestamp + ONE_MINUTE < own_timestamp) {
        return false;
    }
    _streams[_count++] = {sysid, compid, link_id, timestamp};
    return true;
}

void SigningClock::raise(uint64_t at_least)
{
    const uint64_t ticks = monotonic_ticks();
    uint64_t offset = _offset.load(std::memory_order_relaxed);
    // A failed exchange reloads offset, so the loop also ends once another thread has raised it
    // far enough.
    while (ticks + offset < at_least &&
           !_offset.compare_exchange_weak(offset, at_least - ticks, std::memory_order_relaxed)) {
    }
}

uint64_t Signing::current_timestamp() const
{
    const uint64_t next = timestamp.load(std::memory_order_relaxed);
    return clock != nullptr ? std::max(next, clock->now()) : next;
}

uint64_t Signing::take_timestamp()
{
    const uint64_t clock_now = clock != nullptr ? clock->now() : 0;
    uint64_t next = timestamp.load(std::memory_order_relaxed);
    uint64_t stamp = 0;
    do {
        // With next at 100 and the clock at 250, the stamp is 250 and 251 is stored, so a second
        // frame in that tick gets 251.
        stamp = std::max(next, clock_now);
    } while (!timestamp.compare_exchange_weak(next, stamp + 1, std::memory_order_relaxed));
    return stamp;
}

Signature Signing::sign(std::span<const uint8_t> frame)
{
    const uint64_t stamp = take_timestamp();
    Signature signature{link_id};
    // On a little-endian machine these are the low 48 bits. They must be in place before hash
    // reads them.
    std::memcpy(&signature[TIMESTAMP_OFFSET], &stamp, TIMESTAMP_LENGTH);
    std::memcpy(&signature[HASH_OFFSET], hash(secret_key, frame, signature).data(), HASH_LENGTH);
    return signature;
}

bool Signing::verify(std::span<const uint8_t> frame, const Signature& signature, uint8_t sysid, uint8_t compid)
{
    // Every byte is compared, so that the time taken tells a forger nothing.
    const Sha256::Digest digest = hash(secret_key, frame, signature);
    uint8_t difference = 0;
    for (size_t i = 0; i < HASH_LENGTH; i++) {
        difference |= digest[i] ^ signature[HASH_OFFSET + i];
    }

    uint64_t stamp = 0;
    std::memcpy(&stamp, &signature[TIMESTAMP_OFFSET], TIMESTAMP_LENGTH);
    // The hash is judged first because admit records the timestamp: a forged frame must not take a
    // slot or move a stream on.
    if (difference != 0 || streams == nullptr ||
        !streams->admit(sysid, compid, signature[0], stamp, current_timestamp())) {
        return false;
    }
    // A signer's time is one that the key's holder vouches for.
    raise_timestamp(stamp);
    if (clock != nullptr) {
        clock->raise(stamp);
    }
    return true;
}

void Signing::raise_timestamp(uint64_t at_least)
{
    uint64_t current = timestamp.load(std::memory_order_relaxed);
    while (current < at_least && !timestamp.compare_exchange_weak(current, at_least, std::memory_order_relaxed)) {
    }
}

} // namespace mavlink
