/*
 * Copies each fragment to the place its number gives it and notes it in a bit mask; the block is
 * complete when the mask has no gap up to the last fragment. Unfragmented data passes straight
 * through and leaves a block in progress untouched.
 */
#include "sensors/positioning/gnss/framing/rtcm_reassembler.h"

#include <algorithm>

namespace {

constexpr uint8_t FLAG_FRAGMENTED = 0x01;

constexpr uint8_t lowest_bits(uint8_t count)
{
    return (1U << count) - 1;
}

} // namespace

std::span<const uint8_t> RTCM_Reassembler::add(uint8_t flags, std::span<const uint8_t> data)
{
    if (data.size() > FRAGMENT_SIZE) {
        return {};
    }
    if ((flags & FLAG_FRAGMENTED) == 0) {
        return data;
    }

    // Flags of 0x0D mean fragmented, fragment 2, sequence 1.
    const uint8_t fragment = (flags >> 1) % MAX_FRAGMENTS;
    const uint8_t sequence = flags >> 3;
    const uint8_t fragment_bit = 1U << fragment;
    // A new sequence number or a repeated fragment starts a new block.
    if (sequence != _sequence || (_received & fragment_bit) != 0) {
        discard();
    }
    _sequence = sequence;
    _received |= fragment_bit;
    std::copy(data.begin(), data.end(), _block.begin() + ptrdiff_t{fragment} * FRAGMENT_SIZE);

    // Only a short fragment marks the end, unless the block fills all four.
    if (data.size() < FRAGMENT_SIZE) {
        _fragment_count = fragment + 1;
        _block_size = size_t{fragment} * FRAGMENT_SIZE + data.size();
    } else if (_fragment_count == 0 && _received == lowest_bits(MAX_FRAGMENTS)) {
        _fragment_count = MAX_FRAGMENTS;
        _block_size = _block.size();
    }

    if (_fragment_count == 0 || _received != lowest_bits(_fragment_count)) {
        return {};
    }
    // Clears only the bookkeeping, so the bytes and size returned below survive.
    discard();
    return {_block.data(), _block_size};
}

void RTCM_Reassembler::discard()
{
    _received = 0;
    _fragment_count = 0;
}
